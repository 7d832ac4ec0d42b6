// Bounds on what glibc's allocator keeps, so that a long-running server's resident size does
// not grow with the machine it runs on.
#ifndef VELMORA_SERVER_STARTUP_MALLOC_BOUNDS_H_
#define VELMORA_SERVER_STARTUP_MALLOC_BOUNDS_H_

#include <cstddef>

// Arenas the allocator may make, whatever the number of processors.
constexpr int max_malloc_arenas = 8;
// Blocks of this size and more get a mapping of their own, handed back to the system when
// freed.
constexpr size_t malloc_mmap_threshold_bytes = 128 * 1024;

// What glibc does by default, and what it makes of a server:
//   - A thread that finds the arenas busy makes another, up to eight per processor: the more
//     processors, the more requests allocate at once and the more arenas there are, each
//     keeping the free memory it once held.
//   - The threshold above which a block gets a mapping of its own rises to the size of every
//     such block freed (up to 32 MiB): after the first few uploads, buffers of megabytes come
//     from the arenas instead and stay there as free memory, in every arena.
// Resident size after a warm-up then grew by 12 % under sixteen clients on fifteen processors
// (bench/results.md, "Allocator"). This fixes both at start-up: at most max_malloc_arenas
// arenas and a fixed threshold. An operator who sets the allocator's own variables
// (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, or glibc.malloc tunables in GLIBC_TUNABLES) keeps
// what they set. Call once, early in main.
void bound_malloc_growth();

#endif  // VELMORA_SERVER_STARTUP_MALLOC_BOUNDS_H_
