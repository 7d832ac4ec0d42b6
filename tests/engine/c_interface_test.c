/* The velmora interface exercised as a C program uses it: plain C, no test framework. Exits
 * with 0 when every check holds and prints the failed checks otherwise. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/velmora.h"

/* Counts failed checks across the run; main turns it into the exit status at the end, so a run
   goes on past a failed check and can report several. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement that takes a semicolon, even under an
   unbraced if. The condition is evaluated once, and #cond prints its source text. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static int segments_seen = 0;

/* Adds n_new to the int behind user, so the sum matches the final segment count whether segments
   are announced one at a time or several together. */
static void count_segments(velmora_context* ctx, velmora_state* state, int n_new, void* user) {
  (void)ctx;
  (void)state;
  *(int*)user += n_new;
}

int main(void) {
  velmora_context_params cparams = velmora_context_default_params();
  velmora_context* ctx;
  velmora_full_params params;
  float* samples;
  int n = 3 * VELMORA_SAMPLE_RATE;
  int i, rc;

  CHECK(velmora_init_from_file_with_params("/nonexistent.bin", cparams) == NULL);
  ctx = velmora_init_from_file_with_params(VELMORA_SOURCE_DIR "/models/quav-base.en.bin", cparams);
  CHECK(ctx != NULL);
  /* What follows reads from a loaded context, so a failed load ends the program here, with the
     same status 1 as failed checks. */
  if (ctx == NULL) return 1;

  CHECK(strcmp(velmora_lang_str_full(velmora_lang_id("en")), "english") == 0);
  CHECK(velmora_lang_id("klingon") == -1);
  CHECK(velmora_is_multilingual(ctx) == 0);
  CHECK(strstr(velmora_print_system_info(), "pocketsphinx") != NULL);
  CHECK(velmora_ctx_init_openvino_encoder(ctx, NULL, "CPU", NULL) != 0);
  CHECK(velmora_token_eot(ctx) > 0);
  {
    /* What the model reports loaded and what its file says beforehand agree. */
    const velmora_model_info loaded = velmora_get_model_info(ctx);
    /* Filled from the path alone, without ctx, so the comparison below sets two separate queries
       against each other. */
    const velmora_model_info file =
        velmora_model_file_info(VELMORA_SOURCE_DIR "/models/quav-base.en.bin");
    const velmora_model_info none = velmora_model_file_info("/nonexistent.bin");
    CHECK(strcmp(loaded.kind, "pocketsphinx") == 0);
    CHECK(loaded.sample_rate == VELMORA_SAMPLE_RATE);
    CHECK(loaded.decoder_bytes > 0 && !loaded.shares_weights && loaded.weights_bytes == 0);
    CHECK(loaded.max_decoders == 8);
    CHECK(loaded.live_behaviour == VELMORA_LIVE_INCREMENTAL);
    CHECK(loaded.token_meaning == VELMORA_TOKENS_DICTIONARY);
    CHECK(strcmp(file.kind, loaded.kind) == 0 && file.decoder_bytes == loaded.decoder_bytes &&
          file.max_decoders == loaded.max_decoders);
    CHECK(strcmp(none.kind, "") == 0 && none.decoder_bytes == 0 && none.max_decoders == 0);
    /* For a NULL argument kind must still point to an empty string: strcmp cannot take a null
       pointer. */
    CHECK(strcmp(velmora_get_model_info(NULL).kind, "") == 0);
    CHECK(strcmp(velmora_model_file_info(NULL).kind, "") == 0);
  }

  params = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  CHECK(params.sampling_strategy == VELMORA_SAMPLING_GREEDY);
  CHECK(params.thread_count >= 1);
  CHECK(params.new_segment_callback == NULL && params.abort_callback == NULL);
  params.new_segment_callback = count_segments;
  params.new_segment_callback_user_data = &segments_seen;

  /* A tone burst between two stretches of silence: whatever the recogniser makes of it, the
   * run succeeds and the results can be read back. */
  samples = (float*)calloc((size_t)n, sizeof(float));
  /* calloc left all three seconds at zero, and the loop fills the middle one. At 16 kHz that is
     samples 16000 to 31999, and 0.05 radians per sample makes a tone of about 127 Hz. */
  for (i = VELMORA_SAMPLE_RATE; i < 2 * VELMORA_SAMPLE_RATE; ++i) {
    samples[i] = 0.3f * (float)sin(i * 0.05);
  }
  rc = velmora_full_parallel(ctx, params, samples, n, 1);
  CHECK(rc == 0);
  /* This comparison has to come before the empty run below, which replaces the results it reads. */
  CHECK(segments_seen == velmora_full_n_segments(ctx));
  for (i = 0; i < velmora_full_n_segments(ctx); ++i) {
    CHECK(velmora_full_get_segment_t0(ctx, i) <= velmora_full_get_segment_t1(ctx, i));
    CHECK(velmora_full_get_segment_text(ctx, i) != NULL);
  }
  /* Indices out of range are answered with an empty string here and with token id 0 on the next
     line. */
  CHECK(strcmp(velmora_full_get_segment_text(ctx, -1), "") == 0);
  CHECK(velmora_full_get_token_data(ctx, 99999, 0).token_id == 0);
  CHECK(velmora_full_lang_id(ctx) == velmora_lang_id("en"));

  /* NULL samples are valid with a count of 0: the run succeeds and leaves no segments, so the
     tone's results do not linger in the context. */
  rc = velmora_full_parallel(ctx, params, NULL, 0, 1);
  CHECK(rc == 0);
  CHECK(velmora_full_n_segments(ctx) == 0);

  free(samples);
  velmora_free(ctx);
  velmora_free(NULL);
  if (failures == 0) printf("c interface: all checks hold\n");
  return failures == 0 ? 0 : 1;
}
