#!/usr/bin/env python3
"""Writes the reference logits that the forward pass is compared with: one LibriVox clip through
Hugging Face transformers' Wav2Vec2ForCTC and Wav2Vec2Processor (PyTorch), the model read from a
folder in the hub's snapshot layout.

  make_reference_logits.py MODEL_FOLDER CLIP.wav OUT_PREFIX

writes OUT_PREFIX.f32 (the logits, frames x vocabulary, float32 little-endian, row after row)
and OUT_PREFIX.txt (first line "frames vocabulary", second line the processor's greedy
transcript, third a comment). Run with the project's virtual environment after
scripts/install-deps --bench; tests/engine/wav2vec2/reference_0880 was made from base-960h's snapshot
and the clip sense_and_sensibility_01_austen_64kb-0880.wav of pocketsphinx-testdata.

The logits are those of the model run in float64, rounded to float32 at the end. PyTorch's own
float32 run is not precise enough to check a float32 implementation against to 1e-3: on this
clip it is 2.3e-3 from its float64 run (and 1.7e-3 from itself at 4 threads), because the last
layers' key biases put attention scores near 10^4, whose float rounding reaches the logits. The
script runs float32 as well and writes how far it lies from the float64 logits, and whether its
transcript is the same, in the comment line.
"""
import sys
import wave

import numpy as np
import torch
from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != 16000:
            sys.exit(f"{path}: not 16 kHz mono 16-bit")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    # The engine's conversion of 16-bit samples, so that both sides start from the same floats.
    return pcm.astype(np.float32) / 32768.0


def greedy(processor, logits):
    return processor.batch_decode(torch.argmax(logits, dim=-1)[None])[0]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, clip, prefix = sys.argv[1:]
    torch.set_num_threads(1)
    processor = Wav2Vec2Processor.from_pretrained(folder)
    model = Wav2Vec2ForCTC.from_pretrained(folder, dtype=torch.float32).eval()
    inputs = processor(read_wav(clip), sampling_rate=16000, return_tensors="pt").input_values
    with torch.no_grad():
        logits32 = model(inputs).logits[0]
        logits64 = model.double()(inputs.double()).logits[0]
    transcript = greedy(processor, logits64)
    same = "the same" if greedy(processor, logits32) == transcript else "another"
    spread = (logits32.double() - logits64).abs().max().item()
    logits64.numpy().astype("<f4").tofile(prefix + ".f32")
    with open(prefix + ".txt", "w") as out:
        out.write(f"{logits64.shape[0]} {logits64.shape[1]}\n{transcript}\n")
        out.write(f"# PyTorch float64 logits; its float32 run differs by at most {spread:.3g} "
                  f"and decodes to {same} transcript\n")
    print(f"{prefix}: {logits64.shape[0]} frames, \"{transcript}\"; float32 run {spread:.3g} off")


if __name__ == "__main__":
    main()
