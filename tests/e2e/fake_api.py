"""A fake of the monitoring service's HTTP API, for end-to-end tests.

It listens on 127.0.0.1 with a port chosen by the kernel, records every
request (method, path with query, headers, body un-gzipped when sent with
Content-Encoding gzip) and answers with the status and body chosen for the
method and path, or 200 with an empty body.

    api = FakeApi()
    api.set_response("GET", "/api/v2/hosts/1/agents/x/config", 200, {"a": "b"})
    ... run something against api.url + "/api" ...
    assert api.requests[0].method == "GET"
    api.close()

A response can be held back (`hold=True`): the request then waits, without
an answer, until close() is called, which is how a slow service is played.
"""
import gzip
import http.server
import json
import threading
import time


class Request:
    """One request as the fake received it."""

    def __init__(self, method, path, headers, raw_body):
        self.method = method
        self.path = path            # as on the request line, query included
        self.headers = headers      # list of (name, value) in arrival order
        self.raw_body = raw_body    # bytes as sent
        self.at = time.monotonic()  # arrival
        if self.header("Content-Encoding") == "gzip" and raw_body:
            self.body = gzip.decompress(raw_body)
        else:
            self.body = raw_body

    def header(self, name):
        """The first value of a header (case-insensitive), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Request({self.method} {self.path} {self.body[:80]!r})"


class _Answer:
    def __init__(self, status, body, headers, hold):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.hold = hold


class FakeApi:
    def __init__(self):
        self._lock = threading.Lock()
        self._requests = []
        self._answers = {}
        self._release = threading.Event()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                req = Request(self.command, self.path, list(self.headers.items()), raw)
                with fake._lock:
                    fake._requests.append(req)
                    answer = fake._answers.get((self.command, self.path))
                if answer is None:
                    answer = _Answer(200, b"", None, False)
                if answer.hold:
                    fake._release.wait()
                    self.close_connection = True
                    return
                self.send_response(answer.status)
                for k, v in answer.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def requests(self):
        """Every request received so far, in order (a copy)."""
        with self._lock:
            return list(self._requests)

    def matching(self, method, path):
        """The requests received so far for `method` and `path` (query
        included), in order."""
        return [r for r in self.requests if r.method == method and r.path == path]

    def set_response(self, method, path, status, body=b"", headers=None, hold=False):
        """Answer `method` `path` (query included) with `status` and `body`
        (bytes, text, or a dict/list sent as JSON) and extra `headers`."""
        with self._lock:
            self._answers[(method, path)] = _Answer(status, body, headers, hold)

    def close(self):
        self._release.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
