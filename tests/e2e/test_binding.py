"""A watched vtgate in a network namespace of its own, named by --binding.

The simulator listens on loopback inside a fresh network namespace, where
nothing on the host can reach it: the agent gets through only after joining
that namespace. Needs root and `unshare`/`ip`; skipped with the reason
otherwise."""
import os
import shutil
import socket
import subprocess

import pytest

from conftest import ROOT_FOR_TOOLS, wait_for

STARTING = "tw-vitess-metrics version 1.8.283 on host 42 starting"
# The simulator's HOSTNAME: a container's short id, which names it.
CONTAINER_ID = "3F4E2A1B9C0D"
CONTAINER = "HN=3f4e2a1b9c0d"


def why_no_namespaces():
    if os.geteuid() != 0:
        return "creating a network namespace needs root"
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "unshare or ip is not installed"
    r = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot create a network namespace here: " + r.stderr.strip()
    return None


@pytest.fixture
def contained_vtgate():
    """(pid, address) of a simulated vtgate alone in a new network namespace."""
    why = why_no_namespaces()
    if why:
        pytest.skip(why)
    sim = ROOT_FOR_TOOLS / "vitess-sim" / "vitess_sim.py"
    # unshare, sh and env each exec the next, so the process id is the
    # simulator's.
    proc = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
         "env", f"HOSTNAME={CONTAINER_ID}", "/usr/bin/python3", str(sim),
         "--kind", "vtgate", "--querylog-rate", "0", "--port", "0"],
        stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening on "):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"simulator did not start: {line!r}")
    address = line.split()[-1]
    host, port = address.rsplit(":", 1)
    with socket.socket() as s:
        with pytest.raises(ConnectionRefusedError):
            s.connect((host, int(port)))  # not from the host's namespace
    yield proc, address
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def test_agent_watches_through_the_joined_namespace_and_ends_with_the_process(
        agent, aggregator, contained_vtgate):
    proc, address = contained_vtgate
    binding = f"{CONTAINER}@({address})"
    agent.start(agent.base_args(**{"binding-http": address, "binding": binding}))
    assert agent.wait_for_output(f"starting (binding {binding})"), agent.output()
    assert agent.wait_for_output(f"Joined net namespace of PID {proc.pid}"), agent.output()
    assert agent.wait_for_output(f"connected to VT on http://{address} [ok]"), agent.output()
    assert wait_for(lambda: any(o["name"].startswith("host.status.")
                                for o in aggregator.snapshot())), agent.output()

    proc.kill()
    proc.wait()
    # The watchdog looks every 5 seconds and then gives 10 more: about 15
    # seconds; 30 only bounds a hang.
    assert agent.proc.wait(timeout=30) == 0, agent.output()
    assert f"PID {proc.pid} disappeared, exiting in 10 seconds" in agent.output()


def test_binding_that_names_no_process_stops_the_agent(agent, contained_vtgate):
    _, address = contained_vtgate
    binding = f"HN=ffffffffffff@({address})"
    done = agent.run(agent.base_args(**{"binding-http": address, "binding": binding}))
    assert done.returncode == 1, done.stderr
    assert f"SetupNetNamespace cannot match bindings {binding}" in done.stderr
    assert done.stderr.rstrip().endswith(f"invalid binding namespace {binding}"), done.stderr
