/*
 * Keeps a client's X-Request-Id that passes the check, else draws 64 random bits from a generator
 * seeded once per thread, so no lock is needed.
 */
#include "server/http/request_id.h"

#include <cstdint>
#include <random>

bool usable_request_id(const std::string& value) {
  if (value.empty() || value.size() > max_request_id_bytes) return false;
  for (char c : value) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string request_id_for(const http_request& request) {
  const std::string sent = header_value(request, "X-Request-Id");
  if (usable_request_id(sent)) return sent;
  // Ids need only be told apart in the logs, not be unguessable.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const uint64_t value = generator();
  static const char digits[] = "0123456789abcdef";
  std::string id(16, '0');
  // The lowest four bits come first: 0x1f gives "f1", then fourteen zeros.
  for (int i = 0; i < 16; ++i) id[static_cast<size_t>(i)] = digits[(value >> (4 * i)) & 0xf];
  return id;
}
