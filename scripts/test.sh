#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs every test:
#   Release build: clang-tidy (scripts/tidy.sh) over its compile commands,
#   in the background while the tests run; unit tests (CTest) and end-to-end
#   tests (pytest), then
#   the Debian package built from it and checked (scripts/package_check.sh)
#   asan build (AddressSanitizer + UndefinedBehaviorSanitizer): the same
#   tsan build: the tests labelled "concurrency"
# Usage: scripts/test.sh [--quick]   (--quick: Release only)
#   JOBS: build and CTest jobs (default: the number of cores)
#   E2E_JOBS: end-to-end workers (default 3; 1 runs the suites serially)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
PYTEST=/usr/bin/python3   # Debian's python3, which has python3-pytest

build() {  # build <dir> <build type> [ninja targets...]
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTW_WERROR=ON >/dev/null
  ninja -C "$dir" -j "$JOBS" "$@"
}

run_ctest() {  # run_ctest <dir> [ctest args...]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
}

# The end-to-end tests mostly wait on the agents and fakes they start, so
# they run on E2E_JOBS pytest-xdist workers, more than there are cores;
# E2E_JOBS=1 runs them serially in one process.
E2E_JOBS=${E2E_JOBS:-3}

run_e2e() {  # run_e2e <dir>
  if [ -d tests/e2e ] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
    local workers=()
    if ((E2E_JOBS > 1)); then workers=(-n "$E2E_JOBS"); fi
    TW_BUILD_DIR="$ROOT/$1" "$PYTEST" -m pytest -q -p no:cacheprovider "${workers[@]}" tests/e2e
  fi
}

# clang-tidy costs about 18 CPU-minutes and the end-to-end suites mostly wait,
# so the check runs at a low priority beside the tests and is collected
# before the script reports success. It runs in a session of its own so that
# an early failure of the tests stops all of its processes.
tidy_pid=""
tidy_log=$(mktemp)
stop_tidy() {
  if [ -n "$tidy_pid" ]; then kill -- "-$tidy_pid" 2>/dev/null || true; fi
  rm -f "$tidy_log"
}
trap stop_tidy EXIT
finish_tidy() {
  echo "== clang-tidy (naming style and bug-finding checks)"
  local rc=0
  wait "$tidy_pid" || rc=$?
  tidy_pid=""
  if ((rc != 0)); then
    cat "$tidy_log"
    exit "$rc"
  fi
  tail -n 1 "$tidy_log"
}

echo "== Release build"
build build/release Release
TW_BUILD_DIR=build/release TW_TIDY_JOBS=$JOBS setsid nice -n 10 bash scripts/tidy.sh \
  >"$tidy_log" 2>&1 &
tidy_pid=$!
run_ctest build/release
run_e2e build/release
echo "== Debian package"
JOBS=$JOBS bash scripts/package_check.sh build/release

if [ "${1:-}" = "--quick" ]; then
  finish_tidy
  exit 0
fi

echo "== asan build (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build/asan asan
run_ctest build/asan
run_e2e build/asan

echo "== tsan build (concurrency core and tasks)"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build build/tsan tsan concurrency_tests
run_ctest build/tsan -L concurrency

finish_tidy
echo "== all test suites passed"
