// Splits audio into sentence-like stretches of speech at its pauses, before any decoding.
#ifndef VELMORA_ENGINE_VOICE_ACTIVITY_H_
#define VELMORA_ENGINE_VOICE_ACTIVITY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// Samples [begin, end) of the buffer given to split_at_pauses.
struct sample_span {
  size_t begin = 0;
  size_t end = 0;
};

// How the audio is cut. Times in 10 ms frames.
struct pause_rules {
  int min_pause = 25;       // shorter quiet stretches count as speech
  int sentence_pause = 70;  // a pause this long always ends a segment
  int soft_length = 1200;   // past this length, any pause ends a segment
  int max_length = 3000;    // no segment is longer; speech without pauses is cut at its
                            // quietest frame
  int padding = 25;         // quiet frames kept before and after the speech of a segment;
                            // none made 37 errors more on the robustness set (9 of them on its
                            // clean recordings), other lengths: see bench/results.md
};

// Stretches of speech in time order, not overlapping, each padded with a little of the
// surrounding quiet. Decided on the whole buffer at once from frame energies relative to the
// buffer's own noise floor and speech level, so the result depends on the audio alone.
// Silence (or audio too faint to hold speech) gives no spans; steady sound with no quieter
// stretches (noise, a tone) is kept whole, cut only by max_length.
std::vector<sample_span> split_at_pauses(const int16_t* samples, size_t n_samples,
                                         const pause_rules& rules = pause_rules());

// Speech detection of a stream as it arrives, for a recogniser that leaves finding pauses to
// the engine (live decoding): each 10 ms frame is speech or not by the same thresholds as
// split_at_pauses, taken from the levels of the stream's recent frames instead of a whole
// buffer's. Its own state only; one stream each.
struct stream_speech {
  std::vector<double> recent;  // levels of the latest frames, a ring of kStreamHistory
  size_t next = 0;             // where the next level goes in recent
  std::vector<int16_t> part;   // samples of a frame not yet complete
  double threshold = 0;        // of the latest frames, refreshed every few frames
  int until_refresh = 0;
};

// Feeds n_samples samples of the stream; appends to *speech, for each 10 ms frame they
// complete, whether it is speech (its level over the last 50 ms above the threshold of the
// stream's last 10 s: a frame far above their noise floor, or far above the silence that held
// nothing but that floor).
void feed_stream_speech(stream_speech* s, const int16_t* samples, size_t n_samples,
                        std::vector<bool>* speech);

}  // namespace velmora

#endif  // VELMORA_ENGINE_VOICE_ACTIVITY_H_
