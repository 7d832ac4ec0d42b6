#include "engine/decoder_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace velmora {

size_t grow_pool(decoder_pool* pool, size_t wanted, std::string* error) {
  wanted = std::max<size_t>(1, std::min(wanted, kMaxDecoders));
  if (pool->decoders.size() >= wanted) return wanted;
  // A decoder takes about half a second to load, nearly all of it on one core, so the missing
  // ones are loaded side by side: four take about half as long again as one, not four times.
  const size_t missing = wanted - pool->decoders.size();
  std::vector<decoder_ptr> made(missing);
  std::vector<std::string> errors(missing);
  std::vector<std::thread> threads;
  const model_manifest& manifest = pool->manifest;
  for (size_t i = 1; i < missing; ++i) {
    try {
      threads.emplace_back(
          [&, i] { made[i] = create_decoder(manifest, decoder_setup{}, &errors[i]); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the rest are made below, one after another
    }
  }
  made[0] = create_decoder(manifest, decoder_setup{}, &errors[0]);
  for (size_t i = threads.size() + 1; i < missing; ++i) {
    made[i] = create_decoder(manifest, decoder_setup{}, &errors[i]);
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < missing; ++i) {
    if (made[i]) {
      pool->decoders.push_back(std::move(made[i]));
    } else if (error->empty()) {
      *error = errors[i];
    }
  }
  return std::min(wanted, pool->decoders.size());
}

}  // namespace velmora
