"""Off-host query metrics end to end: the simulator streams a query log, the
agent turns it into per-second query metrics at the stand-in aggregator."""
import bisect
import calendar
import collections
import decimal
import hashlib
import json
import math
import random
import time
import urllib.request

from conftest import ROOT, VitessSim, wait_for
from querylog_script import stamp, vtgate_line, write_log

STARTING = "tw-vitess-metrics version"
LOG = ROOT / "testdata" / "vitess" / "querylog" / "vtgate.txt"


def executes_per_second(path):
    """Execute lines per end-time second (UTC), read independently of the agent."""
    counts = collections.Counter()
    for line in path.read_text().splitlines():
        fields = line.split("\t")
        if fields[0] == "Execute":
            counts[calendar.timegm(time.strptime(fields[6][:19], "%Y-%m-%d %H:%M:%S"))] += 1
    return counts


def test_scripted_log_gives_each_second_its_totals_then_the_agent_stops(agent, aggregator):
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "500", "--querylog-file", str(LOG),
                                        "--querylog-once"))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}), env={"TZ": "UTC"})
        # The stream ends for good: the agent shuts itself down.
        assert agent.proc.wait(timeout=60) == 0, agent.output()
    finally:
        sim.close()
    out = agent.output()
    assert "startMonitoringQuerylog failed: EOF" in out, out
    assert out.rstrip().endswith("[extra:clean]"), out

    counts = executes_per_second(LOG)
    seconds = sorted(counts)
    # A second's metrics go out when the next second begins, stamped with it;
    # the last second never ends.
    want = {seconds[i + 1]: counts[seconds[i]] for i in range(len(seconds) - 1)}
    got = {o["ts"]: o["value"] for o in aggregator.snapshot()
           if o["name"] == "host.totals.queries.tput"}
    assert got == want, out


def test_stop_signal_mid_stream_exits_cleanly(agent, aggregator):
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "2000", "--querylog-mode",
                                        "firehose"))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}))
        assert wait_for(lambda: any(o["name"] == "host.totals.queries.tput"
                                    for o in aggregator.snapshot()), timeout=60), agent.output()
        assert agent.stop() == 0
    finally:
        sim.close()
    out = agent.output()
    assert out.rstrip().endswith("[extra:clean]"), out
    assert "startMonitoringQuerylog failed:" in out


# One busy second of a scripted log, then one line of the next second, which
# makes the agent emit the busy one. Family A holds more values than the
# quantile stream buffers (its summary answers), family B fewer (its buffer
# answers exactly); the durations include each band's edge cases.
BUSY = 1_700_000_000
FAMILY_A = ("select sku from product where sku = :vtg1", "select sku from product where sku=?")
FAMILY_B = ("select email from customer where email = :vtg1",
            "select email from customer where email=?")
EDGE_DURATIONS = ["0.000100", "0.00010001", "0.005000", "1.000000", "5.0", "0.000001",
                  "0.000000"]
BANDS = [(0.0001, "0000000us_0000100us"), (0.0005, "0000100us_0000500us"),
         (0.001, "0000500us_0001000us"), (0.005, "0001000us_0005000us"),
         (0.01, "0005000us_0010000us"), (0.02, "0010000us_0020000us"),
         (0.04, "0020000us_0040000us"), (0.08, "0040000us_0080000us"),
         (0.16, "0080000us_0160000us"), (0.32, "0160000us_0320000us"),
         (0.64, "0320000us_0640000us"), (1.0, "0640000us_1000000us"),
         (math.inf, "1000000us_inf")]


def scripted_busy_second(tmp_path):
    """Writes the log; returns {family digest: durations in ns} of the busy second."""
    rng = random.Random(7)
    durations = {FAMILY_A[1]: [], FAMILY_B[1]: []}
    lines = []
    for i in range(700):
        sql, digest = FAMILY_A if i < 600 else FAMILY_B
        text = EDGE_DURATIONS[i] if i < len(EDGE_DURATIONS) else \
            "%.6f" % min(rng.expovariate(1 / 0.002), 3.0)
        durations[digest].append(int(decimal.Decimal(text) * 10**9))
        lines.append(vtgate_line(stamp(BUSY, i * 1000), text, sql, {"vtg1": ("INT64", i)}))
    lines.append(vtgate_line(stamp(BUSY + 1), "0.000500", "commit", stmt="COMMIT"))
    return write_log(tmp_path / "busy.txt", lines), durations


def family_name(digest):
    return "host.queries.q." + hashlib.md5(digest.encode()).hexdigest()[:16]


def assert_p99_within_rank_error(reported_us, values_ns, epsilon):
    """The stream's answer must be one of the values, at a rank within
    epsilon * n of the nearest rank ceil(0.99 n) (its stated error bound; a
    stream holding fewer values than its buffer answers exactly)."""
    v = sorted(values_ns)
    n = len(v)
    got = round(reported_us * 1000)
    lo, hi = bisect.bisect_left(v, got) + 1, bisect.bisect_right(v, got)
    assert lo <= hi, f"{got} ns is not one of the values"
    target = math.ceil(0.99 * n)
    nearest = min(max(target, lo), hi)
    assert abs(nearest - target) <= epsilon * n, (got, lo, hi, target)


def test_one_second_of_statistics_matches_an_independent_count(agent, aggregator, tmp_path):
    log, durations = scripted_busy_second(tmp_path)
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "5000", "--querylog-file", str(log),
                                        "--querylog-once"))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log",
                                       "disable-db-metrics": "true"}), env={"TZ": "UTC"})
        assert agent.proc.wait(timeout=60) == 0, agent.output()
    finally:
        sim.close()
    got = {o["name"]: o for o in aggregator.snapshot() if o["ts"] == BUSY + 1}
    assert got, agent.output()

    every = [d for ds in durations.values() for d in ds]
    counted = [d for d in every if d > 0]
    assert got["host.totals.queries.tput"]["value"] == len(counted)
    assert got["host.totals.queries.time_us"]["value"] == sum(counted) // 1000
    # The totals keep a tighter error bound than the families.
    assert_p99_within_rank_error(got["host.totals.queries.p99_latency_us"]["value"], every, 0.001)
    for digest, epsilon in ((FAMILY_A[1], 0.01), (FAMILY_B[1], 0.01)):
        name = family_name(digest)
        assert got[name + ".tput"]["value"] == sum(1 for d in durations[digest] if d > 0)
        assert_p99_within_rank_error(got[name + ".p99_latency_us"]["value"], durations[digest],
                                     epsilon)

    # Bands: the first whose bound is at least the duration; 1 us and less
    # are not timings.
    want = collections.Counter()
    for d in every:
        if decimal.Decimal(d) / 10**9 > decimal.Decimal("0.000001"):
            want[next(label for bound, label in BANDS
                      if decimal.Decimal(d) / 10**9 <= decimal.Decimal(str(bound)))] += 1
    for _, label in BANDS:
        o = got[f"host.totals.queries.latency.band_{label}.count"]
        assert (o["value"], o["type"]) == (want[label], "c"), label

    # Without database metrics the other family kinds are still there.
    assert not any(name.startswith("host.dbs.") for name in got)
    for name in ("host.users.app_user.tput", "host.callers.10_20_5_11.tput",
                 "host.verbs.select.tput"):
        assert got[name]["value"] == len(counted), name


def test_stream_reopened_after_its_time_out_goes_on_with_the_new_lines(agent, aggregator,
                                                                       tmp_path):
    # The first stream sends one second and the first line of the next, then
    # stays open and silent until the client's time-out cuts it; the reopened
    # stream goes on with that second and one more. A third stream (should
    # the second one also time out before the test ends) is silent.
    s = BUSY
    first = [vtgate_line(stamp(s, i * 1000), "0.000500", "select 1") for i in range(3)]
    first.append(vtgate_line(stamp(s + 1, 0), "0.000500", "select 1"))
    second = [vtgate_line(stamp(s + 1, 1000 + i), "0.000500", "select 1") for i in range(4)]
    second += [vtgate_line(stamp(s + 2, i), "0.000500", "select 1") for i in range(5)]
    second.append(vtgate_line(stamp(s + 3, 0), "0.000500", "select 1"))
    logs = [write_log(tmp_path / "first.txt", first), write_log(tmp_path / "second.txt", second),
            write_log(tmp_path / "silent.txt", [])]
    sim = VitessSim("vtgate", querylog=("--querylog-rate", "500", "--querylog-once",
                                        "--querylog-hold",
                                        *[a for log in logs for a in ("--querylog-file", str(log))]))
    try:
        agent.start(agent.base_args(**{"binding-http": sim.address,
                                       "enable-offhost": "query-log"}),
                    env={"TZ": "UTC", "TW_TEST_QUERYLOG_TIMEOUT_MS": "1500"})

        def tput():
            return {o["ts"]: o["value"] for o in aggregator.snapshot()
                    if o["name"] == "host.totals.queries.tput"}
        # Second s+2 is emitted only once the reopened stream has delivered.
        assert wait_for(lambda: s + 3 in tput(), timeout=60), agent.output()
        streams = json.load(urllib.request.urlopen(f"http://{sim.address}/sim/stats"))[
            "querylog_streams"]
        assert agent.proc.poll() is None, agent.output()
        # Read before the simulator goes: its end cuts the stream for good.
        out = agent.output()
    finally:
        sim.close()
    assert "query-log stream time-out shortened to 1500 ms" in out, out
    assert "startMonitoringQuerylog failed" not in out, out
    assert streams >= 2
    # Each second's lines counted once, across the reopen.
    assert {ts: v for ts, v in tput().items() if ts <= s + 3} == {s + 1: 3, s + 2: 5, s + 3: 5}
