/*
 * Starts the Python live client as a child process whose output goes to files in a temporary
 * folder, waits for it, and turns its JSON lines into a live_session. Output goes to files so that
 * wait_for_event can look at it while the client still runs. A test calls start_live_client,
 * perhaps wait_for_event, then finish_live_client, which reaps the process and removes the folder;
 * run_live_client does it all in one call. The remaining functions work on the finished session:
 * they pick out results and partials, check the messages against the protocol, and format the
 * output for failure messages.
 */
#include "tests/support/live_client_run.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"

namespace {

// Whether the client has printed a line holding this event, or its last one.
bool printed_event(const std::string& out, const std::string& event) {
  // This matches the text as printed, so it depends on "event" being the first key and on the
  // blank after the colon. The three final events also count: a wait for "open" then ends early
  // when the upgrade is refused, and true alone does not prove that the wanted event came.
  return out.find("{\"event\": \"" + event + "\"") != std::string::npos ||
         out.find("{\"event\": \"end\"") != std::string::npos ||
         out.find("{\"event\": \"refused\"") != std::string::npos ||
         out.find("{\"event\": \"error\"") != std::string::npos;
}

double number_or(const nlohmann::json& j, const char* key, double fallback) {
  // The key is checked first because operator[] on a const json requires it to exist; a null value
  // also gives the fallback.
  return j.contains(key) && j[key].is_number() ? j[key].get<double>() : fallback;
}

void read_lines(live_session& session) {
  std::istringstream lines(session.out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that is not JSON, such as one cut short when the client was
    // killed, gives a discarded value, which is no object and is skipped.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("event")) continue;
    const std::string event = j["event"].get<std::string>();
    if (event == "open") {
      session.opened = true;
      if (j["subprotocol"].is_string()) session.subprotocol = j["subprotocol"];
    } else if (event == "refused") {
      session.refused_status = j["status"];
      session.refused_headers = j["headers"];
    } else if (event == "message") {
      live_message m;
      m.t = number_or(j, "t", 0);
      // The fallback -1 marks a message that answers nothing, which protocol_problems reports.
      m.after_audio = number_or(j, "after_audio", -1);
      m.audio_s = number_or(j, "audio_s", 0);
      if (j["answers"].is_string()) m.answers = j["answers"];
      if (j.contains("message")) m.message = j["message"];
      if (j.contains("text")) m.text = j["text"];
      m.binary = j.contains("binary_bytes");
      session.messages.push_back(m);
    } else if (event == "close") {
      // A close without a numeric code is stored as 0, the same as no close at all.
      session.close_code = j["code"].is_number() ? j["code"].get<int>() : 0;
      if (j["reason"].is_string()) session.close_reason = j["reason"];
    } else if (event == "vanished") {
      session.vanished = true;
    } else if (event == "end") {
      session.ended = true;
      session.chunks_sent = j["chunks_sent"];
      session.max_send_behind_s = j["max_send_behind_s"];
      session.answers_due = j["answers_due"];
    }
  }
}

}  // namespace

bool start_live_client(int port, const live_options& options, live_client_process& client) {
  client.dir = make_temp_dir("velmora-live-client-");
  if (client.dir.empty()) return false;
  // Kept in the process record because finish_live_client, which enforces the limit, does not see
  // the options.
  client.limit_s = options.limit_s;
  background_run run;
  run.args = {VELMORA_PYTHON3, VELMORA_LIVE_CLIENT,
              "ws://127.0.0.1:" + std::to_string(port) + options.path, options.audio};
  run.args.insert(run.args.end(), options.flags.begin(), options.flags.end());
  run.out_path = client.dir + "/out.txt";
  run.err_path = client.dir + "/err.txt";
  client.pid = start_in_background(run);
  return client.pid > 0;
}

bool wait_for_event(const live_client_process& client, const std::string& event, int limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    // The output is looked at before the clock, so even a limit of 0 checks once.
    if (printed_event(read_file(client.dir + "/out.txt"), event)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

live_session finish_live_client(live_client_process& client) {
  live_session session;
  if (client.pid <= 0) return session;
  session.started = true;
  // The limit counts from this call, not from the client's start, so time spent in wait_for_event
  // is not part of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(client.limit_s);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the client runs, which keeps the loop polling every 10 ms until the
    // deadline.
    const pid_t done = waitpid(client.pid, &status, WNOHANG);
    if (done == client.pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(client.pid, SIGKILL);
      // The killed client must still be reaped, or it would stay a zombie; its status then names a
      // signal, so exit_status stays -1.
      while (waitpid(client.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process id may be reused once reaped; with -1 here a second call returns an unstarted
  // session instead of waiting for or killing another process.
  client.pid = -1;
  if (WIFEXITED(status)) session.exit_status = WEXITSTATUS(status);
  // Read only after the client has ended, so the files are complete, and before the folder is
  // removed.
  session.out = read_file(client.dir + "/out.txt");
  session.err = read_file(client.dir + "/err.txt");
  remove_tree(client.dir);
  client.dir.clear();
  read_lines(session);
  return session;
}

live_session run_live_client(int port, const live_options& options) {
  live_client_process client;
  if (!start_live_client(port, options, client)) {
    // When the folder was made but the process was not, finish_live_client is not reached, so the
    // folder is removed here.
    if (!client.dir.empty()) remove_tree(client.dir);
    return {};
  }
  return finish_live_client(client);
}

std::vector<live_message> results_of(const live_session& session) {
  std::vector<live_message> results;
  for (const live_message& m : session.messages) {
    if (m.message.is_object() && m.message.contains("text")) results.push_back(m);
  }
  return results;
}

std::string result_text(const live_session& session) {
  std::string text;
  for (const live_message& m : results_of(session)) {
    const std::string t = m.message.value("text", "");
    // Empty results add no blank: "a", "" and "b" give "a b".
    if (!t.empty()) text += (text.empty() ? "" : " ") + t;
  }
  return text;
}

bool is_spoken_partial(const live_message& m) {
  return m.message.is_object() && m.message.contains("partial") &&
         m.message["partial"].is_string() && !m.message["partial"].get<std::string>().empty();
}

spoken_results spoken_results_of(const live_session& session) {
  spoken_results spoken;
  // Tells whether the current utterance has had a partial with words; each result, even an empty
  // one, ends the utterance and clears it. For a partial "he", then results "hello" and "bye", the
  // count is 2 and only "bye" is listed in without_partial.
  bool partial_since_result = false;
  for (const live_message& m : session.messages) {
    if (is_spoken_partial(m)) partial_since_result = true;
    if (!m.message.contains("text")) continue;
    if (!m.message.value("text", "").empty()) {
      ++spoken.count;
      if (!partial_since_result) spoken.without_partial += m.message.dump() + "\n";
    }
    partial_since_result = false;
  }
  return spoken;
}

std::string protocol_problems(const live_session& session) {
  std::string problems;
  auto note = [&problems](size_t i, const std::string& what) {
    problems += "message " + std::to_string(i) + ": " + what + "\n";
  };
  // Carried from one result to the next, so word times must be ordered over the whole session and
  // not just within a result; only a reset sets it back.
  double last_end = 0;
  for (size_t i = 0; i < session.messages.size(); ++i) {
    const live_message& m = session.messages[i];
    // The utterance after a reset begins with the recogniser's look back at the audio before
    // its speech, in which the reset's result may have ended.
    if (i > 0 && session.messages[i - 1].answers == "reset") last_end = 0;
    if (m.after_audio < 0) note(i, "answers nothing the client sent");
    const nlohmann::json& j = m.message;
    // Extra keys are refused too: a result with words has exactly two keys, "result" and "text",
    // and a partial or an empty result has one.
    if (!j.is_object() || j.size() != (j.contains("result") ? 2u : 1u) ||
        !(j.contains("partial") || j.contains("text"))) {
      note(i, "neither a partial nor a result: " + (j.is_null() ? m.text : j.dump()));
      continue;
    }
    if (j.contains("partial")) {
      if (!j["partial"].is_string()) note(i, "partial is no text");
      continue;
    }
    // An utterance without words is {"text":""} alone, as other servers answer it.
    if (!j.contains("result")) {
      if (j["text"] != "") note(i, "text without its word list: " + j.dump());
      continue;
    }
    // "text" is sure to be present here: the object has two keys, one is "result", and "partial"
    // was handled above.
    if (!j["result"].is_array() || j["result"].empty() || !j["text"].is_string()) {
      note(i, "a result without its word list and text: " + j.dump());
      continue;
    }
    std::string words;
    for (const nlohmann::json& w : j["result"]) {
      if (!w.is_object() || !w["word"].is_string() || !w["start"].is_number() ||
          !w["end"].is_number() || !w["conf"].is_number()) {
        note(i, "a word without word, start, end and conf: " + w.dump());
        continue;
      }
      words += (words.empty() ? "" : " ") + w["word"].get<std::string>();
      // The 1e-6 absorbs rounding, and the 0.05 s is slack at the end: after 2.0 s of audio a word
      // ending at 2.04 passes and one ending at 2.06 is reported.
      const double start = w["start"], end = w["end"], conf = w["conf"];
      // Times are the audio's, so no word can end after the audio that had been sent.
      if (start < last_end - 1e-6 || end < start || end > m.audio_s + 0.05) {
        note(i, "word times out of order or past the audio sent (" + std::to_string(m.audio_s) +
                    " s): " + w.dump());
      }
      if (conf < 0 || conf > 1) note(i, "confidence outside [0, 1]: " + w.dump());
      // Taking the maximum keeps a word with a wrongly early end from loosening the check on the
      // next one.
      last_end = std::max(last_end, end);
    }
    // The text must match exactly, with one blank between words and none at the ends.
    if (words != j["text"].get<std::string>()) note(i, "text is not its words joined: " + j.dump());
  }
  // A session that ended normally answered every binary message and the eof.
  if (session.close_code == 1000 &&
      session.messages.size() != static_cast<size_t>(session.answers_due)) {
    // Both missing and surplus answers are reported; a session that closed with another code is
    // not counted, as it may have been cut off midway.
    problems += std::to_string(session.messages.size()) + " answers to " +
                std::to_string(session.answers_due) + " messages that each get one\n";
  }
  return problems;
}

std::string describe(const live_session& session) {
  const size_t keep = 4000;
  // Output over 4000 characters keeps its first and last 2000, so 10000 characters lose the middle
  // 6000; the client's errors are kept whole.
  std::string out = session.out.size() > keep
                        ? session.out.substr(0, keep / 2) + "\n...\n" +
                              session.out.substr(session.out.size() - keep / 2)
                        : session.out;
  return "client output:\n" + out + "client errors:\n" + session.err;
}
