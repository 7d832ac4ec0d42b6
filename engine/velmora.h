/* velmora: a speech recogniser behind a small C interface.
 *
 * The model path names the recogniser that reads it: a model manifest names it as its backend,
 * a model folder in the Hugging Face hub's snapshot layout is the neural recogniser's. This
 * build knows pocketsphinx, an HMM recogniser with a pronunciation dictionary and an n-gram
 * language model, and wav2vec2, a neural CTC recogniser of letters (wav2vec2-family models such
 * as facebook/wav2vec2-base-960h) run by the engine's own kernels on oneDNN.
 * What every recogniser does is said here plainly; what is one recogniser's own is said as such
 * ("with pocketsphinx: ..."). velmora_get_model_info() tells a caller what the loaded model
 * costs and how it behaves.
 *
 * Life of a context, in order:
 *   1. velmora_context_default_params() gives the context parameters; adjust them.
 *   2. velmora_init_from_file_with_params() loads a model file into a new context.
 *   3. velmora_full_default_params() gives a run record; adjust it.
 *   4. velmora_full_parallel() transcribes a buffer of samples into segments and tokens.
 *   5. velmora_full_n_segments() and the other velmora_full_get_* calls read the results.
 *   6. Steps 3 to 5 may repeat; velmora_free() releases the context.
 *
 * Conventions:
 *   - velmora_context is opaque; only pointers to it are handed out.
 *   - Records (velmora_context_params, velmora_full_params, velmora_token_data) are passed
 *     and returned by value; the engine keeps no pointer into a record that a caller passed,
 *     except the texts of velmora_full_params, which must stay valid for the run.
 *   - Texts returned by the engine are zero-terminated UTF-8 owned by the engine. Result texts
 *     stay valid until the next velmora_full_parallel() or velmora_free() on the same context;
 *     texts not tied to a context (languages, system information) live as long as the process.
 *   - Samples are mono 32-bit floats in [-1, 1) at VELMORA_SAMPLE_RATE samples per second.
 *   - Engine times are signed 64-bit counts of 10 ms units, absolute from the first sample of
 *     the buffer passed to velmora_full_parallel().
 *   - Failures never cross the interface as exceptions: a constructor returns null, a run
 *     returns non-zero, and one line on standard error names the cause.
 *   - Thread rules: calls on different contexts may run concurrently. On one context, at most
 *     one call may run at a time (the caller serialises them); velmora_full_parallel() itself
 *     runs several decoders on threads of its own and calls the callbacks from them, one
 *     callback at a time (never two concurrently), all before it returns.
 *   - Indices of segments and tokens are 0-based; an index out of range gives an empty text,
 *     0, false or a zeroed record rather than undefined behaviour.
 *   - A token is one word of a segment, or one marker (a silence, a filler such as a breath or
 *     noise, the start or end of a sentence). Token ids below velmora_token_eot() name words,
 *     ids at or above it markers, whatever the recogniser: a caller may take each token below
 *     eot as one word and drop the others. What a word's id means is the recogniser's (see
 *     velmora_token).
 */
#ifndef VELMORA_ENGINE_VELMORA_H_
#define VELMORA_ENGINE_VELMORA_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sample rate of every buffer passed to the engine. */
#define VELMORA_SAMPLE_RATE 16000

typedef struct velmora_context velmora_context;
/* Handed to callbacks; carries nothing a caller may read. May be null. */
typedef struct velmora_state velmora_state;
/* A token's id. Below velmora_token_eot() it names a word, by velmora_model_info.token_meaning:
 *   - VELMORA_TOKENS_DICTIONARY (pocketsphinx): the word's place in the model's pronunciation
 *     dictionary (its pronunciation variants share it); eot is the number of words there. A
 *     marker gets eot plus its place among the acoustic model's fillers (the noise
 *     dictionary's, then "<s>", "</s>" and "<sil>"); anything else the recogniser reports gets
 *     eot plus the number of fillers, special too.
 *   - VELMORA_TOKENS_SPELLED (a recogniser that spells words from letters and has no word list):
 *     a hash of the word's text below eot = 2^30, the same for the same text in every run and
 *     context of that recogniser, which two different words may share; markers from eot up.
 * Ids at or above eot are never words. */
typedef int32_t velmora_token;

/* ---- Context ---------------------------------------------------------------------------- */

typedef struct velmora_context_params {
  bool gpu;                 /* Accepted and kept; the engine has no GPU path. Default true. */
  bool flash_attention;     /* Accepted and kept; no effect. Default false. */
  bool dtw_timestamps;      /* Fill token_t_dtw with the word's start time. Default false. */
  int32_t dtw_heads_preset; /* Alignment-head preset number; kept, no other effect. Default 0. */
  int32_t n_decoders;       /* Decoders to load with the model, side by side: as many as the
                               context's runs will use (their thread_count x n_processors, see
                               velmora_full_parallel), so that the first run does not load them.
                               At most the model's max_decoders (velmora_model_info, 8 with
                               pocketsphinx); values below 1 mean 1. A run that needs more loads
                               the missing ones itself; none is ever freed before the context.
                               Default 1. */
} velmora_context_params;

/* Default context parameters. Reads no model and allocates nothing; any thread. */
velmora_context_params velmora_context_default_params(void);

/* Loads the model at path_model with its recogniser, into a new context built with params. The
 * path names a velmora model manifest (see README), loaded with the recogniser that its backend
 * names, or a model folder (a folder holding config.json: the hub's snapshot layout of
 * config.json, vocab.json, preprocessor_config.json and model.safetensors), loaded with
 * wav2vec2. The caller frees the context with velmora_free().
 *
 * Returns null, after one line on standard error naming the problem, when the file is
 * missing, unreadable, neither a regular file nor a model folder (another directory, a FIFO, a
 * device such as /dev/stdin or /dev/tty), not a manifest, names an unknown backend, key or
 * language, or points at resources that are missing, not regular files or not of the expected
 * kind (recognised by their first bytes). These checks open nothing in a way that could wait,
 * so such a path fails at once. Loading prints nothing else: the recogniser's own log is
 * silenced.
 *
 * Loads params.n_decoders decoders at once. A run that asks for more decoders than were loaded
 * makes them then; with a recogniser whose decoders each load their own copy of the model
 * (pocketsphinx), that reads the resources again (a resource changed on disk since then is
 * read as it is then). Does not keep path_model itself.
 *
 * Before the recogniser reads the resources, the engine checks what their formats allow. It
 * does not protect the process against damage those checks cannot see, which a recogniser may
 * meet by crashing or ending the process, during the load or only in a later
 * velmora_full_parallel(). A caller that must survive an untried model loads it first in
 * another process and decodes a little audio there: the server's velmora-model-check is such a
 * process.
 *
 * With pocketsphinx: the manifest names an acoustic model folder, a language model and a
 * pronunciation dictionary. A binary mdef or sendump shorter than its own header says is
 * refused, as is any id of the mdef beyond its counts, a phone of the noise dictionary that is
 * not a filler phone of the model, and a binary language model whose length or links disagree
 * with its own header; a feat.params with an unknown feature type, say, is not seen. The
 * decoders get the dictionary without the words that the language model lacks (they could
 * never be recognised), held by the model in a private file: an anonymous in-memory one, or
 * where the system has none a temporary file (mode 0600, in TMPDIR or /tmp) removed when the
 * context and the live sessions begun on it are freed. Token ids still number the whole
 * dictionary.
 *
 * With wav2vec2: the folder's configuration files are read with a nesting limit and checked
 * (a value the engine does not implement is refused, naming it), and every claim of the weight
 * file's header (lengths, offsets, shapes, element types) is checked before a weight is read;
 * every weight the configuration implies must be there with its shape and finite. The weights
 * are laid out once, read-only, and shared by every decoder and live session of the model
 * (velmora_model_info.shares_weights); a decoder holds scratch for windows of up to 30 s.
 * Neither file says the language: such models are taken as English.
 *
 * The model is loaded on a short-lived thread of the engine's own, which this call waits
 * for (see velmora_free for why). */
velmora_context* velmora_init_from_file_with_params(const char* path_model,
                                                    velmora_context_params params);

/* OpenVINO encoder set-up. OpenVINO is not available to this engine: always returns
 * non-zero and prints nothing. It does not change the context, which decodes on the CPU as
 * before. All arguments may be null. */
int velmora_ctx_init_openvino_encoder(velmora_context* ctx, const char* model_path,
                                      const char* device, const char* cache_dir);

/* Releases the context and everything it owns. Null is accepted and ignored. It must not run
 * while another call on the same context runs; other contexts are not touched, and texts
 * returned for this context are invalid afterwards.
 *
 * Memory: the engine keeps a long-running process at the memory it uses, across reloads and
 * long recordings, on whichever threads it is called from. Loading on a fresh thread makes
 * successive models reuse one malloc arena, and after a context is freed, a load fails or a
 * run ends, the free pages of every arena of the process are handed back to the system
 * (malloc_trim). */
void velmora_free(velmora_context* ctx);

/* Prints the model load time and the decode time totals of the context's runs on standard
 * error. Null is accepted and ignored. Does not reset the totals. */
void velmora_print_timings(velmora_context* ctx);

/* ---- Model information ----------------------------------------------------------------- */

/* How a model's live decoders follow the audio (velmora_model_info.live_behaviour). */
enum velmora_live_behaviour {
  /* The search goes on as the samples arrive and each word is searched once: a feed costs
   * about what its audio costs to decode (pocketsphinx). */
  VELMORA_LIVE_INCREMENTAL = 0,
  /* A window of the latest audio is decoded again every few tenths of a second for the
   * partial, and the utterance whole when it ends (at most max_utterance_ms long): a session
   * costs a few decodings of its audio. */
  VELMORA_LIVE_REDECODED_WINDOW = 1,
};

/* What a model's token ids mean (velmora_model_info.token_meaning; see velmora_token). */
enum velmora_token_meaning {
  VELMORA_TOKENS_DICTIONARY = 0, /* a word's place in the model's pronunciation dictionary */
  VELMORA_TOKENS_SPELLED = 1,    /* a hash of the word's text, for a recogniser with no word list */
};

/* What a model costs and how it behaves: what a caller sizes itself by (how many decoders to
 * load, how many live sessions to allow, how much memory a process that loads it needs). The
 * byte counts are what the recogniser's own measurements found, rounded up: estimates to plan
 * by, not limits that the engine enforces. */
typedef struct velmora_model_info {
  const char* kind;         /* The recogniser, as a manifest's backend names it ("pocketsphinx",
                               "wav2vec2" for a model folder); "" when unknown. Lives as long
                               as the process. */
  int32_t sample_rate;      /* Samples per second its decoders take: VELMORA_SAMPLE_RATE for every
                               model that loads (a model of another rate is refused). */
  int64_t decoder_bytes;    /* Memory each decoder holds of its own, bytes: what one more of
                               n_decoders, of a run's decoders or one more live session costs
                               (80 MiB with pocketsphinx; with wav2vec2 the scratch of a 32 s
                               window, 65 MiB for a base model). */
  bool shares_weights;      /* Whether all decoders of the model read one copy of its weights
                               (false with pocketsphinx: each loads its own copy; true with
                               wav2vec2). */
  int64_t weights_bytes;    /* Size of that shared copy, held once whatever the number of
                               decoders; 0 when the weights are not shared (then each decoder's
                               copy counts in decoder_bytes). */
  int32_t max_decoders;     /* Most decoders a context makes (8 with pocketsphinx, 16 with
                               wav2vec2): n_decoders
                               and a run's thread_count x n_processors are cut to it. */
  int32_t live_behaviour;   /* enum velmora_live_behaviour. */
  int32_t max_utterance_ms; /* Longest piece of audio a decoder takes at once, ms; a run cuts
                               its audio into pieces no longer. 0 = no limit (pocketsphinx);
                               30000 with wav2vec2, whose pieces are each one window of the
                               network, normalised on its own. */
  int32_t token_meaning;    /* enum velmora_token_meaning. */
} velmora_model_info;

/* What the model of ctx reports. A zeroed record with kind "" for a null context. Reads only
 * what the context holds: may run beside any call on ctx but velmora_free(ctx). */
velmora_model_info velmora_get_model_info(velmora_context* ctx);

/* What the model at path_model would report once loaded, from its manifest alone, or a model
 * folder's configuration files alone: reads those (not the resources a manifest names, nor the
 * weights, nor anything that could wait, see velmora_init_from_file_with_params), so that a
 * caller can set its limits before it loads the model. A zeroed record with kind "" when the
 * path is neither a manifest of a known backend nor a model folder (or path_model is null); a
 * model folder whose configuration does not read is described as the family's base model.
 * Prints nothing: the load names the problem. Any thread. */
velmora_model_info velmora_model_file_info(const char* path_model);

/* ---- Languages -------------------------------------------------------------------------- */

/* Id of a language code ("en", "de", "deu", ...) or of a full name in lower case ("english");
 * -1 for a code the engine does not know. Null gives -1. */
int velmora_lang_id(const char* lang);

/* Full lower-case name of a language id ("english" for the id of "en"); null for an id that
 * velmora_lang_id never returns. */
const char* velmora_lang_str_full(int id);

/* Non-zero when the context's model recognises more than one language. A model file names one
 * language, so the answer is always 0 (also for null). */
int velmora_is_multilingual(velmora_context* ctx);

/* Names the backends this build can load, each with its version (separated by ", "), and the
 * CPU features this build uses, as one line of "name = value" fields separated by " | "
 * ("backend = pocketsphinx 5prealpha, wav2vec2 oneDNN 2.6.3 | SSE2 = 1 | ..."). The text is owned
 * by the engine and must not be freed. */
const char* velmora_print_system_info(void);

/* ---- Run -------------------------------------------------------------------------------- */

enum velmora_sampling_strategy {
  VELMORA_SAMPLING_GREEDY = 0,
  VELMORA_SAMPLING_BEAM_SEARCH = 1,
};

/* Called with the number of segments added since the previous call (at least 1), in time
 * order: when it is called, the context's results already hold the new segments as the last
 * n_new ones, and velmora_full_n_segments() and the getters may read them. */
typedef void (*velmora_new_segment_callback)(velmora_context* ctx, velmora_state* state, int n_new,
                                             void* user_data);
/* Called with the share of the audio decoded so far, in percent: never decreasing, last call
 * 100 (on a successful run). */
typedef void (*velmora_progress_callback)(velmora_context* ctx, velmora_state* state, int progress,
                                          void* user_data);
/* Called once, after the audio was split and before decoding starts; false makes the run fail
 * with a non-zero result before anything is decoded. */
typedef bool (*velmora_encoder_begin_callback)(velmora_context* ctx, velmora_state* state,
                                               void* user_data);
/* Polled by each decoder thread before every second of audio it decodes (so at least once per
 * second of decoded audio); true stops the run with a non-zero result, after which it is not
 * polled again. */
typedef bool (*velmora_abort_callback)(void* user_data);
/* Polled before a decoder thread takes the next piece of the audio and, while it decodes one,
 * before every second of it (never by two threads at once), with the seconds of the run's
 * audio not decoded yet; true asks the run to pause (see velmora_pause_callback). Not polled
 * again until the pause has ended. */
typedef bool (*velmora_pause_wanted_callback)(double seconds_left, void* user_data);
/* Called when the run pauses, on the thread that called velmora_full_parallel, once its
 * decoder threads have stopped (within about a second of audio each: the pieces they were
 * decoding are dropped and decoded again after the pause): no decoder of the context is in use
 * and the run's results so far are set aside. Until it returns, the context may serve other calls
 * from any thread, one at a time as ever (another velmora_full_parallel and the result queries of
 * its results among them), but must not be freed. When it returns, the run goes on with the next
 * piece, its own results back in place: what it produces does not depend on the pause. */
typedef void (*velmora_pause_callback)(velmora_context* ctx, void* user_data);

typedef struct velmora_full_params {
  int32_t sampling_strategy;    /* enum velmora_sampling_strategy. */
  int32_t thread_count;         /* Decoder threads per processor; values below 1 mean 1 (see
                                   velmora_full_parallel). */
  int32_t max_text_context;     /* No effect: the engine keeps no text context. */
  int32_t audio_offset_ms;      /* Start of the audio to decode, ms; negative means 0. */
  int32_t audio_duration_ms;    /* Length of the audio to decode, ms; 0 or less = to the end. */
  bool translate_to_english;    /* No effect on a one-language model. */
  bool suppress_timestamps;     /* No effect: times are always reported. */
  bool print_special_tokens;    /* No effect: the engine prints nothing itself. */
  bool engine_print_progress;   /* No effect: progress reaches the caller by progress_callback. */
  bool engine_print_realtime;   /* No effect: segments reach the caller by new_segment_callback. */
  bool engine_print_timestamps; /* No effect. */
  bool token_timestamps;        /* No effect: token times are always filled. */
  float word_threshold;         /* No effect. */
  int32_t max_segment_length;   /* Cut segments longer than this many characters at a word
                                   boundary; 0 or less = no limit. */
  bool split_segments_on_word;  /* No effect: segments are always cut at word boundaries. */
  bool engine_debug_mode;       /* Send the recogniser's own log to standard error during the
                                   run (that log is process-wide: it also shows what other
                                   contexts log meanwhile). */
  int32_t audio_context;        /* No effect. */
  bool speaker_turn_detection;  /* No effect: speaker turns are never detected. */
  const char* initial_prompt;   /* No effect; may be null. */
  const char* language_code;    /* No effect: a run uses the model's language; may be null. */
  bool language_detection;      /* Only report the model's language (velmora_full_lang_id): the
                                   run decodes nothing, produces no segments, calls no
                                   callback and succeeds. */
  float initial_temperature;    /* No effect: decoding is not sampled. */
  float temperature_increment;  /* No effect. */
  float entropy_threshold;      /* No effect. */
  float logprob_threshold;      /* No effect. */
  int32_t greedy_best_of;       /* No effect. */
  int32_t beam_width;           /* With VELMORA_SAMPLING_BEAM_SEARCH and a width of 2 or more,
                                   the recogniser's wider, slower search. With pocketsphinx:
                                   beams ten orders of magnitude wider, three times the active
                                   HMMs and no limit on word exits per frame. With the neural
                                   recogniser (wav2vec2): a CTC prefix beam search scored by
                                   the word 3-gram of Debian's pocketsphinx-en-us
                                   (/usr/share/pocketsphinx/model/en-us/en-us.lm.bin) instead
                                   of greedy decoding, at a width of its own (16); it misspells
                                   fewer words where the model is unsure, at about the same
                                   time. The word model is read at the first such run (0.025 s,
                                   about 38 MB, once per loaded model); without that file the
                                   run decodes greedily. The width beyond 2 has no effect;
                                   otherwise the default search (greedy for wav2vec2). */
  velmora_new_segment_callback new_segment_callback; /* May be null. */
  void* new_segment_callback_user_data;
  velmora_progress_callback progress_callback; /* May be null. */
  void* progress_callback_user_data;
  velmora_encoder_begin_callback encoder_begin_callback; /* May be null (= always begin). */
  void* encoder_begin_callback_user_data;
  velmora_abort_callback abort_callback; /* May be null (= never abort). */
  void* abort_callback_user_data;
  velmora_pause_wanted_callback pause_wanted_callback; /* May be null (= never pause); no
                                                          effect without pause_callback. */
  void* pause_wanted_callback_user_data;
  velmora_pause_callback pause_callback; /* May be null (= never pause). */
  void* pause_callback_user_data;
} velmora_full_params;

/* Default run record for a strategy (enum velmora_sampling_strategy; any other value gives
 * the greedy one): four decoder threads, no callbacks, the whole buffer. Reads no context. */
velmora_full_params velmora_full_default_params(int strategy);

/* Transcribes n_samples samples (mono, VELMORA_SAMPLE_RATE, floats in [-1, 1); samples may be
 * null when n_samples is 0; values out of range are clamped, NaN is taken as silence).
 *
 * Only the part from audio_offset_ms for audio_duration_ms is decoded; times stay absolute
 * from the first sample of the buffer. That part is split at its pauses into sentence-like
 * pieces (decided on the whole part at once, from its own levels; none longer than the model's
 * max_utterance_ms), each piece is decoded as one utterance on its own (nothing of another
 * piece shapes it; with pocketsphinx, the cepstral mean is the piece's own), and a piece's
 * words become one segment, cut into several when longer than max_segment_length. Silence
 * gives no segment.
 *
 * The pieces are decoded in parallel on thread_count x n_processors decoders (values below 1
 * count as 1), at most the model's max_decoders and at most one per piece; each costs the
 * model's decoder_bytes (velmora_model_info; with pocketsphinx each holds its own copy of the
 * model, about 80 MB). Decoders that the context does not have yet (see n_decoders of
 * velmora_context_params) are loaded by the run, side by side, and kept by the context. The
 * results do not depend on either count, nor on earlier runs. Between pieces the run pauses
 * when pause_wanted_callback asks it to, so that the context can serve a shorter run in the
 * meantime (see velmora_pause_callback); abort_callback is not polled during a pause.
 *
 * Calls the record's callbacks before it returns, then hands the process's free memory back
 * to the system (see velmora_free). Returns 0 on success, non-zero when the encoder-begin
 * callback refused, the abort callback stopped the run or decoding failed (one line on
 * standard error names which). The samples are read during the call and not kept;
 * the model is not changed, and nothing is printed but that line and, with
 * engine_debug_mode, the recogniser's log.
 * The previous run's results are replaced in every case; after a failure there are none
 * (segments that new_segment_callback announced are dropped). */
int velmora_full_parallel(velmora_context* ctx, velmora_full_params params, const float* samples,
                          int n_samples, int n_processors);

/* ---- Results of the last run ------------------------------------------------------------ */

/* The queries below read what the last velmora_full_parallel() left in the context; they
 * change nothing, copy nothing (texts point into the context), and accept a null context and
 * indices out of range as the Conventions say. */

/* Number of segments. */
int velmora_full_n_segments(velmora_context* ctx);
/* Text of segment i: its words, each preceded by one blank (" he was not"), without the
 * recogniser's own marks (pocketsphinx's pronunciation variants, "read(2)"). */
const char* velmora_full_get_segment_text(velmora_context* ctx, int i);
/* Start and end of segment i, 10 ms units: the start of its first token and the end of its
 * last, so a segment includes the bit of silence around its words that was decoded with it. */
int64_t velmora_full_get_segment_t0(velmora_context* ctx, int i);
int64_t velmora_full_get_segment_t1(velmora_context* ctx, int i);
/* Whether a speaker turn follows segment i; always false: the engine detects no turns. */
bool velmora_full_get_segment_speaker_turn_next(velmora_context* ctx, int i);

/* Number of tokens of segment i, special tokens included. */
int velmora_full_n_tokens(velmora_context* ctx, int i);
/* Text of token j of segment i: a word with its leading blank (" young"), or a special marker
 * without one ("<s>", "</s>", "<sil>", "[NOISE]", ...). */
const char* velmora_full_get_token_text(velmora_context* ctx, int i, int j);
/* Id of token j of segment i (see velmora_token). */
velmora_token velmora_full_get_token_id(velmora_context* ctx, int i, int j);
/* Posterior probability of token j of segment i, in [0, 1]. */
float velmora_full_get_token_p(velmora_context* ctx, int i, int j);

typedef struct velmora_token_data {
  velmora_token token_id;  /* Word id below velmora_token_eot(), a marker's at or above it. */
  float token_probability; /* Posterior probability of the word, in [0, 1]. */
  float token_logprob;     /* Natural logarithm of token_probability. */
  int64_t token_t0;        /* Start of the word, 10 ms units. */
  int64_t token_t1;        /* End of the word, 10 ms units. */
  int64_t token_t_dtw;     /* Start of the word with dtw_timestamps, otherwise -1. */
} velmora_token_data;

/* All data of token j of segment i. */
velmora_token_data velmora_full_get_token_data(velmora_context* ctx, int i, int j);

/* First special token id: ids below it are words, ids at or above it markers (see
 * velmora_token; with pocketsphinx, the number of words in the model's dictionary). Zero for a
 * null context. */
velmora_token velmora_token_eot(velmora_context* ctx);

/* Language id of the last run: always the model's language, also before the first run. -1 for
 * a null context. */
int velmora_full_lang_id(velmora_context* ctx);

/* ---- Live sessions ---------------------------------------------------------------------- */

/* A live session turns speech into text while it arrives: the caller feeds samples as they come,
 * reads the text so far of the utterance under way, and collects each utterance once the
 * recogniser hears it end (a pause in the speech). Life of a session, in order:
 *   1. velmora_live_begin() on a loaded context gives a session with a decoder of its own.
 *   2. velmora_live_feed() any number of times, with pieces of any length; after each,
 *      velmora_live_partial() and, when utterances ended, velmora_live_collect() and the
 *      velmora_live_result_* calls.
 *   3. velmora_live_finish() when the audio ends: the utterance under way ends with it.
 *   4. velmora_live_free() releases the session and its decoder.
 *
 * Times are 10 ms units from the session's first sample. A session is used by one thread at a
 * time; different sessions run concurrently, with each other and with calls on any context. */
typedef struct velmora_live velmora_live;

typedef struct velmora_live_params {
  int32_t end_silence_ms; /* Silence after speech that ends an utterance, ms, rounded down to
                             10 ms; values below 100 mean 100. Default 400. */
} velmora_live_params;

/* Default session parameters. Reads no context; any thread. */
velmora_live_params velmora_live_default_params(void);

/* A word of a collected result. */
typedef struct velmora_live_word {
  const char* word;  /* Without the recogniser's own marks; owned by the session, valid
                        until the next velmora_live_collect() or velmora_live_free(). */
  float probability; /* Posterior probability of the word, in [0, 1]. */
  int64_t t0;        /* Start of the word, 10 ms units from the session's first sample. */
  int64_t t1;        /* End of the word. */
} velmora_live_word;

/* Begins a session on the model of ctx: makes a decoder of the session's own (the model's
 * decoder_bytes, velmora_model_info), which decodes as the audio arrives and finds the pauses
 * that end utterances itself. With pocketsphinx it loads a decoder (about 80 MB, half a second
 * of one core) with the configuration of the context's decoders but normalised as it goes (a
 * running cepstral mean: it cannot see the end of an utterance before it decodes it), with the
 * recogniser's own detection of speech and pauses, and searches each word once as it is
 * spoken (VELMORA_LIVE_INCREMENTAL). With wav2vec2 the decoder's scratch is made (the weights
 * are the model's, shared); the engine's speech detection, on the levels of the stream's last
 * 10 s, finds where speech begins and the pause that ends it; for velmora_live_partial(), a
 * window of about 1.1 to 1.9 s of the utterance's latest audio is decoded again every 0.4 s
 * in bfloat16 (the words before it kept as they were decoded; the model's bfloat16 copy, 179 MB
 * for the base models, is made at its first live session and shared by all of them), and the
 * utterance, from half a second before its speech, is decoded whole in single precision when
 * it ends, as a file would be (VELMORA_LIVE_REDECODED_WINDOW). An utterance that reaches 30 s is
 * ended there and the speech goes on in the next one.
 *
 * Unlike the other calls on a context, it may run while another call on ctx runs (a
 * velmora_full_parallel() in particular), but not concurrently with velmora_free(ctx). Once it
 * has returned, the session holds the model itself, not ctx: ctx may be freed, and the session
 * goes on with the model it began with, which is freed with the last of them. Returns null, after
 * one line on standard error, for a null context or when the decoder cannot be loaded. */
velmora_live* velmora_live_begin(velmora_context* ctx, velmora_live_params params);

/* Decodes n_samples more samples (mono, VELMORA_SAMPLE_RATE, floats in [-1, 1); values out of
 * range are clamped, NaN is taken as silence; samples may be null when n_samples is 0). The
 * samples are not kept. Utterances that end within them are held for velmora_live_collect().
 * Returns 0, or non-zero when decoding failed (one line on standard error), after which every
 * later feed fails too. It does not limit how much a session may be fed: the caller does. */
int velmora_live_feed(velmora_live* live, const float* samples, int n_samples);

/* Ends the utterance under way, if any, as if the speech had paused: it is held for
 * velmora_live_collect() like any other. Samples fed afterwards begin a new utterance. Returns
 * 0, or non-zero when decoding failed. */
int velmora_live_finish(velmora_live* live);

/* The words so far of the utterance under way, separated by one blank ("he was not"), without
 * markers or variant marks; empty between utterances. A first-pass guess: words may still
 * change until the utterance is collected. Owned by the session, valid until its next call.
 * Null gives "". */
const char* velmora_live_partial(velmora_live* live);

/* Number of utterances that ended and were not collected yet. Null gives 0. */
int velmora_live_n_ended(velmora_live* live);

/* Takes every utterance that ended since the last collect as the session's result, replacing
 * the previous one, and returns its number of words (0 when they held none: noise, a cough).
 * With nothing ended the result becomes empty. Null gives 0. */
int velmora_live_collect(velmora_live* live);

/* The result's words separated by one blank, without markers ("he was not"); "" when empty. */
const char* velmora_live_result_text(velmora_live* live);

/* Word i of the result, in time order; a zeroed record with word "" for an index out of range
 * or a null session. */
velmora_live_word velmora_live_result_word(velmora_live* live, int i);

/* Releases the session and its decoder, and hands the process's free memory back to the
 * system. Null is accepted and ignored. */
void velmora_live_free(velmora_live* live);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_ENGINE_VELMORA_H_ */
