"""Off-host sampling through the binary: the simulator streams a scripted
vtgate query log once, and the fake service API (and, where used, the fake
security gateway) receive the digests of the new families and the samples
the agent picked. Every body is decoded here, independently of the agent's
encoders, and checked member by member."""
import base64
import hashlib
import json

import pytest

from conftest import VitessSim, wait_for
from fake_gateway import SAMPLES_PATH, FakeGateway
from querylog_script import stamp, vtgate_line, write_log

S = 1_700_000_000  # the log's busy second (UTC)
# Must never leave the agent when sample text is disabled: it sits in a bind
# value, in a literal of the SQL text and in an error message.
MARKER = "zq-marker-5b1e"

# (sql as logged, bind values, sample text, digest, error text, error code,
#  end second and microseconds, duration)
LINES = [
    ("select email from customer where email = :vtg1", {"vtg1": ("VARCHAR", MARKER)},
     f'select email from customer where email = "{MARKER}"',
     "select email from customer where email=?", "", "", (S, 100000), "0.001183"),
    (f"select id, total from corder where note = '{MARKER}' and id = :vtg1",
     {"vtg1": ("INT64", "7")},
     f"select id, total from corder where note = '{MARKER}' and id = \"7\"",
     "select id, total from corder where note=? and id=?",
     f"Duplicate entry '{MARKER}' for key 'PRIMARY'", "VT_UNKNOWN", (S, 400000),
     "0.002500"),
    ("update product set price = :vtg1 where sku = :vtg2",
     {"vtg1": ("INT64", "1299"), "vtg2": ("VARCHAR", "8 bytes")},
     'update product set price = "1299" where sku = "8 bytes"',
     "update product set price=? where sku=?", "", "", (S + 1, 5000), "0.000734"),
]

SAMPLE_MEMBERS = ["query", "db", "user", "origin", "applicationName", "host", "ts", "latency",
                  "text", "truncated"]


def leaks(body):
    """Whether `body` carries the marker as plain text or inside Base64 (at
    any of the three byte alignments)."""
    if MARKER.encode() in body:
        return True
    for pad in range(3):
        # Leave out the quanta that mix in the bytes around the marker.
        core = base64.b64encode(b"\0" * pad + MARKER.encode())[4:-4]
        if core in body:
            return True
    return False


def family_id(digest):
    """First 8 bytes of the digest's MD5, big-endian."""
    return int.from_bytes(hashlib.md5(digest.encode()).digest()[:8], "big")


EXPECTED = {family_id(digest): {"text": text, "digest": digest, "error": code, "ts": end[0],
                                "latency": float(duration)}
            for _, _, text, digest, _, code, end, duration in LINES}


@pytest.fixture
def scripted_sim(tmp_path):
    log = write_log(tmp_path / "querylog.txt", [
        vtgate_line(stamp(*end), duration, sql, values, error=error, rows=0 if error else 1)
        for sql, values, _, _, error, _, end, duration in LINES])
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "200", "--querylog-file", str(log),
                                        "--querylog-once", "--querylog-hold"))
    yield sim
    sim.close()


def start(agent, sim, **options):
    opts = {"binding-http": sim.address, "enable-offhost": "query-log"}
    opts.update(options)
    agent.start(agent.base_args(**opts), env={"TZ": "UTC"})


def samples_received(api):
    """Every sample the API received, each as its list of (member, value)."""
    out = []
    for r in api.matching("POST", "/api/v2/queries/samples"):
        out.extend(json.loads(r.body, object_pairs_hook=list))
    return out


def digests_received(api):
    return [q for r in api.matching("PUT", "/api/v2/queries")
            for q in json.loads(r.body, object_pairs_hook=list)]


def wait_for_every_family(agent, api):
    """Waits until every scripted family has a sample and a digest upload."""
    assert wait_for(lambda: {int(dict(s)["query"]) for s in samples_received(api)} >= set(EXPECTED)
                    and len(digests_received(api)) >= len(EXPECTED), timeout=30), agent.output()


def first_sample_per_family(api):
    got = {}
    for s in samples_received(api):
        got.setdefault(int(dict(s)["query"]), s)
    return got


def stop(agent):
    assert agent.stop() == 0
    out = agent.output()
    assert out.rstrip().endswith("[extra:clean]"), out
    return out


def test_samples_and_new_digests_reach_the_api_member_by_member(agent, api, aggregator,
                                                                 scripted_sim):
    start(agent, scripted_sim)
    wait_for_every_family(agent, api)
    assert any(leaks(r.body) for r in api.matching("POST", "/api/v2/queries/samples"))
    # The busy second's metrics went out when the next second began.
    assert wait_for(lambda: any(o["name"] == "host.dbs.unknown_database.tput"
                                for o in aggregator.snapshot()), timeout=30), agent.output()
    stop(agent)

    # Each new family's digest, once, as the API's query record.
    digests = digests_received(api)
    assert sorted(int(dict(q)["id"]) for q in digests) == sorted(EXPECTED)
    for q in digests:
        assert [k for k, _ in q] == ["id", "created", "type", "digest", "tags"]
        q = dict(q)
        assert isinstance(q["id"], str)  # 64-bit ids travel as decimal text
        assert q["digest"] == EXPECTED[int(q["id"])]["digest"]
        assert (q["created"], q["type"], q["tags"]) == (0, "", None)

    for qid, sample in first_sample_per_family(api).items():
        want = EXPECTED[qid]
        members = SAMPLE_MEMBERS + (["sampleerror"] if want["error"] else []) + ["FailedRules"]
        assert [k for k, _ in sample] == members, sample
        s = dict(sample)
        assert s["query"] == str(qid)
        assert (s["db"], s["user"], s["origin"], s["applicationName"], s["host"]) == \
            ("", "app_user", "10.20.5.11:49322", "", 42)
        assert s["ts"] == want["ts"]
        assert s["latency"] == want["latency"]
        assert base64.b64decode(s["text"], validate=True).decode() == want["text"]
        assert s["truncated"] is False
        assert s.get("sampleerror", "") == want["error"]
        assert s["FailedRules"] is None


@pytest.mark.parametrize("gateway_fails", [False, True], ids=["gateway-stores", "gateway-503"])
def test_texts_go_to_the_security_gateway_and_never_to_the_api(agent, api, scripted_sim,
                                                               gateway_fails):
    gw = FakeGateway()
    try:
        if gateway_fails:
            gw.fail_with(503)
        start(agent, scripted_sim, **{"security-gateway": gw.url})
        wait_for_every_family(agent, api)
        out = stop(agent)
    finally:
        gw.close()

    assert gw.requests, out
    for method, path, headers, raw, body in gw.requests:
        assert (method, path) == ("POST", SAMPLES_PATH)
        assert headers["Content-Encoding"] == "gzip" and raw[:2] == b"\x1f\x8b"
        assert headers["Content-Type"] == "application/json"
        assert headers["Authorization"] == "Bearer "
        assert headers["User-Agent"] == "tarnwhistle-sg-client/v0.1"
        for element in json.loads(body, object_pairs_hook=list):
            # No plan and no plan error from a query log: null and empty.
            assert element[1:] == [("plan", None), ("planErrMsg", "")], element
            assert element[0][0] == "text"

    assert not any(leaks(body) for r in api.requests for body in (r.raw_body, r.body))

    samples = first_sample_per_family(api)
    if gateway_fails:
        assert "SG SaveSamples failed [" in out and "HTTP Status Code: 503" in out, out
        # The texts are gone: stripped for the gateway, never sent instead.
        assert all(dict(s)["text"] == "" for s in samples.values())
        return
    stored = dict(gw.stored)
    for qid, sample in samples.items():
        ref = base64.b64decode(dict(sample)["text"]).decode()
        assert ref.startswith("TWSG:"), ref
        assert stored[ref[len("TWSG:"):]]["text"] == EXPECTED[qid]["text"]


def test_disabled_sample_text_never_leaves_the_agent(agent, api, scripted_sim):
    gw = FakeGateway()
    try:
        start(agent, scripted_sim, **{"disable-sampling-text": "true",
                                      "security-gateway": gw.url})
        wait_for_every_family(agent, api)
        out = stop(agent)
    finally:
        gw.close()
    assert "Sample text is disabled: Samples will have text stripped" in out, out
    # Without text there is nothing to keep on premises: no gateway client.
    assert gw.requests == []
    for sample in first_sample_per_family(api).values():
        s = dict(sample)
        assert (s["text"], s["textEmptyReason"]) == ("", "text-disabled")
    assert not any(leaks(body) for r in api.requests for body in (r.raw_body, r.body))


def test_sample_slots_above_the_sketch_limit_are_clamped_at_start_up(agent, api, scripted_sim):
    start(agent, scripted_sim, **{"max-sample-slots": "2000000"})
    # Decided before any task starts, so sampling runs instead of failing.
    wait_for_every_family(agent, api)
    out = stop(agent)
    warning = "--max-sample-slots=2000000 is above the largest supported size, using 1048588"
    assert warning in out and out.index(warning) < out.index("offhost="), out
    assert "[FATAL]" not in out
