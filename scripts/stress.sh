#!/usr/bin/env bash
# Looks for flaky tests before CI does: repeats the unit and end-to-end suites
# of a build while a CPU hog keeps the machine busy, and keeps the log of
# every failing run.
#
# Usage: scripts/stress.sh [build dir] [runs] [hog workers]
#   defaults: build/release, 20 runs, 2 workers (stress-ng --cpu)
# The build must exist (scripts/test.sh or cmake + ninja make it). Failing
# runs are kept under <build dir>/stress/run-N.log; the summary is printed at
# the end. Exit status 1 when any run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DIR=${1:-build/release}
RUNS=${2:-20}
HOG=${3:-2}
PYTEST=/usr/bin/python3

if ! command -v stress-ng >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq stress-ng >/dev/null
fi

mkdir -p "$DIR/stress"
stress-ng --cpu "$HOG" --cpu-load 100 --quiet &
HOG_PID=$!
trap 'kill $HOG_PID 2>/dev/null; wait $HOG_PID 2>/dev/null' EXIT

failed=0
for ((i = 1; i <= RUNS; i++)); do
  log="$DIR/stress/run-$i.log"
  ok=1
  ctest --test-dir "$DIR" --output-on-failure -j "$(nproc)" >"$log" 2>&1 || ok=0
  TW_BUILD_DIR="$ROOT/$DIR" "$PYTEST" -m pytest -q -p no:cacheprovider tests/e2e >>"$log" 2>&1 || ok=0
  if ((ok)); then
    rm -f "$log"
    echo "run $i: ok"
  else
    failed=$((failed + 1))
    echo "run $i: FAILED (see $log)"
    grep -E '^(FAILED|ERROR)|tests? failed|\*\*\*Failed' "$log" | head -20
  fi
done
echo "stress: $RUNS runs, $failed failed"
((failed == 0))
