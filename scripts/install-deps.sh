#!/usr/bin/env bash
# Installs every system package the build, the app and the tests need (Debian 12), then the
# web page's npm packages. Safe to run again: only what is missing or changed is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # shell: GTK3 + WebKitGTK, X11 layers
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxi-dev libxtst-dev
  # audio capture, output mute, speech recogniser
  libpulse-dev pulseaudio pulseaudio-utils libpocketsphinx-dev pocketsphinx-en-us
  # libraries
  libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libbz2-dev libsodium-dev libicu-dev
  # tests: unit, headless desktop, audio fixtures, browser
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-utils x11-apps xdotool xclip xcompmgr
  imagemagick dbus libglib2.0-bin espeak-ng sox libasound2-plugins pocketsphinx-testdata
  chromium desktop-file-utils
  # locale sources: the mute test compiles German and French locales (localedef) for pactl
  locales
  # release packages: signing (scripts/package.sh) and the updater tests
  minisign
  # fonts for the page's Chinese, Devanagari, Bengali, Gurmukhi and Arabic texts
  fonts-wqy-microhei fonts-noto-core
  # download tests and benchmarks: loopback server, test certificate, archives, reference client
  python3 openssl curl bzip2
  # generated speech models for the engine tests
  python3-onnx python3-numpy
)
# Node.js comes with the machine; fall back to Debian's only where it is missing.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/web-packages.sh
