#!/usr/bin/env python3
"""HTTP (and optionally HTTPS) server on 127.0.0.1 for download tests, steered over stdin.

Prints one JSON line with its ports, then reads one JSON command per line from stdin and answers
each with one JSON line:
  {"route": PATH, ...}  serve PATH (both listeners) as described below; answers {"ok": true}
  {"requests": true}    answers {"requests": [{"listener", "method", "path", "headers"}, ...]}
A route's keys (all optional):
  status, reason        status line (default 200 and the standard phrase; reason may be anything)
  location              sends a Location header (status defaults to 302)
  size | text | file    body: SIZE bytes of a pattern, a text, or a file's bytes (default empty)
  length                "declared" (default), "none" (body ends when the connection closes), or
                        a number sent as Content-Length whatever the body is
  close_after           send only this many body bytes, then close
  chunk                 bytes per write (default 65536)
  head_delay_ms         wait before the status line
  stall_at, stall_ms    after STALL_AT body bytes, wait STALL_MS
  piece_delay_ms        wait after every write
Unknown paths answer 404. Every request is recorded. Ends when stdin closes.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
from http import HTTPStatus

ROUTES = {}
REQUESTS = []
LOCK = threading.Lock()
PATTERN = bytes(range(256)) * 1024  # 256 KiB


def body_source(route):
    if "file" in route:
        return os.path.getsize(route["file"]), route["file"]
    if "text" in route:
        data = route["text"].encode()
        return len(data), data
    return int(route.get("size", 0)), None


def make_handler(listener):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with LOCK:
                REQUESTS.append({"listener": listener, "method": "GET", "path": self.path,
                                 "headers": {k.lower(): v for k, v in self.headers.items()}})
                route = dict(ROUTES.get(self.path, {"status": 404, "text": "not here"}))
            try:
                self.answer(route)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

        def answer(self, route):
            time.sleep(route.get("head_delay_ms", 0) / 1000)
            status = int(route.get("status", 302 if "location" in route else 200))
            try:
                phrase = HTTPStatus(status).phrase
            except ValueError:
                phrase = "Whatever"
            reason = route.get("reason", phrase)
            size, source = body_source(route)
            head = [f"HTTP/1.1 {status} {reason}", "Connection: close"]
            if "location" in route:
                head.append(f"Location: {route['location']}")
            length = route.get("length", "declared")
            if length == "declared":
                head.append(f"Content-Length: {size}")
            elif length != "none":
                head.append(f"Content-Length: {int(length)}")
            self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode())

            limit = min(size, int(route.get("close_after", size)))
            chunk = min(int(route.get("chunk", 65536)), len(PATTERN) - 256)
            stall_at = route.get("stall_at")
            piece_delay = route.get("piece_delay_ms", 0) / 1000
            plain = stall_at is None and not piece_delay and limit == size and listener == "http"
            if isinstance(source, str) and plain:
                with open(source, "rb") as f:
                    self.connection.sendfile(f)
                return
            data_file = open(source, "rb") if isinstance(source, str) else None
            sent = 0
            try:
                while sent < limit:
                    n = min(chunk, limit - sent)
                    if stall_at is not None and sent < stall_at <= sent + n:
                        n = max(stall_at - sent, 0) or n
                    if data_file:
                        piece = data_file.read(n)
                    elif isinstance(source, bytes):
                        piece = source[sent:sent + n]
                    else:
                        offset = sent % 256
                        piece = PATTERN[offset:offset + n]
                    self.wfile.write(piece)
                    sent += n
                    if stall_at is not None and sent == stall_at:
                        time.sleep(route.get("stall_ms", 0) / 1000)
                        stall_at = None
                    if piece_delay:
                        time.sleep(piece_delay)
            finally:
                if data_file:
                    data_file.close()

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    servers = {"http": Server(("127.0.0.1", 0), make_handler("http"))}
    if args.cert:
        tls = Server(("127.0.0.1", 0), make_handler("https"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        servers["https"] = tls
    for server in servers.values():
        threading.Thread(target=server.serve_forever, daemon=True).start()
    ports = {name: server.server_address[1] for name, server in servers.items()}
    print(json.dumps(ports), flush=True)

    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if "route" in command:
            with LOCK:
                ROUTES[command["route"]] = command
            print(json.dumps({"ok": True}), flush=True)
        elif "requests" in command:
            with LOCK:
                print(json.dumps({"requests": REQUESTS}), flush=True)
        else:
            print(json.dumps({"error": "unknown command"}), flush=True)


if __name__ == "__main__":
    main()
