#!/usr/bin/env python3
"""The reference recogniser for bench/wav2vec2: Hugging Face transformers' Wav2Vec2ForCTC with
Wav2Vec2Processor on PyTorch (fp32, the processor), greedy CTC as the processor decodes, over
the same windows as ours (the file that velmora-wav2vec2 -w wrote).

  wav2vec2_reference.py MODEL_FOLDER THREADS WINDOWS.tsv FILE.wav...

Prints "words (utterance-id)" per file on standard output (lower case, as ours), and on standard
error the same "total:" line as velmora-wav2vec2, for the decoding alone after a warm-up window:
processor seconds are the whole process's (every thread PyTorch runs). THREADS is PyTorch's
intra-op thread count; the windows run one after another, each using that many threads.
"""
import os
import sys
import time
import wave

import numpy as np
import torch
from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor


def read_pcm(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    folder, threads, spans_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    files = sys.argv[4:]
    torch.set_num_threads(threads)
    start = time.perf_counter()
    processor = Wav2Vec2Processor.from_pretrained(folder)
    model = Wav2Vec2ForCTC.from_pretrained(folder, dtype=torch.float32).eval()
    print(f"model: {time.perf_counter() - start:.2f} s to load", file=sys.stderr)

    pcm = {f: read_pcm(f) for f in files}
    windows = []
    with open(spans_path) as spans:
        for line in spans:
            path, begin, end = line.rstrip("\n").split("\t")
            windows.append((path, pcm[path][int(begin):int(end)].astype(np.float32) / 32768.0))

    def decode(samples):
        inputs = processor(samples, sampling_rate=16000, return_tensors="pt")
        with torch.no_grad():
            logits = model(inputs.input_values).logits
        return processor.batch_decode(torch.argmax(logits, dim=-1))[0].lower()

    if windows:
        decode(windows[0][1])
    processor_start, wall_start = time.process_time(), time.perf_counter()
    texts = [(path, decode(samples)) for path, samples in windows]
    processor_time = time.process_time() - processor_start
    wall = time.perf_counter() - wall_start

    audio = sum(len(p) for p in pcm.values()) / 16000.0
    for f in files:
        words = " ".join(t for path, t in texts if path == f and t)
        print(f"{words} ({os.path.splitext(os.path.basename(f))[0]})")
    print(f"total: {audio:.2f} s audio, {wall:.3f} s wall, {processor_time:.3f} s processor, "
          f"{processor_time / audio:.4f} processor s per audio s, {len(windows)} windows, "
          f"{threads} threads", file=sys.stderr)


if __name__ == "__main__":
    main()
