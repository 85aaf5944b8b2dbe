#!/usr/bin/env bash
# Sets up this machine, builds Brackwen and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x scripts/install-desktop-entry.sh ]; then bash scripts/install-desktop-entry.sh build || true; fi
exec build/brackwen "$@"
