// One line that names the recognisers and the CPU features of this build.
#ifndef VELMORA_ENGINE_SYSTEM_INFO_H_
#define VELMORA_ENGINE_SYSTEM_INFO_H_

namespace velmora {

// Lives as long as the process.
const char* system_info();

}  // namespace velmora

#endif  // VELMORA_ENGINE_SYSTEM_INFO_H_
