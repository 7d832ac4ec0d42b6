#!/usr/bin/env python3
"""Streams a recording to the server's live route as a microphone would, and prints what
comes back.

The same shape as the small clients people write for Vosk's server: an optional
{"config": {"sample_rate": N}} first, then 16-bit mono PCM in binary messages, then
{"eof" : 1}. Sending and receiving run side by side, so that a slow answer shows as a delay
instead of slowing the stream down (unless --lockstep asks for the one-at-a-time style).

Every line on standard output is one JSON object with an "event":
  open      the upgrade was accepted: "t" since launch, "subprotocol" the server chose
  refused   the upgrade was answered with an HTTP status instead: "status", "headers"
  message   a message from the server: "t" seconds since the session opened, "after_audio"
            seconds since the message it answers went out (a binary one, a reset or the eof),
            "answers" which of those it was ("audio", "reset", "eof"), "audio_s" the audio
            sent up to and including that message, and "message" (the JSON), "text" (text
            that is no JSON) or "binary_bytes"
  close     the session ended: "code" and "reason" of the close (1006: no close frame came)
  vanished  the client dropped its TCP connection without a close frame, as asked
  timeout   the session ran past --timeout and was dropped
  end       last, once a session opened: "chunks_sent" (audio messages), "answers_due" (the
            binary messages, resets and the eof, each of which the server answers), "audio_sent_s",
            and "max_send_behind_s": how far the stream fell behind its pace at worst
Exit status: 0 when a session ran, 1 when the upgrade was refused, 2 when no connection was
made or the arguments were wrong, 3 on --timeout.

Uses the asyncio API of websockets 10 (Debian's python3-websockets).
"""

import argparse
import asyncio
import collections
import json
import os
import sys
import time
import wave

import websockets


def emit(event, **fields):
    print(json.dumps(dict(event=event, **fields)), flush=True)


def read_audio(path, raw_rate, whole_file):
    """The bytes to send and the sample rate they play at: the PCM of a 16-bit mono WAV file
    (or, with whole_file, the file as it is, its header first), or raw PCM at raw_rate."""
    if not path.lower().endswith(".wav"):
        with open(path, "rb") as f:
            return f.read(), raw_rate
    with wave.open(path, "rb") as w:
        if whole_file:
            with open(path, "rb") as f:
                return f.read(), w.getframerate()
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            sys.exit(f"{path}: not 16-bit mono PCM")
        return w.readframes(w.getnframes()), w.getframerate()


class Session:
    def __init__(self, ws, args, pcm, rate):
        self.ws = ws
        self.args = args
        self.pcm = pcm
        self.rate = rate
        self.opened = time.monotonic()
        # What each answer answers: the binary messages and the eof, in the order sent.
        self.unanswered = collections.deque()
        self.answered = asyncio.Event()
        self.chunks_sent = 0
        self.answers_due = 0
        self.audio_sent_s = 0.0
        self.max_behind_s = 0.0
        self.vanished = False
        self.closed = False

    def now(self):
        return time.monotonic() - self.opened

    async def send_answered(self, data, audio_s, kind):
        self.unanswered.append((self.now(), audio_s, kind))
        self.answers_due += 1
        self.answered.clear()
        await self.ws.send(data)
        if self.args.lockstep:
            await self.answered.wait()

    async def send_extras(self):
        for text in self.args.send_text:
            await self.ws.send(text)
        if self.args.send_binary is not None:
            # Random bytes: a compressing transport must not shrink the message on the wire.
            await self.send_answered(os.urandom(self.args.send_binary), self.audio_sent_s, "audio")

    async def stream(self):
        args = self.args
        if args.sample_rate is not None:
            await self.ws.send('{"config": {"sample_rate": %s}}' % args.sample_rate)
        elif args.config:
            await self.ws.send(json.dumps({"config": {"sample_rate": self.rate}}))

        if args.eof_at_once:
            await self.send_answered('{"eof" : 1}', 0.0, "eof")
            return
        bytes_per_ms = self.rate * 2 / 1000
        chunk = max(2, int(args.chunk_ms * bytes_per_ms) // 2 * 2)
        limit = len(self.pcm) // 2 * 2
        if args.eof_after_ms is not None:
            limit = min(limit, int(args.eof_after_ms * bytes_per_ms) // 2 * 2)
        if args.vanish_after_ms is not None:
            limit = min(limit, int(args.vanish_after_ms * bytes_per_ms) // 2 * 2)
        extras_at = int(args.send_at_ms * bytes_per_ms)
        extras_sent = False
        reset_at = None if args.reset_at_ms is None else int(args.reset_at_ms * bytes_per_ms)

        start = time.monotonic()
        offset = 0
        while offset < limit:
            if not extras_sent and offset >= extras_at:
                await self.send_extras()
                extras_sent = True
            data = self.pcm[offset:min(offset + chunk, limit)]
            offset += len(data)
            audio_s = offset / 2 / self.rate
            if args.pace > 0:
                # A microphone has a chunk only once its last sample has been spoken.
                due = start + audio_s / args.pace
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                else:
                    self.max_behind_s = max(self.max_behind_s, -wait)
            await self.send_answered(data, audio_s, "audio")
            self.chunks_sent += 1
            self.audio_sent_s = audio_s
            if reset_at is not None and offset >= reset_at:
                await self.send_answered('{"reset" : 1}', audio_s, "reset")
                reset_at = None
        if not extras_sent:
            await self.send_extras()

        if args.vanish_after_ms is not None:
            # Gone without a close frame, as a client whose network or process died.
            self.vanished = True
            self.ws.transport.abort()
        elif args.no_eof:
            # Every answer first, then a close of the client's own.
            while self.unanswered and not self.closed:
                self.answered.clear()
                await self.answered.wait()
            await self.ws.close()
        elif args.close_unanswered:
            # A close of the client's own while the server still decodes what it was sent.
            await self.ws.close()
        else:
            await self.send_answered('{"eof" : 1}', self.audio_sent_s, "eof")

    async def receive(self):
        while True:
            try:
                message = await self.ws.recv()
            except websockets.ConnectionClosed:
                self.closed = True
                self.answered.set()  # nothing more will be answered
                return
            fields = {"t": round(self.now(), 4), "after_audio": None, "audio_s": None,
                      "answers": None}
            if self.unanswered:
                sent, audio_s, kind = self.unanswered.popleft()
                fields["after_audio"] = round(self.now() - sent, 4)
                fields["audio_s"] = round(audio_s, 4)
                fields["answers"] = kind
            if not self.unanswered:
                self.answered.set()
            if isinstance(message, bytes):
                fields["binary_bytes"] = len(message)
            else:
                try:
                    fields["message"] = json.loads(message)
                except ValueError:
                    fields["text"] = message
            emit("message", **fields)

    async def run(self):
        receiving = asyncio.ensure_future(self.receive())
        try:
            await self.stream()
        except websockets.ConnectionClosed:
            pass  # the server ended the session; its close code says why
        if self.vanished:
            receiving.cancel()
            emit("vanished", t=round(self.now(), 4))
            return
        await receiving
        await self.ws.wait_closed()
        emit("close", t=round(self.now(), 4), code=self.ws.close_code,
             reason=self.ws.close_reason)


async def main(args):
    pcm, rate = read_audio(args.audio, args.raw_rate, args.whole_file)
    headers = []
    for line in args.header:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    launched = time.monotonic()
    try:
        ws = await websockets.connect(
            args.url, subprotocols=args.protocol or None, extra_headers=headers,
            max_size=None, open_timeout=args.timeout, ping_interval=None)
    except websockets.InvalidStatusCode as refused:
        emit("refused", status=refused.status_code, headers=dict(refused.headers.raw_items()))
        return 1
    except (OSError, websockets.WebSocketException, asyncio.TimeoutError) as failed:
        emit("error", error=f"{type(failed).__name__}: {failed}")
        return 2
    emit("open", t=round(time.monotonic() - launched, 4), subprotocol=ws.subprotocol)
    session = Session(ws, args, pcm, rate)
    status = 0
    try:
        await asyncio.wait_for(session.run(), args.timeout)
    except asyncio.TimeoutError:
        ws.transport.abort()
        emit("timeout", t=round(session.now(), 4))
        status = 3
    emit("end", chunks_sent=session.chunks_sent, answers_due=session.answers_due,
         audio_sent_s=round(session.audio_sent_s, 4),
         max_send_behind_s=round(session.max_behind_s, 4))
    return status


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("url", help="e.g. ws://127.0.0.1:8080/live")
    p.add_argument("audio", help="16-bit mono WAV file, or raw 16-bit PCM (any other name)")
    p.add_argument("--raw-rate", type=int, default=16000, help="sample rate of raw PCM")
    p.add_argument("--whole-file", action="store_true",
                   help="send a WAV file as it is, its header first, as clients of other "
                        "servers stream a file")
    p.add_argument("--pace", type=float, default=1,
                   help="1 = real time, 4 = four times as fast, 0 = as fast as possible")
    p.add_argument("--chunk-ms", type=float, default=100, help="audio per binary message")
    p.add_argument("--lockstep", action="store_true",
                   help="wait for each answer before sending the next message")
    p.add_argument("--config", action="store_true",
                   help="send the audio's sample rate in a config message first")
    p.add_argument("--sample-rate", metavar="VALUE",
                   help="send this sample_rate in the config, verbatim (e.g. 8000, 0, 1e9)")
    p.add_argument("--protocol", action="append", default=[],
                   help="a subprotocol to offer (repeat for several)")
    p.add_argument("--header", action="append", default=[],
                   help='an extra upgrade header, e.g. "Authorization: Bearer KEY"')
    end = p.add_mutually_exclusive_group()
    end.add_argument("--eof-at-once", action="store_true", help="send the eof before any audio")
    end.add_argument("--eof-after-ms", type=float, help="send the eof after this much audio")
    end.add_argument("--vanish-after-ms", type=float,
                     help="after this much audio, drop the connection without a close frame")
    end.add_argument("--no-eof", action="store_true",
                     help="after the audio and its answers, close with 1000 instead of an eof")
    end.add_argument("--close-unanswered", action="store_true",
                     help="right after the audio, close with 1000 without waiting for answers")
    p.add_argument("--reset-at-ms", type=float,
                   help='send {"reset" : 1} once this much audio has gone, and read its answer')
    p.add_argument("--send-text", action="append", default=[],
                   help="an extra text message, sent as given")
    p.add_argument("--send-binary", type=int, metavar="BYTES",
                   help="an extra binary message of this many bytes")
    p.add_argument("--send-at-ms", type=float, default=0,
                   help="send the extra messages once this much audio has gone (default: first)")
    p.add_argument("--timeout", type=float, default=300, help="longest session, in seconds")
    return p.parse_args()


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args())))
