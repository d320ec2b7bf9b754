"""Query tags end to end: comment tags become per-tag metrics at the
aggregator and uploads to PUT /queries; a tag whose value changes with every
query switches tag metrics off with one "High Distinct Tag Rate" event."""
import collections

import pytest

from conftest import VitessSim, wait_for

TAGGED = "host.queries.tagged."
EVENT = "High Distinct Tag Rate"


def offhost(agent, sim, **more):
    return agent.base_args(**{"binding-http": sim.address, "enable-offhost": "query-log",
                              **more})


def tag_uploads(api):
    """(query id, tag key, tag value) of every tag the PUT /queries bodies
    carried, in order; records without tags are digests."""
    out = []
    for req in api.matching("PUT", "/api/v2/queries"):
        for rec in req.json():
            for key, values in (rec.get("tags") or {}).items():
                out.extend((rec["id"], key, v) for v in values)
    return out


def high_rate_events(api):
    return [e for e in (r.json() for r in api.matching("POST", "/api/v2/events"))
            if e["type"] == EVENT]


@pytest.mark.parametrize("uploads", ["true", "false"])
def test_stable_tags_become_metrics(agent, aggregator, uploads):
    # A few queries a second: below the rate the detector lets through while
    # it warms up. Tag metrics do not depend on the uploads.
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "5", "--querylog-mode", "firehose",
                                        "--querylog-tags", "stable"))
    try:
        agent.start(offhost(agent, sim, **{"enable-query-tags": uploads}))
        assert agent.wait_for_output("offhost=query-log"), agent.output()

        def names():
            return {o["name"] for o in aggregator.snapshot()}
        want = {TAGGED + "app.web.tput", TAGGED + "route.checkout.tput",
                "host.totals.queries.tagged.tput", "agents.tw_vitess_metrics.tags.avg_tput"}
        assert wait_for(lambda: want <= names(), timeout=30), (agent.output(), names())
        assert agent.stop() == 0
    finally:
        sim.close()
    assert ("Query Tags enabled" in agent.output()) == (uploads == "true"), agent.output()


def test_new_trace_id_on_every_query_switches_tag_metrics_off_once(agent, aggregator, api):
    # Log time runs 20 times faster than the wall clock: the detector's four
    # 90-second buckets pass in about 20 seconds.
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "3000", "--querylog-mode", "firehose",
                                        "--querylog-tags", "trace", "--querylog-time-scale", "20"))
    try:
        agent.start(offhost(agent, sim))
        assert wait_for(lambda: high_rate_events(api), timeout=60), agent.output()
        # The first upload of the tags accepted so far comes a minute after
        # the start.
        assert wait_for(lambda: tag_uploads(api), timeout=75), agent.output()
        assert agent.stop() == 0
    finally:
        sim.close()
    out = agent.output()
    assert 'tag "traceparent" triggered the Tag Rate detector' in out, out
    assert ('cannot blacklist individual tags ["traceparent"]; disabling tag metrics' in out), out

    events = high_rate_events(api)
    assert len(events) == 1, events
    assert events[0]["level"] == "warn"
    assert events[0]["metric"] == "agents.tw_vitess_metrics.tags.avg_tput"
    assert events[0]["host"] == 42

    obs = aggregator.snapshot()
    last = collections.defaultdict(int)
    first_totals = min(o["ts"] for o in obs if o["name"] == "host.totals.queries.tput")
    for o in obs:
        last[o["name"]] = max(last[o["name"]], o["ts"])
    # Every period holds far more tagged queries than the warm-up lets
    # through: at most a short first second has tag metrics, and the rate
    # gauge ends when tagging goes off while query metrics go on.
    assert all(o["ts"] <= first_totals + 1 for o in obs if o["name"].startswith(TAGGED)), \
        [o for o in obs if o["name"].startswith(TAGGED)][:5]
    gauge_end = last["agents.tw_vitess_metrics.tags.avg_tput"]
    assert 0 < gauge_end < last["host.totals.queries.tput"] - 20

    # Each query's stable tags went up once; trace ids only up to the first
    # interval's limit.
    uploads = tag_uploads(api)
    counts = collections.Counter(uploads)
    assert max(counts.values()) == 1, counts.most_common(3)
    stable = {(k, v) for _, k, v in uploads if k in ("app", "route")}
    assert stable == {("app", "web"), ("route", "checkout")}, stable
    traces = [v for _, k, v in uploads if k == "traceparent"]
    assert 0 < len(traces) <= 300
    assert len(uploads) <= 300
