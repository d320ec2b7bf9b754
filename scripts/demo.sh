#!/usr/bin/env bash
# The agent's main job against the bundled Vitess simulator and local sinks:
# sets up the machine, builds, starts a simulated vtgate (or vttablet with
# KIND=vttablet-master), a stand-in aggregator and a stand-in service API,
# runs the agent for DEMO_SECONDS (default 8) and stops it with SIGTERM as a
# supervisor would. The simulated process is of Vitess release VITESS_VERSION
# (default 23: double-dash flags, "primary", the later variable names and
# query-log layout; 4 gives the oldest formats). It streams a generated query log at
# QUERYLOG_RATE lines/s (default 2000) and the agent runs off-host, so query
# metrics come out beside the status metrics (OFFHOST=false turns that off).
#
# Prints one line per step (the package manager's and the build's output go
# to the set-up log it names), then what the agent sent, decoded and grouped
# (tools/demo-report), ending with a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=/usr/bin/python3
KIND=${KIND:-vtgate}
VITESS_VERSION=${VITESS_VERSION:-23}
QUERYLOG_RATE=${QUERYLOG_RATE:-2000}
DEMO_SECONDS=${DEMO_SECONDS:-8}
OFFHOST=$([ "${OFFHOST:-query-log}" = false ] && echo false || echo query-log)

WORK=$(mktemp -d /tmp/tw-demo.XXXXXX)
LOG=$WORK/setup.log
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# step <what> <command...>: one line, the command's output to the set-up log.
step() {
  local what=$1
  shift
  printf '%-58s ' "$what"
  if "$@" >>"$LOG" 2>&1; then
    echo ok
  else
    echo FAILED
    echo "demo: the last lines of $LOG:" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}

wait_line() {  # wait_line <file> <text>
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: $1 never said '$2'" >&2
  return 1
}

echo "== set-up (output in $LOG)"
step "Debian packages (scripts/setup.sh)" bash scripts/setup.sh
step "configure the Release build (cmake, build/release)" \
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
step "build tw-vitess-metrics (ninja)" ninja -C build/release tw-vitess-metrics
AGENT=$ROOT/build/release/src/agents/tw-vitess-metrics/tw-vitess-metrics

$PY tools/vitess-sim/vitess_sim.py --kind "$KIND" --querylog-mode firehose \
  --vitess-version "$VITESS_VERSION" --querylog-rate "$QUERYLOG_RATE" >"$WORK/vitess.out" 2>&1 &
pids+=($!)
$PY tools/aggr-sink/aggr_sink.py --unix "$WORK/aggr.sock" >"$WORK/metrics.txt" 2>"$WORK/aggr.err" &
pids+=($!)
$PY tools/api-sink/api_sink.py >"$WORK/api.txt" 2>"$WORK/api.err" &
pids+=($!)
step "start a simulated $KIND of Vitess v$VITESS_VERSION" wait_line "$WORK/vitess.out" listening
step "start the stand-in aggregator and service API" \
  bash -c "$(declare -f wait_line); wait_line '$WORK/aggr.err' listening && wait_line '$WORK/api.err' listening"
VITESS=$(sed -n 's/^listening on //p' "$WORK/vitess.out")
API=$(sed -n 's/^listening on //p' "$WORK/api.err")

mode="on-host"
[ "$OFFHOST" = false ] || mode="off-host, query log at $QUERYLOG_RATE lines/s"
printf '%-58s ' "run the agent for $DEMO_SECONDS s ($mode)"
"$AGENT" --host-id=42 --api-token=demo-token --api-uri="$API" --binding-http="$VITESS" \
  --aggr-uri="$WORK/aggr.sock" --log-type=stderr --lock-dir="$WORK/lock" --config-file= \
  --enable-offhost="$OFFHOST" 2>"$WORK/agent.log" &
agent=$!
sleep "$DEMO_SECONDS"
kill -TERM "$agent"
status=0
wait "$agent" || status=$?
echo "exit status $status"

warnings=$(grep -c -E ' \[(WARN|FATAL|ERROR)\] |PANIC' "$WORK/agent.log" || true)
echo "== agent log: $(wc -l <"$WORK/agent.log") lines, $warnings warnings ($WORK/agent.log)"
grep -E ' \[(WARN|FATAL|ERROR)\] |PANIC' "$WORK/agent.log" | cut -c1-200 || true
tail -n 1 "$WORK/agent.log"
$PY tools/demo-report/demo_report.py "$WORK/metrics.txt" "$WORK/api.txt"
echo "== files in $WORK"
exit "$status"
