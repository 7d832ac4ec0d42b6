/*
 * Helpers over a request record: they split a raw target into decoded path and query, look up
 * headers and form parts by linear scan, and pass a handler's report through the shared account.
 * Splitting comes before percent-decoding, so an escaped separator stays data. The report
 * functions accept a const request because the account is reached through a pointer, and they do
 * nothing when it is null.
 */
#include "server/http/request.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, its output never decoded again: "%2541" gives "%41". A "%" without two hex digits
// after it is kept as it stands, so "%4" and "%zz" come out unchanged.
std::string percent_decoded(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool same_header_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool has_header(const http_request& request, const std::string& name) {
  return header_value_count(request, name) > 0;
}

std::string header_value(const http_request& request, const std::string& name, size_t index) {
  for (const header_field& field : request.headers) {
    // The index drops only on a name match, as && skips the decrement otherwise; index 1 thus
    // passes over the first match and returns the second.
    if (same_header_name(field.name, name) && index-- == 0) return field.value;
  }
  return "";
}

size_t header_value_count(const http_request& request, const std::string& name) {
  size_t count = 0;
  for (const header_field& field : request.headers)
    count += same_header_name(field.name, name) ? 1 : 0;
  return count;
}

const form_part* find_form_part(const http_request& request, const std::string& name) {
  for (const form_part& part : request.parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

bool request_has_body(const http_request& request) {
  // Only the first Content-Length counts, compared as text: "00" is taken as a body.
  return has_header(request, "Transfer-Encoding") ||
         (has_header(request, "Content-Length") && header_value(request, "Content-Length") != "0");
}

bool split_absolute_form(const std::string& target, std::string& authority,
                         std::string& origin_form) {
  size_t scheme_end = 0;
  for (const char* scheme : {"http://", "https://"}) {
    const size_t n = std::strlen(scheme);
    // At most one scheme can match, as they differ at the fifth character; 0 is left to mean none,
    // and both outputs are then untouched.
    if (target.size() >= n && strncasecmp(target.c_str(), scheme, n) == 0) scheme_end = n;
  }
  if (scheme_end == 0) return false;
  const size_t path_at = std::min(target.find_first_of("/?#", scheme_end), target.size());
  authority = target.substr(scheme_end, path_at - scheme_end);
  origin_form = target.substr(path_at);
  if (origin_form.empty() || origin_form[0] != '/') origin_form.insert(0, "/");
  return true;
}

// Appends to query without clearing it, so a second call on the same request would repeat the
// parameters.
void split_target(http_request& request) {
  const size_t question = request.target.find('?');
  request.path = percent_decoded(request.target.substr(0, question), false);
  if (question == std::string::npos) return;
  const std::string query = request.target.substr(question + 1);
  size_t at = 0;
  // Empty items, as in "a=1&&b", are skipped. The step past the last item sets at to size + 1,
  // which ends the loop.
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string item = query.substr(at, end - at);
    if (!item.empty()) {
      // The first "=" divides the item: "a=b=c" has the value "b=c", while "a" and "a=" both have
      // an empty one.
      const size_t equals = item.find('=');
      request.query.emplace_back(percent_decoded(item.substr(0, equals), true),
                                 equals == std::string::npos
                                     ? std::string()
                                     : percent_decoded(item.substr(equals + 1), true));
    }
    at = end + 1;
  }
}

// Returns a copy made under the lock, so the caller may read it while a handler still writes.
request_report reported(const http_request& request) {
  if (request.account == nullptr) return {};
  std::lock_guard<std::mutex> hold(request.account->lock);
  return request.account->report;
}

void report_failure(request_account& account, const std::string& reason) {
  std::lock_guard<std::mutex> hold(account.lock);
  // An empty reason leaves the place open for a later one.
  if (account.report.failure.empty()) account.report.failure = reason;
}

void report_failure(const http_request& request, const std::string& reason) {
  if (request.account != nullptr) report_failure(*request.account, reason);
}

void report_audio(const http_request& request, double audio_s) {
  if (request.account == nullptr) return;
  std::lock_guard<std::mutex> hold(request.account->lock);
  request.account->report.audio_s = audio_s;
}

// Both times change under one lock, so a reader never sees one without the other; a later call
// replaces them.
void report_engine_times(request_account& account, double wait_s, double decode_s) {
  std::lock_guard<std::mutex> hold(account.lock);
  account.report.wait_s = wait_s;
  account.report.decode_s = decode_s;
}

void report_engine_times(const http_request& request, double wait_s, double decode_s) {
  if (request.account != nullptr) report_engine_times(*request.account, wait_s, decode_s);
}
