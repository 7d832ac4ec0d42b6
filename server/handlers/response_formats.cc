/*
 * Writes the result of a finished run, read segment by segment from the engine context, as plain
 * text, SRT, WebVTT or JSON. The request's response_format picks the builder, and the text and
 * both JSON forms share one transcript builder, so their full text is the same. Nothing is cached
 * between calls, so the context must keep this run's result until the answer is set. Speaker
 * labels appear only when diarization is on and the channel samples allow it.
 */
#include "server/handlers/response_formats.h"

#include <nlohmann/json.hpp>

#include "audio/timing.h"

namespace {

// Empty when speakers aren't known, so callers can prepend the result without a test of their own.
// With id_only the caller supplies the wording around the id.
std::string segment_speaker(velmora_context* ctx, int i, const decode_settings& settings,
                            const std::vector<std::vector<float>>& channel_samples, bool id_only) {
  if (!speakers_known(settings.diarize, channel_samples)) return "";
  return estimate_speaker(channel_samples, velmora_full_get_segment_t0(ctx, i),
                          velmora_full_get_segment_t1(ctx, i), id_only);
}

// Cue numbers start at offset_n + 1: with an offset_n of 10 the first cue is 11. A run without
// segments gives an empty body.
std::string srt_body(velmora_context* ctx, const decode_settings& settings,
                     const std::vector<std::vector<float>>& channel_samples) {
  std::string body;
  const int n_segments = velmora_full_n_segments(ctx);
  for (int i = 0; i < n_segments; ++i) {
    // Widened so that a large offset_n cannot overflow.
    body += std::to_string(static_cast<int64_t>(settings.offset_n) + i + 1) + "\n";
    body += format_timestamp(velmora_full_get_segment_t0(ctx, i), true) + " --> " +
            format_timestamp(velmora_full_get_segment_t1(ctx, i), true) + "\n";
    body += segment_speaker(ctx, i, settings, channel_samples, false);
    body += velmora_full_get_segment_text(ctx, i);
    // The first newline ends the text line, the second makes the blank line that closes the cue.
    body += "\n\n";
  }
  return body;
}

std::string vtt_body(velmora_context* ctx, const decode_settings& settings,
                     const std::vector<std::vector<float>>& channel_samples) {
  // WebVTT requires this header, so it is written even when there are no segments.
  std::string body = "WEBVTT\n\n";
  const int n_segments = velmora_full_n_segments(ctx);
  for (int i = 0; i < n_segments; ++i) {
    body += format_timestamp(velmora_full_get_segment_t0(ctx, i), false) + " --> " +
            format_timestamp(velmora_full_get_segment_t1(ctx, i), false) + "\n";
    // Tested here as well as in segment_speaker: an empty label would otherwise still leave a
    // voice tag without an id. An id of 1 gives the voice name Speaker1.
    if (speakers_known(settings.diarize, channel_samples)) {
      body += "<v Speaker" + segment_speaker(ctx, i, settings, channel_samples, true) + ">";
    }
    body += velmora_full_get_segment_text(ctx, i);
    body += "\n\n";
  }
  return body;
}

// An indent of -1 puts the document on one line, and the false leaves non-ASCII characters as
// UTF-8 instead of escaping them.
std::string dump(const nlohmann::ordered_json& document) {
  // Token texts may end inside a multi-byte character; replace rather than fail.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string verbose_json_body(velmora_context* ctx, const decode_settings& settings,
                              size_t n_samples,
                              const std::vector<std::vector<float>>& channel_samples) {
  using nlohmann::ordered_json;
  // The ordered type writes keys in the order they are assigned below.
  ordered_json document;
  document["task"] = settings.translate ? "translate" : "transcribe";
  const char* language = velmora_lang_str_full(velmora_full_lang_id(ctx));
  // A null name must not reach the JSON string constructor, so it becomes a JSON null.
  document["language"] = language != nullptr ? ordered_json(language) : ordered_json(nullptr);
  document["duration"] = static_cast<float>(n_samples) / static_cast<float>(VELMORA_SAMPLE_RATE);
  document["text"] = build_transcript_text(ctx, settings, channel_samples);
  // Set explicitly so that a run without segments answers an empty array; an untouched value would
  // be null.
  document["segments"] = ordered_json::array();

  const velmora_token eot = velmora_token_eot(ctx);
  const int n_segments = velmora_full_n_segments(ctx);
  for (int i = 0; i < n_segments; ++i) {
    ordered_json segment;
    segment["id"] = i;
    // The bare segment text, without the speaker label that the document's full text carries.
    segment["text"] = velmora_full_get_segment_text(ctx, i);
    // Without timestamps the time keys are left out, not written as zero.
    if (!settings.no_timestamps) {
      segment["start"] = engine_time_to_seconds(velmora_full_get_segment_t0(ctx, i));
      segment["end"] = engine_time_to_seconds(velmora_full_get_segment_t1(ctx, i));
    }
    const int n_tokens = velmora_full_n_tokens(ctx, i);
    float logprob_sum = 0.0f;
    for (int j = 0; j < n_tokens; ++j) {
      const velmora_token_data token = velmora_full_get_token_data(ctx, i, j);
      // A token is one word, and ids at or past eot are markers, whatever the recogniser
      // (velmora_token).
      if (token.token_id >= eot) continue;
      ordered_json word;
      word["word"] = velmora_full_get_token_text(ctx, i, j);
      if (!settings.no_timestamps) {
        word["start"] = engine_time_to_seconds(token.token_t0);
        word["end"] = engine_time_to_seconds(token.token_t1);
        word["t_dtw"] = token.token_t_dtw;
      }
      word["probability"] = token.token_probability;
      // The first push creates each array, so a segment with only markers has neither key. Both
      // grow together: entry k of tokens is the id of entry k of words.
      segment["tokens"].push_back(token.token_id);
      segment["words"].push_back(word);
      // Markers were skipped above and add nothing to the sum. Three words at -0.2 and one marker
      // give -0.6 / 4 = -0.15.
      logprob_sum += token.token_logprob;
    }
    // The request's setting, the same in each segment, not a value read back from the run.
    segment["temperature"] = settings.temperature;
    // Special tokens count in the divisor; a segment without tokens gives NaN, written null.
    segment["avg_logprob"] = logprob_sum / static_cast<float>(n_tokens);
    document["segments"].push_back(segment);
  }
  return dump(document);
}

}  // namespace

// One transcript line: speaker label if known, text, newline.
std::string transcript_piece(velmora_context* ctx, int i, const decode_settings& settings,
                             const std::vector<std::vector<float>>& channel_samples) {
  return segment_speaker(ctx, i, settings, channel_samples, false) +
         velmora_full_get_segment_text(ctx, i) + "\n";
}

// The last line ends with a newline too; no segments give an empty text.
std::string build_transcript_text(velmora_context* ctx, const decode_settings& settings,
                                  const std::vector<std::vector<float>>& channel_samples) {
  std::string text;
  const int n_segments = velmora_full_n_segments(ctx);
  for (int i = 0; i < n_segments; ++i) text += transcript_piece(ctx, i, settings, channel_samples);
  return text;
}

void set_transcription_answer(velmora_context* ctx, const decode_settings& settings,
                              size_t n_samples,
                              const std::vector<std::vector<float>>& channel_samples,
                              http_answer& response) {
  // Names are compared exactly, and one that matches no branch gets the short JSON answer, not an
  // error.
  const std::string& format = settings.response_format;
  if (format == format_text) {
    set_content(response, build_transcript_text(ctx, settings, channel_samples),
                "text/html; charset=utf-8");
  } else if (format == format_srt) {
    set_content(response, srt_body(ctx, settings, channel_samples), "application/x-subrip");
  } else if (format == format_vtt) {
    set_content(response, vtt_body(ctx, settings, channel_samples), "text/vtt");
  } else if (format == format_verbose_json) {
    set_content(response, verbose_json_body(ctx, settings, n_samples, channel_samples),
                "application/json");
  } else {
    // Only the full text goes in here; times and token details are in the verbose form.
    nlohmann::ordered_json document;
    document["text"] = build_transcript_text(ctx, settings, channel_samples);
    set_content(response, dump(document), "application/json");
  }
}
