#!/usr/bin/env python3
"""Writes the variables page of a busy v23 primary vttablet (about 1 MB) for
the variables-pass benchmark and the idle-CPU measurement.

It starts from testdata/vitess/debug_vars/vttablet_primary_v23.json (an
assembled v23 page, see testdata/vitess/PROVENANCE.md) and adds what a
tablet serving many tables publishes: the per-table query counters that
vttablet keeps by "table.PlanType" (QueryCounts, QueryCountsWithTabletType,
QueryErrorCounts, QueryErrorCountsWithCode, QueryRowsAffected,
QueryRowsReturned, QueryTimesNs) and the per-table and per-index schema
gauges (TableRows, TableFileSize, TableAllocatedSize,
TableClusteredIndexSize, IndexCardinality, IndexBytes). Values are written
as Go's expvar writes them: variables sorted by name, one per line, label
maps as {"a": 1, "b": 2} in an unspecified (here seeded random) key order.
The agent reads none of the added variables; they are what it must skip.

Usage: gen_busy_vttablet_page.py [TABLES] > vttablet_primary_v23_busy.json
"""
import json
import pathlib
import random
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BASE = ROOT / "testdata" / "vitess" / "debug_vars" / "vttablet_primary_v23.json"
PLANS = ["Select", "Insert", "Update", "Delete", "SelectLock", "UpdateLimit"]


def label_map(items, rng):
    items = list(items)
    rng.shuffle(items)
    return "{" + ", ".join(f"{json.dumps(k)}: {v}" for k, v in items) + "}"


def main():
    tables = int(sys.argv[1]) if len(sys.argv) > 1 else 780
    rng = random.Random(23)
    # The base page's own text of each variable, kept byte for byte.
    body = {}
    for line in BASE.read_text().splitlines()[1:-1]:
        name, value = line.rstrip(",").split(": ", 1)
        body[json.loads(name)] = value
    names = [f"t{i:04d}_" + rng.choice(["order", "item", "event", "ledger", "audit", "user"])
             for i in range(tables)]
    per_plan = {v: [] for v in ("QueryCounts", "QueryCountsWithTabletType", "QueryErrorCounts",
                                "QueryErrorCountsWithCode", "QueryRowsAffected",
                                "QueryRowsReturned", "QueryTimesNs")}
    schema = {v: [] for v in ("TableRows", "TableFileSize", "TableAllocatedSize",
                              "TableClusteredIndexSize", "IndexCardinality", "IndexBytes")}
    for t in names:
        for plan in rng.sample(PLANS, 4):
            n = rng.randrange(1, 10**8)
            per_plan["QueryCounts"].append((f"{t}.{plan}", n))
            per_plan["QueryCountsWithTabletType"].append((f"{t}.{plan}.PRIMARY", n))
            errors = rng.randrange(0, 1000)
            per_plan["QueryErrorCounts"].append((f"{t}.{plan}", errors))
            if errors:
                per_plan["QueryErrorCountsWithCode"].append((f"{t}.{plan}.ALREADY_EXISTS", errors))
            if plan.startswith("Select"):
                per_plan["QueryRowsReturned"].append((f"{t}.{plan}", n * rng.randrange(1, 50)))
            else:
                per_plan["QueryRowsAffected"].append((f"{t}.{plan}", n))
            per_plan["QueryTimesNs"].append((f"{t}.{plan}", n * rng.randrange(100000, 5000000)))
        rows = rng.randrange(0, 10**9)
        schema["TableRows"].append((t, rows))
        schema["TableFileSize"].append((t, rows * 180))
        schema["TableAllocatedSize"].append((t, rows * 200))
        schema["TableClusteredIndexSize"].append((t, rows * 120))
        for index in ("PRIMARY", f"idx_{t}_created", f"idx_{t}_owner"):
            schema["IndexCardinality"].append((f"{t}.{index}", rng.randrange(1, rows + 2)))
            schema["IndexBytes"].append((f"{t}.{index}", rows * rng.randrange(8, 64)))
    for name, items in {**per_plan, **schema}.items():
        body[name] = label_map(items, rng)
    sys.stdout.write("{\n" + ",\n".join(f"{json.dumps(k)}: {body[k]}" for k in sorted(body))
                     + "\n}\n")


if __name__ == "__main__":
    main()
