#!/usr/bin/env bash
# Measures what the agent costs: runs the Release build off-host against the
# Vitess simulator's generated query log at RATE lines/s for SECONDS (after a
# 3-second warm-up) and prints its CPU time per second of wall time, its peak
# resident size and the query-log lines it processed per second.
#   bash scripts/cost.sh [RATE [SECONDS]]      (defaults 1000 and 20)
# QUERY_TAGS=true leaves the query tags on (their seen-tags sketch is the
# largest single allocation); by default they are off. OFFHOST=false runs the
# agent on-host: status metrics only, no query log. The simulator and the
# sinks run on the same machine and take CPU of their own: at high rates
# check that "processed" reaches RATE.
set -euo pipefail
cd "$(dirname "$0")/.."
RATE=${1:-1000}
SECONDS_RUN=${2:-20}
AGENT=build/release/src/agents/tw-vitess-metrics/tw-vitess-metrics
PY=/usr/bin/python3
[ -x "$AGENT" ] || { echo "cost: build $AGENT first (ninja -C build/release tw-vitess-metrics)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tw-cost.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
wait_line() {  # wait_line <file> <text>
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "cost: $1 never said '$2'" >&2; return 1
}
cpu_ms() {  # utime + stime of a process, in ms
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$1/stat"
}

$PY tools/vitess-sim/vitess_sim.py --kind vtgate --vitess-version 23 --querylog-mode firehose \
  --querylog-rate "$RATE" >"$WORK/vitess.out" 2>&1 &
pids+=($!)
$PY tools/aggr-sink/aggr_sink.py --unix "$WORK/aggr.sock" >"$WORK/metrics.txt" 2>"$WORK/aggr.err" &
pids+=($!)
$PY tools/api-sink/api_sink.py >/dev/null 2>"$WORK/api.err" &
pids+=($!)
wait_line "$WORK/vitess.out" listening
wait_line "$WORK/aggr.err" listening
wait_line "$WORK/api.err" listening

"$AGENT" --host-id=42 --api-token=cost-token --api-uri="$(sed -n 's/^listening on //p' "$WORK/api.err")" \
  --binding-http="$(sed -n 's/^listening on //p' "$WORK/vitess.out")" --aggr-uri="$WORK/aggr.sock" \
  --log-type=stderr --lock-dir="$WORK/lock" --config-file= \
  --enable-offhost="$([ "${OFFHOST:-query-log}" = false ] && echo false || echo query-log)" \
  --enable-query-tags="${QUERY_TAGS:-false}" 2>"$WORK/agent.log" &
agent=$!
pids+=("$agent")
alive() {
  kill -0 "$agent" 2>/dev/null && return 0
  echo "cost: the agent ended early; its log ($WORK/agent.log) ends:" >&2
  tail -n 5 "$WORK/agent.log" >&2
  exit 1
}
sleep 3
alive
c0=$(cpu_ms "$agent")
sleep "$SECONDS_RUN"
alive
c1=$(cpu_ms "$agent")
rss=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
kill -TERM "$agent"
wait "$agent" || true
processed=$(awk '$3 == "agents.tw_vitess_metrics.queries.tput" {print $2, $4}' "$WORK/metrics.txt" |
  sort -n | awk 'NR == 1 {t0 = $1; v0 = $2} {t = $1; v = $2} END {if (t > t0) printf "%.0f", (v - v0) / (t - t0); else print 0}')
awk -v c0="$c0" -v c1="$c1" -v s="$SECONDS_RUN" -v rss="$rss" -v rate="$RATE" -v p="$processed" \
  'BEGIN {printf "rate %s lines/s: CPU %.0f ms/s, peak RSS %.1f MB, processed %s lines/s\n", rate, (c1 - c0) / s, rss / 1024, p}'
