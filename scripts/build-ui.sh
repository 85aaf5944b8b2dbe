#!/usr/bin/env bash
# Builds the interface bundle into dist/ (index.html + assets/), which the
# program embeds. Skips `npm ci` while node_modules matches the lockfile and
# the build while dist/ matches the interface sources.
set -euo pipefail
cd "$(dirname "$0")/../ui"

stamp=node_modules/.lockfile-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    npm ci --no-audit --no-fund
    echo "$want" > "$stamp"
fi

sources=$(find src bridge index.html package-lock.json vite.config.ts tsconfig.json -type f -print0 \
    | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
if [ -f ../dist/index.html ] && [ "$(cat node_modules/.dist-sources-sha256 2>/dev/null)" = "$sources" ]; then
    exit 0
fi
npm run build
echo "$sources" > node_modules/.dist-sources-sha256
