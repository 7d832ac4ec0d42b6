// The seam between the engine and a recogniser: a model, loaded once and shared read-only by
// every decoder made from it, and the decoders, each decoding one utterance or one live stream
// at a time. The engine's own code (the C interface, cropping, splitting and parallel runs, live
// sessions, results) works through this header alone; each recogniser lives in a folder of its
// own below engine/ and is registered in recogniser_kinds.cc.
//
// Thread rules: a recogniser_model is immutable once loaded and may be read, and decoders made
// from it, on any number of threads at once. A decoder is used by one thread at a time;
// different decoders of one model run concurrently.
#ifndef VELMORA_ENGINE_RECOGNISER_H_
#define VELMORA_ENGINE_RECOGNISER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/model_manifest.h"

namespace velmora {

// How a recogniser decodes audio that arrives while it is spoken.
enum class live_behaviour {
  incremental,       // its search goes on frame by frame; each word is searched once
  redecoded_window,  // it decodes a window of the latest audio again after every piece
};

// What a recogniser's token ids mean (see velmora_token in velmora.h).
enum class token_meaning {
  dictionary,  // a word's place in the model's pronunciation dictionary; eot = its size
  spelled,     // words spelled from smaller units: a hash of the word's text below eot
};

// What a model costs and how it behaves: what the engine and its callers size themselves by.
struct model_info {
  std::string kind;         // the manifest's backend ("pocketsphinx")
  int sample_rate = 16000;  // of the samples its decoders take
  // Memory each decoder holds of its own, bytes: what one more decoder or live session costs.
  int64_t decoder_bytes = 0;
  // Whether decoders read one copy of the model's weights, and that copy's size (0 when they
  // do not share them: then each decoder's own copy counts in decoder_bytes).
  bool shares_weights = false;
  int64_t weights_bytes = 0;
  int max_decoders = 8;  // most decoders one context makes: a bound on its memory
  live_behaviour live = live_behaviour::incremental;
  int max_utterance_ms = 0;  // longest audio one utterance may hold; 0 = no limit
  token_meaning tokens = token_meaning::dictionary;
  int32_t eot = 0;  // first special token id: word ids lie below it, markers at and above
};

// Token ids of a recogniser that spells its words (token_meaning::spelled): eot, and the id of
// a word's text, a hash below it (velmora.h, velmora_token). Markers take ids from eot up.
constexpr int32_t kSpelledEot = int32_t{1} << 30;
int32_t spelled_word_id(const std::string& text);

// A word as a decoder reports it, already in the engine's terms.
struct decoded_word {
  std::string text;      // the word, without the recogniser's own marks; or a marker ("<sil>")
  int32_t id = 0;        // token id: below model_info::eot for words, at or above it for markers
  bool special = false;  // a marker (silence, filler, sentence start or end), not a word
  int64_t t0 = 0;        // first frame, 10 ms units (see utterance_decoder for from when)
  int64_t t1 = 0;        // one past the last frame
  double log_posterior = 0;  // natural logarithm of the word's probability, <= 0
};

// The words of one utterance, in time order.
using decoded_utterance = std::vector<decoded_word>;

// What a decoder is made for; fixed for its life.
struct decoder_setup {
  // Live feeding (the recogniser finds the pauses that end utterances) instead of whole
  // utterances cut by the engine.
  bool live = false;
  int end_silence_ms = 400;  // live: silence after speech that ends an utterance
};

// How one utterance (whole mode) or one stream (live mode) is decoded.
struct utterance_start {
  // Samples of the audio before this utterance's first one: a recogniser whose handling of
  // the samples depends on where they lie takes it from here, so that a run gives the same
  // words however its pieces fall on decoders. Live streams start at 0.
  int64_t position = 0;
  bool wide = false;  // a wider, slower search (beam search runs)
  // Whole mode: polled before every second of audio is searched; true abandons the
  // utterance (finish then fails). May be empty.
  std::function<bool()> should_stop;
};

// One decoder: the one path of every decoding, for whole utterances as for live streams, as
// a recogniser's own search serves both. Whole mode (decoder_setup::live false): start, feed
// the utterance's samples, finish gives its words. Live mode: start begins a stream; feed
// reports every utterance that a pause ends; hypothesis reads the one under way; finish ends
// it. Times are 10 ms units from the utterance's first sample (whole) or the stream's (live).
// Samples are mono floats in [-1, 1) at model_info::sample_rate; values out of range are
// clamped and NaN is silence. Every method returns false when the recogniser fails, after which
// the decoder may only be started again or destroyed.
struct utterance_decoder {
  virtual ~utterance_decoder() = default;

  // Begins an utterance (whole mode) or a stream (live mode), dropping whatever an earlier
  // one left unfinished. Nothing of an earlier utterance shapes this one in whole mode.
  virtual bool start(const utterance_start& how) = 0;

  // Takes n_samples more samples (samples may be null when n_samples is 0), reading them
  // during the call only. Live mode: every utterance that ends within them is appended to
  // *ended. Whole mode: nothing is appended; the search may wait for finish.
  virtual bool feed(const float* samples, size_t n_samples,
                    std::vector<decoded_utterance>* ended) = 0;

  // Ends the utterance under way. Whole mode: appends its words (maybe none) to *ended; false
  // also when should_stop stopped it. Live mode: appends it when it held speech, as if a pause
  // had ended it; samples fed afterwards begin a new one.
  virtual bool finish(std::vector<decoded_utterance>* ended) = 0;

  // Live mode: the best words so far of the utterance under way, one blank between them,
  // markers left out; may still change. Empty between utterances and in whole mode.
  virtual std::string hypothesis() = 0;
};

// A loaded model: what it reports, and the maker of its decoders. Shared by whoever decodes
// with it (a context, its decoders, live sessions) through std::shared_ptr<const
// recogniser_model>, and freed when the last of them lets go; so a live session outlives the
// context that it began on.
struct recogniser_model {
  model_info info;
  int language_id = -1;  // the model's language (languages.h)
  // The recogniser's own data of the model, read-only; decoders hold it too.
  std::shared_ptr<const void> data;
  // Makes a decoder on data; null with a one-line *error when the recogniser refuses.
  std::unique_ptr<utterance_decoder> (*new_decoder)(const std::shared_ptr<const void>& data,
                                                    const decoder_setup& setup,
                                                    std::string* error) = nullptr;
};

using model_ref = std::shared_ptr<const recogniser_model>;

// Makes a decoder of model; null with a one-line *error on failure.
std::unique_ptr<utterance_decoder> make_decoder(const recogniser_model& model,
                                                const decoder_setup& setup, std::string* error);

// A recogniser as the engine finds it by a manifest's backend, or by the model folder that a
// model path names (recogniser_kinds.h).
struct recogniser_kind {
  const char* name;          // the manifest's backend value
  const char* (*version)();  // of the recogniser library ("5prealpha"), for the system line
  // The manifest keys that name its resources (each required once, a path resolved against the
  // manifest's folder), null-terminated.
  const char* const* resource_keys;
  // For a recogniser whose models come as folders (null for one whose models a manifest
  // names): whether the folder at path is meant as one of its models, by the names of the
  // files it holds, and then the manifest that stands for it (backend, language, resources).
  // Opens no file, so that it answers at once whatever the folder holds.
  bool (*folder_model)(const std::string& path, model_manifest* manifest);
  // What a model of this kind costs, from its manifest alone (paths resolved, resources not yet
  // checked): reads no more than small files, so that a caller can set limits before it loads.
  model_info (*describe)(const model_manifest& manifest);
  // Checks the resources before the recogniser reads them; false with a one-line *error that
  // names the problem.
  bool (*check)(const model_manifest& manifest, std::string* error);
  // Loads the model of a manifest that check accepted into *model (all but language_id);
  // false with a one-line *error.
  bool (*load)(const model_manifest& manifest, recogniser_model* model, std::string* error);
  // While more calls said true than false, the recogniser's own log (process-wide, whatever
  // the model) goes to standard error; otherwise it is silenced. Thread-safe.
  void (*show_log)(bool on);
};

}  // namespace velmora

#endif  // VELMORA_ENGINE_RECOGNISER_H_
