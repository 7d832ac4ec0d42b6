/*
 * Builds the line on the first call and returns the same text from then on.
 */
#include "engine/system_info.h"

#include <string>

#include "engine/recogniser_kinds.h"

namespace velmora {

const char* system_info() {
  // Initialisation of a local static runs once even when threads race, and the string is never
  // changed afterwards, so the returned pointer stays valid.
  static const std::string text = [] {
    // Every recogniser this build can load, with its version: "pocketsphinx 5prealpha".
    std::string t = "backend = ";
    size_t n = 0;
    const recogniser_kind* const* kinds = recogniser_kinds(&n);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) t += ", ";
      t += kinds[i]->name;
      t += ' ';
      t += kinds[i]->version();
    }
    // These flags come from compiler macros: they tell what the build targets, not what the
    // running CPU offers.
    t += " | SSE2 = ";
#ifdef __SSE2__
    t += "1";
#else
    t += "0";
#endif
    t += " | SSE3 = ";
#ifdef __SSE3__
    t += "1";
#else
    t += "0";
#endif
    t += " | AVX = ";
#ifdef __AVX__
    t += "1";
#else
    t += "0";
#endif
    t += " | AVX2 = ";
#ifdef __AVX2__
    t += "1";
#else
    t += "0";
#endif
    t += " | NEON = ";
#ifdef __ARM_NEON
    t += "1";
#else
    t += "0";
#endif
    t += " | FIXED_POINT = 0 |";
    return t;
  }();
  return text.c_str();
}

}  // namespace velmora
