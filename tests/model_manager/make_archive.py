#!/usr/bin/env python3
"""Writes a .tar.bz2 test archive described by JSON on stdin.

{"entries": [{"name": ..., "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chardev",
              "text": ... | "random": SIZE | "zeros": SIZE, "target": ..., "mode": M}, ...],
 "streams": N,        # the tar split into N concatenated bzip2 streams (default 1)
 "level": L,          # bzip2 compression level (default 9)
 "jobs": J,           # compress the streams in J processes (default 1)
 "truncate": BYTES}   # cut this many bytes off the end
Entry names are stored exactly as given (absolute and ".." names included).
"""
import bz2
import io
import json
import multiprocessing
import os
import sys
import tarfile


def main():
    spec = json.load(sys.stdin)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for entry in spec["entries"]:
            info = tarfile.TarInfo(entry["name"])
            info.mtime = 1_700_000_000
            kind = entry.get("type", "file")
            data = b""
            if kind == "file":
                if "random" in entry:
                    data = os.urandom(entry["random"])
                elif "zeros" in entry:
                    data = bytes(entry["zeros"])
                else:
                    data = entry.get("text", "").encode()
                info.size = len(data)
                info.mode = 0o644
            elif kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, entry["target"]
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, entry["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            elif kind == "chardev":
                info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
            if "mode" in entry:
                info.mode = int(entry["mode"])
            tar.addfile(info, io.BytesIO(data) if kind == "file" else None)
    payload = raw.getvalue()
    streams = max(1, int(spec.get("streams", 1)))
    level = int(spec.get("level", 9))
    step = -(-len(payload) // streams)
    pieces = [(payload[i:i + step], level) for i in range(0, len(payload), step)]
    jobs = int(spec.get("jobs", 1))
    if jobs > 1:
        with multiprocessing.Pool(jobs) as pool:
            out = b"".join(pool.starmap(bz2.compress, pieces))
    else:
        out = b"".join(bz2.compress(*piece) for piece in pieces)
    out = out[:len(out) - int(spec.get("truncate", 0))]
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
