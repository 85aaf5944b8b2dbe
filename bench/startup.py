#!/usr/bin/env python3
"""Start-up as a user sees it: from the start of the process to the first
painted frame of the dark interface, against WebKitGTK's own MiniBrowser
opening about:blank, in the same run on the same X server. The screen is
read straight from the X server every few milliseconds, so a frame counts
only once it is really on screen.

For each program it prints, as medians over the runs: the window mapped, the
first frame painted (ours: dark; MiniBrowser: its blank page white), and for
ours the interface drawn (the title bar with its text); any light frame ours
showed before the interface was drawn (there should be none); and the peak memory
(VmHWM) of each process of the program.

Usage: xvfb-run -a -s "-screen 0 1600x1000x24" bench/startup.py [BUILD_DIR]
(default build/; BENCH_RUNS sets the runs, 7 by default)
"""

import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from webdriver import descendants  # noqa: E402
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
PROGRAM = os.path.join(BUILD, "brackwen")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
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


def peak_memory(pids):
    """{process name: VmHWM in KiB} of the live processes among `pids`."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            name = status["Name"].strip()
            out[name] = out.get(name, 0) + int(status.get("VmHWM", "0 kB").split()[0])
        except (OSError, KeyError, ValueError):
            pass
    return out


def run_once(screen, argv, env, painted, drawn=None):
    """Starts argv and watches the screen. `painted(row)` tells the first painted frame,
    `drawn(rows)` (optional) the interface drawn. Returns the times and memory."""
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
                state = painted(screen.row(x, y + h // 2, w))
                if state == "light":
                    light_frames += 1
                elif state is True and t_painted is None:
                    t_painted = now
                if drawn is None and t_painted is not None:
                    break
                if drawn is not None and t_drawn is None and drawn(screen.row(x, y + 22, w)):
                    t_drawn = now
                if drawn is not None and t_drawn is not None and t_painted is not None:
                    break
            time.sleep(POLL)
        time.sleep(1.0)  # let the page settle, so the peaks include a drawn interface
        memory = peak_memory(descendants(proc.pid) | {proc.pid})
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


def ours_drawn(row):
    """The title bar is drawn: dark, with text in it."""
    return bool(row) and sum(1 for p in row if luma(p) < 40) > len(row) // 2 and any(luma(p) > 120 for p in row)


def blank_page(row):
    """MiniBrowser's about:blank: its page is white across the middle."""
    return bool(row) and sum(1 for p in row if p == (255, 255, 255)) > len(row) * 0.9


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    for path in (PROGRAM, MINIBROWSER):
        if not os.path.exists(path):
            sys.exit(f"missing {path}")
    screen = Screen()
    root = tempfile.mkdtemp(prefix="brackwen-startup-")
    try:
        env = dict(os.environ, GSETTINGS_BACKEND="memory")
        for name, var in [("home", "HOME"), ("data", "XDG_DATA_HOME"), ("config", "XDG_CONFIG_HOME"),
                          ("cache", "XDG_CACHE_HOME"), ("runtime", "XDG_RUNTIME_DIR")]:
            os.makedirs(os.path.join(root, name), mode=0o700)
            env[var] = os.path.join(root, name)
        # One start creates the profile (vault key, host library, web view data): later starts find it.
        run_once(screen, [PROGRAM], env, ours_painted, ours_drawn)
        run_once(screen, [MINIBROWSER, "about:blank"], env, blank_page)
        ours, theirs = [], []
        for _ in range(RUNS):
            ours.append(run_once(screen, [PROGRAM], env, ours_painted, ours_drawn))
            theirs.append(run_once(screen, [MINIBROWSER, "about:blank"], env, blank_page))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def ms(v):
        return f"{v * 1000:.0f} ms"

    o = {k: median([r[k] for r in ours]) for k in ("mapped", "painted", "drawn")}
    m = {k: median([r[k] for r in theirs]) for k in ("mapped", "painted")}
    print(f"runs: {RUNS} each, medians")
    print(f"MiniBrowser about:blank: window mapped {ms(m['mapped'])}, first page frame {ms(m['painted'])}")
    print(f"brackwen: window mapped {ms(o['mapped'])}, first dark frame {ms(o['painted'])}, "
          f"interface drawn {ms(o['drawn'])}")
    print(f"light frames seen before the interface was drawn: {sum(r['light'] for r in ours)} over {RUNS} runs")
    print(f"ratio, first painted frame: {o['painted'] / m['painted']:.2f}")
    print(f"ratio, interface drawn against MiniBrowser's first page frame: {o['drawn'] / m['painted']:.2f}")
    for label, runs in (("brackwen", ours), ("MiniBrowser", theirs)):
        names = sorted({n for r in runs for n in r["memory"]})
        parts = [f"{n} {max(r['memory'].get(n, 0) for r in runs) / 1024:.1f} MiB" for n in names]
        print(f"peak memory, {label}: " + ", ".join(parts))


if __name__ == "__main__":
    main()
