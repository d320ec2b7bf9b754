#!/usr/bin/env bash
# Looks for flaky tests before CI does: repeats the unit and end-to-end suites
# of a build while a CPU hog keeps the machine busy, and keeps the log of
# every failing run.
#
# Usage: scripts/stress.sh [build dir] [runs] [hog workers]
#   defaults: build/release, 20 runs, 2 workers (stress-ng --cpu)
#   E2E_JOBS: end-to-end workers as in scripts/test.sh (default 3; 1 runs
#   the suite serially). SUITES: "unit e2e" (default), "unit" or "e2e".
#   The sanitizer options are scripts/test.sh's.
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
E2E_JOBS=${E2E_JOBS:-3}
SUITES=" ${SUITES:-unit e2e} "
workers=()
if ((E2E_JOBS > 1)); then workers=(-n "$E2E_JOBS"); fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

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
  start=$SECONDS
  : >"$log"
  if [[ $SUITES == *" unit "* ]]; then
    ctest --test-dir "$DIR" --output-on-failure -j "$(nproc)" >>"$log" 2>&1 || ok=0
  fi
  if [[ $SUITES == *" e2e "* ]]; then
    TW_BUILD_DIR="$ROOT/$DIR" "$PYTEST" -m pytest -q -p no:cacheprovider "${workers[@]}" \
      tests/e2e >>"$log" 2>&1 || ok=0
  fi
  if ((ok)); then
    rm -f "$log"
    echo "run $i: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    echo "run $i: FAILED after $((SECONDS - start)) s (see $log)"
    grep -E '^(FAILED|ERROR)|tests? failed|\*\*\*Failed' "$log" | head -20
  fi
done
echo "stress: $RUNS runs, $failed failed"
((failed == 0))
