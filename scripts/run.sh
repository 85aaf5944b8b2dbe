#!/usr/bin/env bash
# Sets up this machine, builds Brackwen, registers its link schemes for this user and starts it.
# Arguments are passed to the program (for example a brackwen://open link).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${BRACKWEN_BUILD_DIR:-$root/build}"

bash "$root/scripts/build-ui.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" brackwen

# Link-scheme registration is a convenience: never fail the run for it.
install_desktop_file() {
  local apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  local program="$build/brackwen"
  mkdir -p "$apps" || return 0
  # Exec takes a quoted path; a double quote or backslash in it would break the entry.
  case "$program" in *'"'* | *'\'* | *'`'* | *'$'*) return 0 ;; esac
  sed "s|@BRACKWEN_PROGRAM@|\"$program\"|" "$root/packaging/brackwen.desktop.in" >"$apps/brackwen.desktop" || return 0
  local icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
  mkdir -p "$icons" && cp "$root/packaging/brackwen.svg" "$icons/brackwen.svg" || true
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$apps" >/dev/null 2>&1 || true
  fi
  if command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default brackwen.desktop x-scheme-handler/brackwen >/dev/null 2>&1 || true
    xdg-mime default brackwen.desktop x-scheme-handler/olvam >/dev/null 2>&1 || true
  fi
}
install_desktop_file || true

exec "$build/brackwen" "$@"
