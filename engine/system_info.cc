#include "engine/system_info.h"

#include <string>

#include "engine/pocketsphinx/decoder.h"

namespace velmora {

const char* system_info() {
  static const std::string text = [] {
    std::string t = "backend = pocketsphinx ";
    t += recogniser_version();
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
