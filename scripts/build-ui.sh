#!/usr/bin/env bash
# Builds the interface bundle into dist/ (index.html + assets/), which the
# program embeds. Skips `npm ci` while node_modules matches the lockfile.
set -euo pipefail
cd "$(dirname "$0")/../ui"

stamp=node_modules/.lockfile-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    npm ci --no-audit --no-fund
    echo "$want" > "$stamp"
fi
npm run build
