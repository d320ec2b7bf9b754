"""The API client over real HTTP against the fake service API."""
import base64
import json
import subprocess

import pytest

from conftest import find_binary
from fake_api import FakeApi

TOKEN = "tok-e2e"
P = "/api/v2"

# op -> (method, path, decoded JSON body)
ENDPOINTS = {
    "checkin": ("POST", "/hosts/42/agents/tw-vitess-metrics/checkin",
                {"pid": 123, "version": "1.8.283", "started": 1700000000, "sha": "abc",
                 "ts": 1700000060,
                 "tasks": [{"name": "GetApiTraffic", "status": "Ok", "event": "",
                            "ts": 1700000059}]}),
    "features": ("POST", "/hosts/42/agents/tw-vitess-metrics/features", None),
    "getconfig": ("GET", "/hosts/42/agents/tw-vitess-metrics/config", {}),
    "reportconfig": ("PUT", "/hosts/42/agents/tw-vitess-metrics/config/current?version=1",
                     {"Elems": {"api-token": {"value": "secret", "source": "flag",
                                              "sensitive": True},
                                "log-level": {"value": "6", "source": "default"}}}),
    "profile": ("POST", "/hosts/42/agents/tw-vitess-metrics/profiles/cpu",
                base64.b64encode(b"\x01\x02").decode()),
    "event": ("POST", "/events", None),
    "putconfig": ("PUT", "/hosts/42/config", {"tablet_type": "primary"}),
    "getcreds": ("GET", "/hosts/42/credentials?type=vitess", {}),
    "setcreds": ("PUT", "/hosts/42/credentials?type=vitess", {"user": "u"}),
    "variables": ("PUT", "/hosts/42/variables", {"version": "15"}),
    "cluster": ("PUT", "/hosts/42/cluster", {"name": "main"}),
    "tags": ("PUT", "/hosts/42/tags",
             {"additions": [{"key": "env", "value": "prod"}], "removals": ["old"]}),
    "queries": ("PUT", "/queries", None),
    "samples": ("POST", "/queries/samples", None),
    "asserts": ("POST", "/asserts/asserts", None),
}
WRITES = [op for op, (method, _, _) in ENDPOINTS.items() if method != "GET"]


@pytest.fixture
def api():
    fake = FakeApi()
    yield fake
    fake.close()


def drive(api, ops, *flags):
    out = subprocess.run(
        [str(find_binary("apiclient_driver")), "--base", api.url + "/api", "--token", TOKEN,
         *flags, *ops],
        capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_every_endpoint_sends_the_right_request(api):
    api.set_response("GET", P + "/hosts/42/agents/tw-vitess-metrics/config", 200,
                     {"log-level": "6"})
    api.set_response("GET", P + "/hosts/42/credentials?type=vitess", 200, {"user": "vt"})
    api.set_response("PUT", P + "/hosts/42/cluster", 200, {"cluster": 3})
    results = drive(api, list(ENDPOINTS) + ["stats"])

    by_op = {r["op"]: r for r in results}
    for op in ENDPOINTS:
        assert by_op[op]["error"] == "", (op, by_op[op])
        assert by_op[op]["status"] == 200, op
    assert by_op["getconfig"]["value"] == {"log-level": "6"}
    assert by_op["getcreds"]["value"] == {"user": "vt"}
    assert by_op["cluster"]["value"] == 3

    seen = api.requests
    assert len(seen) == len(ENDPOINTS)
    for req, (op, (method, path, body)) in zip(seen, ENDPOINTS.items()):
        assert (req.method, req.path) == (method, P + path), op
        assert req.header("Authorization") == "Bearer " + TOKEN
        assert req.header("User-Agent") == "tarnwhistle-api-client/v0.2.4"
        assert req.header("Accept") == "application/json"
        assert req.header("Cache-Control") == "no-cache, no-store"
        assert req.header("Pragma") == "no-cache"
        assert req.header("Content-Type") == "application/json"
        assert req.header("Content-Encoding") == "gzip", op
        if body is not None:
            assert req.json() == body, op

    records = {op: req.json() for req, op in zip(seen, ENDPOINTS)}
    assert records["features"][0]["name"] == "Query Samples"
    assert records["event"]["type"] == "Agent Startup"
    assert records["event"]["group"] == "system"
    assert records["queries"][0]["id"] == "18446744073709551615"
    assert records["samples"][0]["query"] == "5"
    assert records["samples"][0]["text"] == base64.b64encode(b"select 1").decode()
    assert (records["asserts"][0]["id"], records["asserts"][0]["host"]) == (1, 42)

    # Traffic statistics count the compressed bytes per first path segment.
    stats = by_op["stats"]
    assert stats["requests"] == len(ENDPOINTS)
    want = {}
    for req in seen:
        seg = req.path[len(P) + 1:].split("/")[0]
        want[seg] = want.get(seg, 0) + len(req.raw_body)
    assert stats["segments"] == want
    assert stats["bytes_sent"] == sum(want.values())


def test_read_only_sends_no_writes(api):
    results = drive(api, list(ENDPOINTS), "--read-only")
    for r in results:
        if r["op"] in WRITES and r["op"] != "cluster":
            assert (r["status"], r["error"]) == (200, ""), r
    assert [(q.method, q.path) for q in api.requests] == [
        ("GET", P + "/hosts/42/agents/tw-vitess-metrics/config"),
        ("GET", P + "/hosts/42/credentials?type=vitess"),
    ]


def test_status_error_names_the_bytes_sent(api):
    api.set_response("POST", P + "/events", 404, {"message": "no such host"})
    [r] = drive(api, ["event"])
    sent = len(api.requests[0].raw_body)
    assert r["status"] == 404
    assert r["error"] == f"HTTP Status Code: 404 Not Found [sending {sent} bytes]"


def test_redirect_is_not_followed(api):
    target = api.url + "/elsewhere"
    api.set_response("GET", P + "/hosts/42/agents/tw-vitess-metrics/config", 302, "",
                     headers={"Location": target})
    [r] = drive(api, ["getconfig"])
    assert r["status"] == 302
    assert r["error"] == f'Get "{target}": api-client does not follow HTTP redirects'
    assert [q.path for q in api.requests] == [P + "/hosts/42/agents/tw-vitess-metrics/config"]


def test_slow_api_hits_the_time_out(api):
    api.set_response("POST", P + "/events", 200, "", hold=True)
    [r] = drive(api, ["event"], "--timeout-ms", "300")
    assert r["status"] == 0
    assert r["error"].startswith(f'Post "{api.url}/api/v2/events": ')
    assert "timed out" in r["error"].lower()
