// How the engine keeps a long-running process at the memory it uses.
//
// glibc's malloc serves each thread from an arena of its own and keeps freed memory there for
// reuse instead of handing it back to the system. Two habits made a server grow and never
// shrink again:
//   - A model is some hundred thousand small blocks. Loaded on whichever thread asks (a server
//     answers on any of its worker threads), each model landed in another arena, and the pages
//     of the one freed stayed behind in its arena: every reload on another thread added a
//     model's worth of memory. So a model is loaded on a short-lived thread: a fresh thread
//     takes over an arena that an ended thread left, and loads reuse one arena.
//   - The buffers of a long recording (a caller's upload and samples, some megabytes a minute)
//     stay in the arena of the thread that freed them; clients served at the same time on
//     several threads left a recording's worth in each. So the free pages of every arena are
//     handed back (malloc_trim) after every run, which also catches what the caller freed
//     after its previous run, and after a context is freed or a load fails.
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
