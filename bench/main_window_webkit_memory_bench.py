#!/usr/bin/python3
# What each dictation costs the main window's web process in the engine the app ships with
# (WebKitGTK 4.1): the built page in a GTK window of the main window's size, its channel answered
# by a stand-in, and the shell's events of a dictation fed to it (recording-started,
# recording-stopped, dictation-complete) about once a second. The web process's anonymous memory
# (smaps_rollup) is read after WARM dictations, when the engine's own caches have grown to their
# size, and after N more. Measured twice in one run, each in its own web process: on Home, which
# lists today's transcripts, and on the settings page, where what grows is the history itself.
#   source scripts/desktop-env.sh; desk_env_up
#   /usr/bin/python3 bench/main_window_webkit_memory_bench.py PAGE_DIR [N] [WARM]   (200, 50)
# PAGE_DIR is the built page (build/web-dist, or web/dist). Aim: Home grows per dictation by
# little more than the settings page does (a row's few KiB of text and script objects).
import functools
import http.server
import os
import shutil
import sys
import tempfile
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

PAGE = sys.argv[1]
N = int(sys.argv[2]) if len(sys.argv) > 2 else 200
WARM = int(sys.argv[3]) if len(sys.argv) > 3 else 50
TEXT = "a new dictation about the kubernetes cluster for Voxtrel"

# The channel's stand-in: the version for the sidebar, nothing for every other command.
CHANNEL = """window.webkit = { messageHandlers: { voxtrel: { postMessage: (m) =>
  Promise.resolve(m && m.kind === 'app' && m.op === 'version' ? '"0.1.0"' : (m && m.cmd === 'list_audio_devices' ? '[]' : 'null')) } } };
localStorage.setItem('pillVisibilityDefaultVersion', 'auto-hide-2026-05-20');"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def web_processes():
    # WebKit starts the web process as a child of this process.
    me, found = os.getpid(), set()
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            status = open(f"/proc/{p}/status").read()
        except OSError:
            continue
        if f"PPid:\t{me}\n" in status and "WebKitWebProces" in status.split("\n")[0]:
            found.add(int(p))
    return found


def anonymous_kib(pids):
    total = 0
    for p in pids:
        for line in open(f"/proc/{p}/smaps_rollup"):
            if line.startswith("Anonymous:"):
                total += int(line.split()[1])
    return total


def measure(port, where):
    # A data folder of its own: the page's stored history starts empty each time.
    earlier = web_processes()  # the web process of an earlier measurement may still be ending
    data = tempfile.mkdtemp(prefix="voxtrel-bench-")
    manager = WebKit2.WebsiteDataManager(base_data_directory=data, base_cache_directory=data)
    context = WebKit2.WebContext(website_data_manager=manager)
    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript.new(CHANNEL, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    window = Gtk.Window()
    window.set_default_size(900, 620)
    window.add(view)
    window.show_all()
    js = lambda code: view.evaluate_javascript(code, -1, None, None, None, None, None)
    events = [("recording-started", "null"), ("recording-stopped", "null"), ("dictation-complete", f'"{TEXT}"')]
    state = {"done": 0, "tick": 0, "readings": {}}

    def step():
        # Nine ticks of 100 ms a dictation: the three events, then the page's own 800 ms of "injecting".
        tick = state["tick"]
        state["tick"] = (tick + 1) % 9
        if tick < 3:
            name, payload = events[tick]
            js(f'window.__voxtrelIpc.event("{name}", {payload})')
            return True
        if tick < 8:
            return True
        state["done"] += 1
        if state["done"] in (WARM, WARM + N):
            state["readings"][state["done"]] = anonymous_kib(web_processes() - earlier)
            if state["done"] == WARM + N:
                Gtk.main_quit()
                return False
        return True

    def start():
        if where == "settings":
            js('document.querySelector(".nav-settings").click()')
        GLib.timeout_add(100, step)
        return False

    def loaded(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(3000, start)

    view.connect("load-changed", loaded)
    view.load_uri(f"http://127.0.0.1:{port}/index.html")
    Gtk.main()
    window.destroy()
    shutil.rmtree(data, ignore_errors=True)
    return state["readings"][WARM], state["readings"][WARM + N]


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=PAGE))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"{WARM} + {N} dictations of {len(TEXT)} characters; the web process's anonymous memory", flush=True)
    growth = {}
    for where in ("home", "settings"):
        warm, end = measure(server.server_address[1], where)
        growth[where] = (end - warm) * 1024 / N
        print(f"{where:<8} {warm} -> {end} KiB: {growth[where] / 1024:.1f} KiB a dictation", flush=True)
    extra = growth["home"] - growth["settings"]
    print(f"Home's rows: {extra / 1024:.1f} KiB a dictation beyond the settings page's", flush=True)


main()
