// velmora-model-check: loads a model file the way the server does and decodes speech with it,
// in a process of its own. A model file can name resources of the right kind that are damaged
// inside, and the recogniser meets some of those by crashing or ending its process; the server
// runs this program on every model before it loads the model itself
// (server/model_check/model_proof.h), so that the process that ends is this one.
//
//   velmora-model-check [--no-gpu] [--flash-attn] [--dtw-timestamps] [--dtw-heads-preset N]
//                       [--decoders N] [--debug] [--] MODEL
//
// The options set the context parameters as the server's command line does; --decoders is
// the number of decoders the server loads (its threads times processors, default 1), which
// are loaded here too, side by side on threads of their own, and decode the recording of
// proof_speech.h as the server decodes a request: its sentences on those decoders at once.
// Some damage shows only so: a stray read that lands in mapped memory on the main thread
// faults on another, and a noise dictionary that spells a filler with a speech phone aborts
// only once real speech reaches the search. The same recording then goes through a live
// session, in pieces as a client streams it, as the server's live route decodes: a live
// decoder reads what a file decoder does not (the front end's running mean, its detection of
// speech), and a model whose feat.params named no normalisation transcribed files and crashed
// at the first frame of a live session. --debug lets the recogniser's log of the decoding
// through to standard error.
//
// The process may use a bounded amount of memory (memory_limit_bytes), sized from what the
// model's manifest says that it costs (velmora_model_file_info): a model that needs much more
// (a dictionary of gigabytes, say) fails here rather than make the machine swap, and would
// not fit beside the server's own model either.
//
// Exit status: 0 when the model loaded and both decodings, of the file and live, succeeded;
// 1 when the engine refused the model or a decoding (its line on standard error says why), or
// when the recogniser ended the process itself (then without a line); 2 for wrong arguments.
// Any other end (a signal, another status, no end at all) comes from the recogniser too, and
// also means the model is unusable.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "server/model_check/proof_speech.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmora-model-check [--no-gpu] [--flash-attn] [--dtw-timestamps] "
               "[--dtw-heads-preset N] [--decoders N] [--debug] [--] MODEL\n");
  return 2;
}

// What a client streams at once in a live session: a tenth of a second.
constexpr int kLivePieceSamples = VELMORA_SAMPLE_RATE / 10;

// The recording through a live session, as the server's live route feeds it. False when the
// session could not begin or the recogniser failed.
bool decode_live(velmora_context* ctx, const std::vector<float>& samples, bool debug) {
  velmora_live* live = velmora_live_begin(ctx, velmora_live_default_params());
  if (live == nullptr) return false;
  bool ok = true;
  std::string heard;
  const auto collect = [&] {
    if (velmora_live_collect(live) > 0) heard += std::string(" ") + velmora_live_result_text(live);
  };
  for (size_t at = 0; ok && at < samples.size(); at += kLivePieceSamples) {
    const size_t n = std::min(samples.size() - at, static_cast<size_t>(kLivePieceSamples));
    ok = velmora_live_feed(live, samples.data() + at, static_cast<int>(n)) == 0;
    if (ok) velmora_live_partial(live);
    collect();
  }
  ok = ok && velmora_live_finish(live) == 0;
  if (ok) collect();
  velmora_live_free(live);
  if (debug) std::fprintf(stderr, "velmora-model-check: live:%s\n", heard.c_str());
  return ok;
}

// The address space the checker may take: a fixed gigabyte for the process, the libraries and
// the model's own tables, twice the weights that the decoders share (room for what is made from
// them, such as the neural model's bfloat16 copy for its live session), and for each decoder four
// times what the model says that it holds, but at least 512 MiB. The shipped pocketsphinx
// model (80 MiB a decoder, nothing shared) takes about 240 MB with one decoder and 140 MB more
// for each further one (with the threads' stacks and malloc arenas): 1 GiB and 512 MiB a
// decoder leave room for models several times its size, and a 2 GB dictionary of zero bytes
// made the checker take 8.3 GB before it failed.
uint64_t memory_limit_bytes(const velmora_model_info& model, int decoders) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t per_decoder = std::max<uint64_t>(
      512 * kMiB, 4 * static_cast<uint64_t>(std::max<int64_t>(0, model.decoder_bytes)));
  const uint64_t shared = model.shares_weights
                              ? 2 * static_cast<uint64_t>(std::max<int64_t>(0, model.weights_bytes))
                              : 0;
  return 1024 * kMiB + shared + static_cast<uint64_t>(decoders) * per_decoder;
}

void limit_memory(const velmora_model_info& model, int decoders) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory alone takes terabytes of address space.
  (void)model;
  (void)decoders;
#else
  const rlim_t limit = static_cast<rlim_t>(memory_limit_bytes(model, decoders));
  struct rlimit current {};
  if (getrlimit(RLIMIT_AS, &current) == 0 && current.rlim_cur != RLIM_INFINITY &&
      current.rlim_cur < limit) {
    return;  // a lower limit set by whoever started it stays
  }
  const struct rlimit wanted = {limit, limit};
  setrlimit(RLIMIT_AS, &wanted);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  velmora_context_params params = velmora_context_default_params();
  bool debug = false;
  std::string model;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-gpu") {
      params.gpu = false;
    } else if (arg == "--flash-attn") {
      params.flash_attention = true;
    } else if (arg == "--dtw-timestamps") {
      params.dtw_timestamps = true;
    } else if (arg == "--dtw-heads-preset" && i + 1 < argc) {
      char* end = nullptr;
      const long preset = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0') return usage();
      params.dtw_heads_preset = static_cast<int32_t>(preset);
    } else if (arg == "--decoders" && i + 1 < argc) {
      char* end = nullptr;
      const long decoders = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || decoders < 1 || decoders > 1000) return usage();
      params.n_decoders = static_cast<int32_t>(decoders);
    } else if (arg == "--debug") {
      debug = true;
    } else if (arg == "--" && model.empty() && i + 2 == argc) {
      model = argv[++i];
    } else if (model.empty() && !arg.empty() && arg[0] != '-') {
      model = arg;
    } else {
      return usage();
    }
  }
  if (model.empty()) return usage();
  // What the model costs, from its manifest alone, before anything large is read. As many
  // decoders as the engine loads: it makes at most the model's max_decoders (a file that is not
  // a manifest of a known backend fails the load below, which says why).
  const velmora_model_info model_info = velmora_model_file_info(model.c_str());
  const int decoders = std::clamp<int>(params.n_decoders, 1, std::max(1, model_info.max_decoders));
  // The live session's decoder is one more, loaded beside the others as a server's is.
  limit_memory(model_info, decoders + 1);

  const std::vector<float> samples = proof_speech();
  if (samples.empty()) {
    std::fprintf(stderr, "velmora-model-check: its recording cannot be read\n");
    return 1;
  }
  velmora_context* ctx = velmora_init_from_file_with_params(model.c_str(), params);
  if (ctx == nullptr) return 1;
  velmora_full_params run = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  run.thread_count = decoders;
  run.engine_debug_mode = debug;
  const int status =
      velmora_full_parallel(ctx, run, samples.data(), static_cast<int>(samples.size()), 1);
  if (debug) {
    std::fprintf(stderr, "velmora-model-check: %d segments:", velmora_full_n_segments(ctx));
    for (int i = 0; i < velmora_full_n_segments(ctx); ++i) {
      std::fprintf(stderr, "%s", velmora_full_get_segment_text(ctx, i));
    }
    std::fprintf(stderr, "\n");
  }
  const bool live = status == 0 && decode_live(ctx, samples, debug);
  velmora_free(ctx);
  return live ? 0 : 1;
}
