#include "engine/decoder_pool.h"

#include <algorithm>

namespace velmora {

size_t grow_pool(decoder_pool* pool, size_t wanted, std::string* error) {
  wanted = std::max<size_t>(1, std::min(wanted, kMaxDecoders));
  while (pool->decoders.size() < wanted) {
    decoder_ptr d = create_decoder(pool->manifest, error);
    if (!d) break;
    pool->decoders.push_back(std::move(d));
  }
  return std::min(wanted, pool->decoders.size());
}

}  // namespace velmora
