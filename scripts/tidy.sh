#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the project's own
# sources (or the files given), using the compile commands of a configured
# build, and fails if any finding remains.
#
#   scripts/tidy.sh                      # every .cc under src/, tools/, bench/
#                                        # (and fuzz/ when build/fuzz exists)
#   scripts/tidy.sh src/core/health/health.cc
#   TW_BUILD_DIR=build/debug TW_TIDY_JOBS=4 scripts/tidy.sh
#
# fuzz/ sources are only compiled by the clang fuzz build
# (-DTW_FUZZ=ON), so they are checked with that build's compile commands
# (TW_FUZZ_BUILD_DIR, default build/fuzz) when it has been configured.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${TW_BUILD_DIR:-build/release}
FUZZ_BUILD_DIR=${TW_FUZZ_BUILD_DIR:-build/fuzz}
TIDY=${CLANG_TIDY:-clang-tidy}
jobs=${TW_TIDY_JOBS:-2}
if ! command -v "$TIDY" >/dev/null; then
  echo "tidy: $TIDY not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "tidy: no $BUILD_DIR/compile_commands.json; configure the build first" >&2
  exit 2
fi

# The exception lists in .clang-tidy stay sorted and free of duplicates.
python3 scripts/check_tidy_lists.py

main_files=()
fuzz_files=()
if (($#)); then
  for f in "$@"; do
    case "$f" in fuzz/*) fuzz_files+=("$f") ;; *) main_files+=("$f") ;; esac
  done
else
  mapfile -t main_files < <(git ls-files 'src/*.cc' 'tools/*.cc' 'bench/*.cc')
  if [ -f "$FUZZ_BUILD_DIR/compile_commands.json" ]; then
    mapfile -t fuzz_files < <(git ls-files 'fuzz/*.cc')
  fi
fi
if ((${#fuzz_files[@]})) && [ ! -f "$FUZZ_BUILD_DIR/compile_commands.json" ]; then
  echo "tidy: no $FUZZ_BUILD_DIR/compile_commands.json for fuzz/ sources" >&2
  exit 2
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# GCC-only warning options in the compile commands (-Wno-maybe-uninitialized)
# would otherwise stop clang before any check runs.
run() {  # run <build dir> <files...>
  local dir=$1
  shift
  (($#)) || return 0
  printf '%s\n' "$@" |
    xargs -P "$jobs" -n 8 bash -c \
      'o=$(mktemp -p "$0"); "$1" -p "$2" --quiet --extra-arg=-Wno-unknown-warning-option "${@:3}" >"$o" 2>&1 || echo "exit $?" >>"$o"' \
      "$out" "$TIDY" "$dir"
}
run "$BUILD_DIR" "${main_files[@]}"
run "$FUZZ_BUILD_DIR" "${fuzz_files[@]}"

# A finding is a line "path:line:col: warning|error:" followed by its context;
# any finding, or a clang-tidy run that failed without a located finding,
# fails the check.
cat "$out"/* | awk '
  /^[^ ]+:[0-9]+:[0-9]+: (warning|error): / { shown++; in_finding = 1; print; next }
  /^exit [0-9]+$/ { next }
  /^(Error while processing|error: |Stack dump|PLEASE submit)/ { print; errors++; next }
  { if (in_finding) print }
  END {
    if (shown || errors) { printf "tidy: %d finding(s)\n", shown + errors > "/dev/stderr"; exit 1 }
  }'
echo "tidy: clean (${#main_files[@]} + ${#fuzz_files[@]} sources)"
