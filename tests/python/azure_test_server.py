"""A small Azure Blob Storage REST server for the tests, on loopback.

It serves one account in the local emulator's layout (/<account>/<container>/
<blob>) and implements what the engine uses with the service's documented
conditional-header semantics: "If-None-Match: *" on an existing blob fails
with 409 BlobAlreadyExists, "If-Match" with another entity tag with 412
ConditionNotMet. Every request must carry either a Shared Key signature,
checked against the one azure-storage-blob's signing policy computes for the
same request, or the expected SAS query.

Usage: python azure_test_server.py <account> <base64-key> <sas-query> <container>
Prints the port, then serves until killed.

Test hooks: POST /_fail?count=N&after=1 makes the next N blob puts fail with
503 (after=1: after the put was applied); GET /_stats returns counters.
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = 3

lock = threading.RLock()
containers = {}  # name -> {blob name -> (bytes, etag)}
blocks = {}  # (container, blob) -> {block id -> bytes}
state = {"etag": 0, "fail": 0, "fail_after": False}
stats = {"block_lists": 0, "blocks": 0, "puts": 0, "injected_failures": 0, "auth_failures": 0,
         "shared_key_requests": 0, "sas_requests": 0}


def xml_escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code, message=""):
        body = (f'<?xml version="1.0" encoding="utf-8"?><Error><Code>{code}</Code>'
                f"<Message>{xml_escape(message or code)}</Message></Error>").encode()
        self.reply(status, body, {"x-ms-error-code": code, "Content-Type": "application/xml"})

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def authorised(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if "sig" in query:
            expected = dict(urllib.parse.parse_qsl(SAS, keep_blank_values=True))
            if all(query.get(k) == v for k, v in expected.items()):
                stats["sas_requests"] += 1
                return True
            stats["auth_failures"] += 1
            self.error(403, "AuthenticationFailed", "bad SAS")
            return False
        from azure.core.pipeline import PipelineContext, PipelineRequest
        from azure.core.pipeline.transport import HttpRequest
        from azure.storage.blob._shared.authentication import SharedKeyCredentialPolicy

        got = self.headers.get("Authorization", "")
        headers = {k: v for k, v in self.headers.items() if k.lower() != "authorization"}
        request = HttpRequest(self.command, f"http://{self.headers.get('Host')}{self.path}", headers=headers)
        policy = SharedKeyCredentialPolicy(ACCOUNT, KEY)
        policy.on_request(PipelineRequest(request, PipelineContext(None)))
        if got and got == request.headers.get("Authorization"):
            stats["shared_key_requests"] += 1
            return True
        stats["auth_failures"] += 1
        self.error(403, "AuthenticationFailed", "signature mismatch")
        return False

    def target(self):
        """(container, blob, query) of the request; blob is '' for the container."""
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/", 3)  # '', account, container, blob
        if len(parts) < 3 or parts[1] != ACCOUNT:
            return None, None, {}
        blob = urllib.parse.unquote(parts[3]) if len(parts) > 3 else ""
        return urllib.parse.unquote(parts[2]), blob, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/_fail":
            with lock:
                state["fail"] = int(q.get("count", "1"))
                state["fail_after"] = q.get("after") == "1"
            return self.reply(200)
        self.error(404, "UnsupportedHttpVerb")

    def do_PUT(self):
        body = self.read_body()
        if not self.authorised():
            return
        container, blob, q = self.target()
        if container is None:
            return self.error(400, "InvalidUri")
        if not blob and q.get("restype") == "container":
            with lock:
                if container in containers:
                    return self.error(409, "ContainerAlreadyExists")
                containers[container] = {}
            return self.reply(201)
        with lock:
            if container not in containers:
                return self.error(404, "ContainerNotFound", "The specified container does not exist.")
            if q.get("comp") == "block":
                blocks.setdefault((container, blob), {})[q["blockid"]] = body
                stats["blocks"] += 1
                return self.reply(201)
            if q.get("comp") == "blocklist":
                staged = blocks.get((container, blob), {})
                ids = [part.split("</Latest>")[0] for part in body.decode().split("<Latest>")[1:]]
                if any(i not in staged for i in ids):
                    return self.error(400, "InvalidBlockList")
                stats["block_lists"] += 1
                data = b"".join(staged[i] for i in ids)
                blocks.pop((container, blob), None)
                return self.put_blob(container, blob, data)
            if self.headers.get("x-ms-blob-type") != "BlockBlob":
                return self.error(400, "MissingRequiredHeader")
            return self.put_blob(container, blob, body)

    def put_blob(self, container, blob, data):
        blobs = containers[container]
        live = blobs.get(blob)
        if self.headers.get("If-None-Match") == "*" and live is not None:
            return self.error(409, "BlobAlreadyExists", "The specified blob already exists.")
        if_match = self.headers.get("If-Match")
        if if_match is not None and (live is None or live[1] != if_match):
            if live is None:
                return self.error(404, "BlobNotFound")
            return self.error(412, "ConditionNotMet")

        def apply():
            state["etag"] += 1
            blobs[blob] = (data, f'"0x8D{state["etag"]:012X}"')

        if state["fail"] > 0:
            state["fail"] -= 1
            stats["injected_failures"] += 1
            if state["fail_after"]:
                apply()
            return self.error(503, "ServerBusy")
        apply()
        stats["puts"] += 1
        self.reply(201, b"", {"ETag": blobs[blob][1]})

    def do_GET(self):
        if self.path == "/_stats":
            body = json.dumps(stats).encode()
            return self.reply(200, body, {"Content-Type": "application/json"})
        self.read_body()
        if not self.authorised():
            return
        container, blob, q = self.target()
        with lock:
            if container not in containers:
                return self.error(404, "ContainerNotFound", "The specified container does not exist.")
            if not blob and q.get("comp") == "list":
                return self.list_blobs(containers[container], q)
            live = containers[container].get(blob)
            if live is None:
                return self.error(404, "BlobNotFound")
        data, etag = live
        headers = {"ETag": etag, "x-ms-blob-type": "BlockBlob"}
        rng = self.headers.get("x-ms-range") or self.headers.get("Range")
        if rng and self.command == "GET":
            start, _, end = rng[len("bytes="):].partition("-")
            start = int(start)
            end = min(int(end), len(data) - 1) if end else len(data) - 1
            if start >= len(data):
                return self.error(416, "InvalidRange")
            headers["Content-Range"] = f"bytes {start}-{end}/{len(data)}"
            return self.reply(206, data[start:end + 1], headers)
        if self.command == "HEAD":
            self.send_response(200)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            return
        return self.reply(200, data, headers)

    do_HEAD = do_GET

    def list_blobs(self, blobs, q):
        prefix, delim = q.get("prefix", ""), q.get("delimiter")
        entries = []
        for name in sorted(blobs):
            if not name.startswith(prefix):
                continue
            rest = name[len(prefix):]
            if delim and delim in rest:
                p = prefix + rest[:rest.index(delim) + 1]
                if not entries or entries[-1] != ("p", p):
                    entries.append(("p", p))
            else:
                entries.append(("o", name))
        first = int(q.get("marker") or "0")
        page = entries[first:first + PAGE]
        items = []
        for kind, name in page:
            if kind == "p":
                items.append(f"<BlobPrefix><Name>{xml_escape(name)}</Name></BlobPrefix>")
            else:
                data, etag = blobs[name]
                items.append(f"<Blob><Name>{xml_escape(name)}</Name><Properties><Content-Length>{len(data)}"
                             f"</Content-Length><Etag>{etag}</Etag><BlobType>BlockBlob</BlobType></Properties></Blob>")
        marker = str(first + PAGE) if first + PAGE < len(entries) else ""
        body = (f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults><Prefix>{xml_escape(prefix)}</Prefix>'
                f"<Blobs>{''.join(items)}</Blobs><NextMarker>{marker}</NextMarker></EnumerationResults>").encode()
        self.reply(200, body, {"Content-Type": "application/xml"})

    def do_DELETE(self):
        self.read_body()
        if not self.authorised():
            return
        container, blob, q = self.target()
        with lock:
            if containers.get(container, {}).pop(blob, None) is None:
                return self.error(404, "BlobNotFound")
        self.reply(202)


def exit_with_parent():
    # The end of standard input means the process that started this one is gone.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    threading.Thread(target=exit_with_parent, daemon=True).start()
    ACCOUNT, KEY, SAS = sys.argv[1], sys.argv[2], sys.argv[3]
    containers[sys.argv[4]] = {}
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_port, flush=True)
    server.serve_forever()
