// Starts the built velmora-server on a free loopback port for a browser test, and the helpers
// that read the LibriVox recordings and compare recognised words with their transcripts.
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
