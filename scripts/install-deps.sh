#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev clang-format
  libboost1.81-dev libsimdjson-dev nlohmann-json3-dev libvterm-dev
  libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
  chromium zsh libcurl4-openssl-dev ca-certificates
  # desktop app: GTK 3 + WebKitGTK 4.1 shell, notifications, embedded files
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libbrotli-dev libfontconfig-dev
  # the app's window tests: virtual display, session bus, window capture
  xvfb xauth dbus dbus-x11 imagemagick x11-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
