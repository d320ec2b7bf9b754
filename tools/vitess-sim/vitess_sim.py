#!/usr/bin/env python3
"""A Vitess process simulator: the HTTP status pages a vtgate or vttablet serves.

Pages:
  /debug/vars      the variables page; counters grow with time from the two
                   recorded snapshots (their difference per second is kept)
  /debug/health    "ok" (or the unhealthy answer after POST /sim/unhealthy)
  /debug/vschema   the cluster's VSchema
  /debug/querylog  a stream of query-log lines at --querylog-rate lines/s
Control (for tests and the demo):
  POST /sim/restart    counters start again from zero, as after a restart
  POST /sim/unhealthy  /debug/health answers as an unhealthy process
  GET  /sim/vars?at=T  the variables page as it would be T seconds after start
  GET  /sim/stats      {"vars_requests": N}: how often /debug/vars was served

Prints "listening on HOST:PORT" on standard output once it serves.
"""
import argparse
import http.server
import json
import pathlib
import socketserver
import sys
import threading
import time
import urllib.parse

DATA = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "vitess"
SNAPSHOT_SECONDS = 5.0

KINDS = {
    "vtgate": ("vtgate_1.json", "vtgate_2.json", "vtgate.txt"),
    "vttablet-master": ("vttablet_master_1.json", "vttablet_master_2.json", "vttablet.txt"),
    "vttablet-replica": ("vttablet_replica_1.json", "vttablet_replica_2.json", "vttablet.txt"),
}


def grow(first, second, elapsed, restarted_at):
    """Variables page `elapsed` seconds after start.

    Integers that grew between the snapshots keep growing at the same rate;
    after a restart they start again from their growth since the restart, so
    cumulative counters fall as they do when a real process restarts. Other
    values are those of the second snapshot.
    """
    def walk(a, b):
        if isinstance(b, dict) and isinstance(a, dict):
            return {k: walk(a.get(k), v) for k, v in b.items()}
        if isinstance(b, bool) or not isinstance(b, int) or not isinstance(a, int):
            return b
        rate = (b - a) / SNAPSHOT_SECONDS
        if rate <= 0:
            return b
        if restarted_at is not None:
            return int(rate * max(0.0, elapsed - restarted_at))
        return b + int(rate * elapsed)
    return walk(first, second)


class Simulator:
    def __init__(self, kind, querylog_rate):
        vars1, vars2, qlog = KINDS[kind]
        self.kind = kind
        self.first = json.loads((DATA / "debug_vars" / vars1).read_text())
        self.second = json.loads((DATA / "debug_vars" / vars2).read_text())
        self.querylog = (DATA / "querylog" / qlog).read_text().splitlines(keepends=True)
        self.vschema = (DATA / "vschema" / "debug_vschema.json").read_bytes()
        self.querylog_rate = querylog_rate
        self.start = time.monotonic()
        self.restarted_at = None
        self.healthy = True
        self.vars_requests = 0
        self.lock = threading.Lock()

    def elapsed(self):
        return time.monotonic() - self.start

    def vars_page(self, at=None):
        with self.lock:
            restarted = self.restarted_at
        page = grow(self.first, self.second, self.elapsed() if at is None else at, restarted)
        # The handler writes one variable per line, as Vitess does.
        body = "{\n" + ",\n".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in page.items())
        return (body + "\n}\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sim: Simulator = None

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        sim = self.sim
        if url.path == "/debug/vars":
            self.send(200, sim.vars_page(), "application/json; charset=utf-8")
            with sim.lock:
                sim.vars_requests += 1
        elif url.path == "/sim/stats":
            with sim.lock:
                stats = {"vars_requests": sim.vars_requests}
            self.send(200, json.dumps(stats).encode(), "application/json")
        elif url.path == "/sim/vars":
            at = float(urllib.parse.parse_qs(url.query).get("at", ["0"])[0])
            self.send(200, sim.vars_page(at), "application/json; charset=utf-8")
        elif url.path == "/debug/health":
            if sim.healthy:
                self.send(200, b"ok")
            elif sim.kind == "vtgate":
                self.send(200, b"not ok")
            else:
                self.send(500, (DATA / "health" / "vttablet_not_ok_http500.txt").read_bytes())
        elif url.path == "/debug/vschema":
            self.send(200, sim.vschema, "application/json; charset=utf-8")
        elif url.path == "/debug/querylog":
            self.stream_querylog()
        else:
            self.send(404, b"404 page not found\n")

    def do_POST(self):
        sim = self.sim
        if self.path == "/sim/restart":
            with sim.lock:
                sim.restarted_at = sim.elapsed()
            self.send(200, b"restarted\n")
        elif self.path == "/sim/unhealthy":
            sim.healthy = False
            self.send(200, b"unhealthy\n")
        else:
            self.send(404, b"404 page not found\n")

    def stream_querylog(self):
        sim = self.sim
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        period = 1.0 / sim.querylog_rate if sim.querylog_rate > 0 else None
        i = 0
        try:
            while period is not None:
                line = sim.querylog[i % len(sim.querylog)].encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                self.wfile.flush()
                i += 1
                time.sleep(period)
            while True:  # rate 0: an open stream that never writes
                time.sleep(3600)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kind", choices=sorted(KINDS), default="vtgate")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--querylog-rate", type=float, default=10.0)
    args = ap.parse_args(argv)
    Handler.sim = Simulator(args.kind, args.querylog_rate)
    server = Server((args.host, args.port), Handler)
    host, port = server.server_address[:2]
    print(f"listening on {host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
