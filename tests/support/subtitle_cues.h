// Reads the cues of SRT and WebVTT texts, as the server writes them and as ffmpeg rewrites
// them, so that two renderings of one transcript can be compared cue by cue.
#ifndef VELMORA_TESTS_SUPPORT_SUBTITLE_CUES_H_
#define VELMORA_TESTS_SUPPORT_SUBTITLE_CUES_H_

#include <string>
#include <vector>

struct subtitle_cue {
  double start = 0;  // seconds
  double end = 0;
  std::string text;  // the cue's text lines joined by line feeds
};

// Seconds of "hh:mm:ss,mmm", "hh:mm:ss.mmm" or "mm:ss.mmm"; negative when the text is none of
// these.
double cue_time_seconds(const std::string& stamp);

// The cues of an SRT text: blocks of a number line, a timing line and text lines, separated by
// empty lines. False, with problem set, when a block does not have that shape or the numbers
// do not count up by one from the first.
bool parse_srt(const std::string& text, std::vector<subtitle_cue>& cues, std::string& problem);

// The cues of a WebVTT text: the "WEBVTT" line, then blocks of an optional identifier line, a
// timing line and text lines. False, with problem set, when the text does not have that shape.
bool parse_vtt(const std::string& text, std::vector<subtitle_cue>& cues, std::string& problem);

#endif  // VELMORA_TESTS_SUPPORT_SUBTITLE_CUES_H_
