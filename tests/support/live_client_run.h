// live_client.py run against a server of this build, in the foreground or the background, and
// what it printed read back as records.
#ifndef VELMORA_TESTS_SUPPORT_LIVE_CLIENT_RUN_H_
#define VELMORA_TESTS_SUPPORT_LIVE_CLIENT_RUN_H_

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct live_options {
  std::string audio;               // a 16-bit mono WAV file (or raw PCM, see --raw-rate)
  std::vector<std::string> flags;  // options of live_client.py, such as {"--pace", "0"}
  std::string path = "/live";
  int limit_s = 120;  // the client is killed after this long
};

// One message from the server.
struct live_message {
  double t = 0;             // seconds since the session opened
  double after_audio = -1;  // seconds since what it answers went out; -1 when it answers nothing
  double audio_s = 0;       // the audio sent up to and including what it answers
  std::string answers;      // what it answers: "audio", "reset" or "eof"; empty for nothing
  nlohmann::json message;   // null when it was no JSON
  std::string text;         // the text of a text message that was no JSON
  bool binary = false;
};

struct live_session {
  bool started = false;  // the client could be run
  bool ended = false;    // it printed its last line
  int exit_status = -1;
  bool opened = false;  // the upgrade was accepted
  std::string subprotocol;
  int refused_status = 0;  // the HTTP status that refused the upgrade
  nlohmann::json refused_headers = nlohmann::json::object();
  std::vector<live_message> messages;
  int close_code = 0;  // 0 when no close was seen
  std::string close_reason;
  bool vanished = false;
  int chunks_sent = 0;  // audio messages
  int answers_due = 0;  // messages that each get one answer: the binary ones and the eof
  double max_send_behind_s = 0;
  std::string out, err;  // everything it printed, for failure messages
};

// A client started in the background.
struct live_client_process {
  pid_t pid = -1;
  std::string dir;  // holds out.txt and err.txt
  int limit_s = 120;
};

// Starts the client against 127.0.0.1:port; false when it could not be run.
bool start_live_client(int port, const live_options& options, live_client_process& client);

// Waits until the client has printed a line with this event (such as "open"), or has ended.
bool wait_for_event(const live_client_process& client, const std::string& event, int limit_s);

// Waits for the client to end (killing it past its limit) and reads what it printed.
live_session finish_live_client(live_client_process& client);

// Runs the client to its end.
live_session run_live_client(int port, const live_options& options);

// The results, in order: the messages that hold a "text" (and a "result" when it has words).
std::vector<live_message> results_of(const live_session& session);

// The words of every result, in order: their "text" fields joined.
std::string result_text(const live_session& session);

// Whether a message is a partial with words in it.
bool is_spoken_partial(const live_message& m);

// The results with words, and those of them that no partial of their utterance came before
// (their messages, one a line): an utterance is shown as it is heard before it ends.
struct spoken_results {
  int count = 0;
  std::string without_partial;
};
spoken_results spoken_results_of(const live_session& session);

// What was wrong with the session's messages as the protocol describes them: one answer per
// binary message, reset and the eof, each a partial or a result; a result's text its words joined,
// word times ordered and within the audio sent. Empty when nothing was.
std::string protocol_problems(const live_session& session);

// The client's output and errors, for a failure message.
std::string describe(const live_session& session);

#endif  // VELMORA_TESTS_SUPPORT_LIVE_CLIENT_RUN_H_
