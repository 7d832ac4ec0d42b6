/*
 * Turns SRT or WebVTT text into cues with times in seconds. Both parsers split the text into
 * lines, then walk it with one index that skips empty lines, reads a timing line and collects text
 * up to the next empty line. A time that does not parse comes back as -1, which makes the timing
 * line fail and the parser stop with a problem message. Cues read before the failure stay in the
 * output vector.
 */
#include "tests/support/subtitle_cues.h"

#include <cctype>
#include <cstdlib>

namespace {

// The result holds at least one line: empty text gives one empty line, and "a\n" gives "a" and "".
// One trailing carriage return is dropped, so CRLF files also show their blank lines as empty.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // The cast matters because isdigit is undefined for negative char values, such as UTF-8 bytes
    // where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "start --> end", possibly followed by cue settings.
bool parse_timing(const std::string& line, subtitle_cue& cue) {
  const size_t arrow = line.find(" --> ");
  if (arrow == std::string::npos) return false;
  const std::string end_part = line.substr(arrow + 5);
  cue.start = cue_time_seconds(line.substr(0, arrow));
  // Without cue settings find returns npos, and substr then keeps the whole rest.
  cue.end = cue_time_seconds(end_part.substr(0, end_part.find(' ')));
  return cue.start >= 0 && cue.end >= 0;
}

// Text lines from index i up to the next empty line; moves i past them.
std::string take_text(const std::vector<std::string>& lines, size_t& i) {
  std::string text;
  for (; i < lines.size() && !lines[i].empty(); ++i) text += (text.empty() ? "" : "\n") + lines[i];
  return text;
}

}  // namespace

double cue_time_seconds(const std::string& stamp) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i <= stamp.size(); ++i) {
    // Running one step past the end pushes the last field, which has no colon after it.
    if (i == stamp.size() || stamp[i] == ':') {
      fields.push_back(stamp.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 2 && fields.size() != 3) return -1;
  std::string& last = fields.back();
  const size_t separator = last.find_first_of(",.");
  // The last field must be two digits, a separator and three digits: "00:01:02,500" ends in
  // "02,500" and gives 60 + 2 + 0.5 = 62.5.
  if (separator != 2 || last.size() != 6) return -1;
  const std::string seconds = last.substr(0, 2), millis = last.substr(3);
  double hours = 0;
  if (fields.size() == 3) {
    if (!all_digits(fields[0]) || fields[0].size() < 2) return -1;
    hours = std::atof(fields[0].c_str());
  }
  const std::string& minutes = fields[fields.size() - 2];
  if (minutes.size() != 2 || !all_digits(minutes) || !all_digits(seconds) || !all_digits(millis)) {
    return -1;
  }
  return hours * 3600 + std::atoi(minutes.c_str()) * 60 + std::atoi(seconds.c_str()) +
         std::atoi(millis.c_str()) / 1000.0;
}

bool parse_srt(const std::string& text, std::vector<subtitle_cue>& cues, std::string& problem) {
  const std::vector<std::string> lines = lines_of(text);
  long first_number = -1;
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    if (!all_digits(lines[i])) {
      problem = "expected a cue number, got '" + lines[i] + "'";
      return false;
    }
    const long number = std::atol(lines[i].c_str());
    if (first_number < 0) first_number = number;
    // Counts on cues being empty on entry: if the first number is 5, one stored cue makes 6 the
    // next.
    if (number != first_number + static_cast<long>(cues.size())) {
      problem = "cue number " + lines[i] + " out of order";
      return false;
    }
    subtitle_cue cue;
    if (i + 1 >= lines.size() || !parse_timing(lines[i + 1], cue)) {
      problem = "cue " + lines[i] + " without a timing line";
      return false;
    }
    i += 2;
    cue.text = take_text(lines, i);
    cues.push_back(cue);
  }
  return true;
}

bool parse_vtt(const std::string& text, std::vector<subtitle_cue>& cues, std::string& problem) {
  const std::vector<std::string> lines = lines_of(text);
  // Only the first six characters are compared, so a title after WEBVTT is accepted.
  if (lines.empty() || lines[0].compare(0, 6, "WEBVTT") != 0) {
    problem = "no WEBVTT line";
    return false;
  }
  for (size_t i = 1; i < lines.size();) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    subtitle_cue cue;
    if (!parse_timing(lines[i], cue)) {
      // An identifier line before the timing line.
      if (i + 1 >= lines.size() || !parse_timing(lines[i + 1], cue)) {
        problem = "expected a timing line, got '" + lines[i] + "'";
        return false;
      }
      // Step from the identifier to its timing line, so the shared increment below lands on the
      // text.
      ++i;
    }
    ++i;
    cue.text = take_text(lines, i);
    cues.push_back(cue);
  }
  return true;
}
