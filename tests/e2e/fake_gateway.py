"""A fake of the on-premises security gateway, for end-to-end tests.

It listens on 127.0.0.1 (port chosen by the kernel) under the base path
/sg, records every request (method, path, headers, raw body and the body
un-gzipped when sent with Content-Encoding gzip) and answers a POST of
/sg/v1/queries/samples with one fresh identifier per stored sample:

    {"hashes": ["h1", "h2", ...], "known": 0, "queued": N, "overload": 0}

or, after fail_with(status), with that status and no identifiers.

    gw = FakeGateway()
    ... run the agent with --security-gateway=gw.url ...
    gw.stored      # every sample text the agent handed over, with its identifier
    gw.close()
"""
import gzip
import http.server
import json
import threading

SAMPLES_PATH = "/sg/v1/queries/samples"


class FakeGateway:
    def __init__(self):
        self._lock = threading.Lock()
        self.requests = []   # (method, path, headers dict, raw body, body)
        self.stored = []     # (identifier, the sample object as received)
        self._fail = None
        gw = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = gzip.decompress(raw) if self.headers.get("Content-Encoding") == "gzip" \
                    else raw
                with gw._lock:
                    gw.requests.append((self.command, self.path, dict(self.headers.items()),
                                        raw, body))
                    fail = gw._fail
                    if fail is None and self.path == SAMPLES_PATH:
                        samples = json.loads(body)
                        hashes = []
                        for s in samples:
                            hashes.append(f"h{len(gw.stored) + 1}")
                            gw.stored.append((hashes[-1], s))
                        answer = json.dumps({"hashes": hashes, "known": 0,
                                             "queued": len(hashes), "overload": 0}).encode()
                        status = 200
                    else:
                        status, answer = fail or 404, b""
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_GET = do_PUT = do_POST

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/sg"

    def fail_with(self, status):
        """Answer every later request with `status` and an empty body."""
        with self._lock:
            self._fail = status

    def bodies(self):
        """Every request body received, raw and un-gzipped."""
        with self._lock:
            return [b for r in self.requests for b in (r[3], r[4])]

    def close(self):
        self._server.shutdown()
        self._server.server_close()
