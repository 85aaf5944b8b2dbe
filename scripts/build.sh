#!/usr/bin/env bash
# Configures and builds into a build directory: build.sh DIR [cmake options...]
# NINJA_JOBS, when set, caps the parallel jobs (on a machine shared with others).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
bash scripts/build-ui.sh
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir" ${NINJA_JOBS:+-j "$NINJA_JOBS"}
