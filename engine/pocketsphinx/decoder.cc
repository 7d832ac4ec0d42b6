#include "engine/pocketsphinx/decoder.h"

#include <pocketsphinx/pocketsphinx.h>
#include <pocketsphinx/ps_search.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <string>
#include <utility>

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

}  // namespace

decoder_ptr create_decoder(const model_files& manifest, const decoder_setup& setup,
                           std::string* error) {
  quiet_recogniser_log();
  // Decoders are loaded on several threads at once (decoder_pool.cc). The recogniser keeps no
  // writable state outside its decoders except its log sink, installed once above, and the
  // front end's frequency-warping parameters, which every front end writes with the same
  // values and which decoding threads have always written concurrently.
  decoder_ptr d(new decoder);
  // The configuration, and what it costs. Measured on Debian's en-us model with the LibriVox
  // recordings of pocketsphinx-testdata and a three-minute join of them (bench/engine,
  // bench/server-decoders): the engine runs within about 7% of bare pocketsphinx with the same
  // configuration, and a run has no fixed cost worth chasing (about 0.14 G instructions per
  // utterance, mostly first-pass language-model scoring, against 0.61 G per second of audio).
  // Time and memory are decided by the settings below and by how many decoders there are.
  // - Cepstral mean normalisation is done per utterance in decode_utterance (the recogniser's
  //   batch mode falls back to a running mean across utterances when fed in pieces); silence
  //   is cut by the engine's own segmenter; no dither, so equal input gives equal output.
  // - Search width: at most 5 word exits and 7000 active HMMs per frame, against the
  //   recogniser's defaults of no limit and 30000. 10000 HMMs took about a fifth less time than
  //   the defaults at the same accuracy. 7000 gives the same transcripts as 10000 on the clips,
  //   the join and both after an mp3 round trip, in about 5% less processor time. 5000 (a
  //   fifth less than 10000) keeps the clips and the join as they were, but after the mp3
  //   round trip of the 0920 clip "had he married" becomes "the narrator"; 3000 costs 1.2
  //   points of word error rate on the join.
  // - The second pass's beam is 1e-80 against the recogniser's 1e-64, so that the flat-lexicon
  //   pass keeps more of the word candidates that the first pass proposed. Measured on the
  //   robustness set (bench/accuracy: the clips and the join, sphinxtrain's sa1 and alsa-utils'
  //   spoken channel names, each also slowed, sped up and with white noise 20 dB below it),
  //   against 1e-64 in the same run: word error rate 25.4% against 29.6% on the clips, 24.7%
  //   against 28.4% on the join, 37.4% against 42.5% on the join slowed by 8% and 22.3% against
  //   26.6% sped up, with noise 48.1% against 48.3%; no set and perturbation got worse. It took
  //   0.8% more processor time on the clips and 2.9% on the join in that run; valgrind counts
  //   2.8% and 2.7% more instructions (the times of a shared machine vary by a few percent).
  //   Wider beams, down to 1e-120, made as many errors on every set and perturbation; 1e-70
  //   made 5 more on the slowed join. With noise 15 dB below the clips, though, it made 4 errors
  //   more on them (52 of 71).
  // - The passes after the first are retuned on the same set, against the configuration with
  //   the wider beam alone, in one run: the second pass's language weight 8 (the recogniser's
  //   8.5), its word-exit beam 1e-18 (7e-29) and its window of word starts 40 frames (25), the
  //   silence word's probability 0.05 (0.005) and the third pass's language weight 8.5 (9.5).
  //   Errors before and after: clips clean 18 and 15 of 71 (21.1%), slowed 23 and 23, sped up
  //   17 and 16, with noise 35 and 35; the join clean 123 and 98 of 497 (19.7%), slowed 186 and
  //   183, sped up 111 and 109, with noise 239 and 210; sa1 with noise 6 and 4, its other
  //   copies and the names unchanged; no set and perturbation got worse. After a round trip
  //   through MP3 at 24 kbit/s (ffmpeg's default for 16 kHz mono) the clips make 28 errors
  //   against 29, the names 7 against 11 and the join 179 as before, though the 0920 clip
  //   alone makes 3 more ("had a narrator" for "had he married a"). Decoding time: 3.0%
  //   less on the clips and 4.9% less on the join in a run of the two alone (the narrower
  //   word-exit beam more than pays for the rest). Any third-pass weight below 9.45 turns the
  //   sped-up name "rear left" into "we're laugh"; the narrower word-exit beam gives it back,
  //   and passes from 5e-19 to 1e-17 (1e-20 makes 2 more errors on the noisy clips, 1e-16 one
  //   more on the noisy names). The segments' padding stays 25 frames (voice_activity.h): 20, 26 to
  //   35, 40 and 50 each made some set and perturbation worse, 30 and more the sped-up names.
  // - Memory: a decoder costs about 79 MB (92 MB with the whole dictionary), resident once it
  //   is loaded, and a few MB more while it decodes long pieces: its own acoustic model,
  //   dictionary and lookahead, its search structures (the largest part) and its own copy of
  //   the language model (about 33 MB). This version of the recogniser cannot share the
  //   acoustic model or the dictionary between decoders (no copy of the acoustic model, no
  //   dictionary setter), and a shared language model either crashed in its trie scoring or
  //   changed transcripts (its history caches are written on every lookup): decoders share
  //   nothing through the recogniser's internals. What the engine does instead is give them
  //   the dictionary cut to the words of the language model (dictionary_cut.h: 79,420 of the
  //   134,723 lines of cmudict-en-us), which gives the same transcripts, about 12.8 MB less
  //   per decoder and a fifth faster loading.
  // - Loading one decoder takes about half a second on one core; those that a context's runs
  //   will use are loaded side by side with the model (decoder_pool.h), so that the first
  //   request that needs several does not load them one after another under way (that made
  //   it about 9% slower than the second, and 20 to 30% at 4 and 8 threads on a busy machine).
  // - A live decoder is fed as the audio arrives, so it cannot cut silence or take a mean over
  //   an utterance beforehand: the recogniser's own detection of speech cuts the pauses and
  //   ends an utterance after setup.end_silence_frames of silence, and the mean is a running
  //   one, begun from the model's own starting values. On the LibriVox join it makes about one
  //   word more or fewer than the file path.
  const std::string end_silence = std::to_string(setup.end_silence_frames);
  d->config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", manifest.acoustic_model.c_str(), "-lm",
                  manifest.language_model.c_str(), "-dict", manifest.dictionary.c_str(), "-cmn",
                  "none", "-remove_silence", setup.live ? "yes" : "no", "-vad_postspeech",
                  end_silence.c_str(), "-dither", "no", "-maxwpf", "5", "-maxhmmpf", "7000",
                  "-fwdflatbeam", "1e-80", "-fwdflatlw", "8", "-fwdflatwbeam", "1e-18",
                  "-fwdflatsfwin", "40", "-silprob", "0.05", "-bestpathlw", "8.5", nullptr);
  if (d->config == nullptr) {
    *error = "the recogniser refused its configuration";
    return nullptr;
  }
  // Other passes, for the decoders that the accuracy benchmark and the tests measure.
  const search_passes& passes = setup.passes;
  if (!passes.flat) cmd_ln_set_boolean_r(d->config, "-fwdflat", FALSE);
  if (!passes.best_path) cmd_ln_set_boolean_r(d->config, "-bestpath", FALSE);
  const std::pair<const char*, double> trial_floats[] = {{"-fwdflatbeam", passes.flat_beam},
                                                         {"-bestpathlw", passes.best_path_weight},
                                                         {"-fwdflatlw", passes.flat_weight},
                                                         {"-fwdflatwbeam", passes.flat_word_beam},
                                                         {"-silprob", passes.silence_probability},
                                                         {"-fillprob", passes.filler_probability},
                                                         {"-pip", passes.phone_penalty},
                                                         {"-uw", passes.unigram_weight},
                                                         {"-lpbeam", passes.lattice_beam},
                                                         {"-lponlybeam", passes.lattice_only_beam},
                                                         {"-wip", passes.word_penalty},
                                                         {"-lw", passes.weight}};
  for (const auto& [name, value] : trial_floats) {
    if (value > 0) cmd_ln_set_float_r(d->config, name, value);
  }
  if (passes.flat_window > 0) cmd_ln_set_int_r(d->config, "-fwdflatsfwin", passes.flat_window);
  if (passes.flat_end_width > 0) {
    cmd_ln_set_int_r(d->config, "-fwdflatefwid", passes.flat_end_width);
  }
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
