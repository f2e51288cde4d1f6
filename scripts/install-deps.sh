#!/usr/bin/env bash
# Installs the system packages (Debian 12) the app needs to build and run, then the web page's
# npm packages. `--tests` adds what the tests and benchmarks need (scripts/test.sh), `--package`
# what packing a release needs (scripts/package.sh). Safe to run again: only what is missing is
# installed. Run by a user without sudo, it names what is missing, the one command that an
# administrator runs, and stops with status 3.
set -euo pipefail
cd "$(dirname "$0")/.."

app=(
  # toolchain (ca-certificates: the build fetches the speech libraries from the npm registry)
  build-essential cmake ninja-build pkg-config git ca-certificates
  # shell: GTK3 + WebKitGTK, X11 layers, EGL (the graphics layer asks it for the GL renderer)
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxi-dev libxtst-dev libegl-dev
  # audio capture, output mute (pactl), speech recogniser and its US English model
  libpulse-dev pulseaudio-utils libpocketsphinx-dev pocketsphinx-en-us
  # libraries
  libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libbz2-dev libsodium-dev libicu-dev
  # fonts for the page's Chinese, Devanagari, Bengali, Gurmukhi and Arabic texts
  fonts-wqy-microhei fonts-noto-core
)
tests=(
  # unit tests and benchmarks (mold links them faster than the default linker)
  libgtest-dev libgmock-dev libbenchmark-dev mold
  # headless desktop: X server, session bus, sound server with a virtual microphone, key and
  # window tools, screenshots
  xvfb xauth x11-utils x11-apps xdotool xclip xcompmgr dbus libglib2.0-bin pulseaudio
  libasound2-plugins imagemagick
  # locale sources: the mute test compiles German and French locales (localedef) for pactl
  locales
  # speech fixtures: synthesized and converted audio, the recogniser's test recordings
  espeak-ng sox pocketsphinx-testdata
  # the page in a real browser
  chromium
  # a screen reader's view of the app: the accessibility bus and its Python client
  at-spi2-core python3-pyatspi
  # the install script's menu entry check
  desktop-file-utils
  # the updater tests sign with minisign
  minisign
  # download tests and benchmarks: loopback server, test certificate, archives, reference client
  python3 openssl curl bzip2
  # generated speech models for the engine tests
  python3-onnx python3-numpy
)
packaging=(minisign python3)

packages=("${app[@]}")
for flag in "$@"; do
  case "$flag" in
    --tests) packages+=("${tests[@]}") ;;
    --package) packages+=("${packaging[@]}") ;;
    *) echo "usage: scripts/install-deps.sh [--tests] [--package]" >&2; exit 2 ;;
  esac
done
# Node.js (the page's build) comes with the machine; fall back to Debian's only where it is missing.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # Without sudo only an administrator can install them: say what and how, and stop.
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
    {
      echo "install-deps.sh: these packages are missing: ${missing[*]}"
      echo "install-deps.sh: there is no sudo here; an administrator installs them, as root, with:"
      echo "  apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    exit 3
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/web-packages.sh
