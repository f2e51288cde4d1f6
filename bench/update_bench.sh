#!/usr/bin/env bash
# Run by hand: bench/update_bench.sh BUILD_DIR [ROUNDS]
# An update of ~200 MB from a loopback HTTPS server, side by side in turns: the updater's
# download + verify (+ unpack and swap, which the reference does not do) against `curl -o`
# followed by `minisign -V`, and against that plus `tar -xzf`. Prints each round and the
# ratios of the medians.
set -euo pipefail
build=$(cd "${1:?usage: update_bench.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-3}
once="$build/bench/update_install_once"
[ -x "$once" ] || { echo "build the target update_install_once first" >&2; exit 1; }
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
T=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$T"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$T/key.pem" -out "$T/cert.pem" >/dev/null 2>&1
minisign -G -W -p "$T/release.pub" -s "$T/release.key" >/dev/null
mkdir -p "$T/next" "$T/www"
: >"$T/next/.voxtrel-install"
printf '#!/bin/sh\n' >"$T/next/voxtrel" && chmod 755 "$T/next/voxtrel"
head -c 200000000 /dev/urandom >"$T/next/payload.bin"   # incompressible: the package stays ~200 MB
tar -C "$T/next" -czf "$T/www/package.tar.gz" .
minisign -S -s "$T/release.key" -m "$T/www/package.tar.gz" >/dev/null
rm -rf "$T/next"

python3 - "$T/www" "$T/cert.pem" "$T/key.pem" >"$T/port" 2>/dev/null <<'PY' &
import functools, http.server, ssl, sys
root, cert, key = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
server=$!
for _ in $(seq 50); do [ -s "$T/port" ] && break; sleep 0.1; done
url="https://127.0.0.1:$(cat "$T/port")/package.tar.gz"
size=$(stat -c %s "$T/www/package.tar.gz")
echo "package: $size bytes"

now() { date +%s.%N; }
ours=() ref=() reftar=()
for r in $(seq "$rounds"); do
  rm -rf "$T/home" && mkdir -p "$T/home/app" && : >"$T/home/app/.voxtrel-install"
  ours+=("$("$once" "$T/cert.pem" "$url" "$T/www/package.tar.gz.minisig" "$T/release.pub" "$T/home/app")")
  rm -rf "$T/ref" && mkdir -p "$T/ref/x"
  t0=$(now)
  curl -s --cacert "$T/cert.pem" -o "$T/ref/package.tar.gz" "$url"
  minisign -V -q -p "$T/release.pub" -m "$T/ref/package.tar.gz" -x "$T/www/package.tar.gz.minisig"
  t1=$(now)
  tar -C "$T/ref/x" -xzf "$T/ref/package.tar.gz"
  t2=$(now)
  ref+=("$(echo "$t1 - $t0" | bc)")
  reftar+=("$(echo "$t2 - $t0" | bc)")
  echo "round $r: updater ${ours[-1]} s, curl + minisign -V ${ref[-1]} s, plus tar -xzf ${reftar[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}") mr=$(median "${ref[@]}") mt=$(median "${reftar[@]}")
echo "median: updater $mo s, curl + minisign -V $mr s, plus tar $mt s"
echo "ratio updater / (curl + minisign -V): $(echo "scale=2; $mo / $mr" | bc)"
echo "ratio updater / (curl + minisign -V + tar -xzf): $(echo "scale=2; $mo / $mt" | bc)"
