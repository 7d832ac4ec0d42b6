#include "server/live/live_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audio/live_resampler.h"
#include "console/console_lines.h"
#include "server/live/live_protocol.h"
#include "server/records/request_outcome.h"

const char* const live_subprotocol = "velmora-live";

namespace {

// Close statuses of a live session beyond the transport's (RFC 6455, section 7.4.1).
constexpr int close_unsupported = 1003;
constexpr int close_bad_data = 1007;
constexpr int close_internal_error = 1011;
constexpr int close_try_later = 1013;

constexpr int live_retry_after_s = 10;

// How long a session waits for the place of one whose connection has ended while its decoder
// loads: that takes moments, a few seconds on a busy machine under the sanitizers.
constexpr auto place_wait = std::chrono::seconds(30);

// Places held by sessions whose client is still there (places.lock held).
int32_t present_holders(const live_places& places) {
  int32_t present = 0;
  for (const auto& holder : places.holders) present += holder->gone.load() ? 0 : 1;
  return present;
}

// Gives a place back once, whichever comes first: the session's end for its client
// (peer.when_over, on the connection's strand) or the end of its handler.
void give_place_back(live_places& places, std::atomic<bool>& held,
                     const std::shared_ptr<const client_presence>& holder) {
  if (!held.exchange(false)) return;
  {
    std::lock_guard<std::mutex> hold(places.lock);
    auto& holders = places.holders;
    const auto at = std::find(holders.begin(), holders.end(), holder);
    if (at != holders.end()) holders.erase(at);
    --places.running;
  }
  places.given_back.notify_all();
}

// One session's place among --max-live and its decoder, given back however the session ends.
// The place goes as soon as the session is over for its client (peer.when_over), before the
// client sees the close, so that neither the count that /health and the metrics read nor a
// client that opens the next session at once still finds it; the decoder goes a moment later
// on the session's thread, which may be decoding a piece of audio when the close comes.
struct live_place {
  explicit live_place(live_places& p) : places(p) {}
  live_places& places;
  std::shared_ptr<const client_presence> holder;  // set by take: who holds the place
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
  velmora_live* live = nullptr;

  // Takes a place, waiting for those whose client has gone to be given back. False when every
  // place is held by a session whose client is still there.
  bool take(const std::shared_ptr<const client_presence>& client) {
    std::unique_lock<std::mutex> hold(places.lock);
    const auto free_or_none_leaving = [&] {
      return static_cast<int32_t>(places.holders.size()) < places.limit ||
             present_holders(places) == static_cast<int32_t>(places.holders.size());
    };
    places.given_back.wait_for(hold, place_wait, free_or_none_leaving);
    if (static_cast<int32_t>(places.holders.size()) >= places.limit) return false;
    places.holders.push_back(client);
    holder = client;
    held->store(true);
    ++places.running;
    return true;
  }

  void give_back() {
    velmora_live_free(live);
    live = nullptr;
    give_place_back(places, *held, holder);
  }
  ~live_place() { give_back(); }
};

// What a session has heard and said.
struct session_state {
  velmora_live* live = nullptr;
  live_resampler resampler;
  bool audio_began = false;
  // The audio's first bytes while they may still be a WAV header (read_live_wav_header); set
  // once they have been read as one or as samples.
  std::string start;
  bool start_read = false;
  double audio_s = 0;  // at the engine's rate
  std::vector<float> samples;
  // How the session ends, once it does: the close is sent after its decoder is freed and its
  // place given back, so that a client that opens the next session at once finds the place.
  int close_status = websocket_normal_close;
  std::string close_reason;
  const char* failure = nullptr;  // for the request log (request_outcome.h); null: none
};

// Ends the session with a status, a reason and, for a failure, the request log's reason;
// always false (the session does not go on).
bool end_with(session_state& s, int status, const std::string& reason,
              const char* failure = nullptr) {
  s.close_status = status;
  s.close_reason = reason;
  s.failure = failure;
  return false;
}

bool feed(session_state& s) {
  const double seconds = static_cast<double>(s.samples.size()) / VELMORA_SAMPLE_RATE;
  s.audio_s += seconds;
  const bool fed = s.samples.empty() || velmora_live_feed(s.live, s.samples.data(),
                                                          static_cast<int>(s.samples.size())) == 0;
  s.samples.clear();
  return fed || end_with(s, close_internal_error, "the recogniser failed", failure_engine);
}

// The collected result as the client reads it.
std::string collected_result(velmora_live* live) {
  const int n = velmora_live_collect(live);
  std::vector<live_word> words;
  for (int i = 0; i < n; ++i) {
    const velmora_live_word w = velmora_live_result_word(live, i);
    live_word word;
    word.word = w.word;
    word.conf = w.probability;
    word.start = static_cast<double>(w.t0) / 100.0;
    word.end = static_cast<double>(w.t1) / 100.0;
    words.push_back(std::move(word));
  }
  return result_message(words, velmora_live_result_text(live));
}

// The answer to a piece of audio: the result when an utterance ended within it, else the words
// so far.
bool answer_audio(session_state& s, websocket_peer& peer) {
  websocket_message out;
  out.data = velmora_live_n_ended(s.live) > 0 ? collected_result(s.live)
                                              : partial_message(velmora_live_partial(s.live));
  return peer.send(out);
}

// Handles a binary message; false when the session is over.
bool take_audio(session_state& s, const websocket_message& message, websocket_peer& peer,
                int32_t limit_s) {
  if (message.data.size() % 2 != 0) {
    return end_with(s, close_bad_data,
                    "audio must be whole 16-bit samples: an even number of bytes", failure_audio);
  }
  s.audio_began = true;
  // A client that streams a WAV file as it is sends its header first: its rate is the audio's.
  std::string held;
  const std::string* audio = &message.data;
  if (!s.start_read) {
    s.start += message.data;
    const live_wav_header header = read_live_wav_header(s.start);
    if (header.status == live_wav_status::incomplete) return answer_audio(s, peer);
    if (header.status == live_wav_status::unsupported) {
      return end_with(s, websocket_policy_violation, header.problem, failure_audio);
    }
    if (header.status == live_wav_status::pcm) {
      if (!open_live_resampler(s.resampler, header.sample_rate)) {
        return end_with(s, close_internal_error, "the audio cannot be resampled", failure_internal);
      }
      s.start.erase(0, header.data_offset);
    }
    held.swap(s.start);
    s.start_read = true;
    audio = &held;
  }
  const auto* pcm = reinterpret_cast<const unsigned char*>(audio->data());
  if (!resample_live(s.resampler, pcm, audio->size(), s.samples)) {
    return end_with(s, close_internal_error, "the audio cannot be resampled", failure_internal);
  }
  if (limit_s > 0 &&
      s.audio_s + static_cast<double>(s.samples.size()) / VELMORA_SAMPLE_RATE > limit_s) {
    return end_with(s, websocket_policy_violation,
                    "audio longer than --max-duration (" + std::to_string(limit_s) + " s)",
                    failure_too_long);
  }
  return feed(s) && answer_audio(s, peer);
}

// Ends the utterance under way with the audio so far and answers its result; false when the
// session cannot go on. The resampler starts again at the same rate for what follows. (A
// client that is gone shows at the next receive.)
bool end_utterance(session_state& s, websocket_peer& peer) {
  if (!flush_live_resampler(s.resampler, s.samples)) {
    return end_with(s, close_internal_error, "the audio cannot be resampled", failure_internal);
  }
  if (!feed(s)) return false;
  if (velmora_live_finish(s.live) != 0) {
    return end_with(s, close_internal_error, "the recogniser failed", failure_engine);
  }
  if (!open_live_resampler(s.resampler, s.resampler.input_rate)) {
    return end_with(s, close_internal_error, "the audio cannot be resampled", failure_internal);
  }
  websocket_message out;
  out.data = collected_result(s.live);
  peer.send(out);
  return true;
}

// Handles a text message; false when the session is over.
bool take_text(session_state& s, const websocket_message& message, websocket_peer& peer) {
  const live_text text = read_live_text(message.data);
  switch (text.kind) {
    case live_text_kind::config:
      if (!text.has_sample_rate) return true;
      if (s.audio_began) {
        return end_with(s, websocket_policy_violation, "a config must come before the audio",
                        failure_protocol);
      }
      if (!text.sample_rate_valid || !open_live_resampler(s.resampler, text.sample_rate)) {
        return end_with(s, websocket_policy_violation,
                        "sample_rate must be a number from 8000 to 48000", failure_protocol);
      }
      return true;
    case live_text_kind::reset:
      return end_utterance(s, peer);
    case live_text_kind::eof:
      return end_utterance(s, peer) && end_with(s, websocket_normal_close, "");
    case live_text_kind::unknown:
      break;
  }
  return end_with(s, close_unsupported,
                  "expected {\"config\": {...}}, {\"reset\" : 1}, {\"eof\" : 1} or binary "
                  "audio",
                  failure_protocol);
}

}  // namespace

bool refuse_when_live_full(const http_request& head, http_answer& answer, live_places& places) {
  {
    std::lock_guard<std::mutex> hold(places.lock);
    if (present_holders(places) < places.limit) return false;
  }
  print_err("error: refused a live session from %s: too many live sessions\n",
            head.remote_addr.c_str());
  answer.status = 503;
  set_header(answer, "Retry-After", std::to_string(live_retry_after_s));
  answer_error(answer, "too many live sessions");
  return true;
}

void serve_live_session(const http_request& upgrade, websocket_peer& peer, live_places& places,
                        engine_slot& engine) {
  // Two upgrades may pass the head's check together: the place is taken here, under the lock.
  live_place place(places);
  if (!place.take(upgrade.client)) {
    report_failure(upgrade, failure_busy);
    peer.close(close_try_later, "too many live sessions");
    return;
  }
  if (peer.when_over) {
    peer.when_over([&places, held = place.held, holder = place.holder] {
      give_place_back(places, *held, holder);
    });
  }

  {
    std::shared_lock<std::shared_mutex> model(engine.model_swap_lock);
    place.live = velmora_live_begin(engine.context, velmora_live_default_params());
  }
  if (place.live == nullptr) {
    place.give_back();
    report_failure(upgrade, failure_engine);
    peer.close(close_internal_error, "the recogniser cannot begin a session");
    return;
  }
  print_out("Live session from %s began\n", upgrade.remote_addr.c_str());

  session_state s;
  s.live = place.live;
  open_live_resampler(s.resampler, places.sample_rate);
  // A session that sends no audio for idle_timeout_s (text, empty messages and pings do not
  // count) gives its place up to those who have some.
  const auto idle_limit = std::chrono::seconds(places.idle_timeout_s);
  auto last_audio = std::chrono::steady_clock::now();
  websocket_message message;
  for (;;) {
    const auto deadline = places.idle_timeout_s > 0 ? last_audio + idle_limit
                                                    : std::chrono::steady_clock::time_point::max();
    const websocket_receive got = peer.receive_until(message, deadline);
    if (got == websocket_receive::over) break;
    if (got == websocket_receive::timed_out) {
      end_with(s, websocket_policy_violation,
               "no audio for " + std::to_string(places.idle_timeout_s) + " s (--live-idle-timeout)",
               failure_idle);
      break;
    }
    if (message.binary && !message.data.empty()) last_audio = std::chrono::steady_clock::now();
    const bool goes_on = message.binary ? take_audio(s, message, peer, places.max_duration_s)
                                        : take_text(s, message, peer);
    if (!goes_on) break;
  }
  place.give_back();
  report_audio(upgrade, s.audio_s);
  if (s.failure != nullptr) report_failure(upgrade, s.failure);
  peer.close(s.close_status, s.close_reason);
  print_out("Live session from %s ended: %.1f s of audio\n", upgrade.remote_addr.c_str(),
            s.audio_s);
}
