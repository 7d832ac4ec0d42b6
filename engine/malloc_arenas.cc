#include "engine/malloc_arenas.h"

#include <malloc.h>

#include <exception>
#include <system_error>
#include <thread>

namespace velmora {

void run_on_short_lived_thread(const std::function<void()>& job) {
  std::exception_ptr failure;
  try {
    std::thread worker([&] {
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    job();  // no thread to be had: the load still works, in the caller's arena
    return;
  }
  if (failure) std::rethrow_exception(failure);
}

void return_free_memory() { malloc_trim(0); }

}  // namespace velmora
