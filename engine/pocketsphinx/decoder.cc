#include "engine/pocketsphinx/decoder.h"

#include <pocketsphinx/pocketsphinx.h>
#include <pocketsphinx/ps_search.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/pocketsphinx/decoder_state.h"
#include "engine/pocketsphinx/recogniser_log.h"

namespace velmora {
namespace pocketsphinx {

void decoder_deleter::operator()(decoder* d) const {
  if (d == nullptr) return;
  if (d->ps != nullptr) ps_free(d->ps);
  if (d->config != nullptr) cmd_ln_free_r(d->config);
  delete d;
}

namespace {

// One second of frames: the search is fed in pieces this long, and abort is polled between.
constexpr int kChunkFrames = 100;

constexpr const char* kDefaultSearch = "_default";
constexpr const char* kWideSearch = "wide";

// Switches between the default search and a wide one: beams ten orders of magnitude wider,
// three times the active HMMs and no limit on word exits per frame. The wide search is built on
// first use and shares the decoder's acoustic model, dictionary and language model.
bool set_width(decoder* d, bool wide) {
  if (d->wide == wide) return true;
  if (wide && !d->has_wide_search) {
    ngram_model_t* lm = ps_get_lm(d->ps, kDefaultSearch);
    if (lm == nullptr) return false;
    const double beam = cmd_ln_float64_r(d->config, "-beam");
    const double pbeam = cmd_ln_float64_r(d->config, "-pbeam");
    const double wbeam = cmd_ln_float64_r(d->config, "-wbeam");
    const long maxhmmpf = cmd_ln_int32_r(d->config, "-maxhmmpf");
    cmd_ln_set_float_r(d->config, "-beam", beam * 1e-10);
    cmd_ln_set_float_r(d->config, "-pbeam", pbeam * 1e-10);
    cmd_ln_set_float_r(d->config, "-wbeam", wbeam * 1e-10);
    const long maxwpf = cmd_ln_int32_r(d->config, "-maxwpf");
    cmd_ln_set_int_r(d->config, "-maxhmmpf", maxhmmpf > 0 ? maxhmmpf * 3 : maxhmmpf);
    cmd_ln_set_int_r(d->config, "-maxwpf", -1);
    int made = ps_set_lm(d->ps, kWideSearch, lm);
    cmd_ln_set_float_r(d->config, "-beam", beam);
    cmd_ln_set_float_r(d->config, "-pbeam", pbeam);
    cmd_ln_set_float_r(d->config, "-wbeam", wbeam);
    cmd_ln_set_int_r(d->config, "-maxhmmpf", maxhmmpf);
    cmd_ln_set_int_r(d->config, "-maxwpf", maxwpf);
    if (made < 0) return false;
    d->has_wide_search = true;
  }
  if (ps_set_search(d->ps, wide ? kWideSearch : kDefaultSearch) < 0) return false;
  d->wide = wide;
  return true;
}

// The search settings that the engine gives the recogniser, one row each, with why the value
// is what it is (the measurements behind each, and what else was tried, are in
// bench/results.md, "pocketsphinx's settings"). Rows without a value of the engine's keep the
// recogniser's default; a trial of search_passes (bench/accuracy, the tests) replaces any
// value by its own when that is above 0.
struct search_setting {
  const char* name;
  double value;  // the engine's; 0 = the recogniser's default
  bool integer;
  double search_passes::*trial;  // the field of search_passes that replaces it, or null
};

const search_setting kSearchSettings[] = {
    // First pass: at most 5 word exits and 7000 active HMMs per frame (the recogniser's
    // defaults: no limit and 30000) take a fifth less time for the same transcripts.
    {"-maxwpf", 5, true, nullptr},
    {"-maxhmmpf", 7000, true, nullptr},
    // Second pass, a flat-lexicon search over the first pass's words: a wider beam than the
    // recogniser's 1e-64 keeps more of them, for fewer errors on every set of the robustness
    // set at about 3% more time; wider still made no fewer.
    {"-fwdflatbeam", 1e-80, false, &search_passes::flat_beam},
    // The passes after the first, tuned together on the robustness set: fewer errors, none of
    // its sets worse, and 3 to 5% less time (the narrower word-exit beam pays for the rest).
    {"-fwdflatlw", 8, false, &search_passes::flat_weight},
    {"-fwdflatwbeam", 1e-18, false, &search_passes::flat_word_beam},
    {"-fwdflatsfwin", 40, true, &search_passes::flat_window},
    {"-silprob", 0.05, false, &search_passes::silence_probability},
    {"-bestpathlw", 8.5, false, &search_passes::best_path_weight},
    // At the recogniser's defaults: rows so that bench/accuracy can try values for them.
    {"-fwdflatefwid", 0, true, &search_passes::flat_end_width},
    {"-fillprob", 0, false, &search_passes::filler_probability},
    {"-pip", 0, false, &search_passes::phone_penalty},
    {"-uw", 0, false, &search_passes::unigram_weight},
    {"-lpbeam", 0, false, &search_passes::lattice_beam},
    {"-lponlybeam", 0, false, &search_passes::lattice_only_beam},
    {"-wip", 0, false, &search_passes::word_penalty},
    {"-lw", 0, false, &search_passes::weight},
};

// The front end keeps the running mean of live decoding only when the model's feat.params asks
// for some normalisation ("-cmn batch" or "live"): with no -cmn line there, or "-cmn none", the
// configuration's "none" stands, the feature extraction has no mean to update, and the first
// frame of a live session dereferenced it (a crash in cmn_live, from ps_process_raw). A live
// decoder makes its own then, starting from the model's -cmninit as the recogniser's would.
bool give_running_mean(cmd_ln_t* config, feat_t* feat) {
  if (feat->cmn_struct != nullptr) return true;
  const int32 length = feat_cepsize(feat);
  if (length <= 0) return false;
  feat->cmn_struct = cmn_init(length);
  if (feat->cmn_struct == nullptr) return false;
  const char* init =
      cmd_ln_exists_r(config, "-cmninit") ? cmd_ln_str_r(config, "-cmninit") : nullptr;
  if (init == nullptr || init[0] == '\0') return true;
  std::vector<mfcc_t> mean(static_cast<size_t>(length), 0);
  const char* at = init;
  for (int32 i = 0; i < length && at != nullptr && *at != '\0'; ++i) {
    char* end = nullptr;
    const double value = std::strtod(at, &end);
    if (end == at) break;
    mean[static_cast<size_t>(i)] = static_cast<mfcc_t>(value);
    at = std::strchr(end, ',');
    if (at != nullptr) ++at;
  }
  cmn_live_set(feat->cmn_struct, mean.data());
  return true;
}

}  // namespace

decoder_ptr create_decoder(const model_files& manifest, const decoder_setup& setup,
                           std::string* error) {
  quiet_recogniser_log();
  // Decoders are loaded on several threads at once (engine/decoder_pool.cc). The recogniser
  // keeps no writable state outside its decoders except its log sink, installed once above,
  // and the front end's frequency-warping parameters, which every front end writes with the
  // same values: writes from several threads at once leave them as they are.
  //
  // A decoder costs about 79 MB, resident once it is loaded: its own acoustic model,
  // dictionary and lookahead, its search structures and its own copy of the language model.
  // This version of the recogniser can share none of them between decoders (no copy of the
  // acoustic model, no dictionary setter, and a shared language model writes its history
  // caches on every lookup), so decoders share nothing; the model gives them the dictionary
  // cut to the language model's words instead (dictionary_cut.h), 12.8 MB less each.
  decoder_ptr d(new decoder);
  // How the engine uses the recogniser, whatever the tuning:
  // - whole utterances are normalised by decode_utterance over their own frames, and the
  //   engine's segmenter cuts the silence; the model's feat.params is overridden below;
  // - a live decoder has only the audio so far: the recogniser's own detection of speech cuts
  //   the pauses and ends an utterance after setup.end_silence_frames of silence;
  // - no dither of the recogniser's own, so that equal input gives equal output (to_pcm16
  //   dithers digital silence from a fixed sequence).
  const std::string end_silence = std::to_string(setup.end_silence_frames);
  d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", manifest.acoustic_model.c_str(), "-lm",
                          manifest.language_model.c_str(), "-dict", manifest.dictionary.c_str(),
                          "-cmn", "none", "-remove_silence", setup.live ? "yes" : "no",
                          "-vad_postspeech", end_silence.c_str(), "-dither", "no", nullptr);
  if (d->config == nullptr) {
    *error = "the recogniser refused its configuration";
    return nullptr;
  }
  const search_passes& passes = setup.passes;
  for (const search_setting& s : kSearchSettings) {
    const double trial = s.trial != nullptr ? passes.*s.trial : 0;
    const double value = trial > 0 ? trial : s.value;
    if (value <= 0) continue;
    if (s.integer) {
      cmd_ln_set_int_r(d->config, s.name, static_cast<long>(value));
    } else {
      cmd_ln_set_float_r(d->config, s.name, value);
    }
  }
  // Passes switched off, for the decoders that the accuracy benchmark and the tests measure.
  if (!passes.flat) cmd_ln_set_boolean_r(d->config, "-fwdflat", FALSE);
  if (!passes.best_path) cmd_ln_set_boolean_r(d->config, "-bestpath", FALSE);
  d->ps = ps_init(d->config);
  if (d->ps == nullptr) {
    *error = "the recogniser cannot load the model named by the model file";
    return nullptr;
  }
  // The model's feat.params asks for batch normalisation and overrides the configuration;
  // fed in pieces, the recogniser would turn that into a running mean carried from one
  // utterance to the next. decode_utterance normalises each utterance itself instead.
  feat_t* feat = ps_get_feat(d->ps);
  if (feat == nullptr) {
    *error = "the recogniser has no feature extraction for this model";
    return nullptr;
  }
  if (setup.live && !give_running_mean(d->config, feat)) {
    *error = "the recogniser cannot keep a running cepstral mean for this model";
    return nullptr;
  }
  feat->cmn = setup.live ? CMN_LIVE : CMN_NONE;
  d->live = setup.live;
  return d;
}

bool decode_utterance(decoder* d, const int16_t* samples, size_t n_samples, search_width width,
                      const std::function<bool()>& should_stop,
                      std::vector<recognised_word>* words) {
  words->clear();
  if (!set_width(d, width.wide)) return false;
  // A front end of its own for every utterance: the noise estimate of spectral subtraction
  // lives in the front end and would otherwise carry over from the previous utterance.
  std::unique_ptr<fe_t, int (*)(fe_t*)> front_end(fe_init_auto_r(ps_get_config(d->ps)), fe_free);
  if (!front_end) return false;
  fe_t* fe = front_end.get();
  const int n_coefficients = fe_get_output_size(fe);
  int frame_shift = 0, frame_size = 0;
  fe_get_input_size(fe, &frame_shift, &frame_size);
  const size_t capacity = n_samples / static_cast<size_t>(std::max(frame_shift, 1)) + 2;
  d->cepstra.assign(capacity * static_cast<size_t>(n_coefficients), 0);
  d->rows.resize(capacity);
  for (size_t i = 0; i < capacity; ++i) d->rows[i] = &d->cepstra[i * n_coefficients];

  if (fe_start_utt(fe) < 0) return false;
  const int16_t* next = samples;
  size_t left = n_samples;
  int32_t n_frames = 0;
  while (left > 0 && static_cast<size_t>(n_frames) < capacity) {
    int32_t room = static_cast<int32_t>(capacity) - n_frames;
    if (fe_process_frames(fe, &next, &left, &d->rows[n_frames], &room, nullptr) < 0) return false;
    if (room == 0) break;
    n_frames += room;
  }
  int32_t last = 0;
  if (static_cast<size_t>(n_frames) < capacity) {
    fe_end_utt(fe, d->rows[n_frames], &last);
  } else {
    fe_end_utt(fe, nullptr, &last);
    last = 0;
  }
  n_frames += last;

  if (n_frames > 0) {
    std::vector<double> mean(n_coefficients, 0.0);
    for (int32_t f = 0; f < n_frames; ++f) {
      for (int c = 0; c < n_coefficients; ++c) mean[c] += d->rows[f][c];
    }
    for (int c = 0; c < n_coefficients; ++c) mean[c] /= n_frames;
    for (int32_t f = 0; f < n_frames; ++f) {
      for (int c = 0; c < n_coefficients; ++c) {
        d->rows[f][c] = static_cast<mfcc_t>(d->rows[f][c] - mean[c]);
      }
    }
  }

  if (ps_start_utt(d->ps) < 0) return false;
  // The recogniser queues the features of a dozen frames unless it is told to keep the whole
  // utterance's, and its first pass scores a frame only once its phone lookahead has seen the
  // five after it: a second of frames fed at once overran that queue, the first pass skipped
  // five frames in every twelve, and without the second pass (which keeps every frame for
  // itself) the transcript came out empty. Fed no frames with the search held back, it grows
  // the queue to hold them all; with the second pass it did already, so nothing changes there.
  if (ps_process_cep(d->ps, d->rows.data(), 0, TRUE, FALSE) < 0) {
    ps_end_utt(d->ps);
    return false;
  }
  for (int32_t f = 0; f < n_frames; f += kChunkFrames) {
    if (should_stop && should_stop()) {
      ps_end_utt(d->ps);
      return false;
    }
    int32_t count = std::min(kChunkFrames, n_frames - f);
    if (ps_process_cep(d->ps, &d->rows[f], count, FALSE, FALSE) < 0) {
      ps_end_utt(d->ps);
      return false;
    }
  }
  if (ps_end_utt(d->ps) < 0) return false;

  *words = recognised_words(d);
  return true;
}

std::vector<recognised_word> recognised_words(decoder* d) {
  std::vector<recognised_word> words;
  logmath_t* lmath = ps_get_logmath(d->ps);
  for (ps_seg_t* seg = ps_seg_iter(d->ps); seg != nullptr; seg = ps_seg_next(seg)) {
    recognised_word w;
    const char* text = ps_seg_word(seg);
    w.word = text != nullptr ? text : "";
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    w.t0 = std::max(sf, 0);
    w.t1 = std::max<int64_t>(ef + 1, w.t0);
    int32 ascr = 0, lscr = 0, lback = 0;
    int32 posterior = ps_seg_prob(seg, &ascr, &lscr, &lback);
    w.log_posterior = std::min(0.0, logmath_log_to_ln(lmath, posterior));
    words.push_back(std::move(w));
  }
  return words;
}

const char* recogniser_version() { return VELMORA_RECOGNISER_VERSION; }

}  // namespace pocketsphinx
}  // namespace velmora
