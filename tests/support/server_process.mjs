// Starts the built velmora-server on a free loopback port for the hosted-API client tests, and
// the helpers that read the LibriVox recordings, join them into a long reading and compare
// recognised words with their transcripts. The browser test has the same in Python
// (running_server.py, librivox.py).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const librivoxDir = '/usr/share/pocketsphinx/test/data/librivox';

// A port on 127.0.0.1 that nothing listened on a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the server binary named by VELMORA_SERVER in VELMORA_SOURCE_DIR (where the default
// model path resolves) and waits until its port accepts. The returned object's stop() ends it.
export async function startServer(extraArgs = [], limitMs = 180000) {
  const binary = process.env.VELMORA_SERVER;
  const sourceDir = process.env.VELMORA_SOURCE_DIR;
  if (!binary || !sourceDir) throw new Error('VELMORA_SERVER and VELMORA_SOURCE_DIR must be set');
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'velmora-browser-'));
    const child = spawn(binary, [...extraArgs, '--port', String(port)], {
      cwd: sourceDir,
      env: { ...process.env, TMPDIR: tmp },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    let exited = false;
    child.once('exit', () => { exited = true; });
    const deadline = Date.now() + limitMs;
    while (!exited && Date.now() < deadline && !(await portAccepts(port))) await sleep(100);
    if (!exited && Date.now() < deadline) {
      return {
        port,
        origin: `http://127.0.0.1:${port}`,
        output: () => output,
        alive: () => !exited,
        async stop() {
          if (!exited) {
            child.kill('SIGTERM');
            const end = Date.now() + 10000;
            while (!exited && Date.now() < end) await sleep(50);
            if (!exited) child.kill('SIGKILL');
          }
          rmSync(tmp, { recursive: true, force: true });
        },
      };
    }
    if (!exited) child.kill('SIGKILL');
    rmSync(tmp, { recursive: true, force: true });
    // Another program may have taken the port between the probe and the bind.
    if (!/couldn't bind/.test(output)) throw new Error(`server did not start:\n${output}`);
  }
  throw new Error('server could not bind a free port');
}

// Clips of the "transcription" file, whose lines read "<s> words ... </s> (id)".
export function librivoxClips() {
  const lines = readFileSync(path.join(librivoxDir, 'transcription'), 'utf8').split('\n');
  const clips = [];
  for (const line of lines) {
    const m = /^<s>(.*)<\/s>\s*\((.+)\)\s*$/.exec(line.trim());
    if (m) clips.push({ id: m[2], path: path.join(librivoxDir, `${m[2]}.wav`), words: wordsOf(m[1]) });
  }
  return clips;
}

// Runs of letters and apostrophes, lower-cased: timestamps, numbering and markup drop out.
export function wordsOf(text) {
  return (text.toLowerCase().match(/[a-z']+/g) || []);
}

// Share of the reference words that the hypothesis reproduces in order (longest common
// subsequence over the reference length).
export function wordMatchRatio(reference, hypothesis) {
  if (reference.length === 0) return 1;
  let previous = new Array(hypothesis.length + 1).fill(0);
  for (const r of reference) {
    const row = new Array(hypothesis.length + 1).fill(0);
    for (let j = 1; j <= hypothesis.length; j++) {
      row[j] = r === hypothesis[j - 1] ? previous[j - 1] + 1 : Math.max(row[j - 1], previous[j]);
    }
    previous = row;
  }
  return previous[hypothesis.length] / reference.length;
}

// The 16-bit samples of a mono WAV file, read chunk by chunk.
function monoSamples(file) {
  const bytes = readFileSync(file);
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      format = { channels: bytes.readUInt16LE(at + 10), bits: bytes.readUInt16LE(at + 22) };
    } else if (id === 'data') {
      if (!format || format.channels !== 1 || format.bits !== 16) throw new Error(`${file}: not mono 16-bit`);
      return bytes.subarray(at + 8, Math.min(bytes.length, at + 8 + size));
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file}: no data chunk`);
}

// A 16 kHz mono WAV image of every clip in turn, each followed by 0.8 s of silence (the pause of
// a reader between sentences), the round repeated until the whole lasts minSeconds or more.
export function librivoxJoin(minSeconds) {
  const pause = Buffer.alloc(16000 * 2 * 0.8);
  const round = librivoxClips().flatMap((clip) => [monoSamples(clip.path), pause]);
  if (round.length === 0) throw new Error('the LibriVox clips of pocketsphinx-testdata are missing');
  const parts = [];
  let size = 0;
  while (size < minSeconds * 16000 * 2) {
    for (const part of round) { parts.push(part); size += part.length; }
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + size, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);      // PCM
  header.writeUInt16LE(1, 22);      // mono
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);  // bytes per second
  header.writeUInt16LE(2, 32);      // bytes per frame
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(size, 40);
  return Buffer.concat([header, ...parts]);
}
