#!/usr/bin/env bash
# The agent's main job against the bundled Vitess simulator and local sinks:
# sets up the machine, builds, starts a simulated vtgate (or vttablet with
# KIND=vttablet-master), a stand-in aggregator and a stand-in service API,
# runs the agent for DEMO_SECONDS (default 8) and stops it with SIGTERM as a
# supervisor would. The simulator streams a generated query log at
# QUERYLOG_RATE lines/s (default 2000) and the agent runs off-host, so query
# metrics come out beside the status metrics (OFFHOST=false turns that off).
# Shows the decoded metrics, a few query samples as the API received them and
# the API requests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release tw-vitess-metrics
AGENT=$ROOT/build/release/src/agents/tw-vitess-metrics/tw-vitess-metrics
PY=/usr/bin/python3

WORK=$(mktemp -d /tmp/tw-demo.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

wait_line() {  # wait_line <file> <text>
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: $1 never said '$2'" >&2; return 1
}

$PY tools/vitess-sim/vitess_sim.py --kind "${KIND:-vtgate}" --querylog-mode firehose \
  --querylog-rate "${QUERYLOG_RATE:-2000}" >"$WORK/vitess.out" 2>&1 &
pids+=($!)
$PY tools/aggr-sink/aggr_sink.py --unix "$WORK/aggr.sock" >"$WORK/metrics.txt" 2>"$WORK/aggr.err" &
pids+=($!)
$PY tools/api-sink/api_sink.py >"$WORK/api.txt" 2>"$WORK/api.err" &
pids+=($!)
wait_line "$WORK/vitess.out" listening
wait_line "$WORK/aggr.err" listening
wait_line "$WORK/api.err" listening
VITESS=$(sed -n 's/^listening on //p' "$WORK/vitess.out")
API=$(sed -n 's/^listening on //p' "$WORK/api.err")

echo "== agent: Vitess ${KIND:-vtgate} at $VITESS, aggregator $WORK/aggr.sock, API $API"
"$AGENT" --host-id=42 --api-token=demo-token --api-uri="$API" --binding-http="$VITESS" \
  --aggr-uri="$WORK/aggr.sock" --log-type=stderr --lock-dir="$WORK/lock" --config-file= \
  --enable-offhost="$( [ "${OFFHOST:-query-log}" = false ] && echo false || echo query-log)" \
  2>"$WORK/agent.log" &
agent=$!
sleep "${DEMO_SECONDS:-8}"
kill -TERM "$agent"
status=0
wait "$agent" || status=$?

echo "== agent log"
cat "$WORK/agent.log"
echo "== status metrics received by the aggregator (host ts name value kind), last second"
last=$(awk '$3 ~ /^host\.status\./ {print $2}' "$WORK/metrics.txt" | sort -n | tail -1)
awk -v t="$last" '$2 == t && $3 ~ /^host\.status\./' "$WORK/metrics.txt" | sort -k3
qlast=$(awk '$3 == "host.totals.queries.tput" {print $2}' "$WORK/metrics.txt" | sort -n | tail -1)
if [ -n "$qlast" ]; then
  echo "== off-host query metrics of log second $qlast: totals, then the busiest digests"
  awk -v t="$qlast" '$2 == t && $3 ~ /^host\.totals\.queries\./' "$WORK/metrics.txt" | sort -k3
  for q in $(awk -v t="$qlast" '$2 == t && $3 ~ /^host\.queries\.q\.[0-9a-f]+\.tput$/ {print $4, $3}' \
               "$WORK/metrics.txt" | sort -rn | head -3 | awk '{sub(/\.tput$/, "", $2); print $2}'); do
    awk -v t="$qlast" -v q="$q." '$2 == t && index($3, q) == 1' "$WORK/metrics.txt" | sort -k3
  done
fi
echo "== a few query samples as the API received them (text decoded from Base64)"
$PY - "$WORK/api.txt" <<'EOF'
import base64, json, sys
shown = []
for line in open(sys.argv[1]):
    parts = line.rstrip("\n").split(" ", 3)
    if len(parts) == 4 and parts[1] == "POST" and parts[2].endswith("/queries/samples"):
        shown += json.loads(parts[3])[:3 - len(shown)]
    if len(shown) == 3:
        break
for s in shown:
    s["text"] = base64.b64decode(s["text"]).decode("utf-8", "replace")
    print(json.dumps(s))
EOF
echo "== requests received by the API"
cut -c1-200 "$WORK/api.txt"
echo "== agent exit status $status (files in $WORK)"
exit "$status"
