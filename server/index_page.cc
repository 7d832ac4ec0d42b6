/*
 * Turns one constant HTML template into the finished index page and hands that text out as an
 * answer. A path starts as the text given for its route, becomes a plain path through
 * route_example where there is one, is escaped by html_text, and only then enters the table of
 * marks. A single pass from left to right copies the template and swaps each known mark for its
 * value. Serving is separate from building: it takes text that is already complete, and nothing
 * here changes shared state.
 */
#include "server/index_page.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "server/route_example.h"

namespace {

// The examples always show the loopback host; the port and the paths the server answers on
// are filled in for the marks ${port}, ${inference} and ${load}, and the path that the form (and
// its script, through form.action) posts to for ${action}.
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
    </body>
    </html>
    )";

// The text as HTML shows it, also inside an attribute value in double quotes.
std::string html_text(const std::string& text) {
  // Built into a new string one character at a time, so the & of a replacement is not escaped
  // again: a<b&c becomes a&lt;b&amp;c.
  std::string escaped;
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
      // The form's action stands in double quotes, so a bare quote in a path would end the
      // attribute early.
      case '"':
        escaped += "&quot;";
        break;
      // A single quote passes unchanged, so the result suits text and double-quoted attributes,
      // not single-quoted ones. The bytes of multi-byte UTF-8 characters also land here and stay
      // whole.
      default:
        escaped += c;
    }
  }
  return escaped;
}

// A plain path that the route of path matches, or path as it is written when it has none.
std::string shown_path(const std::string& path) {
  std::string example;
  // The example is used only when route_example returns true; otherwise the pattern itself is
  // shown.
  return route_example(path, example) ? example : path;
}

}  // namespace

// The template is a namespace-scope string set up at program start, so this must not be called
// from another file's static initializer.
std::string build_index_page(int port, const std::string& request_path,
                             const std::string& inference_path) {
  const std::string port_text = std::to_string(port);
  std::string posted;
  // A heading can show a pattern, but a form has to post to one concrete path. When the full route
  // has no example, the prefix is tried alone: if "/v1" yields "/v1", the form posts to
  // "/v1/inference", and if the prefix has none either, to "/inference".
  if (!route_example(request_path + inference_path, posted)) {
    std::string prefix;
    posted = (route_example(request_path, prefix) ? prefix : std::string()) + "/inference";
  }
  // Escaping comes last, since route_example has to see the path as the route was given, not with
  // &amp; in it.
  const std::string inference = html_text(shown_path(request_path + inference_path));
  const std::string action = html_text(posted);
  const std::string load = html_text(shown_path(request_path + "/load"));
  // The table points at the strings above, which must outlive the loop. Each mark includes its
  // closing brace, so none is the start of another and their order does not matter.
  const std::pair<std::string, const std::string*> marks[] = {{"${port}", &port_text},
                                                              {"${inference}", &inference},
                                                              {"${action}", &action},
                                                              {"${load}", &load}};
  // One pass, so that a mark written inside a path is not filled in; any other "${" (a
  // template literal of the page's script) stays as it is.
  std::string page;
  // Everything in the template before this position has already been dealt with and is in page.
  size_t from = 0;
  for (size_t at; (at = page_template.find("${", from)) != std::string::npos;) {
    page.append(page_template, from, at - from);
    // Compares only as many characters as the mark has; near the template's end compare takes what
    // is left, which then simply differs.
    const auto* known = std::find_if(std::begin(marks), std::end(marks), [&](const auto& mark) {
      return page_template.compare(at, mark.first.size(), mark.first) == 0;
    });
    if (known == std::end(marks)) {
      // Only the two characters are copied, and the search resumes right behind them, so every
      // turn moves forward and the loop ends.
      page += "${";
      from = at + 2;
    } else {
      page += *known->second;
      // Skips the mark in the template, not the length of its value. With port 8080,
      // "1:${port}${inference}" gives "1:", then "8080"; the next mark starts exactly here, so an
      // empty piece is copied before the path.
      from = at + known->first.size();
    }
  }
  // The rest after the last mark; without this the page would lose its end.
  return page.append(page_template, from);
}

// The request plays no part: the port and paths shown are those fixed when the page was built.
void serve_index_page(const http_request& /*request*/, http_answer& response,
                      const std::string& page) {
  set_content(response, page, "text/html");
}
