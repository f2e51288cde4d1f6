#!/usr/bin/env bash
# Packs a release the updater installs: the app folder of `scripts/install.sh --folder`, as a
# .tar.gz of its contents, signed with minisign, and the feed that offers it.
#   scripts/package.sh --build BUILD_DIR --key SECRET_KEY --url PACKAGE_URL [--out DIR] [--notes TEXT]
# Writes DIR/voxtrel-<version>-linux-x86_64.tar.gz, its .minisig and DIR/latest.json (default DIR:
# BUILD_DIR/release). The secret key is minisign's (minisign -G); its public key file, Base64
# encoded whole, is the build setting VOXTREL_UPDATER_PUBKEY. The signature is minisign's default,
# prehashed form; its trusted comment "voxtrel <version> linux-x86_64" is what the updater holds
# against the feed, which is not signed.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: scripts/package.sh --build BUILD_DIR --key SECRET_KEY --url PACKAGE_URL [--out DIR] [--notes TEXT]" >&2; exit 2; }
build="" key="" url="" out="" notes=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --build) build=$(cd "$2" && pwd) ;;
    --key) key=$2 ;;
    --url) url=$2 ;;
    --out) out=$2 ;;
    --notes) notes=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$build" ] && [ -n "$key" ] && [ -n "$url" ] || usage
bash "$repo/scripts/install-deps.sh" --package >/dev/null
case "$url" in https://*) ;; *) echo "package.sh: the updater fetches packages over https only: $url" >&2; exit 2 ;; esac
out=${out:-$build/release}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$repo/scripts/install.sh" --build "$build" --folder "$work/app" --prefix "$work/prefix" >/dev/null
mkdir -p "$out"
package="$out/voxtrel-$version-linux-x86_64.tar.gz"
tar -C "$work/app" --owner=0 --group=0 --numeric-owner -czf "$package" .
minisign -S -s "$key" -m "$package" -t "voxtrel $version linux-x86_64"
python3 - "$out/latest.json" "$version" "$notes" "$url" "$package.minisig" <<'PY'
import json, sys
path, version, notes, url, signature = sys.argv[1:]
feed = {"version": version, "notes": notes,
        "platforms": {"linux-x86_64": {"url": url, "signature": open(signature).read()}}}
open(path, "w").write(json.dumps(feed, indent=2) + "\n")
PY
printf 'packed %s\nsigned %s.minisig\nfeed %s\n' "$package" "$package" "$out/latest.json"
