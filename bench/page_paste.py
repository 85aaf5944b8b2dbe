#!/usr/bin/env python3
"""A 10 MiB paste from the page, as the terminal sends one: the test build of
the program (under Xvfb) opens a local shell whose `head -c` in raw mode
reads the paste, and the page calls `write_session` with the bytes as a list
of numbers through the real bridge. Prints, for the window's process and
its web process, the resident memory just before the paste and how far it
grew during it (peak minus before), and the paste's rate as the page sees it
(from the call to the shell's last byte). Goal: the window's process grows
by less than 80 MiB (median).

Usage: bench/page_paste.py [BUILD_DIR [RUNS]]   (default build/ and 3; needs brackwen-probe)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from page import bridge_prelude  # noqa: E402
from webdriver import descendants  # noqa: E402

SIZE = 10 * 1024 * 1024
READER = f"stty raw -echo; printf 'RE''ADY\\n'; head -c {SIZE} >/dev/null; printf 'DO''NE\\n'"

PAGE = """
const note = (m) => window.webkit.messageHandlers.probe.postMessage(m);
let seen = '';
let waiting = null;
const ch = new b.Channel((m) => {
  if (m.type !== 'data') return;
  const bytes = m.bytes instanceof Uint8Array ? m.bytes : Uint8Array.from(m.bytes);
  seen += new TextDecoder().decode(bytes);
  if (waiting && seen.includes(waiting.marker)) waiting.resolve();
});
const until = (marker) => new Promise((resolve) => {
  waiting = { marker, resolve };
  if (seen.includes(marker)) resolve();
});
const id = await b.invoke('connect_local_shell', { cols: 80, rows: 24, cwd: null, onEvent: ch });
await b.invoke('write_session', { sessionId: id, data: Array.from(new TextEncoder().encode(%s + '\\n')) });
await until('READY');
// The same bytes as bench-paste (any bytes do): a list of numbers, as the terminal's paste sends them.
const data = new Array(%d);
let x = 7;
for (let i = 0; i < data.length; i++) { x = (x * 1103515245 + 12345) >>> 0; data[i] = x >>> 24; }
note('ready');
await new Promise((r) => setTimeout(r, 1500));
const start = performance.now();
await b.invoke('write_session', { sessionId: id, data });
await until('DONE');
const seconds = (performance.now() - start) / 1000;
note('done');
await new Promise((r) => setTimeout(r, 500));
return { seconds };
""" % (json.dumps(READER), SIZE)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def processes(root):
    """{name: pid} of the program and its web processes."""
    out = {}
    for pid in descendants(root) | {root}:
        try:
            with open(f"/proc/{pid}/comm") as f:
                out[f.read().strip()] = pid
        except OSError:
            pass
    return out


def run_once(probe, env):
    proc = subprocess.Popen(["xvfb-run", "-a", probe], env=env, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    before, grown, result = {}, {}, None
    try:
        deadline = time.time() + 300
        for line in proc.stdout:
            if line.startswith("probe-message ready"):
                for name, pid in processes(proc.pid).items():
                    if name.startswith("brackwen") or name.startswith("WebKitWeb"):
                        with open(f"/proc/{pid}/clear_refs", "w") as f:
                            f.write("5")
                        before[name] = (pid, status_kib(pid, "VmRSS"))
            elif line.startswith("probe-message done"):
                for name, (pid, rss) in before.items():
                    grown[name] = (rss, status_kib(pid, "VmHWM") - rss)
            elif line.startswith("probe-result "):
                result = json.loads(line[len("probe-result "):])
                break
            elif line.startswith("probe-error "):
                sys.exit(line.strip())
            if time.time() > deadline:
                break
    finally:
        os.killpg(proc.pid, 15)
        proc.wait()
    if not result or not grown:
        sys.exit("the page reported nothing")
    return result["seconds"], grown


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    probe = os.path.join(build, "brackwen-probe")
    if not os.path.exists(probe):
        sys.exit(f"{probe} is missing: build the test program first")
    with open("/proc/loadavg") as f:
        print("load average at the start: " + " ".join(f.read().split()[:3]))
    rates, memory = [], {}
    for _ in range(runs):
        root = tempfile.mkdtemp(prefix="brackwen-page-paste-")
        try:
            env = dict(os.environ)
            for d in ("home", "data", "config", "cache", "runtime"):
                os.mkdir(os.path.join(root, d), 0o700)
            env.update(HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
                       XDG_CACHE_HOME=f"{root}/cache", XDG_RUNTIME_DIR=f"{root}/runtime", GSETTINGS_BACKEND="memory",
                       SHELL="/bin/sh")
            script = os.path.join(root, "probe.js")
            with open(script, "w") as f:
                f.write(bridge_prelude() + PAGE)
            env["BRACKWEN_PROBE_SCRIPT"] = script
            seconds, grown = run_once(probe, env)
            rates.append(SIZE / seconds / 1e6)
            for name, figures in grown.items():
                memory.setdefault(name, []).append(figures)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def spread(values):
        values = sorted(values)
        return f"{values[0]:.1f} / {statistics.median(values):.1f} / {values[-1]:.1f}"

    print(f"10 MiB paste from the page into a local shell, {runs} runs, min / median / max:")
    print(f"  rate as the page sees it: {spread(rates)} MB/s")
    for name, figures in sorted(memory.items()):
        print(f"  {name}: resident before {spread([b / 1024 for b, _ in figures])} MiB, "
              f"grew by {spread([g / 1024 for _, g in figures])} MiB during the paste")
    window = [g / 1024 for name, figures in memory.items() if name.startswith("brackwen") for _, g in figures]
    if window:
        met = statistics.median(window) < 80
        print(f"goal: the window's process grows by less than 80 MiB: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
