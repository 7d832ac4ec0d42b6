// POST <request path>/load at the front of a cluster (scripts/cluster): the same form goes
// to every server at once, and the answer is a single server's "Load was successful!" only
// when every one of them loaded the model. The model's path then goes into the cluster's
// model file, from which a server that the supervisor restarts takes its model.
//
// When some servers fail, those keep their old model (as a single server does) and the ones
// that succeeded are sent back to the model in the model file, so that the cluster goes on
// serving one model; the JSON error names the failed servers, and any server that could not
// go back. A refusal that every server gives alike (a wrong key, say) is passed on as it is.
//
// Each server gets the request as the client sent it to the front: its path and query (the
// servers' reload route may hold patterns, which the client's path fills in), its form, and
// the headers that the servers decide on: the key, and Origin with Host, from which a server
// tells a reload of its own page from one that another site's page sends.
//
// nginx gives: $velmora_servers, the servers as blank-separated host:port, each followed by
// "=address:port" when its host is a name; $velmora_model_file, the model file (empty: model
// unknown); $velmora_request_id, the request's id, which every server is sent, so that their
// request logs and the front's share it.
import fs from 'fs';

const success = 'Load was successful!';

// Header fields that belong to one connection or that nginx writes itself (it names itself in
// Server, as the front).
const own_headers = ['server', 'date', 'content-type', 'content-length', 'connection',
                     'keep-alive', 'transfer-encoding'];
// The fields of an answer that the front makes of several servers' answers: those that a
// browser needs of any answer.
const cross_origin_headers = ['Access-Control-Allow-Origin', 'Access-Control-Allow-Headers'];

function header_names(headers) {
  if (typeof headers.forEach === 'function') {
    const names = [];
    headers.forEach((value, name) => names.push(name));
    return names;
  }
  return Object.keys(headers);  // njs before forEach lists the names so
}

function copy_headers(r, headers, names) {
  names.forEach(name => {
    const value = headers.get(name);
    if (value !== null && value !== undefined) r.headersOut[name] = value;
  });
}

// A server's answer as it is, the one that every server gave (the reload's status, body and
// header fields, a refusal's Retry-After or WWW-Authenticate among them).
function pass_answer(r, result) {
  copy_headers(r, result.headers,
               header_names(result.headers).filter(n => !own_headers.includes(n.toLowerCase())));
  r.headersOut['Content-Type'] = result.type || 'text/plain';
  r.return(result.status, result.text);
}

function answer_error(r, message, results) {
  const from = results.find(x => x.headers !== undefined);
  if (from) copy_headers(r, from.headers, cross_origin_headers);
  r.headersOut['Content-Type'] = 'application/json';
  const id = r.variables.velmora_request_id;
  if (id) r.headersOut['X-Request-Id'] = id;
  // Like a single server's reload errors: the status of a handled request.
  r.return(200, JSON.stringify({error: message}));
}

// The content of the first form part named "model", as the servers read it; null when the
// body is no multipart form or has no such part.
function model_part(content_type, body) {
  const found = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(content_type || '');
  if (!found || !body) return null;
  const delimiter = '\r\n--' + (found[1] || found[2]);
  // The first delimiter may open the body without a line end before it.
  const text = Buffer.concat([Buffer.from('\r\n'), body]);
  let at = text.indexOf(delimiter);
  while (at >= 0) {
    const head_start = at + delimiter.length;
    if (text.slice(head_start, head_start + 2).toString() === '--') return null;
    const head_end = text.indexOf('\r\n\r\n', head_start);
    if (head_end < 0) return null;
    const next = text.indexOf(delimiter, head_end + 4);
    if (next < 0) return null;
    const head = text.slice(head_start, head_end).toString();
    if (/^content-disposition:[^\r\n]*[;\s]name="?model"?(;|\s|$)/im.test(head)) {
      return text.slice(head_end + 4, next);
    }
    at = next;
  }
  return null;
}

// A form that reloads path, for sending servers back.
function model_form(path) {
  const boundary = 'velmora-cluster-' + Date.now().toString(16);
  return {
    type: 'multipart/form-data; boundary=' + boundary,
    body: Buffer.concat([
      Buffer.from('--' + boundary + '\r\nContent-Disposition: form-data; name="model"\r\n\r\n'),
      path, Buffer.from('\r\n--' + boundary + '--\r\n')]),
  };
}

// What one server (an entry of $velmora_servers) made of the form: {entry, server, status,
// type, text, headers}, or {entry, server, failure} when it gave no answer.
async function ask(entry, load_path, headers, body) {
  const split = entry.indexOf('=');
  const server = split < 0 ? entry : entry.slice(0, split);
  const target = split < 0 ? entry : entry.slice(split + 1);
  try {
    const reply = await ngx.fetch('http://' + target + load_path,
                                  {method: 'POST', headers: headers, body: body});
    const text = await reply.text();
    return {entry: entry, server: server, status: reply.status,
            type: reply.headers.get('Content-Type'), text: text, headers: reply.headers};
  } catch (e) {
    return {entry: entry, server: server, failure: e.message};
  }
}

function loaded(result) {
  return result.status === 200 && result.text === success;
}

// Why a server did not load, in a few words.
function reason(result) {
  if (result.failure !== undefined) return 'no answer: ' + result.failure;
  try {
    const parsed = JSON.parse(result.text);
    if (parsed && typeof parsed.error === 'string') return parsed.error;
  } catch (e) {
    // not JSON: the status says it
  }
  return 'status ' + result.status;
}

function read_model_file(path) {
  try {
    return fs.readFileSync(path);
  } catch (e) {
    return Buffer.from('');
  }
}

async function reload(r) {
  const servers = r.variables.velmora_servers.split(' ').filter(s => s.length > 0);
  const load_path = r.variables.request_uri;
  const model_file = r.variables.velmora_model_file;
  const body = r.requestBuffer || Buffer.from('');
  const headers = {};
  ['Content-Type', 'Authorization', 'Origin', 'Host'].forEach(name => {
    if (r.headersIn[name] !== undefined) headers[name] = r.headersIn[name];
  });
  if (r.variables.velmora_request_id) headers['X-Request-Id'] = r.variables.velmora_request_id;

  const results = await Promise.all(servers.map(s => ask(s, load_path, headers, body)));
  const failed = results.filter(x => !loaded(x));

  if (failed.length === 0) {
    const path = model_part(headers['Content-Type'], body);
    if (path === null) {
      answer_error(r, 'the servers loaded the model, but its path is not in the form: ' +
                          'a restarted server would start with the previous one', results);
      return;
    }
    if (model_file) {
      try {
        fs.writeFileSync(model_file + '.new', path);
        fs.renameSync(model_file + '.new', model_file);
      } catch (e) {
        answer_error(r, 'the servers loaded the model, but the model file cannot be written (' +
                            e.message + '): a restarted server would start with the previous one',
                     results);
        return;
      }
    }
    pass_answer(r, results[0]);
    return;
  }

  // The same refusal everywhere is the servers' answer to the request itself.
  const first = results[0];
  if (first.failure === undefined && first.status !== 200 &&
      results.every(x => x.status === first.status && x.text === first.text)) {
    pass_answer(r, first);
    return;
  }

  let message = 'reload failed on ' + failed.map(x => x.server + ' (' + reason(x) + ')').join(', ');
  const succeeded = results.filter(loaded);
  if (succeeded.length === 0) {
    answer_error(r, message + '; every server keeps the model it had', results);
    return;
  }
  const previous = model_file ? read_model_file(model_file) : Buffer.from('');
  let stuck = succeeded.map(x => x.server);
  if (previous.length > 0) {
    const form = model_form(previous);
    const back_headers = Object.assign({}, headers, {'Content-Type': form.type});
    const back = await Promise.all(
        succeeded.map(x => ask(x.entry, load_path, back_headers, form.body)));
    stuck = back.filter(x => !loaded(x)).map(x => x.server);
  }
  if (stuck.length === 0) {
    message += '; the other servers went back to the model they had';
  } else {
    message += '; ' + stuck.join(', ') + ' serve' + (stuck.length === 1 ? 's' : '') +
               ' the new model, the other servers the one they had';
  }
  answer_error(r, message, results);
}

export default {reload};
