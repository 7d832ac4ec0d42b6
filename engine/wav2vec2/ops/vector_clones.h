// The element-wise kernels are compiled once per instruction set and the best one for the
// processor is picked when the program starts (GCC's function multi-versioning): the engine is
// built for any x86-64, but an AVX-512 processor runs these loops four times as wide as the
// baseline's SSE2. Elsewhere the attribute is empty and the loops are built once.
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_VECTOR_CLONES_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_VECTOR_CLONES_H_

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VELMORA_VECTOR_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VELMORA_VECTOR_CLONES
#endif

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_VECTOR_CLONES_H_
