/*
 * Wraps strtoll and strtof so that callers get a status, and value is written only when that
 * status is ok.
 */
#include "server/records/number_text.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

number_status parse_int32(const std::string& text, int32_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The C library sets errno on failure but never clears it, so an old ERANGE would look like this
  // call's.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  if (end == begin) return number_status::invalid;
  // ERANGE covers what overflows long long; the comparisons catch what fits there but not in
  // int32, such as 3000000000.
  if (errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return number_status::out_of_range;
  }
  value = static_cast<int32_t>(parsed);
  return number_status::ok;
}

number_status parse_float(const std::string& text, float& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float parsed = std::strtof(begin, &end);
  if (end == begin) return number_status::invalid;
  if (errno == ERANGE) return number_status::out_of_range;
  value = parsed;
  return number_status::ok;
}
