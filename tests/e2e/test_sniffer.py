"""On-host samples end to end: a stand-in sniffer connects to the agent's
unix socket and streams samples, which reach the fake API through sample
delivery."""
import base64
import os
import socket
import stat

from conftest import VitessSim, wait_for
from sniffer_peer import SnifferPeer

SAMPLES_PATH = "/api/v2/queries/samples"


def uploaded(api):
    return [s for r in api.matching("POST", SAMPLES_PATH) for s in r.json()]


def start(agent, sim):
    """Starts the agent and waits for its socket, which only the agent's
    user may use (mode 0700; a stale file left at the path has another)."""
    agent.start(agent.base_args(**{"binding-http": sim.address,
                                   "enable-explains": "false"}))
    path = agent.socket_path()

    def ready():
        try:
            st = path.lstat()
        except FileNotFoundError:
            return False
        return stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
    assert wait_for(ready, timeout=20), agent.output()
    return path


def test_samples_reach_the_api_and_a_stop_with_a_peer_connected_is_clean(agent, api):
    # A file left by an earlier run sits where the socket goes.
    path = agent.socket_path()
    path.parent.mkdir(parents=True)
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(path))
    stale.close()
    assert stat.S_IMODE(path.lstat().st_mode) != 0o700

    sim = VitessSim("vtgate")
    try:
        start(agent, sim)
        peer = SnifferPeer(str(path))  # refused, were the stale socket still there
        peer.send_samples([
            {"Query": 5, "Database": "commerce", "User": "app", "Host": 42,
             "Ts": 1700000000, "Latency": 0.25, "Text": b"select 1", "ConnectionId": "17",
             "Plan": "{}"},
            {"Query": 2**64 - 1, "Text": b"select 2", "Truncated": True},
        ])
        assert wait_for(lambda: len(uploaded(api)) == 2, timeout=20), agent.output()
        first, second = uploaded(api)
        assert first["query"] == "5"
        assert first["db"] == "commerce"
        assert first["user"] == "app"
        assert first["host"] == 42
        assert first["ts"] == 1700000000
        assert first["latency"] == 0.25
        assert first["text"] == base64.b64encode(b"select 1").decode()
        assert first["connectionId"] == "17"
        assert second["query"] == str(2**64 - 1)
        assert second["truncated"] is True

        # SIGTERM while the sniffer is still connected.
        assert agent.stop() == 0
        assert peer.closed_by_agent()
        peer.close()
    finally:
        sim.close()
    out = agent.output()
    assert out.rstrip().endswith("[extra:clean]"), out


def test_a_second_connection_replaces_the_first(agent, api):
    sim = VitessSim("vtgate")
    try:
        path = start(agent, sim)
        first = SnifferPeer(str(path))
        first.send_samples([{"Query": 1, "Text": b"select 1"}])
        assert wait_for(lambda: len(uploaded(api)) == 1, timeout=20), agent.output()

        second = SnifferPeer(str(path))
        assert first.closed_by_agent(), agent.output()
        second.send_samples([{"Query": 2, "Text": b"select 2"}])
        assert wait_for(lambda: len(uploaded(api)) == 2, timeout=20), agent.output()
        assert [s["query"] for s in uploaded(api)] == ["1", "2"]

        # Garbage ends that connection with a warning; the next peer is served.
        second.send_raw(b"\x05hello")
        assert agent.wait_for_output("error reading sample:"), agent.output()
        assert second.closed_by_agent()
        third = SnifferPeer(str(path))
        third.send_samples([{"Query": 3, "Text": b"select 3"}])
        assert wait_for(lambda: len(uploaded(api)) == 3, timeout=20), agent.output()
        for p in (first, second, third):
            p.close()
    finally:
        sim.close()


def test_a_socket_path_that_is_a_symlink_is_refused(agent, tmp_path):
    path = agent.socket_path()
    path.parent.mkdir(parents=True)
    target = tmp_path / "elsewhere"
    target.write_text("keep")
    os.symlink(target, path)
    agent.start(agent.base_args())
    assert agent.proc.wait(timeout=30) == 1, agent.output()
    assert "refusing socket path" in agent.output()
    assert path.is_symlink() and target.read_text() == "keep"
