"""Connecting to the Vitess endpoint at start-up, as a whole process: the
credentials fetch and its back-off, what the service API is told (asserts,
cluster, role), a stop during the wait, and the exit when the endpoint
cannot be reached and the configuration is not fetched."""
import json
import socket
import threading
import time

import pytest

from conftest import VitessSim, free_port, wait_for

CREDENTIALS = "/api/v2/hosts/42/credentials?type=vitess"
ASSERTS = "/api/v2/asserts/asserts"
CLUSTER = "/api/v2/hosts/42/cluster"
HOST_CONFIG = "/api/v2/hosts/42/config"
# The simulator's command lines name the topology etcd2,
# etcd-global-client.vitess.svc:2379, /vitess/global; the cluster id is the
# first eight bytes of the MD5 of those three joined by commas.
TOPOLOGY = "etcd2,etcd-global-client.vitess.svc:2379,/vitess/global"
CLUSTER_ID = "0ac5053de1dc946c"
ROLE_LOGGED = "offhost="  # the line written after the role report


def connected_assert(check_ts):
    return {"id": 0, "host": 42, "assertType": 0, "checkTs": check_ts, "lastSeen": 0,
            "passed": True, "suppressed": 0, "userSuppressed": 0,
            "condition": "agent.db.connection",
            "message": "Connected to the database successfully.", "severity": "warn"}


@pytest.mark.parametrize("kind,role,version", [
    ("vtgate", {"replica-state": "", "role": "vtgate"}, 4),
    ("vttablet-replica", {"replica-state": "replica", "role": "vttablet"}, 4),
    # Double-dash flags, "-" between words, "--topo-global-root=...", and a
    # "primary" tablet reported with the state the service knows, "master".
    ("vtgate", {"replica-state": "", "role": "vtgate"}, 23),
    ("vttablet-master", {"replica-state": "master", "role": "vttablet"}, 23),
])
def test_service_hears_credentials_fetch_assert_cluster_and_role(agent, api, kind, role,
                                                                 version):
    api.set_response("PUT", CLUSTER, 200, {"cluster": 7})
    sim = VitessSim(kind, version=version)
    try:
        before = int(time.time())
        agent.start(agent.base_args(**{"binding-http": sim.address}))
        assert agent.wait_for_output(ROLE_LOGGED), agent.output()
        after = int(time.time())
        assert agent.stop() == 0
    finally:
        sim.close()

    fetch = api.matching("GET", CREDENTIALS)
    assert len(fetch) == 1, api.requests
    assert fetch[0].header("Authorization") == "Bearer test-token"
    assert fetch[0].json() == {}

    asserts = api.matching("POST", ASSERTS)
    assert len(asserts) == 1, api.requests
    body = asserts[0].json()
    assert len(body) == 1 and before <= body[0]["checkTs"] <= after, body
    assert body == [connected_assert(body[0]["checkTs"])]
    # Members come in the record's declared order, compressed as JSON.
    assert list(body[0]) == list(connected_assert(0)), list(body[0])
    assert asserts[0].header("Content-Encoding") == "gzip"
    assert asserts[0].header("Content-Type") == "application/json"

    cluster = api.matching("PUT", CLUSTER)
    assert [r.json() for r in cluster] == [{"name": CLUSTER_ID}]
    config = api.matching("PUT", HOST_CONFIG)
    assert [r.json() for r in config] == [role]

    order = [r.path for r in api.requests if r.path in (CREDENTIALS, ASSERTS, CLUSTER, HOST_CONFIG)]
    assert order == [CREDENTIALS, ASSERTS, CLUSTER, HOST_CONFIG], order
    out = agent.output()
    assert f'running on cluster "{CLUSTER_ID}" ({TOPOLOGY}) with id 7' in out
    assert f"role=({role['role']},{role['replica-state']})" in out


class Dropper:
    """An endpoint that accepts connections and closes them at once, so
    every health check fails; counts the connections."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()
            self.count += 1

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def test_bootstrap_backs_off_and_connects_once_the_endpoint_works(agent, api):
    dropper = Dropper()
    port = dropper.port
    try:
        agent.start(agent.base_args(**{"binding-http": f"127.0.0.1:{port}"}))
        # First pass at once, the next one after the 5 s back-off; each one
        # fetches credentials and tries the endpoint once.
        assert wait_for(lambda: dropper.count >= 2), agent.output()
    finally:
        dropper.close()
    sim = VitessSim("vtgate", port=port)
    try:
        # The third pass, 10 s after the second, finds a working endpoint.
        assert agent.wait_for_output(f"connected to VT on http://127.0.0.1:{port} [ok]",
                                     timeout=60), agent.output()
        assert agent.wait_for_output(ROLE_LOGGED), agent.output()
        assert agent.stop() == 0
    finally:
        sim.close()
    assert dropper.count == 2
    fetches = [r.at for r in api.matching("GET", CREDENTIALS)]
    assert len(fetches) == 3, fetches
    gaps = [b - a for a, b in zip(fetches, fetches[1:])]
    assert gaps[0] >= 4.9 and gaps[1] >= 9.9, gaps
    # While the agent is young and has no credentials from the service,
    # failures are not reported; the success is.
    asserts = [a for r in api.matching("POST", ASSERTS) for a in r.json()]
    assert [a["passed"] for a in asserts] == [True], asserts


def test_credentials_unknown_to_the_service_connect_with_the_defaults(agent, api):
    # A 404 ends the fetching for the pass at once; the endpoint needs no
    # credentials, so the first pass connects.
    api.set_response("GET", CREDENTIALS, 404, "not found")
    sim = VitessSim("vtgate")
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address}))
        assert agent.wait_for_output(ROLE_LOGGED), agent.output()
        assert agent.stop() == 0
    finally:
        sim.close()
    assert len(api.matching("GET", CREDENTIALS)) == 1
    assert [a["passed"] for r in api.matching("POST", ASSERTS) for a in r.json()] == [True]


def test_stop_signal_during_back_off_ends_the_bootstrap(agent, api):
    agent.start(agent.base_args(**{"binding-http": f"127.0.0.1:{free_port()}"}))
    assert wait_for(lambda: api.matching("GET", CREDENTIALS)), agent.output()
    assert agent.stop(timeout=30) == 0, agent.output()
    out = agent.output()
    assert "exiting on terminated" in out
    assert out.rstrip().endswith("[extra:clean]"), out
    # It left during the wait, not after another pass.
    assert len(api.matching("GET", CREDENTIALS)) == 1
    assert not api.matching("POST", ASSERTS)


class BlackHole:
    """An endpoint that never answers: "silent" accepts connections and
    reads nothing back; "full" keeps its accept queue full, so the kernel
    drops further connection attempts unanswered."""

    def __init__(self, kind):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.held = []
        if kind == "silent":
            self.sock.listen(8)
            threading.Thread(target=self._hold, daemon=True).start()
        else:
            self.sock.listen(0)
            while True:  # fill the queue until a connection attempt goes unanswered
                c = socket.socket()
                c.settimeout(1)
                try:
                    c.connect(("127.0.0.1", self.port))
                except socket.timeout:
                    c.close()
                    break
                self.held.append(c)

    def _hold(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        for c in self.held:
            c.close()
        self.sock.close()


@pytest.mark.parametrize("kind", ["silent", "full"])
def test_stop_during_a_health_check_that_never_ends_exits_clean(agent, api, kind):
    hole = BlackHole(kind)
    try:
        agent.start(agent.base_args(**{"binding-http": f"127.0.0.1:{hole.port}"}))
        assert wait_for(lambda: api.matching("GET", CREDENTIALS)), agent.output()
        if kind == "silent":
            assert wait_for(lambda: hole.held), agent.output()
        assert agent.stop(timeout=30) == 0, agent.output()
    finally:
        hole.close()
    out = agent.output()
    assert out.rstrip().endswith("[extra:clean]"), out


@pytest.mark.parametrize("endpoint,creds,dsn,error", [
    ("closed", None, ":***@:/", ""),
    ("http500", None, ":***@:/", " : HTTP 500"),
    ("ok-newline", None, ":***@:/",
     " : VT /debug/health: expected 'ok' or 'not ok' and got \"ok\\n\""),
    ("http500", {"user": "mon", "pass": "s3cret", "host": "db1", "port": "3306", "db": "app"},
     "mon:****@db1:3306/app", " : HTTP 500"),
])
def test_without_fetching_config_an_unreachable_endpoint_ends_with_status_2(
        agent, api, tmp_path, endpoint, creds, dsn, error):
    if endpoint == "closed":
        binding = f"127.0.0.1:{free_port()}"
    else:
        # The fake service doubles as a broken Vitess endpoint.
        binding = api.url.removeprefix("http://")
        status, body = (500, "boom") if endpoint == "http500" else (200, "ok\n")
        api.set_response("GET", "/debug/health", status, body)
    creds_file = ""
    if creds:
        (tmp_path / "creds.json").write_text(json.dumps(creds))
        creds_file = str(tmp_path / "creds.json")
    done = agent.run(agent.base_args(**{"binding-http": binding, "fetch-config": "false",
                                        "credentials-file": creds_file}))
    assert done.returncode == 2, done.stderr
    lines = [line for line in done.stderr.splitlines() if "cannot connect to db @ " in line]
    assert len(lines) == 1, done.stderr
    assert f"cannot connect to db @ {{{dsn}}} + {{}}{error}" in lines[0], lines[0]
    assert "s3cret" not in done.stderr
    assert not [r for r in api.requests if "/credentials" in r.path or r.path == ASSERTS]
