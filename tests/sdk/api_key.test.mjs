// The hosted transcription API's official node SDK, pointed at the server with an access key:
// the SDK sends its key as "Authorization: Bearer <key>" and posts its uploads to
// <baseURL>/audio/transcriptions, which the server serves with --request-path /v1 and
// --inference-path /audio/transcriptions.
import assert from 'node:assert/strict';
import { createReadStream, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { librivoxClips, startServer, wordMatchRatio, wordsOf } from '../browser/server.mjs';

let OpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
} catch {
  throw new Error('the openai SDK is missing: run scripts/install-deps (npm ci in tests/sdk)');
}

const key = 'sdk-test-key-5d1e';
const minWordMatch = 0.5;
let server;
let dir;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-sdk-'));
  writeFileSync(path.join(dir, 'key'), `${key}\n`);
  server = await startServer(['--api-key-file', path.join(dir, 'key'), '--request-path', '/v1',
    '--inference-path', '/audio/transcriptions']);
});

after(async () => {
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const clientWith = (apiKey) =>
  new OpenAI({ apiKey, baseURL: `${server.origin}/v1`, maxRetries: 0, timeout: 600000 });
const clip = () => librivoxClips().find((c) => c.id.endsWith('0880'));

test('the SDK transcribes with the key it sends', async () => {
  const speech = clip();
  const json = await clientWith(key).audio.transcriptions.create({
    file: createReadStream(speech.path), model: 'velmora',
  });
  assert.ok(wordMatchRatio(speech.words, wordsOf(json.text)) >= minWordMatch, json.text);

  const srt = await clientWith(key).audio.transcriptions.create({
    file: createReadStream(speech.path), model: 'velmora', response_format: 'srt',
  });
  assert.match(srt, /^1\n\d\d:\d\d:\d\d,\d\d\d --> \d\d:\d\d:\d\d,\d\d\d\n/);
  assert.ok(wordMatchRatio(speech.words, wordsOf(srt.split('\n').slice(2).join(' '))) >= minWordMatch, srt);
});

test('a wrong key is refused with 401 and stays out of the log', async () => {
  await assert.rejects(
    clientWith('not-the-key').audio.transcriptions.create({
      file: createReadStream(clip().path), model: 'velmora',
    }),
    (error) => error instanceof OpenAI.AuthenticationError && error.status === 401,
  );
  const log = server.output();
  assert.match(log, /error: refused POST \/v1\/audio\/transcriptions from 127\.0\.0\.1: wrong API key/);
  assert.ok(!log.includes(key), 'the log shows the key');
  assert.ok(!log.includes('not-the-key'), 'the log shows the wrong key');
});
