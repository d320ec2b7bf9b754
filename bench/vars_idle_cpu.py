#!/usr/bin/env python3
"""The agent's idle CPU on a busy modern vttablet: the simulator serves a
v23 primary tablet's variables page (by default the 1 MB page of per-table
counters, testdata/vitess/debug_vars/vttablet_primary_v23_busy.json) and no
query log; the agent (on-host mode, so only the status metrics run) reads
it once a second. Prints CPU seconds used over --seconds (default 60) / the
window, with the load average beside it. Repeat and keep the best.

Usage: bench/vars_idle_cpu.py [--build build/release] [--page FILE] [--seconds 60]
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "aggr-sink"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import aggr_sink  # noqa: E402
from fake_api import FakeApi  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def vars_requests(address):
    with urllib.request.urlopen(f"http://{address}/sim/stats") as r:
        return json.load(r)["vars_requests"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--page", default=str(ROOT / "testdata" / "vitess" / "debug_vars" /
                                          "vttablet_primary_v23_busy.json"))
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()
    sim = subprocess.Popen(
        ["/usr/bin/python3", str(ROOT / "tools" / "vitess-sim" / "vitess_sim.py"),
         "--kind", "vttablet-master", "--vitess-version", "23", "--vars-page", args.page,
         "--querylog-rate", "0", "--port", "0"], stdout=subprocess.PIPE, text=True)
    address = sim.stdout.readline().split()[-1]
    tmp = tempfile.TemporaryDirectory(prefix="tw-vars-idle-")
    sink = aggr_sink.Sink(unix_path=f"{tmp.name}/aggr.sock")
    api = FakeApi()
    agent_bin = pathlib.Path(args.build) / "src" / "agents" / "tw-vitess-metrics" / \
        "tw-vitess-metrics"
    opts = {"host-id": "42", "api-token": "bench", "binding-http": address,
            "log-type": "stderr", "lock-dir": f"{tmp.name}/lock", "config-file": "",
            "aggr-uri": f"{tmp.name}/aggr.sock", "api-uri": api.url + "/api"}
    env = {k: v for k, v in os.environ.items() if not k.startswith("TW_")}
    with open(f"{tmp.name}/agent.stderr", "w+") as err:
        agent = subprocess.Popen([str(agent_bin), *[f"--{k}={v}" for k, v in opts.items()]],
                                 cwd=tmp.name, env=env, stdout=subprocess.DEVNULL, stderr=err)
        try:
            # Start-up done and the once-a-second passes under way.
            deadline = time.monotonic() + 60
            while vars_requests(address) < 3 and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(2)
            cpu0, reads0, t0 = cpu_seconds(agent.pid), vars_requests(address), time.monotonic()
            time.sleep(args.seconds)
            cpu, reads, t = cpu_seconds(agent.pid) - cpu0, vars_requests(address) - reads0, \
                time.monotonic() - t0
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            points = sum(1 for o in sink.snapshot() if o["name"].startswith("host.status."))
            print(f"page {pathlib.Path(args.page).name} ({os.path.getsize(args.page)} bytes): "
                  f"{cpu:.2f} CPU s over {t:.1f} s = {100 * cpu / t:.2f} % of a core; "
                  f"{reads} variables passes; {points} host.status points received; "
                  f"load {load}")
        finally:
            agent.send_signal(signal.SIGTERM)
            agent.wait(timeout=30)
            sim.kill()
            sim.wait()
            sink.close()
            api.close()
            tmp.cleanup()


if __name__ == "__main__":
    main()
