#!/usr/bin/env python3
"""Prints what the agent sent during the demo, decoded and grouped.

Reads the aggregator sink's lines ("host ts name value kind") and the API
sink's lines ("API METHOD PATH BODY"), both written by tools/*-sink, and
prints: the status metrics of the last full second, the query metrics of one
log second (totals and the busiest digests), a few query samples with their
text decoded, and a short summary: metrics per second, families, samples
and the API requests by kind.
"""
import argparse
import base64
import collections
import json
import re
import sys


def read_metrics(path):
    rows = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5:
                host, ts, name, value, kind = parts
                rows.append((int(ts), name, value, kind))
    return rows


def read_api(path):
    reqs = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 3)
            if len(parts) >= 3 and parts[0] == "API":
                reqs.append((parts[1], parts[2], parts[3] if len(parts) == 4 else ""))
    return reqs


def request_kind(method, path):
    """The request without its identifiers: /api/hosts/42/checkins -> /hosts/<id>/checkins."""
    path = path.split("?")[0]
    if path.startswith("/api"):
        path = path[len("/api"):]
    path = re.sub(r"/[0-9a-f]{8,}(?=/|$)|/\d+(?=/|$)", "/<id>", path)
    return f"{method} {path}"


def print_points(rows, indent="  "):
    width = max((len(n) for _, n, _, _ in rows), default=0)
    for _, name, value, kind in sorted(rows, key=lambda r: r[1]):
        print(f"{indent}{name:<{width}}  {value:>14} {kind}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("metrics")
    ap.add_argument("api")
    args = ap.parse_args(argv)
    metrics = read_metrics(args.metrics)
    reqs = read_api(args.api)

    status = [r for r in metrics if r[1].startswith("host.status.")]
    seconds = sorted({r[0] for r in status})
    # The last second may be cut short by the stop; show the one before.
    shown = seconds[-2] if len(seconds) > 1 else (seconds[-1] if seconds else None)
    if shown is not None:
        rows = [r for r in status if r[0] == shown]
        print(f"== status metrics of second {shown}: {len(rows)} points from /debug/vars")
        print_points(rows)

    query = [r for r in metrics if r[1].startswith("host.") and not r[1].startswith("host.status.")]
    qseconds = sorted({r[0] for r in query if r[1] == "host.totals.queries.tput"})
    if qseconds:
        qs = qseconds[-2] if len(qseconds) > 1 else qseconds[-1]
        rows = [r for r in query if r[0] == qs]
        print(f"== query metrics of log second {qs}: totals")
        print_points([r for r in rows if r[1].startswith("host.totals.queries.")
                      and ".latency." not in r[1] and ".tagged" not in r[1]])
        bands = [r for r in rows if ".latency.band_" in r[1] and float(r[2]) > 0]
        print("== latency bands with queries (of 13)")
        print_points(bands)
        busiest = sorted(((float(r[2]), r[1][:-len(".tput")]) for r in rows
                          if re.fullmatch(r"host\.queries\.q\.[0-9a-f]{16}\.tput", r[1])),
                         reverse=True)[:3]
        for count, prefix in busiest:
            print(f"== busiest digest {prefix.rsplit('.', 1)[1]}: {count:g} executions")
            print_points([r for r in rows if r[1].startswith(prefix + ".")], indent="    ")

    samples = []
    for method, path, body in reqs:
        if method == "POST" and path.split("?")[0].endswith("/queries/samples"):
            try:
                samples += json.loads(body)
            except ValueError:
                pass
    if samples:
        print(f"== query samples: {len(samples)} uploaded; the first 3 (text decoded from Base64)")
        for s in samples[:3]:
            if s.get("text"):
                s["text"] = base64.b64decode(s["text"]).decode("utf-8", "replace")
            print("  " + json.dumps(s))

    kinds = collections.Counter(request_kind(m, p) for m, p, _ in reqs)
    print("== summary")
    all_seconds = sorted({r[0] for r in metrics})
    span = max(1, len(all_seconds))
    by_group = collections.Counter(
        "status" if r[1].startswith("host.status.") else
        "self" if r[1].startswith("agents.") else "query" for r in metrics)
    print(f"  metrics: {len(metrics)} points over {span} s, {len(metrics) / span:.0f} per second"
          f" (status {by_group['status'] / span:.0f}/s, query {by_group['query'] / span:.0f}/s,"
          f" self {by_group['self'] / span:.0f}/s)")
    families = collections.defaultdict(set)
    for _, name, _, _ in query:
        m = re.match(r"host\.(queries\.q|dbs|users|callers|verbs|queries\.tagged)\.([^.]+)", name)
        if m:
            families[m.group(1)].add(m.group(2))
    if families:
        order = [("queries.q", "digests"), ("dbs", "databases"), ("users", "users"),
                 ("callers", "callers"), ("verbs", "verbs"), ("queries.tagged", "tag names")]
        print("  query families: " + ", ".join(f"{len(families[k])} {label}" for k, label in order))
    sample_posts = sum(1 for m, p, _ in reqs if m == "POST" and p.split("?")[0].endswith("/queries/samples"))
    print(f"  query samples: {len(samples)} in {sample_posts} uploads")
    print(f"  API requests: {len(reqs)}, by kind:")
    for kind, n in sorted(kinds.items(), key=lambda kv: kv[0].split(" ", 1)[1]):
        print(f"    {n:5d}  {kind}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
