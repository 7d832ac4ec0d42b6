"""The server as a browser user meets it: Debian's chromium opens the index page, submits the
test form with a LibriVox recording in each answer format and with a long reading streamed,
talks into the page's microphone button (a fake microphone playing a recording), and a page of
another origin fetches a WebVTT answer and hands it to the browser's own WebVTT parser through
a track element.

Run by ctest (VELMORA_SERVER and VELMORA_SOURCE_DIR set); one browser serves every test."""

import array
import base64
import contextlib
import http.server
import json
import os
import random
import re
import shutil
import signal
import tempfile
import threading
import unittest

from selenium.webdriver.support.select import Select

import browser_session as b
from librivox import librivox_clips, librivox_join, mono_samples, word_match_ratio, words_of, write_wav
from running_server import free_port, start_server, stop_all_servers, stop_server

# The engine gets most words of these clean recordings right; a broken pipeline gets almost none.
MIN_WORD_MATCH = 0.5

CLIP = next((c for c in librivox_clips() if c.id.endswith("0880")), None)
browser = None
server = None
fixtures = None


def room(seconds):
    """A quiet room, as a real microphone hears one: the recogniser tunes itself to what comes
    first, and digital silence misleads it."""
    noise = random.Random(seconds)
    return array.array("h", (round(noise.uniform(-1, 1) * 0.003 * 32767)
                             for _ in range(16000 * seconds))).tobytes()


def setUpModule():
    global browser, server, fixtures
    unittest.addModuleCleanup(tear_down_module)
    if CLIP is None:
        raise RuntimeError("the LibriVox clips of pocketsphinx-testdata are missing")
    fixtures = tempfile.mkdtemp(prefix="velmora-microphone-")
    # What the fake microphone plays, over and over: the clip between a second of a quiet room
    # (the page may begin to listen a little after the device begins to play) and two (so that
    # the utterance ends before the clip comes round again).
    microphone = os.path.join(fixtures, "microphone.wav")
    write_wav(microphone, room(1) + mono_samples(CLIP.path) + room(2))
    browser = b.start_browser(microphone)
    server = start_server()


def tear_down_module():
    global browser, server, fixtures
    if browser is not None:
        b.stop_browser(browser)
        browser = None
    stop_server(server)
    server = None
    if fixtures is not None:
        shutil.rmtree(fixtures, ignore_errors=True)
        fixtures = None


def cue_seconds(stamp):
    """Seconds of a WebVTT or SRT time stamp such as 00:00:01.230 or 00:00:01,230."""
    m = re.fullmatch(r"(\d+):(\d\d):(\d\d)[.,](\d\d\d)", stamp)
    if not m:
        raise AssertionError(f"bad time stamp {stamp}")
    return int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3]) + int(m[4]) / 1000


def parse_cues(body):
    """Cues of an SRT or WebVTT body as (start, end, text), read line by line."""
    cues = []
    for block in body.split("\n\n"):
        lines = block.split("\n")
        at = next((i for i, line in enumerate(lines) if " --> " in line), None)
        if at is None:
            continue
        start, end = lines[at].split(" --> ")
        cues.append((cue_seconds(start), cue_seconds(end), "\n".join(lines[at + 1:])))
    return cues


class BrowserTest(unittest.TestCase):
    """Each test works in a tab of its own."""

    def setUp(self):
        b.open_tab(browser)
        self.addCleanup(b.close_tab, browser)

    def assert_clip_words(self, text):
        words = words_of(text)
        ratio = word_match_ratio(CLIP.words, words)
        self.assertGreaterEqual(ratio, MIN_WORD_MATCH,
                                f'recognised "{" ".join(words)}" for "{" ".join(CLIP.words)}"')

    def submit_form(self, fmt, on=None, page_path="/", post_path="/inference"):
        """Submits the index page's form with the clip and the format chosen in its select, and
        returns what the browser got: the answer's status and content type, whether the
        browser showed it as the new page or saved it as a download, and its text."""
        origin = (on or server).origin
        b.goto(browser, origin + page_path)
        b.element(browser, "#file").send_keys(CLIP.path)
        Select(b.element(browser, "#response_format")).select_by_value(fmt)
        b.clear_downloads(browser)
        since = len(b.collect(browser))
        b.click(browser, "button[type=submit]")
        response = b.response_to(browser, origin + post_path, "POST", since)

        # Chromium shows the answer types that it displays and saves the others (SRT).
        def outcome():
            saved = b.saved_downloads(browser)
            if saved:
                return "saved", saved[0]
            shown = b.js(browser, "return location.href === arguments[0] && document.readyState === 'complete'",
                         origin + post_path)
            return ("shown", None) if shown else None

        how, path = b.wait_for(browser, outcome, 120, "the answer shown or saved")
        if how == "saved":
            with open(path, encoding="utf-8") as f:
                text = f.read()
        else:
            # A displayed text or JSON document sits in one pre element; an HTML answer is its body.
            text = b.js(browser, "const pre = document.querySelector('body > pre');"
                                 "return pre ? pre.textContent : document.body.innerText;")
        return response, how, text

    def expect_clip_transcript(self, got):
        """A JSON answer, shown, that holds the clip's words."""
        response, how, text = got
        self.assertEqual(response.status, 200)
        self.assertEqual(response.content_type, "application/json")
        self.assertEqual(how, "shown")
        self.assert_clip_words(json.loads(text)["text"])


def pre_texts():
    return b.js(browser, "return Array.from(document.querySelectorAll('pre'), (p) => p.textContent)")


def headings():
    return b.js(browser, "return Array.from(document.querySelectorAll('h2'), (h) => h.textContent)")


def mic_path():
    return b.js(browser, "return document.getElementById('mic').dataset.path")


class IndexPage(BrowserTest):
    def test_shows_the_documentation_and_the_test_form(self):
        response = b.goto(browser, f"{server.origin}/")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.content_type, "text/html")
        self.assertEqual(browser.driver.title, "Velmora Server")
        self.assertEqual(b.text_of(browser, "h1"), "Velmora Server")
        examples = pre_texts()
        self.assertEqual(len(examples), 2)
        lines = [[line.strip() for line in e.split("\n") if line.strip()] for e in examples]
        self.assertEqual(lines[0][0], f"curl 127.0.0.1:{server.port}/inference \\")
        self.assertIn('-F file="@<file-path>" \\', lines[0], "the placeholder is shown as text")
        self.assertEqual(lines[1][0], f"curl 127.0.0.1:{server.port}/load \\")
        form = b.js(browser, "const f = document.querySelector('form');"
                             "return {action: f.getAttribute('action'), method: f.method, enctype: f.enctype}")
        self.assertEqual(form, {"action": "/inference", "method": "post", "enctype": "multipart/form-data"})
        options = b.js(browser, "return Array.from(document.querySelectorAll('#response_format option'),"
                                " (o) => o.value)")
        self.assertEqual(options, ["verbose_json", "json", "text", "srt", "vtt"])
        self.assertEqual(b.js(browser, "return document.getElementById('response_format').value"), "verbose_json")
        self.assertIs(b.js(browser, "return document.getElementById('file').required"), True)
        stream = b.js(browser, "const s = document.getElementById('stream');"
                               "return {type: s.type, name: s.name, checked: s.checked}")
        self.assertEqual(stream, {"type": "checkbox", "name": "stream", "checked": False})
        mic = b.js(browser, "const m = document.getElementById('mic');"
                            "return {type: m.type, path: m.dataset.path, text: m.textContent}")
        self.assertEqual(mic, {"type": "button", "path": "/live", "text": "Start the microphone"})


class FormSubmission(BrowserTest):
    # What each format must look like once the browser has it; each check returns the
    # recognised text.
    def check_verbose_json(self, text):
        doc = json.loads(text)
        self.assertEqual(list(doc), ["task", "language", "duration", "text", "segments"])
        self.assertEqual(doc["task"], "transcribe")
        self.assertAlmostEqual(doc["duration"], 2.99, delta=0.01)
        self.assertGreater(len(doc["segments"]), 0)
        for s in doc["segments"]:
            self.assertTrue(s["start"] <= s["end"] <= doc["duration"] + 0.01, s)
        return doc["text"]

    def check_json(self, text):
        doc = json.loads(text)
        self.assertEqual(list(doc), ["text"])
        return doc["text"]

    def check_srt(self, text):
        cues = parse_cues(text)
        self.assertGreater(len(cues), 0)
        self.assertTrue(text.startswith("1\n"), "cues are numbered from 1")
        return " ".join(c[2] for c in cues)

    def check_vtt(self, text):
        self.assertTrue(text.startswith("WEBVTT\n\n"), text)
        cues = parse_cues(text)
        self.assertGreater(len(cues), 0)
        return " ".join(c[2] for c in cues)

    def test_answers_each_format(self):
        cases = [
            ("verbose_json", "application/json", "shown", self.check_verbose_json),
            ("json", "application/json", "shown", self.check_json),
            ("text", "text/html; charset=utf-8", "shown", lambda text: text),
            ("srt", "application/x-subrip", "saved", self.check_srt),
            ("vtt", "text/vtt", "shown", self.check_vtt),
        ]
        for fmt, content_type, how, check in cases:
            with self.subTest(fmt):
                response, got_how, text = self.submit_form(fmt)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.content_type, content_type)
                self.assertEqual(got_how, how, "shown as a page or saved as a download")
                self.assert_clip_words(check(text))


class StreamedForm(BrowserTest):
    def test_the_text_grows_on_the_page_as_the_events_of_a_three_minute_reading_arrive(self):
        b.goto(browser, f"{server.origin}/")
        reading = os.path.join(fixtures, "reading.wav")
        librivox_join(reading, 180)
        b.element(browser, "#file").send_keys(reading)
        Select(b.element(browser, "#response_format")).select_by_value("json")
        b.click(browser, "#stream")
        self.assertTrue(b.element(browser, "#stream").is_selected())
        # Every change of the shown text, with its time and the length it gave the text. One
        # entry per change (the page replaces the text node), not per observer call: changes that
        # land in one task come to the observer together.
        b.js(browser, """
            const shown = document.getElementById('stream_text');
            window.changes = [];
            new MutationObserver((records) => {
              const at = performance.now();
              for (const r of records) {
                const text = r.type === 'childList'
                  ? Array.from(r.addedNodes, (n) => n.textContent).join('') : r.target.textContent;
                window.changes.push({at, length: text.length});
              }
            }).observe(shown, {childList: true, characterData: true, subtree: true});
            window.submittedAt = performance.now();""")
        since = len(b.collect(browser))
        b.click(browser, "button[type=submit]")
        response = b.response_to(browser, f"{server.origin}/inference", "POST", since, timeout=300)
        self.assertEqual(response.content_type, "text/event-stream")
        self.assertIsNone(b.loading_end(browser, response.request_id, 300))
        b.wait_for(browser, lambda: b.js(browser, "return window.changes.length > 0"
                                                  " && performance.now() - window.changes.at(-1).at > 500"),
                   30, "the text to settle")

        self.assertEqual(browser.driver.current_url, f"{server.origin}/", "the page stays while the text grows")
        state = b.js(browser, "return {changes: window.changes, submittedAt: window.submittedAt,"
                              " text: document.getElementById('stream_text').textContent}")
        text = state["text"]
        grown = [c for c in state["changes"] if c["length"] > 0]
        self.assertGreaterEqual(len(grown), 10, f"the text changed {len(grown)} times")
        turns = len({c["at"] for c in grown})
        self.assertGreaterEqual(turns, 5, f"the changes came in {turns} turns")
        for before, after in zip(grown, grown[1:]):
            self.assertGreaterEqual(after["length"], before["length"], "it only grows")
        first = grown[0]["at"] - state["submittedAt"]
        last = grown[-1]["at"] - state["submittedAt"]
        self.assertLess(first, last / 2, f"first text after {first} ms, last after {last} ms")
        self.assertNotIn("error", text)
        self.assertGreater(len(words_of(text)), 300, text)


class RoutedServerTest(BrowserTest):
    """Tests against a server of their own, started with SERVER_ARGS."""
    SERVER_ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.routed = start_server(cls.SERVER_ARGS)
        cls.addClassCleanup(stop_server, cls.routed)


class IndexPageUnderOtherRoutes(RoutedServerTest):
    SERVER_ARGS = ["--request-path", "/v1", "--inference-path", "/audio/transcriptions"]

    def test_its_examples_and_its_form_use_the_routes_the_server_serves(self):
        response = b.goto(browser, f"{self.routed.origin}/v1/")
        self.assertEqual(response.status, 200)
        self.assertEqual(headings(), ["/v1/audio/transcriptions", "/v1/load", "/v1/live", "Try it out"])
        first_lines = [next(line.strip() for line in e.split("\n") if line.strip()) for e in pre_texts()]
        self.assertEqual(first_lines, [
            f"curl 127.0.0.1:{self.routed.port}/v1/audio/transcriptions \\",
            f"curl 127.0.0.1:{self.routed.port}/v1/load \\",
        ])
        self.assertEqual(b.js(browser, "return document.querySelector('form').getAttribute('action')"),
                         "/v1/audio/transcriptions")
        self.assertEqual(mic_path(), "/v1/live")

    def test_its_form_posts_to_the_inference_route_and_gets_the_transcript(self):
        self.expect_clip_transcript(self.submit_form(
            "json", on=self.routed, page_path="/v1/", post_path="/v1/audio/transcriptions"))


class IndexPageUnderExpressionRoutes(RoutedServerTest):
    SERVER_ARGS = ["--request-path", "/v[0-9]+", "--inference-path", "/audio/(transcriptions|translations)"]

    def test_its_form_posts_to_a_path_that_the_inference_route_matches_and_gets_the_transcript(self):
        b.goto(browser, f"{self.routed.origin}/v7/")
        self.assertEqual(headings(), ["/v0/audio/transcriptions", "/v0/load", "/v0/live", "Try it out"])
        self.assertEqual(mic_path(), "/v0/live")
        self.expect_clip_transcript(self.submit_form(
            "json", on=self.routed, page_path="/v7/", post_path="/v0/audio/transcriptions"))


def watch_live():
    """Starts watching what the page's live text shows (whether the grey part held words);
    returns the index of the events from which on its WebSocket counts."""
    b.js(browser, """
        const partial = document.getElementById('live_partial');
        window.partials = [];
        new MutationObserver(() => window.partials.push(partial.textContent))
          .observe(partial, {childList: true, characterData: true, subtree: true});""")
    return len(b.collect(browser))


def live_state():
    return b.text_of(browser, "#mic_state")


def live_text_until(check, limit_seconds=90):
    """Polls until check(text of the finished results, text under way) holds; False at the
    limit or once the page no longer listens."""
    try:
        return b.wait_for(browser, lambda: _live_check(check), limit_seconds, "the live text")
    except AssertionError:
        return False


def _live_check(check):
    done, partial, state = b.js(browser, "return ['live_done', 'live_partial', 'mic_state'].map("
                                         "(id) => document.getElementById(id).textContent)")
    if check(done, partial):
        return True
    if state not in ("connecting", "listening"):
        raise AssertionError(f"the page stopped listening: {state}")
    return False


def stop_talking():
    b.click(browser, "#mic")
    b.wait_for(browser, lambda: live_state() != "finishing", 60, "the session to finish")


def closed_socket(test, since):
    """The one WebSocket the page opened since the index given, once it has closed, so that
    all its frames are in."""
    sockets = b.websockets(browser, since)
    test.assertEqual(len(sockets), 1, [s.url for s in sockets])
    return b.wait_for(browser, lambda: next((s for s in b.websockets(browser, since) if s.closed), None),
                      60, "the WebSocket to close")


def talk_through_clip(test, socket_url):
    """Clicks the microphone button, lets the clip play until the page shows its words, stops,
    and checks the session as the server saw it: 100 ms binary messages of 16-bit samples at
    16 kHz (3200 bytes), {"eof" : 1} last, a normal close; and the page: the clip's words in
    black, the partial text in grey on the way, the last result shown."""
    since = watch_live()
    b.click(browser, "#mic")
    test.assertTrue(live_text_until(lambda done, _: word_match_ratio(CLIP.words, words_of(done)) >= MIN_WORD_MATCH),
                    f'the page shows "{b.text_of(browser, "#live_text")}" ({live_state()})')
    test.assertEqual(live_state(), "listening")
    test.assertEqual(b.text_of(browser, "#mic"), "Stop")
    stop_talking()
    test.assertEqual(live_state(), "done")
    test.assertEqual(b.text_of(browser, "#mic"), "Start the microphone")
    live = closed_socket(test, since)

    test.assertEqual(live.url, socket_url)
    binary = [p for p in live.sent if isinstance(p, bytes)]
    test.assertGreaterEqual(len(binary), 30, f"{len(binary)} audio messages")
    for i, p in enumerate(binary[:-1]):
        test.assertEqual(len(p), 3200, f"audio message {i}")
    test.assertEqual([p for p in live.sent if isinstance(p, str)], ['{"eof" : 1}'])
    test.assertEqual(live.sent[-1], '{"eof" : 1}')
    # Every audio message is answered; the eof by the last result.
    answers = [json.loads(p) for p in live.received]
    test.assertEqual(len(answers), len(binary) + 1)
    last = answers[-1]
    # {"text": ""} alone when the last utterance had ended before the eof.
    test.assertTrue(isinstance(last.get("text"), str), last)
    test.assertTrue(isinstance(last.get("result"), list) or last == {"text": ""}, last)
    done = b.text_of(browser, "#live_done")
    test.assertTrue(done.endswith(last["text"]), f'"{done}" ends with the last result "{last["text"]}"')
    results = " ".join(a["text"] for a in answers if a.get("text"))
    test.assertEqual(done, results, "the finished results are shown in turn")
    test.assert_clip_words(done)

    partials = b.js(browser, "return window.partials")
    test.assertTrue(any(words_of(p) for p in partials), "partial text was shown on the way")
    test.assertEqual(b.text_of(browser, "#live_partial"), "")
    colours = b.js(browser, "return ['live_done', 'live_partial'].map("
                            "(id) => getComputedStyle(document.getElementById(id)).color)")
    test.assertEqual(colours, ["rgb(0, 0, 0)", "rgb(128, 128, 128)"])


class MicrophoneButton(BrowserTest):
    def test_streams_the_microphone_to_the_live_route_and_shows_the_text_as_it_comes(self):
        b.goto(browser, f"{server.origin}/")
        talk_through_clip(self, f"ws://127.0.0.1:{server.port}/live")
        self.assertEqual(b.dialogs(browser), [], "no key is asked for when the server wants none")


class MicrophoneButtonWithAKeyUnderAnotherRequestPath(RoutedServerTest):
    KEY = "live-page-key"

    @classmethod
    def setUpClass(cls):
        key_file = os.path.join(fixtures, "key")
        with open(key_file, "w") as f:
            f.write(cls.KEY + "\n")
        cls.SERVER_ARGS = ["--request-path", "/v1", "--api-key-file", key_file]
        super().setUpClass()

    def test_asks_for_the_key_until_it_is_right_keeps_it_and_the_last_result_comes_on_stop(self):
        browser.prompt_answers = ["not-the-key", self.KEY]
        b.goto(browser, f"{self.routed.origin}/v1/")
        socket_url = f"ws://127.0.0.1:{self.routed.port}/v1/live"
        talk_through_clip(self, socket_url)
        self.assertEqual(b.dialogs(browser), [
            {"type": "prompt", "message": "API key:"},
            {"type": "prompt", "message": "Wrong key. API key:"},
        ])

        # Again, with the key the page kept; stopped in the middle of an utterance, whose words
        # then come as the last result.
        since = watch_live()
        b.click(browser, "#mic")
        self.assertTrue(live_text_until(lambda _, partial: len(words_of(partial)) >= 2),
                        f"no partial text ({live_state()})")
        stop_talking()
        self.assertEqual(live_state(), "done")
        self.assertEqual(len(b.dialogs(browser)), 2, "the key is asked for once in the page's life")
        live = closed_socket(self, since)
        self.assertEqual(live.url, socket_url)
        last = json.loads(live.received[-1])
        self.assertGreater(len(words_of(last["text"])), 0, f"the last result {last}")
        self.assertTrue(b.text_of(browser, "#live_done").endswith(last["text"]))


class EmptyPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>client</title><video></video>"
        self.send_response(200)
        self.send_header("content-type", "text/html")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class CrossOriginPageScript(BrowserTest):
    @classmethod
    def setUpClass(cls):
        # An empty page on another loopback port: another origin than the speech server's.
        page_server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), EmptyPage)
        thread = threading.Thread(target=page_server.serve_forever, daemon=True)
        thread.start()
        cls.addClassCleanup(page_server.server_close)
        cls.addClassCleanup(thread.join)
        cls.addClassCleanup(page_server.shutdown)
        cls.page_origin = f"http://127.0.0.1:{page_server.server_address[1]}"

    def fetch_from_page(self, fmt, with_preflight):
        """Posts the clip from page script and returns status, content type and body. An
        Authorization header makes the browser send a preflight first."""
        with open(CLIP.path, "rb") as f:
            audio = base64.b64encode(f.read()).decode()
        got = b.js_async(browser, """
            const [url, audio, format, withPreflight, done] = arguments;
            (async () => {
              const bytes = Uint8Array.from(atob(audio), (ch) => ch.charCodeAt(0));
              const form = new FormData();
              form.append('file', new Blob([bytes], {type: 'audio/wav'}), 'clip.wav');
              form.append('response_format', format);
              const headers = withPreflight ? {Authorization: 'Bearer test'} : {};
              const r = await fetch(url, {method: 'POST', body: form, headers, mode: 'cors'});
              return {status: r.status, contentType: r.headers.get('content-type'), body: await r.text()};
            })().then(done, (e) => done({error: String(e)}));""",
                         f"{server.origin}/inference", audio, fmt, with_preflight)
        self.assertNotIn("error", got)
        return got

    def test_the_webvtt_answer_loads_into_a_track_with_the_cues_of_the_segments(self):
        b.goto(browser, f"{self.page_origin}/")
        verbose = self.fetch_from_page("verbose_json", False)
        self.assertEqual(verbose["status"], 200)
        segments = json.loads(verbose["body"])["segments"]
        self.assertGreater(len(segments), 0)

        # The browser lets page script send the Authorization header only after a preflight that
        # the server's answer allows; otherwise fetch rejects.
        vtt = self.fetch_from_page("vtt", True)
        self.assertEqual(vtt["status"], 200)
        self.assertEqual(vtt["contentType"], "text/vtt")

        cues = b.js_async(browser, """
            const [body, done] = arguments;
            const video = document.querySelector('video');
            const track = document.createElement('track');
            track.kind = 'subtitles';
            track.src = URL.createObjectURL(new Blob([body], {type: 'text/vtt'}));
            video.appendChild(track);
            track.addEventListener('load', () => done(Array.from(track.track.cues,
                (c) => ({start: c.startTime, end: c.endTime, text: c.text}))));
            track.addEventListener('error', () => done({error: 'the track did not load'}));
            track.track.mode = 'hidden';""", vtt["body"])
        self.assertIsInstance(cues, list, cues)
        self.assertEqual(len(cues), len(segments))
        for i, (cue, segment) in enumerate(zip(cues, segments)):
            # The answer writes times to the millisecond.
            self.assertAlmostEqual(cue["start"], segment["start"], delta=0.0015, msg=f"cue {i} start")
            self.assertAlmostEqual(cue["end"], segment["end"], delta=0.0015, msg=f"cue {i} end")
            self.assertEqual(cue["text"], segment["text"])


def end_on_sigterm(signum, frame):
    # Ended from outside: through the cleanups below, which stop every process.
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, end_on_sigterm)
    try:
        unittest.main(verbosity=2)
    finally:
        # After an interrupt unittest skips the class and module cleanups; these are safe to
        # run twice.
        with contextlib.suppress(Exception):
            unittest.case.doModuleCleanups()
        stop_all_servers()
