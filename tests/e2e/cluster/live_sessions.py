#!/usr/bin/env python3
# Live sessions at once through the cluster's front, as clients of the live route open them:
# every session is opened and has its first answer before the next one opens, so that all of
# them are held at the same time, then each streams the rest of the recording and ends it.
# With --one-more, one more session is asked for while they are all held, and its refusal's
# status printed. Then a line a session, its fields parted by tabs: its number, the close
# code, the subprotocol the server chose ("-" for none) and the text of its results joined.
#
#   live_sessions.py URL WAV SESSIONS KEY [--one-more]
#
# Odd sessions send the key as a header, even ones as a subprotocol (as a browser must).
import asyncio
import inspect
import json
import sys
import wave

import websockets

CHUNK_FRAMES = 1600  # a tenth of a second at 16 kHz
TIME_LIMIT_S = 120


def connect_options(number, key):
    if number % 2 == 0:
        return {"subprotocols": ["velmora-live", "bearer." + key]}
    # Later releases of websockets renamed the argument.
    parameters = inspect.signature(websockets.connect).parameters
    name = "additional_headers" if "additional_headers" in parameters else "extra_headers"
    return {name: {"Authorization": "Bearer " + key}}


def refusal_status(error):
    status = getattr(error, "status_code", None)
    if status is None and getattr(error, "response", None) is not None:
        status = error.response.status_code
    return status


class session:
    def __init__(self, number):
        self.number = number
        self.socket = None
        self.texts = []

    def take(self, reply):
        message = json.loads(reply)
        if message.get("text"):
            self.texts.append(message["text"])

    async def send(self, audio):
        await self.socket.send(audio)
        self.take(await self.socket.recv())


async def run(url, wav_path, count, key, one_more):
    with wave.open(wav_path, "rb") as wav:
        rate = wav.getframerate()
        audio = wav.readframes(wav.getnframes())
    chunk = CHUNK_FRAMES * 2
    pieces = [audio[i:i + chunk] for i in range(0, len(audio), chunk)]
    sessions = [session(n) for n in range(1, count + 1)]
    for s in sessions:
        s.socket = await websockets.connect(url, **connect_options(s.number, key))
        await s.socket.send(json.dumps({"config": {"sample_rate": rate}}))
        await s.send(pieces[0])
    if one_more:
        try:
            extra = await websockets.connect(url, **connect_options(1, key))
            await extra.close()
            print("one more: accepted")
        except websockets.exceptions.InvalidHandshake as error:
            print(f"one more: {refusal_status(error)}")

    async def finish(s):
        for piece in pieces[1:]:
            await s.send(piece)
        await s.socket.send('{"eof" : 1}')
        s.take(await s.socket.recv())
        await s.socket.wait_closed()

    await asyncio.gather(*(finish(s) for s in sessions))
    for s in sessions:
        fields = [s.number, s.socket.close_code, s.socket.subprotocol or "-", " ".join(s.texts)]
        print("\t".join(str(f) for f in fields))


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit("usage: live_sessions.py URL WAV SESSIONS KEY [--one-more]")
    url, wav_path, count, key = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    one_more = len(sys.argv) == 6 and sys.argv[5] == "--one-more"
    asyncio.run(asyncio.wait_for(run(url, wav_path, count, key, one_more), TIME_LIMIT_S))


if __name__ == "__main__":
    main()
