#!/usr/bin/env bash
# Sets up, builds and runs the agent's main job for a short while, then stops
# it with SIGTERM the way a supervisor would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release tw-vitess-metrics
AGENT=build/release/src/agents/tw-vitess-metrics/tw-vitess-metrics
"$AGENT" "$@" &
pid=$!
sleep "${DEMO_SECONDS:-5}"
kill -TERM "$pid"
wait "$pid"
