#!/usr/bin/env python3
"""End-to-end query-log measurements through the agent binary.

A fast stream source stands in for the watched vtgate: it serves the
simulator's pages (tools/vitess-sim) but writes the query log from a
pre-built buffer of real-format lines (the simulator's firehose mix), as
fast as the socket takes it or at a fixed rate. The agent runs off-host
against it and sends to a stand-in aggregator (tools/aggr-sink), which
counts what arrives. The agent's CPU time and memory come from /proc.

Modes (each prints one result line per run, with the load average):

  max       lines/s through the binary at full speed. The log time runs one
            second per block of --block lines, every block the same lines, so
            every log second must reach the aggregator with the same
            host.totals.queries.tput: a second with less lost lines. Also the
            sender's write errors from the agent's exit line. The stream is
            written to a file before the agent starts (--blocks seconds of
            log) and served with sendfile, so that the source costs almost no
            CPU and cannot be what limits the rate.
  rate      CPU ms per second of agent time at --rates lines/s (wall-clock
            log time), measured over --seconds after a warm-up.
  digests   resident memory with --digests distinct statements live: the
            stream cycles through that many statements at --rate lines/s.

Usage:
  bench/querylog_e2e.py [--build build/release] max [--seconds 20] [--block 50000] [--blocks 150]
  bench/querylog_e2e.py rate [--rates 1000,10000,50000] [--seconds 20]
  bench/querylog_e2e.py digests [--digests 10000] [--rate 20000] [--seconds 40]
Repeat runs and keep the best: the figures are noisy on a shared machine.
"""
import argparse
import http.server
import os
import pathlib
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "vitess-sim"))
sys.path.insert(0, str(ROOT / "tools" / "aggr-sink"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import aggr_sink  # noqa: E402
import vitess_sim  # noqa: E402
from fake_api import FakeApi  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def stamp_of(when):
    return (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(when)) + ".000000").encode()


class Source:
    """What the stream source writes; shared by every request handler."""

    def __init__(self, mode, block, rate, digests):
        self.mode = mode
        self.block = block
        self.rate = rate
        self.lines_written = 0
        self.stop = threading.Event()
        self.all_written = threading.Event()
        self.started = threading.Event()
        self.first_write = None
        self.lock = threading.Lock()
        hose = vitess_sim.QuerylogFirehose("vtgate", seed=1)
        if digests:
            # Distinct statements: the same shape on as many tables and
            # columns, so that each line is its own family. Names are
            # letters from g on: the digest folds digits and hex-like words
            # in names.
            head, tail = hose.pool[0]
            pool = []

            def word(n):
                out = ""
                for _ in range(4):
                    n, d = divmod(n, 20)
                    out += chr(ord("g") + d)
                return out
            for i in range(digests):
                sql = (f'"select col_{word(i % 9973)}, val from tab_{word(i // 9973)}_{word(i)} '
                       f'where id = :vtg1"').encode()
                parts = tail.split(b"\t")
                parts[6] = sql  # the SQL field of a vtgate tail
                parts[5] = b"SELECT"
                pool.append((head, b"\t".join(parts)))
            hose.pool = pool
        self.hose = hose
        self.base = time.time() // 1 - 3600
        self.template_stamp = stamp_of(self.base)
        # One log second of `block` lines; later seconds patch its stamps.
        self.template = hose.lines(block, self.base) if mode == "max" else None
        self.stream = None  # max: the pre-built chunks, one per log second
        self.block_ends = []  # max: the file offset after each block

    def block_for(self, second):
        data = self.template.replace(self.template_stamp, stamp_of(self.base + second))
        return b"%x\r\n%s\r\n" % (len(data), data)

    def prebuild(self, blocks):
        """Writes `blocks` log seconds of chunks, then one line of the next
        second (which ends the last block's second), to a temporary file."""
        # In memory where possible: writing gigabytes back to disk would
        # compete with the agent for the machine.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.stream = tempfile.TemporaryFile(prefix="tw-qlog-stream-", dir=shm)
        for second in range(blocks):
            self.stream.write(self.block_for(second))
            self.block_ends.append(self.stream.tell())
        end = self.hose.lines(1, self.base + blocks)
        self.stream.write(b"%x\r\n%s\r\n" % (len(end), end))
        self.stream.flush()


class Handler(vitess_sim.Handler):
    src: Source = None

    def stream_querylog(self):
        src = self.src
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        src.started.set()
        try:
            if src.mode == "max":
                self.blast()
            else:
                self.paced()
            while True:  # the measurement is over; the stream stays open
                time.sleep(3600)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def blast(self):
        src = self.src
        self.wfile.flush()
        sock, fd = self.connection, src.stream.fileno()
        src.first_write = time.monotonic()
        offset = 0
        for end in src.block_ends:
            if src.stop.is_set():
                break
            while offset < end:
                offset += os.sendfile(sock.fileno(), fd, offset, end - offset)
            with src.lock:
                src.lines_written += src.block
        # One line of the next second ends the last block's second: the tail
        # of the file after the last block, or a fresh one after a stop.
        if offset == src.block_ends[-1]:
            size = os.fstat(fd).st_size
            while offset < size:
                offset += os.sendfile(sock.fileno(), fd, offset, size - offset)
        else:
            written = src.block_ends.index(offset) + 1 if offset else 0
            end = src.hose.lines(1, src.base + written)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(end), end))
            self.wfile.flush()
        src.all_written.set()

    def paced(self):
        src = self.src
        begin = time.monotonic()
        src.first_write = begin
        sent = 0
        while not src.stop.is_set():
            due = int((time.monotonic() - begin) * src.rate) - sent
            if due > 0:
                data = src.hose.lines(due, time.time())
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                sent += due
                with src.lock:
                    src.lines_written = sent
            time.sleep(0.01)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Run:
    """One agent against one stream source and one stand-in aggregator."""

    def __init__(self, build, source, extra_args=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="tw-qlog-bench-")
        tmp = pathlib.Path(self.tmp.name)
        self.tput = {}  # log second -> host.totals.queries.tput
        self.tput_lock = threading.Lock()
        self.tput_arrived = {}  # log second -> monotonic arrival time
        self.families = set()  # the query families seen at the aggregator

        def seen(obs):
            now = time.monotonic()
            with self.tput_lock:
                for o in obs:
                    if o["name"].startswith("host.queries.q."):
                        self.families.add(o["name"].split(".")[3])
                    if o["name"] == "host.totals.queries.tput":
                        self.tput[o["ts"]] = o["value"]
                        self.tput_arrived[o["ts"]] = now

        self.sink = aggr_sink.Sink(unix_path=str(tmp / "aggr.sock"), on_observations=seen)
        # The sink keeps every observation for tests; here only the counts.
        self.sink._add = lambda obs, frames=1: seen(obs)
        self.api = FakeApi()
        vitess_sim.Handler.sim = vitess_sim.Simulator("vtgate", 0)
        Handler.src = source
        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        host, port = self.server.server_address[:2]
        agent = pathlib.Path(build) / "src" / "agents" / "tw-vitess-metrics" / "tw-vitess-metrics"
        args = {"host-id": "42", "api-token": "bench", "binding-http": f"{host}:{port}",
                "log-type": "stderr", "lock-dir": str(tmp / "lock"), "config-file": "",
                "aggr-uri": str(tmp / "aggr.sock"), "api-uri": self.api.url + "/api",
                "enable-offhost": "query-log"}
        env = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
        self.stderr = open(tmp / "agent.stderr", "w+")
        self.proc = subprocess.Popen([str(agent), *[f"--{k}={v}" for k, v in args.items()],
                                      *extra_args], cwd=tmp, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)

    def output(self):
        self.stderr.flush()
        return pathlib.Path(self.stderr.name).read_text()

    def stop(self):
        """SIGTERM; returns the agent's log."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out = self.output()
        self.server.shutdown()
        self.sink.close()
        self.api.close()
        self.tmp.cleanup()
        return out


def write_errors(log):
    """The sender's write errors from its report lines (cntWriteErrors=N)."""
    total = 0
    for line in log.splitlines():
        if "cntWriteErrors=" in line:
            total += int(line.split("cntWriteErrors=")[1].split()[0])
    return total


def measure_max(args):
    src = Source("max", args.block, 0, 0)
    src.prebuild(args.blocks)
    run = Run(args.build, src)
    try:
        if not src.started.wait(60):
            raise SystemExit("the agent never opened the query log:\n" + run.output())
        cpu0 = cpu_seconds(run.proc.pid)
        t0 = time.monotonic()
        src.all_written.wait(args.seconds)
        src.stop.set()
        # The source stops at the end of the block it is writing; an agent
        # that stopped reading leaves it blocked, and the count below says so.
        src.all_written.wait(120)
        wrote = src.lines_written
        seconds = wrote // args.block
        # Every complete second must arrive; the one after the last block
        # only ends it.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with run.tput_lock:
                if all(s in run.tput for s in range(int(src.base) + 1,
                                                    int(src.base) + seconds + 1)):
                    break
            time.sleep(0.1)
        with run.tput_lock:
            arrived = dict(run.tput_arrived)
            tput = dict(run.tput)
        last = max(arrived.values()) if arrived else time.monotonic()
        cpu = cpu_seconds(run.proc.pid) - cpu0
        mem = memory_kib(run.proc.pid)
    finally:
        log = run.stop()
    # Metrics for log second s arrive stamped s+1.
    got = [tput.get(int(src.base) + s + 1) for s in range(seconds)]
    want = got[0] if got else None
    short = sum(1 for g in got if g != want)
    counted = sum(g or 0 for g in got)
    elapsed = last - t0
    lines = seconds * args.block
    print(f"max: {lines} lines in {elapsed:.2f} s = {lines / elapsed:,.0f} lines/s; "
          f"{seconds} log seconds of {args.block} lines, each counted {want} queries "
          f"(seconds differing: {short}; queries counted {counted:,.0f}); "
          f"sender write errors {write_errors(log)}; agent CPU {cpu:.2f} s "
          f"({100 * cpu / elapsed:.0f} % of a core); RSS {mem.get('VmRSS')} KiB, "
          f"peak {mem.get('VmHWM')} KiB; load {load()}")


def measure_rate(args):
    for rate in [int(r) for r in args.rates.split(",")]:
        src = Source("rate", 0, rate, 0)
        run = Run(args.build, src)
        try:
            if not src.started.wait(60):
                raise SystemExit("the agent never opened the query log:\n" + run.output())
            time.sleep(args.warmup)
            cpu0, n0, t0 = cpu_seconds(run.proc.pid), src.lines_written, time.monotonic()
            time.sleep(args.seconds)
            cpu, n, t = cpu_seconds(run.proc.pid) - cpu0, src.lines_written - n0, \
                time.monotonic() - t0
            mem = memory_kib(run.proc.pid)
        finally:
            run.stop()
        print(f"rate {rate}: {n / t:,.0f} lines/s written, agent CPU {1000 * cpu / t:.1f} ms/s "
              f"({1000 * cpu / t / (n / t / 1000):.2f} ms/s per 1,000 lines/s); "
              f"RSS {mem.get('VmRSS')} KiB; load {load()}")


def measure_digests(args):
    src = Source("rate", 0, args.rate, args.digests)
    run = Run(args.build, src)
    try:
        if not src.started.wait(60):
            raise SystemExit("the agent never opened the query log:\n" + run.output())
        samples = []
        for _ in range(args.seconds):
            time.sleep(1)
            samples.append(memory_kib(run.proc.pid))
        cpu = cpu_seconds(run.proc.pid)
        with run.tput_lock:
            families = len(run.families)
    finally:
        run.stop()
    print(f"digests {args.digests} at {args.rate} lines/s over {args.seconds} s: "
          f"{families} query families reached the aggregator; "
          f"RSS at the end {samples[-1].get('VmRSS')} KiB, peak {samples[-1].get('VmHWM')} KiB "
          f"(after 10 s: {samples[min(9, len(samples) - 1)].get('VmRSS')} KiB); "
          f"agent CPU {cpu:.1f} s; load {load()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    sub = ap.add_subparsers(dest="mode", required=True)
    m = sub.add_parser("max")
    m.add_argument("--seconds", type=float, default=20)
    m.add_argument("--block", type=int, default=50000)
    m.add_argument("--blocks", type=int, default=150,
                   help="log seconds written to the stream file beforehand (the run "
                   "ends early when they are all sent)")
    r = sub.add_parser("rate")
    r.add_argument("--rates", default="1000,10000,50000")
    r.add_argument("--seconds", type=float, default=20)
    r.add_argument("--warmup", type=float, default=5)
    d = sub.add_parser("digests")
    d.add_argument("--digests", type=int, default=10000)
    d.add_argument("--rate", type=int, default=20000)
    d.add_argument("--seconds", type=int, default=40)
    args = ap.parse_args()
    {"max": measure_max, "rate": measure_rate, "digests": measure_digests}[args.mode](args)


if __name__ == "__main__":
    main()
