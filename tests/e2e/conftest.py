"""Shared helpers for end-to-end tests of the real binaries.

TW_BUILD_DIR names the build directory that holds the binaries (set by
scripts/test.sh; defaults to build/release beside the sources).
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import sys

import pytest

ROOT_FOR_TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(ROOT_FOR_TOOLS / "aggr-sink"))
sys.path.insert(0, str(ROOT_FOR_TOOLS / "vitess-sim"))
import aggr_sink  # noqa: E402  the stand-in aggregator decodes frames itself
from fake_api import FakeApi  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = (ROOT / os.environ.get("TW_BUILD_DIR", "build/release")).resolve()
AGENT = BUILD_DIR / "src" / "agents" / "tw-vitess-metrics" / "tw-vitess-metrics"


def find_binary(name):
    """Path of a binary built somewhere below the build directory."""
    for path in BUILD_DIR.rglob(name):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(f"{name} not found under {BUILD_DIR}")


def wait_for(predicate, timeout=30):
    """Polls `predicate` until it holds; False when `timeout` passes first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


@pytest.fixture
def closed_port():
    """A TCP port on 127.0.0.1 that refuses connections for the whole test.
    The port stays bound without listening: a port merely found free could
    be taken by a listener of a test running beside this one."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


class VitessSim:
    """The Vitess simulator of tools/vitess-sim as a child process."""

    def __init__(self, kind="vtgate", port=0, querylog=("--querylog-rate", "0"), program=None,
                 version=None):
        self.kind = kind
        extra = ["--program", str(program)] if program else []
        if version is not None:
            extra += ["--vitess-version", str(version)]
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT_FOR_TOOLS / "vitess-sim" / "vitess_sim.py"),
             "--kind", kind, *querylog, "--port", str(port), *extra],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.close()
            raise RuntimeError(f"simulator did not start: {line!r}")
        self.address = line.split()[-1]

    def vars_requests(self):
        """How often the variables page has been served."""
        with urllib.request.urlopen(f"http://{self.address}/sim/stats") as r:
            return json.load(r)["vars_requests"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Agent:
    """Runs the agent binary in a private temporary directory."""

    def __init__(self, tmp_path, name="agent", api_uri="http://127.0.0.1:1/api"):
        self.tmp = tmp_path
        self.api_uri = api_uri
        self.name = name
        self.proc = None
        # The sniffer socket lives below the run dir, and a unix socket path
        # has at most 107 bytes: pytest's temp dirs (longer still under
        # pytest-xdist) leave too little room, so the run dir is a short one.
        # Every agent has host id 42 and so the same socket name: one run dir
        # per agent keeps agents side by side from removing each other's.
        self.run_dir = pathlib.Path(tempfile.mkdtemp(prefix="tw-run-"))

    def socket_path(self):
        """Where the agent listens for the sniffer."""
        return self.run_dir / "tw-vitess-metrics_42" / "ipc"

    def base_args(self, **overrides):
        """Options that let the agent start here without touching the host:
        logs on standard error, the lock in the temp dir, the sniffer socket
        in the agent's own run dir, no aggregator."""
        opts = {"host-id": "42", "api-token": "test-token", "binding-http": "127.0.0.1:1",
                "log-type": "stderr", "lock-dir": str(self.tmp / "lock"),
                "run-dir": str(self.run_dir),
                "config-file": "", "aggr-uri": str(self.tmp / "aggr.sock"),
                "api-uri": self.api_uri}
        opts.update(overrides)
        return [f"--{k}={v}" for k, v in opts.items() if v is not None]

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("TW_")}
        env["HOME"] = str(self.tmp)
        env.update(extra or {})
        return env

    def run(self, args, env=None, timeout=60, binary=None):
        """Runs to completion; returns CompletedProcess with text output."""
        return subprocess.run(
            [str(binary or AGENT), *args], cwd=self.tmp, env=self.env(env),
            capture_output=True, text=True, timeout=timeout)

    def start(self, args, env=None, binary=None):
        """Starts in the background; output goes to files in the temp dir."""
        self.stdout = open(self.tmp / f"{self.name}.stdout", "w+")
        self.stderr = open(self.tmp / f"{self.name}.stderr", "w+")
        self.proc = subprocess.Popen(
            [str(binary or AGENT), *args], cwd=self.tmp, env=self.env(env),
            stdout=self.stdout, stderr=self.stderr, text=True)
        return self.proc

    def output(self):
        self.stderr.flush()
        return (self.tmp / f"{self.name}.stderr").read_text()

    def wait_for_output(self, text, timeout=30):
        """Waits until `text` appears on standard error (polling the file)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig` and returns the exit status."""
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.run_dir, ignore_errors=True)


@pytest.fixture
def aggregator(tmp_path):
    """A stand-in aggregator on the unix socket the agent's base_args name,
    and on a UDP port."""
    sink = aggr_sink.Sink(unix_path=str(tmp_path / "aggr.sock"), udp_port=0)
    yield sink
    sink.close()


@pytest.fixture
def api():
    """The fake service API; answers 200 with an empty body unless told."""
    fake = FakeApi()
    yield fake
    fake.close()


@pytest.fixture
def agent(tmp_path, aggregator, api):
    a = Agent(tmp_path, api_uri=api.url + "/api")
    yield a
    a.close()


@pytest.fixture
def second_agent(tmp_path, api):
    """Another agent process sharing the first one's temp dir (and lock dir)."""
    a = Agent(tmp_path, "second", api_uri=api.url + "/api")
    yield a
    a.close()
