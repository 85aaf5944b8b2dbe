#!/usr/bin/env bash
# Dev only: screenshots of the built bundle with the fake transport.
# Usage: ui/dev/shoot.sh OUTDIR scenario...
set -euo pipefail
# Chromium is only for this dev tool, so it is installed here rather than by scripts/install-deps.sh.
if ! command -v chromium >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends chromium
fi
here=$(cd "$(dirname "$0")" && pwd)
# The release bundle only runs inside the window; this build also runs over http.
(cd "$here/.." && npx vite build --mode devshell --outDir ../dist-devshell --emptyOutDir >/dev/null)
out=$1
shift
mkdir -p "$out"
log=$(mktemp)
node "$here/serve.mjs" >"$log" &
server=$!
trap 'kill $server' EXIT
for _ in $(seq 50); do grep -q http "$log" && break; sleep 0.1; done
base=$(head -1 "$log")
for scenario in "$@"; do
    profile=$(mktemp -d)
    chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
        --disable-sync --no-first-run --user-data-dir="$profile" --window-size=1440,900 \
        --virtual-time-budget=${BUDGET:-4000} --screenshot="$out/$scenario.png" "${base}?scenario=$scenario" >/dev/null 2>&1 || true
    rm -rf "$profile"
done
