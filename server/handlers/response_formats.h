// Renders the results of an engine run as text, SRT, WebVTT, detailed JSON or minimal JSON.
#ifndef VELMORA_SERVER_RESPONSE_FORMATS_H_
#define VELMORA_SERVER_RESPONSE_FORMATS_H_

#include <string>
#include <vector>

#include "engine/velmora.h"
#include "server/http/answer.h"
#include "server/records/settings.h"

// Segment i's share of the transcript: its text after its speaker label when diarizing, and
// "\n".
std::string transcript_piece(velmora_context* ctx, int i, const decode_settings& settings,
                             const std::vector<std::vector<float>>& channel_samples);

// The transcript: each segment's text (after its speaker label when diarizing) and "\n".
std::string build_transcript_text(velmora_context* ctx, const decode_settings& settings,
                                  const std::vector<std::vector<float>>& channel_samples);

// Sets the answer body and content type for settings.response_format.
void set_transcription_answer(velmora_context* ctx, const decode_settings& settings,
                              size_t n_samples,
                              const std::vector<std::vector<float>>& channel_samples,
                              http_answer& response);

#endif  // VELMORA_SERVER_RESPONSE_FORMATS_H_
