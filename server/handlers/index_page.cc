/*
 * Builds the HTML page that shows the server's routes and lets a visitor try them, and sends it as
 * an answer. build_index_page turns the configured paths into plain ones through shown_path (text
 * to read) or target_path (addresses the browser requests), escapes them with html_text and copies
 * the template with its marks replaced. That order matters: the route lookup needs the unescaped
 * path, while the copying inserts its values as they are. serve_index_page builds nothing; it is
 * handed the finished string, so the page must be built before it is called.
 */
#include "server/handlers/index_page.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "server/handlers/route_example.h"

namespace {

// The examples always show the loopback host; the port and the paths the server answers on
// are filled in for the marks ${port}, ${inference}, ${load} and ${live}, the path that the form
// (and its script, through form.action) posts to for ${action}, and the path that the
// microphone's script opens its WebSocket on (on the page's own host) for ${socket}.
const std::string page_template = R"(
    <html>
    <head>
        <title>Velmora Server</title>
        <meta charset="utf-8">
        <meta name="viewport" content="width=device-width">
        <style>
            body { font-family: sans-serif; }
            form { display: flex; flex-direction: column; align-items: flex-start; }
            label { margin-bottom: 0.5rem; }
            input, select { margin-bottom: 1rem; }
            button { margin-top: 1rem; }
        </style>
    </head>
    <body>
        <h1>Velmora Server</h1>

        <h2>${inference}</h2>
        <pre>
    curl 127.0.0.1:${port}${inference} \
    -H "Content-Type: multipart/form-data" \
    -F file="@&lt;file-path&gt;" \
    -F temperature="0.0" \
    -F temperature_inc="0.2" \
    -F response_format="json"
        </pre>

        <h2>${load}</h2>
        <pre>
    curl 127.0.0.1:${port}${load} \
    -H "Content-Type: multipart/form-data" \
    -F model="&lt;path-to-model-file&gt;"
        </pre>

        <h2>${live}</h2>
        <p>
            A WebSocket: binary messages of 16-bit little-endian mono PCM at 16 kHz (or at the rate
            of a first message {"config": {"sample_rate": 8000}}), each answered with
            {"partial": "..."} or, once an utterance has ended, {"result": [...], "text": "..."};
            {"eof" : 1} ends the session with its last result.
        </p>
        <button type="button" id="mic" data-path="${socket}">Start the microphone</button>
        <span id="mic_state"></span>
        <p id="live_text"><span id="live_done"></span><span id="live_partial" style="color: grey"></span></p>

        <div>
            <h2>Try it out</h2>
            <form action="${action}" method="POST" enctype="multipart/form-data">
                <label for="file">Choose an audio file:</label>
                <input type="file" id="file" name="file" accept="audio/*" required><br>

                <label for="temperature">Temperature:</label>
                <input type="number" id="temperature" name="temperature" value="0.0" step="0.01" placeholder="e.g., 0.0"><br>

                <label for="response_format">Response Format:</label>
                <select id="response_format" name="response_format">
                    <option value="verbose_json">Verbose JSON</option>
                    <option value="json">JSON</option>
                    <option value="text">Text</option>
                    <option value="srt">SRT</option>
                    <option value="vtt">VTT</option>
                </select><br>

                <label for="stream">Stream the text as it is recognised (JSON or Text):</label>
                <input type="checkbox" id="stream" name="stream" value="true"><br>

                <button type="submit">Submit</button>
            </form>
            <output id="stream_text" for="file" style="white-space: pre-wrap"></output>
        </div>
        <script>
            // With stream ticked the form goes by script, and the text grows as events arrive.
            document.querySelector('form').addEventListener('submit', async (event) => {
                if (!document.getElementById('stream').checked) return;
                event.preventDefault();
                const form = event.target;
                const shown = document.getElementById('stream_text');
                shown.textContent = '';
                try {
                    const answer = await fetch(form.action, { method: 'POST', body: new FormData(form) });
                    if (!answer.headers.get('content-type').startsWith('text/event-stream')) {
                        shown.textContent = await answer.text();
                        return;
                    }
                    const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
                    let buffer = '';
                    for (let read = await reader.read(); !read.done; read = await reader.read()) {
                        buffer += read.value;
                        for (let end; (end = buffer.indexOf('\n\n')) >= 0; buffer = buffer.slice(end + 2)) {
                            if (!buffer.startsWith('data: ')) continue;
                            const data = JSON.parse(buffer.slice(6, end));
                            if (data.type === 'transcript.text.delta') shown.textContent += data.delta;
                            if (data.type === 'transcript.text.done') shown.textContent = data.text;
                            if (data.error) shown.textContent += 'error: ' + data.error;
                        }
                    }
                } catch (error) {
                    shown.textContent += 'error: ' + error.message;
                }
            });
        </script>
        <script type="text/plain" id="pcm16_worklet">
            // On the audio thread: each 1/16000 s of input becomes the mean of its samples (a
            // plain low-pass, softening what lies above 8 kHz and would fold back into speech),
            // sent on as 16-bit little-endian PCM, 100 ms a message. It only lowers the rate:
            // devices capture at 44.1 kHz or more.
            class Pcm16Processor extends AudioWorkletProcessor {
                constructor() {
                    super();
                    this.step = sampleRate / 16000;
                    this.phase = 0;
                    this.sum = 0;
                    this.count = 0;
                    this.chunk = new DataView(new ArrayBuffer(3200));
                    this.filled = 0;
                    this.ended = false;
                    // Asked to stop, it hands over what it holds, marked as the last.
                    this.port.onmessage = () => {
                        this.port.postMessage({ last: this.chunk.buffer.slice(0, this.filled) });
                        this.ended = true;
                    };
                }
                process(inputs) {
                    if (this.ended) return false;
                    const channels = inputs[0];
                    const length = channels.length > 0 ? channels[0].length : 0;
                    for (let i = 0; i < length; i++) {
                        let sample = 0;
                        for (const channel of channels) sample += channel[i];
                        this.sum += sample / channels.length;
                        this.count++;
                        if (++this.phase >= this.step) {
                            this.phase -= this.step;
                            this.put(this.sum / this.count);
                            this.sum = 0;
                            this.count = 0;
                        }
                    }
                    return true;
                }
                put(sample) {
                    const clipped = Math.max(-1, Math.min(1, sample));
                    this.chunk.setInt16(this.filled, clipped < 0 ? clipped * 0x8000 : clipped * 0x7fff, true);
                    this.filled += 2;
                    if (this.filled === this.chunk.byteLength) {
                        this.port.postMessage(this.chunk.buffer, [this.chunk.buffer]);
                        this.chunk = new DataView(new ArrayBuffer(3200));
                        this.filled = 0;
                    }
                }
            }
            registerProcessor('pcm16', Pcm16Processor);
        </script>
        <script>
            // The microphone's sound goes to the live route and its text comes back as it is
            // recognised: the utterance under way in grey, the finished ones in black.
            (() => {
                const mic = document.getElementById('mic');
                const state = document.getElementById('mic_state');
                const done = document.getElementById('live_done');
                const partial = document.getElementById('live_partial');
                let key = null;  // asked for once, kept while the page lives
                let session = null;

                // What a subprotocol may hold (an HTTP token), and so the key.
                const token = /^[-!#$%&'*+.^_`|~0-9A-Za-z]+$/;

                // With a key set, the route answers a plain GET 401 without the right key (and
                // 426 with it): so the page learns whether to ask for one and whether it is right.
                // Browsers cannot give a WebSocket a header, so the key goes as a subprotocol.
                async function subprotocols(path) {
                    for (;;) {
                        const headers = key === null ? {} : { Authorization: 'Bearer ' + key };
                        const answer = await fetch(location.origin + path, { headers, cache: 'no-store' });
                        if (answer.status !== 401) return key === null ? [] : ['velmora-live', 'bearer.' + key];
                        key = window.prompt(key === null ? 'API key:' : 'Wrong key. API key:', '');
                        while (key !== null && !token.test(key)) {
                            key = window.prompt('That key holds characters that cannot be sent. API key:', '');
                        }
                        if (key === null) return null;
                    }
                }

                function connect(url, protocols) {
                    return new Promise((resolve, reject) => {
                        const socket = new WebSocket(url, protocols);
                        socket.binaryType = 'arraybuffer';
                        socket.onopen = () => resolve(socket);
                        socket.onerror = () => reject(new Error('the live route refused the connection'));
                    });
                }

                async function record(socket) {
                    const stream = await navigator.mediaDevices.getUserMedia({ audio: {
                        channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
                    const context = new AudioContext();
                    let stopped = false;
                    const stop = () => {
                        if (stopped) return;
                        stopped = true;
                        stream.getTracks().forEach((track) => track.stop());
                        context.close();
                    };
                    try {
                        const code = document.getElementById('pcm16_worklet').textContent;
                        const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
                        try {
                            await context.audioWorklet.addModule(url);
                        } finally {
                            URL.revokeObjectURL(url);
                        }
                        const node = new AudioWorkletNode(context, 'pcm16', { numberOfOutputs: 0 });
                        node.port.onmessage = (event) => {
                            if (socket.readyState !== WebSocket.OPEN) return;
                            if (event.data instanceof ArrayBuffer) {
                                socket.send(event.data);
                                return;
                            }
                            socket.send(event.data.last);
                            socket.send('{"eof" : 1}');
                            stop();
                        };
                        context.createMediaStreamSource(stream).connect(node);
                        return { stop, finish: () => node.port.postMessage('stop') };
                    } catch (error) {
                        stop();
                        throw error;
                    }
                }

                function show(message) {
                    if (typeof message.text === 'string') {
                        if (message.text) done.textContent += (done.textContent ? ' ' : '') + message.text;
                        partial.textContent = '';
                    } else if (typeof message.partial === 'string') {
                        partial.textContent = (done.textContent && message.partial ? ' ' : '') + message.partial;
                    }
                }

                async function start() {
                    mic.disabled = true;
                    let socket = null;
                    try {
                        if (!navigator.mediaDevices) throw new Error('the microphone needs https or localhost');
                        state.textContent = 'connecting';
                        const path = mic.dataset.path;
                        const protocols = await subprotocols(path);
                        if (protocols === null) {
                            state.textContent = 'no key given';
                            return;
                        }
                        const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
                        socket = await connect(scheme + location.host + path, protocols);
                        done.textContent = '';
                        partial.textContent = '';
                        socket.onmessage = (event) => show(JSON.parse(event.data));
                        const audio = await record(socket);
                        if (socket.readyState !== WebSocket.OPEN) {
                            audio.stop();
                            throw new Error('the connection closed');
                        }
                        session = { socket, audio };
                        socket.onclose = (event) => {
                            audio.stop();
                            session = null;
                            mic.textContent = 'Start the microphone';
                            mic.disabled = false;
                            state.textContent = event.code === 1000 ? 'done'
                                : 'closed: ' + event.code + ' ' + event.reason;
                        };
                        mic.textContent = 'Stop';
                        state.textContent = 'listening';
                    } catch (error) {
                        if (socket) socket.close();
                        state.textContent = 'error: ' + error.message;
                    } finally {
                        mic.disabled = false;
                    }
                }

                mic.addEventListener('click', () => {
                    if (!session) {
                        start();
                        return;
                    }
                    mic.disabled = true;
                    state.textContent = 'finishing';
                    session.audio.finish();
                });
            })();
        </script>
    </body>
    </html>
    )";

// The text as HTML shows it, also inside an attribute value in double quotes.
std::string html_text(const std::string& text) {
  // The result grows in a string of its own while the source is read once, so the ampersand that
  // begins an entity is never escaped a second time. Replacing one character after another in
  // place would need the ampersand to go first.
  std::string escaped;
  // Going byte by byte does no harm to UTF-8: the bytes of a multi-byte character are all above
  // the ASCII range, so they match no case and are copied unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      // Needed for the form's action and the button's data-path, where a bare double quote would
      // end the attribute early. A single quote is not escaped, so an attribute that takes a mark
      // must stay in double quotes.
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A plain path that the route of path matches, or path as it is written when it has none.
std::string shown_path(const std::string& path) {
  // For the headings and curl examples, which are there to be read: when no plain path can be
  // given, the pattern itself still tells the reader something. An address that the browser
  // requests needs target_path instead, as a pattern is no use there.
  std::string example;
  return route_example(path, example) ? example : path;
}

// Where the page's script goes for the route of request_path + path: a plain path that it
// matches, or else the default route under the request path's own instance (or under none).
std::string target_path(const std::string& request_path, const std::string& path,
                        const std::string& default_path) {
  // Tried in order of precision: first the joined path as a whole, then the request path alone
  // with the default route behind it, and last the default route by itself. So some path comes
  // back in every case, and the form and the microphone button are never left without one.
  std::string target;
  if (route_example(request_path + path, target)) return target;
  // A second string, so that nothing the first lookup may have written to target gets into the
  // fallback.
  std::string prefix;
  // The parentheses keep the default path in both outcomes; without them the addition would belong
  // to the empty branch and a found prefix would be returned alone. If the joined path has no
  // example but the request path gives `/a`, the form posts to `/a/inference`; if neither has one,
  // it posts to `/inference`.
  return (route_example(request_path, prefix) ? prefix : std::string()) + default_path;
}

}  // namespace

// The inference path is the caller's choice, while `/load` and `/live` are fixed and only gain the
// request path in front. The port appears in the curl examples alone: the form and the scripts use
// paths on the host and port the page came from, so they also work where the browser reaches the
// server through another port. The template is a namespace-scope string that is set up at program
// start, so this must not be called from another file's static initialiser.
std::string build_index_page(int port, const std::string& request_path,
                             const std::string& inference_path) {
  const std::string port_text = std::to_string(port);
  // The path is looked up first and escaped last. Escaping first would hand the lookup an altered
  // path, such as one with an entity where the ampersand stood.
  const std::string inference = html_text(shown_path(request_path + inference_path));
  // This can differ from the inference text above: for a path with no plain example the heading
  // shows the pattern, while the form gets the default route.
  const std::string action = html_text(target_path(request_path, inference_path, "/inference"));
  const std::string load = html_text(shown_path(request_path + "/load"));
  const std::string live = html_text(shown_path(request_path + "/live"));
  // The escaped path lands in the button's data-path. The browser decodes the entities when it
  // parses the attribute, so the script reads the plain path from the dataset and puts the page's
  // own host before it, once for the key check and once for the WebSocket.
  const std::string socket = html_text(target_path(request_path, "/live", "/live"));
  // The table holds pointers to the strings above, which must therefore stay named locals that
  // outlive the loop. Each mark includes its closing brace, so none is the beginning of another
  // and the order of the entries does not matter. The values are escaped for HTML text and
  // attributes, and that is where the template has its marks; inside a script element entities are
  // not decoded, so a mark placed there would need another kind of escaping.
  const std::pair<std::string, const std::string*> marks[] = {
      {"${port}", &port_text}, {"${inference}", &inference}, {"${action}", &action},
      {"${load}", &load},      {"${live}", &live},           {"${socket}", &socket}};
  // One pass, so that a mark written inside a path is not filled in; any other "${" (a
  // template literal of the page's script) stays as it is.
  std::string page;
  // The first character of the template that has not been copied yet. Everything before it is
  // already in page, either as it stood or replaced.
  size_t from = 0;
  // For a template `a${port}b` and port 8080: at is 1, so `a` is copied, then `8080` is added and
  // from becomes 8; the next search finds nothing, the loop ends, and `b` is added after it.
  for (size_t at; (at = page_template.find("${", from)) != std::string::npos;) {
    // Copies the plain text before the mark. When two marks touch, at equals from and nothing is
    // added.
    page.append(page_template, from, at - from);
    // The comparison is made against the template at this position, not against the page being
    // built. A mark cut short by the template's end simply compares unequal, as compare stops at
    // the end of the string.
    const auto* known = std::find_if(std::begin(marks), std::end(marks), [&](const auto& mark) {
      return page_template.compare(at, mark.first.size(), mark.first) == 0;
    });
    if (known == std::end(marks)) {
      // Only the two opening characters are copied, not the text up to a closing brace, so a known
      // mark that follows closely is still found: `${x${port}` gives `${x8080`. Moving on by two
      // also guarantees progress; with from left at this position the search would find the same
      // place forever.
      page += "${";
      from = at + 2;
    } else {
      // The value goes to page, which is never searched, so an inference path that contains
      // `${port}` is shown with those very characters.
      page += *known->second;
      // Advances by the length of the mark, not of its value, since from counts in the template:
      // `${port}` moves it 7 characters on, whatever the number of digits in the port.
      from = at + known->first.size();
    }
  }
  // Adds what follows the last mark, or the whole template if it had none. A template that ends in
  // a mark is fine too: from then equals its size, which append accepts as a start and adds
  // nothing.
  return page.append(page_template, from);
}

// Nothing in the request changes the answer: each visitor gets the same string, whatever host or
// path was asked for. A changed port or path shows up only when the caller builds the page anew
// and passes that in.
void serve_index_page(const http_request& /*request*/, http_answer& response,
                      const std::string& page) {
  // The content type names no character set; the page declares UTF-8 itself in a meta element,
  // which has to stay near the top of the template for browsers to find it.
  set_content(response, page, "text/html");
}
