#include "server/index_page.h"

namespace {

// The examples always show the loopback host and the default paths: the page documents the
// usual set-up, not the one this server happens to run with. Only the port is filled in.
const char* const page_head = R"(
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

        <h2>/inference</h2>
        <pre>
    curl 127.0.0.1:)";

const char* const page_middle = R"(/inference \
    -H "Content-Type: multipart/form-data" \
    -F file="@&lt;file-path&gt;" \
    -F temperature="0.0" \
    -F temperature_inc="0.2" \
    -F response_format="json"
        </pre>

        <h2>/load</h2>
        <pre>
    curl 127.0.0.1:)";

const char* const page_tail = R"(/load \
    -H "Content-Type: multipart/form-data" \
    -F model="&lt;path-to-model-file&gt;"
        </pre>

        <div>
            <h2>Try it out</h2>
            <form action="/inference" method="POST" enctype="multipart/form-data">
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

                <button type="submit">Submit</button>
            </form>
        </div>
    </body>
    </html>
    )";

}  // namespace

std::string build_index_page(int port) {
  const std::string port_text = std::to_string(port);
  return page_head + port_text + page_middle + port_text + page_tail;
}

void serve_index_page(const httplib::Request& /*request*/, httplib::Response& response,
                      const std::string& page) {
  response.set_content(page, "text/html");
}
