// How the engine keeps a process that reloads models at the size of one model.
//
// glibc's malloc serves each thread from an arena of its own and keeps freed memory there for
// reuse instead of handing it back to the system. A model is some hundred thousand small
// blocks. Loaded on whichever thread asks (a server answers on any of its worker threads), each
// model landed in another arena, and the pages of the one freed stayed behind in its arena:
// every reload on another thread added a model's worth of resident memory. Two habits together
// keep a reloading process at one model's size:
//   - A model is loaded on a short-lived thread: a fresh thread takes over an arena that an
//     ended thread left, so successive loads reuse one arena.
//   - After a context is freed, and after a load fails, the free pages of every arena are
//     handed back to the system (malloc_trim).
#ifndef VELMORA_ENGINE_MALLOC_ARENAS_H_
#define VELMORA_ENGINE_MALLOC_ARENAS_H_

#include <functional>

namespace velmora {

// Runs job on a thread of its own and waits for it to end; on the calling thread when no
// thread can be started. An exception that job throws is thrown again here.
void run_on_short_lived_thread(const std::function<void()>& job);

// Hands the free memory of every arena of the process back to the system (not only the
// engine's: an arena is shared by all code on its threads).
void return_free_memory();

}  // namespace velmora

#endif  // VELMORA_ENGINE_MALLOC_ARENAS_H_
