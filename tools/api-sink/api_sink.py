#!/usr/bin/env python3
"""A stand-in for the monitoring service's API for the demo: accepts every
request, answers 200 (a read with an empty JSON object, a write with no body,
a cluster registration with a cluster number) and
prints one line per request: method, path and the un-gzipped body.

Prints "listening on http://HOST:PORT/api" on standard error once it serves.
"""
import argparse
import gzip
import http.server
import json
import socketserver
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    answers = {}
    out = sys.stdout
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        with self.lock:
            print(f"API {self.command} {self.path} {body.decode('utf-8', 'replace')}",
                  file=self.out, flush=True)
        path = self.path.split("?")[0].rstrip("/")
        if path in self.answers:
            answer = json.dumps(self.answers[path]).encode()
        elif path.endswith("/cluster"):
            answer = b'{"cluster": 1}'  # the cluster's number, as the service hands it out
        elif self.command == "GET":
            answer = b"{}"
        else:
            answer = b""  # a write is acknowledged by its status alone
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args(argv)
    server = Server(("127.0.0.1", args.port), Handler)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}/api", file=sys.stderr,
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
