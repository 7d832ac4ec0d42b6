"""The LibriVox recordings of pocketsphinx-testdata with what they say, a long reading joined
from them, and the comparison of recognised words with a transcript."""

import dataclasses
import os
import re
import wave

LIBRIVOX_DIR = "/usr/share/pocketsphinx/test/data/librivox"


@dataclasses.dataclass
class Clip:
    id: str = ""
    path: str = ""
    words: list = dataclasses.field(default_factory=list)


def words_of(text):
    """Runs of letters and apostrophes, lower-cased: timestamps, numbering and markup drop out."""
    return re.findall(r"[a-z']+", text.lower())


def librivox_clips():
    """The clips of the "transcription" file, whose lines read "<s> words ... </s> (id)"."""
    clips = []
    with open(os.path.join(LIBRIVOX_DIR, "transcription"), encoding="utf-8") as f:
        for line in f:
            m = re.fullmatch(r"<s>(.*)</s>\s*\((.+)\)", line.strip())
            if m:
                clips.append(Clip(id=m.group(2), path=os.path.join(LIBRIVOX_DIR, m.group(2) + ".wav"),
                                  words=words_of(m.group(1))))
    return clips


def word_match_ratio(reference, hypothesis):
    """Share of the reference words that the hypothesis reproduces in order (longest common
    subsequence over the reference length)."""
    if not reference:
        return 1.0
    previous = [0] * (len(hypothesis) + 1)
    for r in reference:
        row = [0] * (len(hypothesis) + 1)
        for j, h in enumerate(hypothesis, start=1):
            row[j] = previous[j - 1] + 1 if r == h else max(row[j - 1], previous[j])
        previous = row
    return previous[-1] / len(reference)


def mono_samples(path):
    """The 16-bit samples of a 16 kHz mono WAV file, as bytes."""
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != 16000:
            raise ValueError(f"{path}: not 16 kHz mono 16-bit")
        return w.readframes(w.getnframes())


def write_wav(path, samples):
    """Writes 16-bit samples (bytes) as a 16 kHz mono WAV file."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(samples)


def librivox_join(path, min_seconds):
    """Writes every clip in turn, each followed by 0.8 s of silence (the pause of a reader
    between sentences), the round repeated until the whole lasts min_seconds or more."""
    pause = bytes(int(16000 * 0.8) * 2)
    clips = librivox_clips()
    if not clips:
        raise RuntimeError("the LibriVox clips of pocketsphinx-testdata are missing")
    one_round = b"".join(mono_samples(c.path) + pause for c in clips)
    rounds = -(-min_seconds * 16000 * 2 // len(one_round))
    write_wav(path, one_round * rounds)
