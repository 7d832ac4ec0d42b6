#!/usr/bin/env python3
"""A small stand-in for the Hugging Face hub on loopback, for the fetcher's tests.

It answers as the hub's resolve route does (/<org>/<name>/resolve/<revision>/<file>): the commit
in X-Repo-Commit, small files served directly with their git blob name as ETag, large (LFS) files
redirected to a second port standing for the content delivery network, with X-Linked-Etag (their
SHA-256) and X-Linked-Size; Range requests; 404s with the hub's X-Error-Code. A few repositories
misbehave on purpose, each in one way (see REPOSITORIES).

Usage: fake_hub.py LOG_FILE
Prints "hub=<port> cdn=<port>" on a line once both ports listen, appends one JSON line per
request to LOG_FILE before answering it, and ends when its standard input closes (so that it
never outlives the test that started it) or on SIGTERM.
"""

import hashlib
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ORG = "velmora-test"
MAIN_COMMIT = hashlib.sha1(b"velmora-test main").hexdigest()
PR_COMMIT = hashlib.sha1(b"velmora-test refs/pr/1").hexdigest()
# What each repository does differently from "tiny", the well-behaved one.
REPOSITORIES = {
    "tiny": "",
    "renamed": "its files answer with a relative redirect to tiny's, as a renamed repository's do",
    "cut": "the content network cuts the first download of the model mid-file, then honours Range",
    "cut-no-range": "the first download of the model is cut mid-file, then Range is ignored (200)",
    "bad-checksum": "the model's content does not match the SHA-256 of its ETag",
    "short": "the model comes whole as far as HTTP goes, but 1000 bytes short of its X-Linked-Size",
    "missing": "has no model.safetensors",
    "slow": "the model comes slowly, in pieces, so that two fetchers overlap",
    "evil-commit": "its X-Repo-Commit climbs out of the cache's folders",
}
MODEL_SIZE = 1 << 20


def model_bytes():
    # Deterministic, and not a repetition of one short block, so that a misplaced range shows.
    return bytes((i * 7 + (i >> 9)) % 251 for i in range(MODEL_SIZE))


def git_blob_sha1(content):
    return hashlib.sha1(b"blob %d\0" % len(content) + content).hexdigest()


def repo_files(commit):
    config = {"model_type": "wav2vec2", "vocab_size": 5}
    if commit == PR_COMMIT:
        config["revision"] = "refs/pr/1"
    return {
        "config.json": json.dumps(config).encode(),
        "vocab.json": b'{"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, "|": 4}',
        "preprocessor_config.json": b'{"sampling_rate": 16000, "do_normalize": true}',
        "tokenizer_config.json": b'{"do_lower_case": false}',
        "model.safetensors": MODEL,
    }


MODEL = model_bytes()
MODEL_SHA256 = hashlib.sha256(MODEL).hexdigest()
LFS_FILES = {"model.safetensors"}


class State:
    lock = threading.Lock()
    cut_done = set()  # repositories whose one cut has happened
    log = None
    cdn_port = 0


def log_request(handler, port_name, status):
    entry = {
        "port": port_name,
        "method": handler.command,
        "path": handler.path,
        "range": handler.headers.get("Range", ""),
        "auth": handler.headers.get("Authorization", ""),
        "encoding": handler.headers.get("Accept-Encoding", ""),
        "status": status,
    }
    with State.lock:
        State.log.write(json.dumps(entry) + "\n")
        State.log.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    port_name = "hub"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body=b"", content_length=None):
        log_request(self, self.port_name, status)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def not_found(self, code, message, commit=None):
        headers = {"X-Error-Code": code, "X-Error-Message": message}
        if commit:
            headers["X-Repo-Commit"] = commit
        self.answer(404, headers)

    def send_content(self, content, headers, repo=""):
        """Serves content with Range support, and the repository's misbehaviour if any."""
        start = 0
        ranged = self.headers.get("Range", "")
        ignore_range = False
        with State.lock:
            cut_now = repo in ("cut", "cut-no-range") and repo not in State.cut_done
            if cut_now and self.command == "GET":
                State.cut_done.add(repo)
            if repo == "cut-no-range" and repo in State.cut_done and not cut_now:
                ignore_range = True
        if ranged.startswith("bytes=") and not ignore_range:
            start = int(ranged[len("bytes="):].split("-")[0])
        if repo == "short":
            content = content[:-1000]
        if repo == "bad-checksum":
            content = bytearray(content)
            content[len(content) // 2] ^= 0xFF
            content = bytes(content)
        headers = dict(headers, **{"Accept-Ranges": "bytes"})
        status = 200
        if start > 0:
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(content) - 1, len(content))
        body = content[start:]
        if self.command == "GET" and cut_now:
            # The whole length promised, half of it sent, then the connection closed.
            log_request(self, self.port_name, status)
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if self.command == "GET" and repo == "slow":
            log_request(self, self.port_name, status)
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for offset in range(0, len(body), 64 << 10):
                self.wfile.write(body[offset : offset + (64 << 10)])
                self.wfile.flush()
                time.sleep(0.02)
            return
        self.answer(status, headers, body)

    def do_HEAD(self):
        self.route()

    def do_GET(self):
        self.route()

    def route(self):
        if self.port_name == "cdn":
            return self.route_cdn()
        path = self.path.split("?")[0]
        # The raw path's parts, each unquoted alone: a revision sent as refs%2Fpr%2F1 is one part.
        parts = path.split("/")
        if len(parts) < 6 or parts[0] != "" or parts[3] != "resolve":
            return self.answer(404, {})
        org, name = parts[1], parts[2]
        revision = urllib.parse.unquote(parts[4])
        filename = urllib.parse.unquote("/".join(parts[5:]))
        if org != ORG or name not in REPOSITORIES:
            return self.not_found("RepoNotFound", "Repository not found")
        if name == "renamed":
            location = "/%s/tiny/resolve/%s" % (ORG, "/".join(parts[4:]))
            return self.answer(307, {"Location": location})
        commit = {"main": MAIN_COMMIT, MAIN_COMMIT: MAIN_COMMIT, "refs/pr/1": PR_COMMIT,
                  PR_COMMIT: PR_COMMIT}.get(revision)
        if commit is None:
            return self.not_found("RevisionNotFound", "Invalid rev id: " + revision)
        files = repo_files(commit)
        if name == "missing":
            files.pop("model.safetensors")
        if filename not in files:
            return self.not_found("EntryNotFound", "Entry not found", commit)
        content = files[filename]
        shown_commit = "../../../../escaped" if name == "evil-commit" else commit
        if filename in LFS_FILES:
            sha = hashlib.sha256(content).hexdigest()
            location = "http://127.0.0.1:%d/%s/%s?signature=fake" % (State.cdn_port, name, sha)
            # The git object that stands for the file in the repository: its ETag is this one's.
            pointer = b"version lfs-pointer\noid sha256:%s\nsize %d\n" % (sha.encode(), len(content))
            return self.answer(302, {
                "Location": location,
                "X-Repo-Commit": shown_commit,
                "ETag": '"%s"' % git_blob_sha1(pointer),
                "X-Linked-Etag": '"%s"' % sha,
                "X-Linked-Size": str(len(content)),
            })
        self.send_content(content, {"X-Repo-Commit": shown_commit,
                                    "ETag": '"%s"' % git_blob_sha1(content)})

    def route_cdn(self):
        parts = self.path.split("?")[0].split("/")
        if len(parts) != 3 or parts[2] != MODEL_SHA256:
            return self.answer(404, {})
        self.send_content(MODEL, {"ETag": '"%s"' % MODEL_SHA256}, repo=parts[1])


class CdnHandler(Handler):
    port_name = "cdn"


def main():
    State.log = open(sys.argv[1], "a")
    hub = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    cdn = ThreadingHTTPServer(("127.0.0.1", 0), CdnHandler)
    hub.daemon_threads = cdn.daemon_threads = True
    State.cdn_port = cdn.server_address[1]
    for server in (hub, cdn):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("hub=%d cdn=%d" % (hub.server_address[1], cdn.server_address[1]), flush=True)
    sys.stdin.read()  # until the test closes its end
    os._exit(0)


if __name__ == "__main__":
    main()
