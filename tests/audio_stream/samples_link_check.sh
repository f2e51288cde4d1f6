#!/usr/bin/env bash
# The sample-arithmetic tests link no WebKitGTK and no PocketSphinx: neither among the binary's
# needed libraries nor among the libraries the build hands its linker.
#   samples_link_check.sh <test binary> <build dir> <ninja target of the binary>
set -u
binary=$1 build=$2 target=$3
forbidden='webkit2gtk|javascriptcoregtk|pocketsphinx|sphinxbase'
status=0

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed by $(basename "$binary"):"
echo "$needed" | sed 's/^/  /'
if echo "$needed" | grep -Eq "$forbidden"; then
  echo "FAIL: $(basename "$binary") needs $(echo "$needed" | grep -E "$forbidden" | tr '\n' ' ')"
  status=1
fi

if [ -f "$build/build.ninja" ]; then
  line=$(ninja -C "$build" -t commands "$target" | tail -n 1)
  linked=$(echo "$line" | tr ' ' '\n' | grep -E '\.(so|a)$|^-l' | sed 's|.*/||' | sort -u)
  echo "handed to the linker:"
  echo "$linked" | sed 's/^/  /'
  if echo "$linked" | grep -Eq "$forbidden"; then
    echo "FAIL: the link of $target takes $(echo "$linked" | grep -E "$forbidden" | tr '\n' ' ')"
    status=1
  fi
fi
exit $status
