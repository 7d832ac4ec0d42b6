// Our own client of the hosted transcription API against a server that asks for an access key
// (--api-key-file) and serves its uploads at <base URL>/audio/transcriptions (--request-path /v1
// --inference-path /audio/transcriptions): the key goes as "Authorization: Bearer <key>" with
// the multipart fields that such clients send, and every answer is read as they read it.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { librivoxClips, startServer, wordMatchRatio, wordsOf } from '../../support/server_process.mjs';
import { audioFile, transcribe } from '../../support/hosted_api_client.mjs';

const key = 'hosted-api-test-key-5d1e';
const wrongKey = 'not-the-key';
const minWordMatch = 0.5;
let server;
let baseURL;
let dir;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-hosted-api-'));
  writeFileSync(path.join(dir, 'key'), `${key}\n`);
  server = await startServer(['--api-key-file', path.join(dir, 'key'), '--request-path', '/v1',
    '--inference-path', '/audio/transcriptions']);
  baseURL = `${server.origin}/v1`;
});

after(async () => {
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const clip = () => librivoxClips().find((c) => c.id.endsWith('0880'));
const clipFile = (speech) =>
  audioFile(readFileSync(speech.path), path.basename(speech.path), 'audio/wav');

// Each format as such a client gets it, and the recognised text in it. The fields that such
// clients send beside the upload are read or accepted: the model's name is not read, language,
// prompt and temperature change nothing of the text, and verbose_json repeats the temperature.
const formats = [
  {
    fields: { model: 'velmora' },
    textOf(result) {
      assert.deepEqual(Object.keys(result), ['text']);
      return result.text;
    },
  },
  {
    fields: { model: 'velmora', response_format: 'text' },
    textOf(result) {
      assert.equal(typeof result, 'string');
      assert.match(result, /^ .*\n$/s);
      return result;
    },
  },
  {
    fields: { model: 'velmora', response_format: 'srt' },
    textOf(result) {
      assert.match(result, /^1\n\d\d:\d\d:\d\d,\d\d\d --> \d\d:\d\d:\d\d,\d\d\d\n/);
      return result.split('\n').slice(2).join(' ');
    },
  },
  {
    fields: { model: 'any-model-name', response_format: 'verbose_json', language: 'en',
      prompt: 'A reading of a novel.', temperature: 0.5 },
    textOf(result) {
      assert.ok(result.segments.length > 0, JSON.stringify(result));
      for (const segment of result.segments) {
        assert.ok(segment.start <= segment.end, JSON.stringify(segment));
        assert.equal(segment.temperature, 0.5);
        assert.ok(segment.words.length > 0, JSON.stringify(segment));
        assert.equal(segment.words.map((w) => w.word).join(''), segment.text);
        for (const w of segment.words) {
          assert.ok(segment.start <= w.start && w.start <= w.end && w.end <= segment.end,
            JSON.stringify(w));
        }
      }
      assert.equal(result.segments.map((s) => `${s.text}\n`).join(''), result.text);
      return result.text;
    },
  },
];

test('the client transcribes in each format with the key it sends', async () => {
  const speech = clip();
  for (const { fields, textOf } of formats) {
    const answer = await transcribe(baseURL, { apiKey: key, file: clipFile(speech), fields });
    const format = fields.response_format ?? 'json';
    assert.equal(answer.status, 200, `${format}: ${JSON.stringify(answer.error)}`);
    assert.equal(answer.result.error, undefined, `${format}: ${answer.result.error}`);
    const text = textOf(answer.result);
    assert.ok(wordMatchRatio(speech.words, wordsOf(text)) >= minWordMatch, `${format}: ${text}`);
  }
});

test('a missing or wrong key is refused with 401 and stays out of the log', async () => {
  const cases = [
    { apiKey: null, reason: 'missing API key' },
    { apiKey: wrongKey, reason: 'wrong API key' },
  ];
  for (const { apiKey, reason } of cases) {
    const answer = await transcribe(baseURL, { apiKey, file: clipFile(clip()),
      fields: { model: 'velmora' } });
    assert.equal(answer.status, 401, reason);
    assert.equal(answer.headers.get('www-authenticate'), 'Bearer', reason);
    assert.deepEqual(answer.error, { error: reason });
    // The line is written before the answer, but reaches this process on its own pipe.
    const line =
      new RegExp(`error: refused POST /v1/audio/transcriptions from 127\\.0\\.0\\.1: ${reason}`);
    const until = Date.now() + 5000;
    while (!line.test(server.output()) && Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.match(server.output(), line);
  }
  const log = server.output();
  assert.ok(!log.includes(key), 'the log shows the key');
  assert.ok(!log.includes(wrongKey), 'the log shows the wrong key');
});

test('an upload that is no audio is answered with status 200 and an error body', async () => {
  const answer = await transcribe(baseURL, { apiKey: key,
    file: audioFile('these are no samples\n', 'notes.txt', 'text/plain'), fields: { model: 'velmora' } });
  assert.equal(answer.status, 200, JSON.stringify(answer.error));
  assert.deepEqual(answer.result, { error: 'failed to read WAV file' });
});
