// The hosted transcription API's official node SDK, pointed at the server as its users point it
// at a self-hosted service: the base URL at the server's request path, which holds the path the
// SDK posts transcriptions to. On a reading of three minutes its streamed call yields a delta
// per segment and a last event whose text is the deltas joined and the text of the same call
// without stream.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { librivoxJoin, startServer, wordsOf } from '../browser/server.mjs';

let OpenAI;
let toFile;
try {
  ({ default: OpenAI, toFile } = await import('openai'));
} catch {
  throw new Error('the openai SDK is missing: run scripts/install-deps (npm ci in tests/sdk)');
}

const reading = librivoxJoin(180);
let server;
let client;

before(async () => {
  server = await startServer(['--request-path', '/v1', '--inference-path', '/audio/transcriptions']);
  // The server checks no key; the SDK insists on one. No retries: a failure shows as it is.
  client = new OpenAI({
    baseURL: `${server.origin}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 600000 });
});

after(async () => {
  await server?.stop();
});

test('the streamed transcription of a three-minute reading is the one without stream', async () => {
  const stream = await client.audio.transcriptions.create({
    file: await toFile(reading, 'reading.wav', { type: 'audio/wav' }), model: 'velmora', stream: true });
  const events = [];
  for await (const event of stream) events.push(event);
  assert.ok(events.length >= 10, `${events.length} events`);
  const done = events.at(-1);
  assert.equal(done.type, 'transcript.text.done');
  const deltas = events.slice(0, -1);
  for (const event of deltas) assert.equal(event.type, 'transcript.text.delta');
  assert.equal(deltas.map((event) => event.delta).join(''), done.text);

  const plain = await client.audio.transcriptions.create({
    file: await toFile(reading, 'reading.wav', { type: 'audio/wav' }), model: 'velmora' });
  assert.equal(done.text, plain.text);
  assert.ok(wordsOf(plain.text).length > 300, plain.text);
  assert.ok(server.alive(), server.output());
});
