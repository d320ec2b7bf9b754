#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the project's own
# sources (or the files given), using the compile commands of a configured
# build. Exits non-zero on the first finding.
#
#   scripts/tidy.sh                      # every .cc under src/ and tools/
#   scripts/tidy.sh src/core/health/health.cc
#   TW_BUILD_DIR=build/debug scripts/tidy.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${TW_BUILD_DIR:-build/release}
TIDY=${CLANG_TIDY:-clang-tidy}
if ! command -v "$TIDY" >/dev/null; then
  echo "tidy: $TIDY not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "tidy: no $BUILD_DIR/compile_commands.json; configure the build first" >&2
  exit 2
fi

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cc' 'tools/*.cc')
fi
jobs=${TW_TIDY_JOBS:-2}
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 8 "$TIDY" -p "$BUILD_DIR" --quiet
