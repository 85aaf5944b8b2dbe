#!/usr/bin/env bash
# Configures and builds into a build directory: build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
bash scripts/build-ui.sh
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
