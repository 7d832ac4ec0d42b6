// A client of the hosted transcription API made the way its SDKs make theirs, on node's own
// fetch, FormData and Blob: the upload goes to <base URL>/audio/transcriptions as a multipart
// form, the key as "Authorization: Bearer <key>", and the answer is read by its content type
// (JSON, else text) and status (2xx a result, anything else an error with the JSON body the
// server gave). A streamed answer is read as server-sent events, and an event that carries an
// error is raised, as those SDKs raise it. No retries, so that what the server answers is what a
// test sees.

export const userAgent = `velmora-hosted-api-test/1.0 node/${process.versions.node}`;

// An upload as such clients send it: bytes under a file name, with a content type.
export function audioFile(bytes, name, type) {
  return { blob: new Blob([bytes], { type }), name };
}

function requestOf(file, fields, apiKey, accept) {
  const form = new FormData();
  form.append('file', file.blob, file.name);
  for (const [name, value] of Object.entries(fields)) form.append(name, String(value));
  const headers = { Accept: accept, 'User-Agent': userAgent };
  if (apiKey !== null) headers.Authorization = `Bearer ${apiKey}`;
  return { method: 'POST', headers, body: form };
}

// The answer to a transcription: { status, headers, result } on a 2xx status, where result is
// the parsed JSON document or the text; { status, headers, error } otherwise, where error is the
// parsed error body (or its text when it is no JSON).
export async function transcribe(baseURL, { apiKey, file, fields = {} }) {
  const response = await fetch(`${baseURL}/audio/transcriptions`,
    requestOf(file, fields, apiKey, 'application/json'));
  const text = await response.text();
  const isJson = (response.headers.get('content-type') ?? '').includes('application/json');
  let body = text;
  if (isJson) {
    try {
      body = JSON.parse(text);
    } catch {
      // a malformed document stays as its text, for the test's message
    }
  }
  const answer = { status: response.status, headers: response.headers };
  if (response.ok) return { ...answer, result: body };
  return { ...answer, error: body };
}

// Splits an event stream into its events: fields up to a blank line make one event, comment
// lines (a leading ":") are skipped, several "data" lines join with line feeds, and the lines
// may end in CRLF, LF or CR.
export async function* serverSentEvents(body) {
  const decoder = new TextDecoder();
  let pending = '';
  let data = null;
  let type = 'message';
  const lineOf = function* (line) {
    if (line === '') {
      if (data !== null) yield { type, data };
      data = null;
      type = 'message';
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') data = data === null ? value : `${data}\n${value}`;
    else if (field === 'event') type = value;
  };
  for await (const chunk of body) {
    pending += decoder.decode(chunk, { stream: true });
    // A CR at the end may be the first half of a CRLF still to come: it waits for the next chunk.
    const cut = pending.endsWith('\r') ? pending.length - 1 : pending.length;
    const lines = pending.slice(0, cut).split(/\r\n|\n|\r/);
    pending = lines.pop() + pending.slice(cut);
    for (const line of lines) yield* lineOf(line);
  }
  pending += decoder.decode();
  for (const line of pending.split(/\r\n|\n|\r/)) yield* lineOf(line);
  yield* lineOf('');
}

// What a streamed transcription raises for an event whose data has an error member: the
// answer's status and headers, and that member.
export class StreamError extends Error {
  constructor(status, headers, error) {
    super(typeof error === 'string' ? error : JSON.stringify(error));
    this.name = 'StreamError';
    this.status = status;
    this.headers = headers;
    this.error = error;
  }
}

// A streamed transcription (stream=true): { status, headers, events } on a 2xx status, events
// being the parsed JSON of each event's data, in order; { status, headers, error } otherwise.
// Rejects with a StreamError at the first event that carries an error.
export async function transcribeStream(baseURL, { apiKey, file, fields = {} }) {
  const response = await fetch(`${baseURL}/audio/transcriptions`,
    requestOf(file, { ...fields, stream: true }, apiKey, 'text/event-stream'));
  const answer = { status: response.status, headers: response.headers };
  if (!response.ok) return { ...answer, error: await response.text() };
  const events = [];
  for await (const event of serverSentEvents(response.body)) {
    if (event.data === '[DONE]') break;
    const data = JSON.parse(event.data);
    if (data !== null && typeof data === 'object' && data.error) {
      throw new StreamError(response.status, response.headers, data.error);
    }
    events.push(data);
  }
  return { ...answer, events };
}
