#!/usr/bin/env bash
# Installs Voxtrel for the current user (default prefix ~/.local), or under --prefix DIR:
#   DIR/bin/voxtrel                                   the binary, stripped
#   DIR/bin/voxtrel-*                                 its helper programs (helper-programs.txt)
#   DIR/lib/voxtrel/<libraries>                       the ONNX engine's, whisper's and ggml's, with
#                                                     ggml's CPU variants (libggml-cpu-*.so)
#   DIR/share/voxtrel/icons/tray_icon.png             the tray icon (the binary looks here)
#   DIR/share/icons/hicolor/<size>/apps/com.voxtrel.png
#   DIR/share/applications/com.voxtrel.desktop        menu entry and voxtrel:// link handler
# With --folder APP the app goes into one self-contained folder instead, the form updates install
# into (the updater replaces the whole folder, and only one carrying the marker):
#   APP/voxtrel  APP/voxtrel-*  APP/lib/<libraries>  APP/icons/tray_icon.png  APP/.voxtrel-install
# while the menu entry and the icons still go under the prefix, the entry starting APP/voxtrel.
# Builds the app first (scripts/build.sh voxtrel) unless --build names a build folder to take it from.
set -euo pipefail
here=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/install.sh [--prefix DIR] [--folder APP_DIR] [--build BUILD_DIR]" >&2; exit 2; }
prefix="${HOME:?HOME is not set; give --prefix}/.local"
build=""
folder=""
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --folder) [ $# -ge 2 ] || usage; folder=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "install.sh: unknown argument: $1" >&2; usage ;;
  esac
done
# The desktop file's Exec line takes the path as it is; keep it free of characters that need quoting.
case "$prefix" in /*) ;; *) prefix="$here/$prefix" ;; esac
case "$build" in /*|"") ;; *) build="$here/$build" ;; esac
case "$folder" in /*|"") ;; *) folder="$here/$folder" ;; esac
for path in "$prefix" ${folder:+"$folder"}; do
  if [[ ! "$path" =~ ^[A-Za-z0-9/._+-]+$ ]]; then
    echo "install.sh: the prefix and folder may hold only letters, digits and / . _ + -: $path" >&2
    exit 2
  fi
done

cd "$repo"
if [ -z "$build" ]; then
  bash scripts/build.sh voxtrel
  build=build
fi
binary="$build/src/voxtrel"
[ -x "$binary" ] || { echo "install.sh: $binary is missing: build it first (bash scripts/build.sh voxtrel)" >&2; exit 1; }

written=()
put() {  # put MODE SOURCE DEST
  install -D -m "$1" "$2" "$3"
  written+=("$3")
}
if [ -n "$folder" ]; then
  executable="$folder/voxtrel"
  libraries="$folder/lib"        # the binary's RUNPATH also holds $ORIGIN/lib
  tray_icon="$folder/icons/tray_icon.png"
else
  executable="$prefix/bin/voxtrel"
  libraries="$prefix/lib/voxtrel"  # where the binary's RUNPATH ($ORIGIN/../lib/voxtrel) looks
  tray_icon="$prefix/share/voxtrel/icons/tray_icon.png"
fi
put 755 "$binary" "$executable"
strip "$executable"
# The app's helper programs (a runtime's keeper, ...) go beside the binary, where it looks for them.
if [ -f "$build/helper-programs.txt" ]; then
  while IFS= read -r helper; do
    [ -n "$helper" ] || continue
    put 755 "$helper" "$(dirname "$executable")/$(basename "$helper")"
    strip "$(dirname "$executable")/$(basename "$helper")"
  done <"$build/helper-programs.txt"
fi
# The ONNX engine's prebuilt libraries, whisper and ggml, and every CPU variant of ggml: the
# engine loads the best of those beside libggml for the CPU it runs on.
while IFS= read -r library; do
  [ -n "$library" ] && put 644 "$library" "$libraries/$(basename "$library")"
done <"$build/runtime-libraries.txt"
put 644 icons/tray_icon.png "$tray_icon"
if [ -n "$folder" ]; then
  : >"$folder/.voxtrel-install"
  written+=("$folder/.voxtrel-install")
fi
for pair in 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png; do
  put 644 "icons/${pair#*:}" "$prefix/share/icons/hicolor/${pair%%:*}/apps/com.voxtrel.png"
done
# The desktop file names the installed binary by its full path: ~/.local/bin is often not on PATH.
desktop_file=$(mktemp)
trap 'rm -f "$desktop_file"' EXIT
sed "s|^Exec=voxtrel |Exec=$executable |" packaging/com.voxtrel.desktop >"$desktop_file"
put 644 "$desktop_file" "$prefix/share/applications/com.voxtrel.desktop"

# The caches are optional: without them the desktop finds the files on its next scan.
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
fi
printf 'installed %s\n' "${written[@]}"
