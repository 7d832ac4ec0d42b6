// Our own client of the hosted transcription API against the server started under the paths
// such clients post to, checking no key: the key that such clients always send is not read.
// On a reading of three minutes the streamed answer is an event stream with a delta per segment
// and a last event whose text is the deltas joined and the text of the same upload without
// stream. An upload refused before the run is an error that the client raises, not a stream
// without text.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { librivoxClips, librivoxJoin, startServer, wordsOf } from '../../support/server_process.mjs';
import { StreamError, audioFile, transcribe, transcribeStream } from '../../support/hosted_api_client.mjs';

const reading = librivoxJoin(180);
let server;
let baseURL;

before(async () => {
  server = await startServer(['--request-path', '/v1', '--inference-path', '/audio/transcriptions']);
  baseURL = `${server.origin}/v1`;
});

after(async () => {
  await server?.stop();
});

test('the streamed transcription of a three-minute reading is the one without stream', async () => {
  const upload = { apiKey: 'unused', file: audioFile(reading, 'reading.wav', 'audio/wav'),
    fields: { model: 'velmora' } };
  const streamed = await transcribeStream(baseURL, upload);
  assert.equal(streamed.status, 200, streamed.error);
  assert.match(streamed.headers.get('content-type'), /^text\/event-stream/);
  const { events } = streamed;
  assert.ok(events.length >= 10, `${events.length} events`);
  const done = events.at(-1);
  assert.equal(done.type, 'transcript.text.done', JSON.stringify(done));
  const deltas = events.slice(0, -1);
  for (const event of deltas) assert.equal(event.type, 'transcript.text.delta', JSON.stringify(event));
  assert.equal(deltas.map((event) => event.delta).join(''), done.text);

  const plain = await transcribe(baseURL, upload);
  assert.equal(plain.status, 200, JSON.stringify(plain.error));
  assert.equal(plain.result.error, undefined, plain.result.error);
  assert.equal(done.text, plain.result.text);
  assert.ok(wordsOf(plain.result.text).length > 300, plain.result.text);
  assert.ok(server.alive(), server.output());
});

test('a stream refused before the run is an error the client raises', async () => {
  const clip = librivoxClips()[0];
  const cases = [
    { name: 'an upload that is no audio',
      file: audioFile('these are no samples\n', 'notes.txt', 'text/plain'),
      fields: { model: 'velmora' }, reason: 'failed to read WAV file', plainToo: true },
    { name: 'a format that cannot stream',
      file: audioFile(readFileSync(clip.path), path.basename(clip.path), 'audio/wav'),
      fields: { model: 'velmora', response_format: 'srt' },
      reason: 'stream needs response_format json or text', plainToo: false },
  ];
  for (const { name, file, fields, reason, plainToo } of cases) {
    await assert.rejects(transcribeStream(baseURL, { apiKey: 'unused', file, fields }), (error) => {
      assert.ok(error instanceof StreamError, `${name}: ${error}`);
      assert.equal(error.status, 200, name);
      assert.match(error.headers.get('content-type'), /^text\/event-stream/, name);
      assert.equal(error.error, reason, name);
      return true;
    }, name);
    if (!plainToo) continue;
    // Without stream, the same upload is the JSON error it has always been.
    const plain = await transcribe(baseURL, { apiKey: 'unused', file, fields });
    assert.equal(plain.status, 200, name);
    assert.match(plain.headers.get('content-type'), /^application\/json/, name);
    assert.deepEqual(plain.result, { error: reason }, name);
  }
  assert.ok(server.alive(), server.output());
});
