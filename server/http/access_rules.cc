/*
 * Decides from a request's head alone whether it is refused, and reads the API key that this
 * decision compares against. check_request_head asks decide for a refusal and, if there is one,
 * turns it into the answer; the key check comes first, then the host and origin checks for POSTs
 * to routes that name a same_site_post. The key is taken from the Authorization header or, on
 * routes that permit it, from a WebSocket subprotocol. Host and Origin values go through the same
 * authority splitter, so both follow one set of rules for case, brackets and default port. No
 * state is kept between calls.
 */
#include "server/http/access_rules.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "console/console_lines.h"
#include "console/escaped_text.h"
#include "server/http/answer.h"
#include "server/http/request.h"

namespace {

std::string lower_case(std::string text) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 must pass through
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits an authority, "host", "host:port", "[v6]" or "[v6]:port", into its lower-case host
// and its port, default_port when none is given. False when the port is not a number.
bool split_authority(const std::string& authority, int default_port, std::string& host, int& port) {
  size_t host_end = authority.size();
  size_t colon = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    host_end = authority.find(']');
    if (host_end == std::string::npos) return false;
    // Steps past ']' so that the brackets stay part of the host: "[::1]:8080" gives host_end 5,
    // host "[::1]" and port 8080. host_is_ours strips them before it parses the address.
    ++host_end;
    if (host_end < authority.size()) {
      if (authority[host_end] != ':') return false;
      colon = host_end;
    }
  } else {
    colon = authority.rfind(':');
    if (colon != std::string::npos) host_end = colon;
  }
  host = lower_case(authority.substr(0, host_end));
  port = default_port;
  if (colon == std::string::npos) return !host.empty();
  const std::string digits = authority.substr(colon + 1);
  // Five digits at most keep port at or below 99999, so the sum below cannot overflow an int. A
  // colon with nothing after it is refused too.
  if (digits.empty() || digits.size() > 5) return false;
  port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    port = port * 10 + (c - '0');
  }
  return !host.empty();
}

// A refusal decided on a request's head.
struct refusal {
  int status = 0;  // 0: none
  std::string reason;
};

void answer_refusal(http_answer& response, int status, const std::string& reason) {
  response.status = status;
  if (status == 401) set_header(response, "WWW-Authenticate", "Bearer");
  answer_error(response, reason);
}

// The refusal a request's head earns, with its line on standard error; status 0 for none.
refusal decide(const http_request& request, const access_policy& policy) {
  refusal r;
  if (!policy.api_key.empty() && needs_api_key(request)) {
    std::string token = bearer_token(request);
    // The subprotocol is a fallback for an absent header token only: a wrong token in the header
    // is refused even if a subprotocol offers the right key.
    if (token.empty() && request.route.key_by_subprotocol) token = subprotocol_key(request);
    if (token.empty() || !keys_match(policy.api_key, token)) {
      r.status = 401;
      r.reason = token.empty() ? "missing API key" : "wrong API key";
      // Method and path come from the client and are escaped before they reach the log. The reason
      // says only missing or wrong, never the token.
      print_err("error: refused %s %s from %s: %s\n", escaped_text(request.method).c_str(),
                escaped_text(request.path).c_str(), request.remote_addr.c_str(), r.reason.c_str());
      return r;
    }
  }
  if (request.method == "POST" && !request.route.same_site_post.empty()) {
    const std::string host = header_value(request, "Host");
    if (!host_is_ours(host, policy)) {
      r.status = 403;
      r.reason = request.route.same_site_post + " for another host name refused";
      print_err("error: refused a %s for the host name '%s' (%s)\n",
                request.route.same_site_post.c_str(), escaped_text(host).c_str(),
                request.remote_addr.c_str());
      return r;
    }
    // A request without an Origin header passes, since the loop then has nothing to check. With
    // several, one foreign value is enough to refuse.
    for (size_t i = 0; i < header_value_count(request, "Origin"); ++i) {
      if (!same_origin(header_value(request, "Origin", i), host)) {
        r.status = 403;
        r.reason = request.route.same_site_post + " from another origin refused";
        print_err("error: refused a %s from another origin (%s)\n",
                  request.route.same_site_post.c_str(), request.remote_addr.c_str());
        return r;
      }
    }
  }
  return r;
}

}  // namespace

bool read_api_key(const std::string& path, std::string& key, std::string& reason) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    reason = "cannot read the API key file '" + path + "'";
    return false;
  }
  std::string line;
  std::getline(file, line);
  // getline drops only the "\n", and the binary mode keeps the "\r" of a file with CRLF line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Blanks around the key go, as they go from the key a request sends (bearer_token): a line
  // ending in a space would otherwise hold a key that no request can match.
  const size_t start = line.find_first_not_of(" \t");
  key = start == std::string::npos ? ""
                                   : line.substr(start, line.find_last_not_of(" \t") + 1 - start);
  if (key.empty()) {
    reason = "the first line of the API key file '" + path + "' holds no key";
    return false;
  }
  return true;
}

bool keys_match(const std::string& expected, const std::string& given) {
  // A length mismatch sets a bit that the |= below can never clear, so "ab" or "abcd" fails
  // against "abc" whatever its bytes. The loop has no early exit, and bytes missing from given
  // count as 0.
  unsigned difference = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(expected[i]) ^ other;
  }
  return difference == 0;
}

std::string bearer_token(const http_request& request) {
  const std::string value = header_value(request, "Authorization");
  const std::string scheme = "bearer";
  size_t at = value.find_first_not_of(' ');
  if (at == std::string::npos || lower_case(value.substr(at, scheme.size())) != scheme) return "";
  at += scheme.size();
  // A space must follow the scheme, so "Bearerabc" yields no token, while "Bearer  abc " yields
  // "abc".
  if (at >= value.size() || value[at] != ' ') return "";
  at = value.find_first_not_of(' ', at);
  if (at == std::string::npos) return "";
  const size_t end = value.find_last_not_of(" \t");
  return value.substr(at, end + 1 - at);
}

std::vector<std::string> offered_subprotocols(const http_request& request) {
  std::vector<std::string> offered;
  if (lower_case(header_value(request, "Upgrade")) != "websocket") return offered;
  for (size_t i = 0; i < header_value_count(request, "Sec-WebSocket-Protocol"); ++i) {
    const std::string list = header_value(request, "Sec-WebSocket-Protocol", i);
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      const size_t first = list.find_first_not_of(" \t", at);
      // The search starts at the last character before the comma; end - 1 would wrap around when
      // end is 0.
      const size_t last = list.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
      // Skips empty elements: in "a,,b" the second one has first and end both at 2. Without the
      // check, first could lie in a later element.
      if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
        offered.push_back(list.substr(first, last + 1 - first));
      }
      at = end + 1;
    }
  }
  return offered;
}

std::string subprotocol_key(const http_request& request) {
  const std::string prefix = "bearer.";
  for (const std::string& offered : offered_subprotocols(request)) {
    // The strict size comparison passes over a bare "bearer." with no key behind it. Only the
    // prefix ignores case; the key is returned as sent.
    if (offered.size() > prefix.size() && lower_case(offered.substr(0, prefix.size())) == prefix) {
      return offered.substr(prefix.size());
    }
  }
  return "";
}

bool needs_api_key(const http_request& request) {
  // Browsers send CORS preflights without credentials, so demanding a key here would block the
  // real request that follows.
  if (request.method == "OPTIONS") return false;
  if (request.method != "GET" && request.method != "HEAD") return true;
  return !request.route.open_reads;
}

bool same_origin(const std::string& origin, const std::string& host) {
  const size_t separator = origin.find("://");
  // An opaque origin, sent as "null", has no "://" and therefore never matches.
  if (separator == std::string::npos || lower_case(origin.substr(0, separator)) != "http") {
    return false;
  }
  const std::string authority = origin.substr(separator + 3);
  if (authority.find_first_of("/?#@") != std::string::npos) return false;
  std::string origin_host, server_host;
  int origin_port = 0, server_port = 0;
  return split_authority(authority, 80, origin_host, origin_port) &&
         split_authority(host, 80, server_host, server_port) && origin_host == server_host &&
         origin_port == server_port;
}

bool host_is_ours(const std::string& host, const access_policy& policy) {
  if (policy.listen_host.empty()) return true;
  std::string name;
  int port = 0;
  if (!split_authority(host, 80, name, port)) return false;
  const std::string bare =
      name.size() > 2 && name.front() == '[' ? name.substr(1, name.size() - 2) : name;
  boost::system::error_code ec;
  const auto listen = boost::asio::ip::make_address(policy.listen_host, ec);
  // Saved at once, because the next make_address call overwrites ec.
  const bool listen_is_address = !ec;
  const auto given = boost::asio::ip::make_address(bare, ec);
  const bool given_is_address = !ec;
  if (listen_is_address) {
    if (given_is_address && given == listen) return true;
    // Listening on every interface gives no single address to compare with, so any literal address
    // is accepted; a name other than localhost must be in allowed_hosts.
    if (listen.is_unspecified() && (given_is_address || bare == "localhost")) return true;
    if (listen.is_loopback() &&
        (bare == "localhost" || (given_is_address && given.is_loopback()))) {
      return true;
    }
  } else if (bare == lower_case(policy.listen_host)) {
    return true;  // listening on a name, as --host gave it
  }
  for (const std::string& allowed : policy.allowed_hosts) {
    if (bare == lower_case(allowed)) return true;
  }
  return false;
}

bool check_request_head(const http_request& request, http_answer& response,
                        const access_policy& policy) {
  // response is left untouched when nothing is refused, so the caller can go on to fill it.
  const refusal r = decide(request, policy);
  if (r.status == 0) return false;
  answer_refusal(response, r.status, r.reason);
  return true;
}
