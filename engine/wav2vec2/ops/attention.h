// Multi-head self-attention without mask or position bias, one head at a time and a tile of
// queries at a time, so that the scores held at once are tile_rows × frames rather than all
// heads' frames × frames (432 MB for a 60 s window).
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_ATTENTION_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_ATTENTION_H_

namespace velmora::wav2vec2 {

// qkv holds each frame's queries, keys and values side by side: row t is
// [q (hidden) | k (hidden) | v (hidden)], the queries already scaled by head_size^-½ (the model
// folds the scale into the query projection). Head h uses columns [h · head_size, (h + 1) ·
// head_size) of each part. For every head and frame:
//   context[t][head h] = Σ_s softmax_s(q_h[t] · k_h[s]) · v_h[s].
// context is [frames × hidden]; scores holds tile_rows × frames floats.
void self_attention(int frames, int hidden, int heads, const float* qkv, float* context,
                    int tile_rows, float* scores);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_ATTENTION_H_
