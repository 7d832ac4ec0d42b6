// The server as a browser user meets it: Debian's chromium opens the index page, submits the
// test form with a LibriVox recording in each answer format and with a long reading streamed,
// talks into the page's microphone button (a fake microphone playing a recording), and a page
// of another origin fetches a WebVTT answer and hands it to the browser's own WebVTT parser
// through a track element.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  freePort, librivoxClips, librivoxJoin, startServer, wordMatchRatio, wordsOf,
} from './server.mjs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run scripts/install-deps (npm ci in tests/browser)');
}

// The engine gets most words of these clean recordings right; a broken pipeline gets almost none.
const minWordMatch = 0.5;

// A JSON answer that holds the clip's words.
function expectClipTranscript(got) {
  assert.equal(got.status, 200);
  assert.equal(got.contentType, 'application/json');
  const words = wordsOf(JSON.parse(got.text).text);
  const ratio = wordMatchRatio(clip.words, words);
  assert.ok(ratio >= minWordMatch,
    `recognised "${words.join(' ')}" for "${clip.words.join(' ')}" (${ratio})`);
}

function programPath(name) {
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error(`${name} is not on PATH: run scripts/install-deps`);
  }
}

// Seconds of a WebVTT or SRT time stamp such as 00:00:01.230 or 00:00:01,230.
function cueSeconds(stamp) {
  const m = /^(\d+):(\d\d):(\d\d)[.,](\d\d\d)$/.exec(stamp);
  assert.ok(m, `bad time stamp ${stamp}`);
  return Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) + Number(m[4]) / 1000;
}

// Cues of an SRT or WebVTT body as {start, end, text}, read line by line.
function parseCues(body) {
  const cues = [];
  for (const block of body.split('\n\n')) {
    const lines = block.split('\n');
    const at = lines.findIndex((l) => l.includes(' --> '));
    if (at < 0) continue;
    const [start, end] = lines[at].split(' --> ');
    cues.push({ start: cueSeconds(start), end: cueSeconds(end), text: lines.slice(at + 1).join('\n') });
  }
  return cues;
}

const clip = librivoxClips().find((c) => c.id.endsWith('0880'));
let server;
let context;
let userDataDir;
let fixtureDir;

before(async () => {
  assert.ok(clip, 'the LibriVox clips of pocketsphinx-testdata are missing');
  server = await startServer();
  userDataDir = mkdtempSync(path.join(os.tmpdir(), 'velmora-chromium-'));
  // What the fake microphone plays, over and over: the clip between a second of a quiet room
  // (the page may begin to listen a little after the device begins to play) and two (so that
  // the utterance ends before the clip comes round again). A room, as a real microphone hears
  // one: the recogniser tunes itself to what comes first, and digital silence misleads it.
  fixtureDir = mkdtempSync(path.join(os.tmpdir(), 'velmora-microphone-'));
  const sox = programPath('sox');
  const room = (seconds) => {
    const file = path.join(fixtureDir, `room-${seconds}.wav`);
    execFileSync(sox, ['-R', '-n', '-r', '16000', '-c', '1', '-b', '16', file,
      'synth', String(seconds), 'whitenoise', 'vol', '0.003']);
    return file;
  };
  const microphone = path.join(fixtureDir, 'microphone.wav');
  execFileSync(sox, [room(1), clip.path, room(2), microphone]);
  const isRoot = process.getuid?.() === 0;
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: programPath('chromium'),
    headless: true,
    acceptDownloads: true,
    // Chromium's sandbox needs an unprivileged user; as root it refuses to start without this.
    chromiumSandbox: !isRoot,
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      // A microphone that plays the file, granted without asking.
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${microphone}`,
    ],
  });
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  if (fixtureDir) rmSync(fixtureDir, { recursive: true, force: true });
  await server?.stop();
});

// Submits the index page's form with the clip and the format chosen in its select, and
// returns what the browser got: the answer's status and content type, and the text it either
// shows as the new page or saves as a download. The page and the route it posts to are those
// of the default paths unless given.
async function submitForm(page, format, { on = server, pagePath = '/', postPath = '/inference' } = {}) {
  const origin = on.origin;
  await page.goto(`${origin}${pagePath}`);
  await page.setInputFiles('#file', clip.path);
  await page.selectOption('#response_format', format);
  const answer = page.waitForResponse(
    (r) => r.url() === `${origin}${postPath}` && r.request().method() === 'POST',
    { timeout: 120000 });
  const download = page.waitForEvent('download', { timeout: 120000 }).catch(() => null);
  await page.click('button[type=submit]');
  const response = await answer;
  const contentType = response.headers()['content-type'];
  // Chromium saves answer types that it does not display (SRT) and shows the others.
  if (contentType === 'application/x-subrip') {
    const saved = await download;
    assert.ok(saved, 'the browser neither showed nor saved the SRT answer');
    return { status: response.status(), contentType, shown: false,
      text: readFileSync(await saved.path(), 'utf8') };
  }
  await page.waitForURL(`${origin}${postPath}`);
  await page.waitForLoadState('load');
  // A displayed text or JSON document sits in one pre element; an HTML answer is its body.
  const text = await page.evaluate(() => {
    const pre = document.querySelector('body > pre');
    return pre ? pre.textContent : document.body.innerText;
  });
  return { status: response.status(), contentType, shown: true, text };
}

describe('index page', () => {
  test('shows the documentation and the test form', async () => {
    const page = await context.newPage();
    const response = await page.goto(`${server.origin}/`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html');
    assert.equal(await page.title(), 'Velmora Server');
    assert.equal(await page.textContent('h1'), 'Velmora Server');
    const examples = await page.$$eval('pre', (pres) => pres.map((p) => p.textContent));
    assert.equal(examples.length, 2);
    const lines = examples.map((e) => e.split('\n').map((l) => l.trim()).filter((l) => l));
    assert.equal(lines[0][0], `curl 127.0.0.1:${server.port}/inference \\`);
    assert.ok(lines[0].includes('-F file="@<file-path>" \\'), 'the placeholder is shown as text');
    assert.equal(lines[1][0], `curl 127.0.0.1:${server.port}/load \\`);
    const form = await page.$eval('form', (f) => ({
      action: f.getAttribute('action'), method: f.method, enctype: f.enctype }));
    assert.deepEqual(form, { action: '/inference', method: 'post', enctype: 'multipart/form-data' });
    const options = await page.$$eval('#response_format option', (os) => os.map((o) => o.value));
    assert.deepEqual(options, ['verbose_json', 'json', 'text', 'srt', 'vtt']);
    assert.equal(await page.inputValue('#response_format'), 'verbose_json');
    assert.equal(await page.$eval('#file', (f) => f.required), true);
    const stream = await page.$eval('#stream', (s) => ({ type: s.type, name: s.name, checked: s.checked }));
    assert.deepEqual(stream, { type: 'checkbox', name: 'stream', checked: false });
    const mic = await page.$eval('#mic', (b) => ({ type: b.type, path: b.dataset.path, text: b.textContent }));
    assert.deepEqual(mic, { type: 'button', path: '/live', text: 'Start the microphone' });
    await page.close();
  });
});

describe('form submission', () => {
  // What each format must look like once the browser has it; each returns the recognised text.
  const cases = [
    { format: 'verbose_json', contentType: 'application/json', shown: true, check(text) {
      const doc = JSON.parse(text);
      assert.deepEqual(Object.keys(doc), ['task', 'language', 'duration', 'text', 'segments']);
      assert.equal(doc.task, 'transcribe');
      assert.ok(Math.abs(doc.duration - 2.99) < 0.01, `duration ${doc.duration}`);
      assert.ok(doc.segments.length > 0);
      for (const s of doc.segments) assert.ok(s.start <= s.end && s.end <= doc.duration + 0.01);
      return doc.text;
    } },
    { format: 'json', contentType: 'application/json', shown: true, check(text) {
      const doc = JSON.parse(text);
      assert.deepEqual(Object.keys(doc), ['text']);
      return doc.text;
    } },
    { format: 'text', contentType: 'text/html; charset=utf-8', shown: true, check: (text) => text },
    { format: 'srt', contentType: 'application/x-subrip', shown: false, check(text) {
      const cues = parseCues(text);
      assert.ok(cues.length > 0);
      assert.ok(text.startsWith('1\n'), 'cues are numbered from 1');
      return cues.map((c) => c.text).join(' ');
    } },
    { format: 'vtt', contentType: 'text/vtt', shown: true, check(text) {
      assert.ok(text.startsWith('WEBVTT\n\n'));
      const cues = parseCues(text);
      assert.ok(cues.length > 0);
      return cues.map((c) => c.text).join(' ');
    } },
  ];
  for (const c of cases) {
    test(`answers ${c.format}`, async () => {
      const page = await context.newPage();
      const got = await submitForm(page, c.format);
      assert.equal(got.status, 200);
      assert.equal(got.contentType, c.contentType);
      assert.equal(got.shown, c.shown, got.shown ? 'shown as a page' : 'saved as a download');
      const words = wordsOf(c.check(got.text));
      const ratio = wordMatchRatio(clip.words, words);
      assert.ok(ratio >= minWordMatch,
        `recognised "${words.join(' ')}" for "${clip.words.join(' ')}" (${ratio})`);
      await page.close();
    });
  }
});

describe('streamed form', () => {
  test('the text grows on the page as the events of a three-minute reading arrive', async () => {
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.setInputFiles('#file',
      { name: 'reading.wav', mimeType: 'audio/wav', buffer: librivoxJoin(180) });
    await page.selectOption('#response_format', 'json');
    await page.check('#stream');
    // Every change of the shown text, with its time.
    await page.evaluate(() => {
      const shown = document.getElementById('stream_text');
      window.changes = [];
      new MutationObserver(() => window.changes.push(
        { at: performance.now(), length: shown.textContent.length }))
        .observe(shown, { childList: true, characterData: true, subtree: true });
      window.submittedAt = performance.now();
    });
    const answer = page.waitForResponse(
      (r) => r.url() === `${server.origin}/inference` && r.request().method() === 'POST',
      { timeout: 300000 });
    await page.click('button[type=submit]');
    const response = await answer;
    assert.equal(response.headers()['content-type'], 'text/event-stream');
    assert.equal(await response.finished(), null);
    await page.waitForFunction(() => window.changes.length > 0
      && performance.now() - window.changes.at(-1).at > 500);

    assert.equal(page.url(), `${server.origin}/`, 'the page stays while the text grows');
    const { changes, submittedAt, text } = await page.evaluate(() => ({
      changes: window.changes, submittedAt: window.submittedAt,
      text: document.getElementById('stream_text').textContent }));
    const grown = changes.filter((c) => c.length > 0);
    assert.ok(grown.length >= 10, `the text changed ${grown.length} times`);
    grown.forEach((c, i) => assert.ok(i === 0 || c.length >= grown[i - 1].length, 'it only grows'));
    const first = grown[0].at - submittedAt;
    const last = grown.at(-1).at - submittedAt;
    assert.ok(first < last / 2, `first text after ${first} ms, last after ${last} ms`);
    assert.ok(!text.includes('error'), text);
    assert.ok(wordsOf(text).length > 300, text);
    await page.close();
  });
});

describe('index page under other routes', () => {
  let routed;
  before(async () => {
    routed = await startServer(['--request-path', '/v1', '--inference-path', '/audio/transcriptions']);
  });
  after(async () => { await routed?.stop(); });

  test('its examples and its form use the routes the server serves', async () => {
    const page = await context.newPage();
    const response = await page.goto(`${routed.origin}/v1/`);
    assert.equal(response.status(), 200);
    const headings = await page.$$eval('h2', (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(headings, ['/v1/audio/transcriptions', '/v1/load', '/v1/live', 'Try it out']);
    const examples = await page.$$eval('pre', (pres) => pres.map((p) => p.textContent));
    const firstLines = examples.map((e) => e.split('\n').map((l) => l.trim()).find((l) => l));
    assert.deepEqual(firstLines, [
      `curl 127.0.0.1:${routed.port}/v1/audio/transcriptions \\`,
      `curl 127.0.0.1:${routed.port}/v1/load \\`,
    ]);
    assert.equal(await page.$eval('form', (f) => f.getAttribute('action')), '/v1/audio/transcriptions');
    assert.equal(await page.$eval('#mic', (b) => b.dataset.path), '/v1/live');
    await page.close();
  });

  test('its form posts to the inference route and gets the transcript', async () => {
    const page = await context.newPage();
    const got = await submitForm(page, 'json',
      { on: routed, pagePath: '/v1/', postPath: '/v1/audio/transcriptions' });
    expectClipTranscript(got);
    await page.close();
  });
});

describe('index page under expression routes', () => {
  let routed;
  before(async () => {
    routed = await startServer(['--request-path', '/v[0-9]+',
      '--inference-path', '/audio/(transcriptions|translations)']);
  });
  after(async () => { await routed?.stop(); });

  test('its form posts to a path that the inference route matches and gets the transcript', async () => {
    const page = await context.newPage();
    await page.goto(`${routed.origin}/v7/`);
    const headings = await page.$$eval('h2', (hs) => hs.map((h) => h.textContent));
    assert.deepEqual(headings, ['/v0/audio/transcriptions', '/v0/load', '/v0/live', 'Try it out']);
    assert.equal(await page.$eval('#mic', (b) => b.dataset.path), '/v0/live');
    const got = await submitForm(page, 'json',
      { on: routed, pagePath: '/v7/', postPath: '/v0/audio/transcriptions' });
    expectClipTranscript(got);
    await page.close();
  });
});

// Watches the page's WebSocket and what its live text shows: whether the grey part held words.
async function watchLive(page) {
  const live = { sockets: [], sent: [], received: [] };
  page.on('websocket', (ws) => {
    live.sockets.push(ws);
    ws.on('framesent', (f) => live.sent.push(f.payload));
    ws.on('framereceived', (f) => live.received.push(f.payload));
  });
  await page.evaluate(() => {
    const partial = document.getElementById('live_partial');
    window.partials = [];
    new MutationObserver(() => window.partials.push(partial.textContent))
      .observe(partial, { childList: true, characterData: true, subtree: true });
  });
  return live;
}

const liveState = (page) => page.textContent('#mic_state');

// Waits until the one socket the page opened has closed, so that all its frames are in.
async function socketClosed(live) {
  assert.equal(live.sockets.length, 1);
  if (!live.sockets[0].isClosed()) await live.sockets[0].waitForEvent('close', { timeout: 60000 });
}

// Polls until check(text of the finished results, text under way) holds; false at the limit
// or once the page no longer listens.
async function liveTextUntil(page, check, limitMs = 90000) {
  for (const end = Date.now() + limitMs; Date.now() < end;) {
    const [done, partial, state] = await Promise.all(
      [page.textContent('#live_done'), page.textContent('#live_partial'), liveState(page)]);
    if (check(done, partial)) return true;
    if (state !== 'connecting' && state !== 'listening') return false;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// Clicks the microphone button, lets the clip play until the page shows its words, stops, and
// checks the session as the server saw it: 100 ms binary messages of 16-bit samples at 16 kHz
// (3200 bytes), {"eof" : 1} last, a normal close; and the page: the clip's words in black, the
// partial text in grey on the way, the last result shown.
async function talkThroughClip(page, socketUrl) {
  const live = await watchLive(page);
  await page.click('#mic');
  assert.ok(await liveTextUntil(page, (done) => wordMatchRatio(clip.words, wordsOf(done)) >= minWordMatch),
    `the page shows "${await page.textContent('#live_text')}" (${await liveState(page)})`);
  assert.equal(await liveState(page), 'listening');
  assert.equal(await page.textContent('#mic'), 'Stop');
  await page.click('#mic');
  await page.waitForFunction(() => document.getElementById('mic_state').textContent !== 'finishing',
    null, { timeout: 60000 });
  assert.equal(await liveState(page), 'done');
  assert.equal(await page.textContent('#mic'), 'Start the microphone');
  await socketClosed(live);

  assert.equal(live.sockets[0].url(), socketUrl);
  const binary = live.sent.filter((p) => typeof p !== 'string');
  assert.ok(binary.length >= 30, `${binary.length} audio messages`);
  binary.slice(0, -1).forEach((p, i) => assert.equal(p.length, 3200, `audio message ${i}`));
  assert.deepEqual(live.sent.filter((p) => typeof p === 'string'), ['{"eof" : 1}']);
  assert.equal(live.sent.at(-1), '{"eof" : 1}');
  // Every audio message is answered; the eof by the last result.
  const answers = live.received.map((p) => JSON.parse(p));
  assert.equal(answers.length, binary.length + 1);
  const last = answers.at(-1);
  // {"text":""} alone when the last utterance had ended before the eof.
  assert.ok(typeof last.text === 'string' && (Array.isArray(last.result) || last.text === ''),
    JSON.stringify(last));
  const done = await page.textContent('#live_done');
  assert.ok(done.endsWith(last.text), `"${done}" ends with the last result "${last.text}"`);
  const results = answers.filter((a) => a.text).map((a) => a.text).join(' ');
  assert.equal(done, results, 'the finished results are shown in turn');
  assert.ok(wordMatchRatio(clip.words, wordsOf(done)) >= minWordMatch, done);

  const partials = await page.evaluate(() => window.partials);
  assert.ok(partials.some((p) => wordsOf(p).length > 0), 'partial text was shown on the way');
  assert.equal(await page.textContent('#live_partial'), '');
  const colours = await page.evaluate(() => ['live_done', 'live_partial'].map(
    (id) => getComputedStyle(document.getElementById(id)).color));
  assert.deepEqual(colours, ['rgb(0, 0, 0)', 'rgb(128, 128, 128)']);
  return live;
}

describe('microphone button', () => {
  test('streams the microphone to the live route and shows the text as it comes', async () => {
    const page = await context.newPage();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await page.goto(`${server.origin}/`);
    await talkThroughClip(page, `ws://127.0.0.1:${server.port}/live`);
    assert.deepEqual(dialogs, [], 'no key is asked for when the server wants none');
    await page.close();
  });

  describe('with a key, under another request path', () => {
    const key = 'live-page-key';
    let keyed;
    let keyDir;
    before(async () => {
      keyDir = mkdtempSync(path.join(os.tmpdir(), 'velmora-key-'));
      writeFileSync(path.join(keyDir, 'key'), `${key}\n`);
      keyed = await startServer(['--request-path', '/v1', '--api-key-file', path.join(keyDir, 'key')]);
    });
    after(async () => {
      await keyed?.stop();
      if (keyDir) rmSync(keyDir, { recursive: true, force: true });
    });

    test('asks for the key until it is right, keeps it, and the last result comes on stop', async () => {
      const page = await context.newPage();
      const dialogs = [];
      const answers = ['not-the-key', key];
      page.on('dialog', (d) => {
        dialogs.push({ type: d.type(), message: d.message() });
        const answer = answers.shift();
        if (answer === undefined) d.dismiss(); else d.accept(answer);
      });
      await page.goto(`${keyed.origin}/v1/`);
      const socketUrl = `ws://127.0.0.1:${keyed.port}/v1/live`;
      await talkThroughClip(page, socketUrl);
      assert.deepEqual(dialogs, [
        { type: 'prompt', message: 'API key:' },
        { type: 'prompt', message: 'Wrong key. API key:' },
      ]);

      // Again, with the key the page kept; stopped in the middle of an utterance, whose words
      // then come as the last result.
      const live = await watchLive(page);
      await page.click('#mic');
      assert.ok(await liveTextUntil(page, (done, partial) => wordsOf(partial).length >= 2),
        `no partial text (${await liveState(page)})`);
      await page.click('#mic');
      await page.waitForFunction(() => document.getElementById('mic_state').textContent !== 'finishing',
        null, { timeout: 60000 });
      assert.equal(await liveState(page), 'done');
      assert.equal(dialogs.length, 2, 'the key is asked for once in the page\'s life');
      await socketClosed(live);
      assert.equal(live.sockets[0].url(), socketUrl);
      const last = JSON.parse(live.received.at(-1));
      assert.ok(wordsOf(last.text).length > 0, `the last result ${JSON.stringify(last)}`);
      assert.ok((await page.textContent('#live_done')).endsWith(last.text));
      await page.close();
    });
  });
});

describe('cross-origin page script', () => {
  let pageServer;
  let pageOrigin;

  before(async () => {
    // An empty page on another loopback port: another origin than the speech server's.
    pageServer = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>client</title><video></video>');
    });
    const port = await freePort();
    await new Promise((resolve) => pageServer.listen(port, '127.0.0.1', resolve));
    pageOrigin = `http://127.0.0.1:${port}`;
  });

  after(() => new Promise((resolve) => {
    pageServer.close(resolve);
    pageServer.closeAllConnections();
  }));

  // Posts the clip from page script and returns status, content type and body. An
  // Authorization header makes the browser send a preflight first.
  async function fetchFromPage(page, format, withPreflight) {
    const audio = readFileSync(clip.path).toString('base64');
    return page.evaluate(async ({ url, audio, format, withPreflight }) => {
      const bytes = Uint8Array.from(atob(audio), (ch) => ch.charCodeAt(0));
      const form = new FormData();
      form.append('file', new Blob([bytes], { type: 'audio/wav' }), 'clip.wav');
      form.append('response_format', format);
      const headers = withPreflight ? { Authorization: 'Bearer test' } : {};
      const r = await fetch(url, { method: 'POST', body: form, headers, mode: 'cors' });
      return { status: r.status, contentType: r.headers.get('content-type'), body: await r.text() };
    }, { url: `${server.origin}/inference`, audio, format, withPreflight });
  }

  test('the WebVTT answer loads into a track with the cues of the segments', async () => {
    const page = await context.newPage();
    await page.goto(`${pageOrigin}/`);

    const verbose = await fetchFromPage(page, 'verbose_json', false);
    assert.equal(verbose.status, 200);
    const segments = JSON.parse(verbose.body).segments;
    assert.ok(segments.length > 0);

    // The browser lets page script send the Authorization header only after a preflight that
    // the server's answer allows; otherwise fetch rejects.
    const vtt = await fetchFromPage(page, 'vtt', true);
    assert.equal(vtt.status, 200);
    assert.equal(vtt.contentType, 'text/vtt');

    const cues = await page.evaluate(async (body) => {
      const video = document.querySelector('video');
      const track = document.createElement('track');
      track.kind = 'subtitles';
      track.src = URL.createObjectURL(new Blob([body], { type: 'text/vtt' }));
      video.appendChild(track);
      const loaded = new Promise((resolve, reject) => {
        track.addEventListener('load', resolve);
        track.addEventListener('error', () => reject(new Error('the track did not load')));
      });
      track.track.mode = 'hidden';
      await loaded;
      return Array.from(track.track.cues, (c) => ({ start: c.startTime, end: c.endTime, text: c.text }));
    }, vtt.body);

    assert.equal(cues.length, segments.length);
    cues.forEach((cue, i) => {
      // The answer writes times to the millisecond.
      assert.ok(Math.abs(cue.start - segments[i].start) < 0.0015, `cue ${i} start ${cue.start}`);
      assert.ok(Math.abs(cue.end - segments[i].end) < 0.0015, `cue ${i} end ${cue.end}`);
      assert.equal(cue.text, segments[i].text);
    });
    await page.close();
  });
});
