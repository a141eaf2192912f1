"""A small Cloud Storage JSON API server for the tests, on loopback.

It implements what the engine uses, with the service's documented
precondition semantics: ifGenerationMatch=0 succeeds only when the object
does not exist, ifGenerationMatch=<g> only when the live generation is g;
both fail with 412. Tokens come from a token endpoint that verifies the
RS256-signed assertion with google-auth against the service account's public
key; every other request must carry one of the issued tokens.

Usage: python gcs_test_server.py <public-key-pem-file> <bucket> [<accepted token>]
Prints the port, then serves until killed.

Test hooks: POST /_fail?count=N&after=1 makes the next N object writes fail
with 503 (after=1: after the write was applied), POST /_fail?count=N&reads=1
the next N reads; GET /_stats returns counters.
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = 3

lock = threading.RLock()
objects = {}  # name -> (bytes, generation)
uploads = {}  # id -> {"name", "data"}
state = {"generation": 0, "upload_id": 0, "tokens": set(), "fail": 0, "fail_after": False, "fail_reads": 0}
stats = {"token_requests": 0, "resumable_uploads": 0, "media_uploads": 0, "injected_failures": 0,
         "precondition_failures": 0}


def resource(name):
    data, gen = objects[name]
    return {"kind": "storage#object", "name": name, "bucket": BUCKET, "generation": str(gen),
            "size": str(len(data))}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, message):
        self.reply(status, {"error": {"code": status, "message": message}})

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def parts(self):
        url = urllib.parse.urlsplit(self.path)
        return url.path, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))

    def authorised(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer ") and auth[7:] in state["tokens"]:
            return True
        self.error(401, "Invalid Credentials")
        return False

    def missing_bucket(self, path):
        """Answers, as the service does, a request for a bucket other than
        the one this server holds; True when it answered."""
        for api in ("/storage/v1/b/", "/upload/storage/v1/b/"):
            if path.startswith(api) and urllib.parse.unquote(path[len(api):].split("/", 1)[0]) != BUCKET:
                self.error(404, "The specified bucket does not exist.")
                return True
        return False

    def injected_failure(self, apply):
        """Runs `apply` unless a failure is due; returns True when it answered."""
        if state["fail"] > 0:
            state["fail"] -= 1
            stats["injected_failures"] += 1
            if state["fail_after"]:
                apply()
            self.error(503, "injected failure")
            return True
        return False

    # ---- requests

    def do_POST(self):
        path, q = self.parts()
        body = self.body()
        if path == "/token":
            form = dict(urllib.parse.parse_qsl(body.decode()))
            if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
                return self.error(400, "unsupported_grant_type")
            from google.auth import jwt

            try:
                claims = jwt.decode(form["assertion"], certs=PUBLIC_KEY, audience="https://oauth2.googleapis.com/token")
            except Exception as e:  # the signature or a claim is wrong
                return self.error(400, f"invalid_grant: {e}")
            if "devstorage" not in claims.get("scope", ""):
                return self.error(400, "invalid_scope")
            with lock:
                stats["token_requests"] += 1
                token = f"token-{len(state['tokens'])}"
                state["tokens"].add(token)
            return self.reply(200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"})
        if path == "/_fail":
            with lock:
                if q.get("reads") == "1":
                    state["fail_reads"] = int(q.get("count", "1"))
                else:
                    state["fail"] = int(q.get("count", "1"))
                    state["fail_after"] = q.get("after") == "1"
            return self.reply(200, {})
        if not self.authorised() or self.missing_bucket(path):
            return
        prefix = f"/upload/storage/v1/b/{BUCKET}/o"
        if path == prefix and q.get("uploadType") == "media":
            return self.write_object(q["name"], body, q.get("ifGenerationMatch"))
        if path == prefix and q.get("uploadType") == "resumable":
            with lock:
                state["upload_id"] += 1
                uid = str(state["upload_id"])
                uploads[uid] = {"name": q["name"], "data": b"", "if": q.get("ifGenerationMatch")}
                stats["resumable_uploads"] += 1
            host = self.headers.get("Host")
            return self.reply(200, b"", {"Location": f"http://{host}{prefix}?uploadType=resumable&upload_id={uid}"})
        base = f"/storage/v1/b/{BUCKET}/o/"
        if path.startswith(base) and "/copyTo/b/" in path:
            src, dst = path[len(base):].split(f"/copyTo/b/{BUCKET}/o/")
            src, dst = urllib.parse.unquote(src), urllib.parse.unquote(dst)
            with lock:
                if src not in objects:
                    return self.error(404, "No such object")
                return self.write_object(dst, objects[src][0], q.get("ifGenerationMatch"))
        self.error(404, "unknown route")

    def write_object(self, name, data, if_generation):
        with lock:
            live = objects.get(name)
            if if_generation is not None:
                want = int(if_generation)
                if (want == 0 and live is not None) or (want != 0 and (live is None or live[1] != want)):
                    stats["precondition_failures"] += 1
                    return self.error(412, "conditionNotMet")

            def apply():
                state["generation"] += 1
                objects[name] = (data, state["generation"])

            if self.injected_failure(apply):
                return
            apply()
            stats["media_uploads"] += 1
            return self.reply(200, resource(name))

    def do_PUT(self):
        path, q = self.parts()
        body = self.body()
        if not self.authorised():
            return
        upload = uploads.get(q.get("upload_id", ""))
        if upload is None:
            return self.error(404, "No such upload")
        rng = self.headers.get("Content-Range", "")
        unit, _, spec = rng.partition(" ")
        span, _, total = spec.partition("/")
        if span != "*":
            start, end = (int(x) for x in span.split("-"))
            if start != len(upload["data"]) or end - start + 1 != len(body):
                return self.error(400, "bad Content-Range")
            if total == "*" and len(body) % (256 * 1024):
                return self.error(400, "chunk is not a multiple of 256 KiB")
            upload["data"] += body
        if total == "*":
            return self.reply(308, b"", {"Range": f"bytes=0-{len(upload['data']) - 1}"})
        if int(total) != len(upload["data"]):
            return self.error(400, "total size mismatch")
        del uploads[q["upload_id"]]
        return self.write_object(upload["name"], upload["data"], upload["if"])

    def do_GET(self):
        path, q = self.parts()
        if path == "/_stats":
            return self.reply(200, stats)
        if not self.authorised() or self.missing_bucket(path):
            return
        with lock:
            if state["fail_reads"] > 0:
                state["fail_reads"] -= 1
                stats["injected_failures"] += 1
                return self.error(503, "injected failure")
        listing = f"/storage/v1/b/{BUCKET}/o"
        if path == listing:
            return self.list_objects(q)
        if not path.startswith(listing + "/"):
            return self.error(404, "unknown route")
        name = urllib.parse.unquote(path[len(listing) + 1:])
        with lock:
            if name not in objects:
                return self.error(404, "No such object")
            data, gen = objects[name]
            meta = resource(name)
        if q.get("alt") != "media":
            return self.reply(200, meta)
        headers = {"x-goog-generation": str(gen)}
        rng = self.headers.get("Range")
        if rng:
            start, _, end = rng[len("bytes="):].partition("-")
            start = int(start)
            end = min(int(end), len(data) - 1) if end else len(data) - 1
            if start >= len(data):
                return self.error(416, "Requested range not satisfiable")
            headers["Content-Range"] = f"bytes {start}-{end}/{len(data)}"
            return self.reply(206, data[start:end + 1], headers)
        return self.reply(200, data, headers)

    def list_objects(self, q):
        prefix, delim, start = q.get("prefix", ""), q.get("delimiter"), q.get("startOffset", "")
        with lock:
            entries = []
            for name in sorted(objects):
                if not name.startswith(prefix) or name < start:
                    continue
                rest = name[len(prefix):]
                if delim and delim in rest:
                    p = prefix + rest[:rest.index(delim) + 1]
                    if not entries or entries[-1] != ("p", p):
                        entries.append(("p", p))
                else:
                    entries.append(("o", name))
            first = int(q.get("pageToken", "0"))
            page = entries[first:first + PAGE]
            out = {"kind": "storage#objects",
                   "items": [resource(n) for k, n in page if k == "o"],
                   "prefixes": [n for k, n in page if k == "p"]}
        if first + PAGE < len(entries):
            out["nextPageToken"] = str(first + PAGE)
        return self.reply(200, out)

    def do_DELETE(self):
        path, q = self.parts()
        if not self.authorised() or self.missing_bucket(path):
            return
        if q.get("upload_id"):
            uploads.pop(q["upload_id"], None)
            return self.reply(499, b"")
        base = f"/storage/v1/b/{BUCKET}/o/"
        name = urllib.parse.unquote(path[len(base):])
        with lock:
            if objects.pop(name, None) is None:
                return self.error(404, "No such object")
        self.reply(204)


def exit_with_parent():
    # The end of standard input means the process that started this one is gone.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    threading.Thread(target=exit_with_parent, daemon=True).start()
    PUBLIC_KEY = open(sys.argv[1]).read() if sys.argv[1] != "-" else ""
    BUCKET = sys.argv[2]
    if len(sys.argv) > 3:
        state["tokens"].add(sys.argv[3])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_port, flush=True)
    server.serve_forever()
