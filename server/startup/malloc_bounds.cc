#include "server/startup/malloc_bounds.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

bool allocator_set_by_operator() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return true;
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr;
}

}  // namespace

void bound_malloc_growth() {
  if (allocator_set_by_operator()) return;
  mallopt(M_ARENA_MAX, max_malloc_arenas);
  // Setting the threshold also stops glibc from raising it as blocks are freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(malloc_mmap_threshold_bytes));
}
