#include "engine/decoder_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace velmora {

size_t grow_pool(decoder_pool* pool, const recogniser_model& model, size_t wanted,
                 std::string* error) {
  const size_t most = static_cast<size_t>(std::max(1, model.info.max_decoders));
  wanted = std::max<size_t>(1, std::min(wanted, most));
  if (pool->decoders.size() >= wanted) return wanted;
  // A decoder may take a while to load on one core (half a second with pocketsphinx), so the
  // missing ones are loaded side by side: four take about half as long again as one, not four
  // times.
  const size_t missing = wanted - pool->decoders.size();
  std::vector<std::unique_ptr<utterance_decoder>> made(missing);
  std::vector<std::string> errors(missing);
  std::vector<std::thread> threads;
  const decoder_setup setup;
  for (size_t i = 1; i < missing; ++i) {
    try {
      threads.emplace_back([&, i] { made[i] = make_decoder(model, setup, &errors[i]); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the rest are made below, one after another
    }
  }
  made[0] = make_decoder(model, setup, &errors[0]);
  for (size_t i = threads.size() + 1; i < missing; ++i) {
    made[i] = make_decoder(model, setup, &errors[i]);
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
