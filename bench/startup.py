#!/usr/bin/env python3
"""Start-up as a user sees it: from the start of the process to the drawn
interface, ours against WebKitGTK's own MiniBrowser opening the same
interface bundle (dist/, served over HTTP on loopback), in turns on the same
X server, both with the same web view settings: compositing off (ours turns
it off where there is no GPU render node, as here; MiniBrowser is told so by
WEBKIT_DISABLE_COMPOSITING_MODE=1) and WebGL off. The screen is read straight
from the X server every few milliseconds, so a frame counts only once it is
really on screen.

For each program it prints min, median and max over the runs of: the window
mapped, and the interface drawn (its title bar, dark with text in it: in
ours at the top of the window, in MiniBrowser below its own toolbar). For
ours also the first dark frame (the window's own background, before the
page) and any light frame seen before the interface was drawn (there should
be none). Then, after 10 s idle with the interface drawn, the memory of each
process of each program from /proc/PID/smaps_rollup: private memory
(Private_Clean + Private_Dirty) and PSS, min / median / max over the runs.

Usage: xvfb-run -a -s "-screen 0 1600x1000x24" bench/startup.py [BUILD_DIR]
(default build/; BENCH_RUNS sets the runs, 5 by default)
"""

import ctypes
import functools
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from webdriver import descendants  # noqa: E402
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
PROGRAM = os.path.join(BUILD, "brackwen")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
IDLE = 10.0
POLL = 0.004
LIMIT = 30.0


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_uint8)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)


class Screen:
    """The X server's screen, read pixel by pixel."""

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # Windows come and go while we look: a vanished one is no error of ours.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x.XSetErrorHandler(self._on_error)
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display: run under xvfb-run")
        self.root = self.x.XDefaultRootWindow(self.display)

    def viewable_window(self):
        """(x, y, width, height) of the largest viewable top-level window, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None
        best = None
        try:
            for i in range(count.value):
                attrs = XWindowAttributes()
                if not self.x.XGetWindowAttributes(self.display, children[i], ctypes.byref(attrs)):
                    continue
                if attrs.map_state == IS_VIEWABLE and attrs.width >= 400 and attrs.height >= 300:
                    if best is None or attrs.width * attrs.height > best[2] * best[3]:
                        best = (attrs.x, attrs.y, attrs.width, attrs.height)
        finally:
            if children:
                self.x.XFree(children)
        return best

    def row(self, x, y, width):
        """RGB triples of one screen row."""
        img = self.x.XGetImage(self.display, self.root, x, y, width, 1, ALL_PLANES, Z_PIXMAP)
        if not img:
            return []
        try:
            im = img.contents
            step = im.bits_per_pixel // 8
            data = ctypes.string_at(im.data, im.bytes_per_line)
            return [(data[i * step + 2], data[i * step + 1], data[i * step]) for i in range(width)]
        finally:
            self.x.XDestroyImage(img)


def luma(p):
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]


def idle_memory(pids):
    """{process name: (private KiB, PSS KiB)} of the live processes among `pids`."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            fields = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":"):
                        fields[parts[0][:-1]] = int(parts[1])
            private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
            old_private, old_pss = out.get(name, (0, 0))
            out[name] = (old_private + private, old_pss + fields.get("Pss", 0))
        except (OSError, ValueError):
            pass
    return out


def run_once(screen, argv, env, painted, drawn):
    """Starts argv and watches the screen. `painted(row)` tells the first painted
    frame (None: not asked), `drawn(screen, window)` the interface drawn. Returns
    the times and, after IDLE seconds with the interface drawn, the memory."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    t_mapped = t_painted = t_drawn = None
    light_frames = 0
    memory = {}
    try:
        while time.monotonic() - start < LIMIT:
            now = time.monotonic() - start
            win = screen.viewable_window()
            if win:
                x, y, w, h = win
                t_mapped = t_mapped if t_mapped is not None else now
                if painted is not None and t_drawn is None:
                    state = painted(screen.row(x, y + h // 2, w))
                    if state == "light":
                        light_frames += 1
                    elif state is True and t_painted is None:
                        t_painted = now
                if t_drawn is None and drawn(screen, win):
                    t_drawn = now
                if t_drawn is not None and (painted is None or t_painted is not None):
                    break
            time.sleep(POLL)
        time.sleep(IDLE)
        memory = idle_memory(descendants(proc.pid) | {proc.pid})
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        time.sleep(0.3)
    return {"mapped": t_mapped, "painted": t_painted, "drawn": t_drawn, "light": light_frames, "memory": memory}


def ours_painted(row):
    """Dark from the first frame: True once the middle row is dark, "light" for a light frame."""
    if not row:
        return False
    lights = sum(1 for p in row if luma(p) > 150)
    if lights > len(row) // 2:
        return "light"
    return all(luma(p) < 60 for p in row[: len(row) // 10])


def title_bar(row):
    """The interface's title bar: dark, with text in it."""
    return bool(row) and sum(1 for p in row if luma(p) < 40) > len(row) // 2 and any(luma(p) > 120 for p in row)


def drawn_at(offset):
    """The interface drawn, its title bar `offset` rows below the window's top."""
    return lambda screen, win: title_bar(screen.row(win[0], win[1] + offset, win[2]))


def page_top(screen):
    """The first row of MiniBrowser's web view once the interface is drawn: the
    first row from the top whose left tenth is the interface's dark background."""
    win = screen.viewable_window()
    if not win:
        return None
    x, y, w, h = win
    for r in range(0, min(h, 200)):
        row = screen.row(x, y + r, w)
        if row and all(luma(p) < 60 for p in row[: w // 10]):
            return r
    return None


def spread(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return (float("nan"),) * 3
    return values[0], statistics.median(values), values[-1]


def main():
    for path in (PROGRAM, MINIBROWSER):
        if not os.path.exists(path):
            sys.exit(f"missing {path}")
    bundle = os.path.join(ROOT, "dist")
    if not os.path.exists(os.path.join(bundle, "index.html")):
        sys.exit("missing dist/index.html: build the interface first")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=bundle))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    with open("/proc/loadavg") as f:
        print("load average at the start: " + " ".join(f.read().split()[:3]))

    screen = Screen()
    root = tempfile.mkdtemp(prefix="brackwen-startup-")
    try:
        env = dict(os.environ, GSETTINGS_BACKEND="memory")
        for name, var in [("home", "HOME"), ("data", "XDG_DATA_HOME"), ("config", "XDG_CONFIG_HOME"),
                          ("cache", "XDG_CACHE_HOME"), ("runtime", "XDG_RUNTIME_DIR")]:
            os.makedirs(os.path.join(root, name), mode=0o700)
            env[var] = os.path.join(root, name)
        mini_env = dict(env, WEBKIT_DISABLE_COMPOSITING_MODE="1")
        mini = [MINIBROWSER, "--enable-webgl=false", page]

        # Where MiniBrowser's page begins, found once on a settled window.
        proc = subprocess.Popen(mini, env=mini_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        top = None
        deadline = time.monotonic() + LIMIT
        while top is None and time.monotonic() < deadline:
            time.sleep(0.5)
            top = page_top(screen)
        time.sleep(1.0)
        top = page_top(screen)
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        if top is None:
            sys.exit("MiniBrowser never drew the interface")
        time.sleep(0.3)

        # One start each creates the profile (vault key, host library, web view data): later starts find it.
        run_once(screen, [PROGRAM], env, ours_painted, drawn_at(22))
        run_once(screen, mini, mini_env, None, drawn_at(top + 22))
        ours, theirs = [], []
        for _ in range(RUNS):
            ours.append(run_once(screen, [PROGRAM], env, ours_painted, drawn_at(22)))
            theirs.append(run_once(screen, mini, mini_env, None, drawn_at(top + 22)))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        server.shutdown()

    def ms(values):
        return " / ".join(f"{v * 1000:.0f}" for v in spread(values)) + " ms"

    print(f"runs: {RUNS} each, min / median / max")
    print(f"MiniBrowser, same bundle: window mapped {ms(r['mapped'] for r in theirs)}, "
          f"interface drawn {ms(r['drawn'] for r in theirs)}")
    print(f"brackwen: window mapped {ms(r['mapped'] for r in ours)}, first dark frame {ms(r['painted'] for r in ours)}, "
          f"interface drawn {ms(r['drawn'] for r in ours)}")
    print(f"light frames seen before the interface was drawn: {sum(r['light'] for r in ours)} over {RUNS} runs")
    o = spread(r["drawn"] for r in ours)[1]
    m = spread(r["drawn"] for r in theirs)[1]
    print(f"ratio of the medians, interface drawn, ours / MiniBrowser: {o / m:.2f}")
    for label, runs in (("brackwen", ours), ("MiniBrowser", theirs)):
        names = sorted({n for r in runs for n in r["memory"]})
        for kind, index in (("private", 0), ("PSS", 1)):
            parts = []
            for n in names:
                v = spread(r["memory"].get(n, (0, 0))[index] / 1024 for r in runs)
                parts.append(f"{n} {v[0]:.1f} / {v[1]:.1f} / {v[2]:.1f}")
            total = spread(sum(m[index] for m in r["memory"].values()) / 1024 for r in runs)
            parts.append(f"all {total[0]:.1f} / {total[1]:.1f} / {total[2]:.1f}")
            print(f"memory after {IDLE:.0f} s idle, {label}, {kind} MiB: " + ", ".join(parts))


if __name__ == "__main__":
    main()
