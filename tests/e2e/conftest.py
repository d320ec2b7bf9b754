"""Shared helpers for end-to-end tests of the real binaries.

TW_BUILD_DIR names the build directory that holds the binaries (set by
scripts/test.sh; defaults to build/release beside the sources).
"""
import os
import pathlib
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = (ROOT / os.environ.get("TW_BUILD_DIR", "build/release")).resolve()
AGENT = BUILD_DIR / "src" / "agents" / "tw-vitess-metrics" / "tw-vitess-metrics"


def find_binary(name):
    """Path of a binary built somewhere below the build directory."""
    for path in BUILD_DIR.rglob(name):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(f"{name} not found under {BUILD_DIR}")


class Agent:
    """Runs the agent binary in a private temporary directory."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.proc = None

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
        self.stdout = open(self.tmp / "stdout.txt", "w+")
        self.stderr = open(self.tmp / "stderr.txt", "w+")
        self.proc = subprocess.Popen(
            [str(binary or AGENT), *args], cwd=self.tmp, env=self.env(env),
            stdout=self.stdout, stderr=self.stderr, text=True)
        return self.proc

    def output(self):
        self.stderr.flush()
        return (self.tmp / "stderr.txt").read_text()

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


@pytest.fixture
def agent(tmp_path):
    a = Agent(tmp_path)
    yield a
    a.close()
