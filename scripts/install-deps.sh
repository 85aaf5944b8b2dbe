#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Brackwen needs.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev libssl-dev libasio-dev libssh-dev nlohmann-json3-dev
  libicu-dev libbrotli-dev libargon2-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev
  # run: the fonts the interface asks for (monospace for fingerprints, CJK for the Chinese texts)
  xdg-utils desktop-file-utils fonts-dejavu-core fonts-noto-mono fonts-wqy-microhei
  # tests: real peers and a display
  xvfb xauth openssh-server openssh-client libpam-wrapper libnss-wrapper tmux putty-tools
  vsftpd python3 python3-pyftpdlib python3-bcrypt openssl brotli webkit2gtk-driver
  curl
  # the desktop drag test: a GTK drag source window moved by a synthetic pointer
  xdotool python3-gi gir1.2-gtk-3.0
  # fuzzing: clang with libFuzzer
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
