#!/usr/bin/env python3
"""The whole way of terminal output, as a user meets it: the test build of
the program under Xvfb, driven through WebKitWebDriver, connects to a local
sshd and runs `cat` of 32 MiB of zeros in base64 in the terminal; prints the
time until the line after it is drawn (remote pty, SSH, back end, page,
xterm) and the peak memory of the program and of its web process.

The reference, and the goal: in the same web view, xterm.js alone, made
with our pane's font and fitted to our pane's rows and columns (read from
the remote pty with `stty size`), draws the same bytes (base64 lines with
CR LF) made inside the page, fed as fast as it takes them: 1 MiB pieces
with at most 4 MiB undrawn, its write callback the only flow control, with
the renderer chosen for the machine (the DOM renderer when WebGL is drawn in
software, as our pane chooses). Both sides are timed warm: a page's
JavaScript runs its first megabytes in slow tiers while the engine compiles
it, so ours draws the same flood once before the timed one (its time is
printed, labelled "first flood"), and the reference, its xterm.js loaded
once, draws it once untimed before its timed feeds.
GOAL: ours / xterm.js fed freely >= 0.7;
fewer than 10% of 50 ms spans of our flood with no output arriving in the
page; web process peak under 400 MiB. Also printed, labelled "old feed":
xterm.js fed 64 KiB pieces with at most 2 MiB undrawn, as an earlier
version of this bench fed it (it flatters us). Beside each rate, the CPU
time the web process and the program spent on it: the machine is shared,
and wall time alone mixes in how long the work waited for a core. For ours
also the CPU time of the SSH server's side, the idle time of the cores and
how long the web process's main thread ran and waited for a core.

Keystroke echo under load, after our flood and before the reference runs
(what the reference leaves in the web process is not ours): a second pane
to the same host; while the first floods again, single keys are typed into
the second and the time from the key's keydown in the page until its echo
is drawn in that pane is printed (median, 99th percentile, most; goal: 99th
percentile under 50 ms).

In real use the SSH server is another machine with its own CPUs, which
xterm.js alone never pays for; how fast the server's pseudo-terminal alone
gives the output (read by `script`, no SSH, no window) is printed too, as
the ceiling of any terminal fed by it. The bytes are made into a file before
the clock starts: `base64` writing into the pty itself writes a line at a
time (its output is line-buffered on a terminal), which held the pty to
13-17 MB/s here, below what the window draws; `cat` writes large blocks,
as a flood from a real host mostly comes.

BENCH_SERVER_CPUS (cores as taskset lists them: "7", "6,7", "4-7") gives
sshd and everything it starts (the shell, `cat`, its writes into the pty)
those cores, as a remote host has; the bench, the program, its web process
and the reference keep the cores the bench was started on. Without it the
server shares them. Each side's cores are printed. Run it pinned: the
program and its web process on two cores, the server on a third:

Usage: BENCH_SERVER_CPUS=7 taskset -c 5,6 xvfb-run -a bench/window_terminal.py [BUILD_DIR]
(default build/; BENCH_MIB sets the size, 32 by default)
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
os.environ.setdefault("BRACKWEN_AUTOMATION_PROGRAM", os.path.join(BUILD, "brackwen-automation"))
os.environ.setdefault("BRACKWEN_RELEASE_PROGRAM", os.path.join(BUILD, "brackwen"))
os.environ.setdefault("BRACKWEN_IPC", os.path.join(BUILD, "brackwen-ipc"))
os.environ.setdefault("GSETTINGS_BACKEND", "memory")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from webdriver import ENTER, request, wait_until  # noqa: E402
from window_e2e_test import TerminalTest, dialog  # noqa: E402

MIB = int(os.environ.get("BENCH_MIB", "32"))
BYTES = (MIB * 1024 * 1024 + 2) // 3 * 4 * 78 // 76  # base64 with the pty's CR LF line ends


def cpu_list(text):
    """"5,7" or "4-7" as a set of core numbers."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


SERVER_CPUS = cpu_list(os.environ["BENCH_SERVER_CPUS"]) if os.environ.get("BENCH_SERVER_CPUS") else None


def make_flood(folder):
    """The flood's bytes in a file: base64 lines of zeros, LF ends (the pty adds the CRs)."""
    path = os.path.join(folder, "flood")
    subprocess.run(f"head -c {MIB}M /dev/zero | base64 > {path}", shell=True, check=True)
    os.chmod(path, 0o644)
    return path


FLOOD = make_flood(tempfile.mkdtemp(prefix="brackwen-bench-"))
atexit.register(shutil.rmtree, os.path.dirname(FLOOD), ignore_errors=True)


def pty_alone():
    """Seconds the same command's output takes through a pseudo-terminal with
    nothing but `script` reading it (no SSH, no window), on the server's cores:
    what the source can give any terminal on this machine."""
    command = ["script", "-qc", f"cat {FLOOD}", "/dev/null"]
    start = time.monotonic()
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True,
                   preexec_fn=(lambda: os.sched_setaffinity(0, SERVER_CPUS)) if SERVER_CPUS else None)
    return time.monotonic() - start


XTERM = os.path.join(ROOT, "ui", "node_modules", "@xterm")

# xterm.js alone: the same stream (base64 lines of zeros with CR LF) made in
# the page, with our pane's font, rows and columns, written in pieces of
# `piece` bytes with at most `undrawn` bytes written and not yet drawn (its
# write callback is the only flow control); done once the last piece is
# drawn and a frame passed.
REFERENCE = """
const [total, piece, undrawn, renderer, box, cols, rows, font, done] = arguments;
// Loaded once: a warm-up run and the timed one run the same compiled code.
if (!window.__benchXterm) {
  const module = { exports: {} };
  const exports = module.exports;
  %s
  const webglModule = { exports: {} };
  ((module, exports) => {
  %s
  })(webglModule, webglModule.exports);
  window.__benchXterm = { Terminal: module.exports.Terminal, webglModule };
}
const { Terminal, webglModule } = window.__benchXterm;
const host = document.createElement('div');
host.style.cssText = `position:fixed;left:${box[0]}px;top:${box[1]}px;width:${box[2]}px;height:${box[3]}px;z-index:99999;background:#000`;
document.body.append(host);
const term = new Terminal({ cols, rows, fontFamily: font.family, fontSize: font.size, scrollback: 10000 });
term.open(host);
const canvas = document.createElement('canvas');
const gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
const info = gl && gl.getExtension('WEBGL_debug_renderer_info');
const glName = gl ? String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)) : 'none';
const software = !gl || /llvmpipe|softpipe|swiftshader|software|swrast/i.test(glName);
const use = renderer === 'auto' ? (software ? 'dom' : 'webgl') : renderer;
if (use === 'webgl') {
  if (!gl) { term.dispose(); host.remove(); done(null); return; }
  term.loadAddon(new webglModule.exports.WebglAddon());
}
const line = new TextEncoder().encode('A'.repeat(76) + '\\r\\n');
const block = new Uint8Array(piece - piece %% line.length);
for (let i = 0; i < block.length; i += line.length) block.set(line, i);
let written = 0, drawn = 0;
const start = performance.now();
let frames = 0;
const frame = () => { frames++; if (drawn < total) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
const pump = () => {
  while (written < total && written - drawn < undrawn) {
    const n = Math.min(block.length, total - written);
    written += n;
    term.write(n === block.length ? block : block.subarray(0, n), () => {
      drawn += n;
      if (drawn === total) requestAnimationFrame(() => {
        const seconds = (performance.now() - start) / 1000;
        const size = [term.cols, term.rows];
        term.dispose();
        host.remove();
        done({ seconds, renderer: use, glName, frames, size });
      });
      else pump();
    });
  }
};
pump();
"""

# How ours is laid out: its screen's box and its font.
OUR_SCREEN = """
const screen = document.querySelector('.xterm-screen');
const r = screen.getBoundingClientRect();
const style = getComputedStyle(document.querySelector('.xterm-rows') || screen);
return { box: [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)],
         font: { family: style.fontFamily, size: parseFloat(style.fontSize) || 13 } };
"""

FEEDS = {"free": (1024 * 1024, 4 * 1024 * 1024), "old feed": (65536, 2 * 1024 * 1024)}


def reference(s, renderer, feed, size, ours):
    with open(os.path.join(XTERM, "xterm", "lib", "xterm.js")) as f:
        xterm = f.read()
    with open(os.path.join(XTERM, "addon-webgl", "lib", "addon-webgl.js")) as f:
        webgl = f.read()
    piece, undrawn = FEEDS[feed]
    # Drawing 46 MB takes minutes on a loaded machine: past the session's usual limits.
    s.call("POST", "/timeouts", {"script": 900_000})
    return request(s.base + "/execute/async", "POST",
                   {"script": REFERENCE % (xterm, webgl),
                    "args": [BYTES, piece, undrawn, renderer, ours["box"], size[0], size[1], ours["font"]]},
                   timeout=960)


def children():
    """Parent pid -> child pids of every process."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = f.read().rsplit(")", 1)[1].split()[1]
        except OSError:
            continue
        out.setdefault(ppid, []).append(entry)
    return out


def descendants(root):
    tree, todo, out = children(), [str(root)], []
    while todo:
        kids = tree.get(todo.pop(), [])
        out += kids
        todo += kids
    return out


def tree_cores(root):
    """The cores a process and everything under it may run on."""
    out = set()
    for pid in [str(root)] + descendants(root):
        try:
            out |= os.sched_getaffinity(int(pid))
        except OSError:
            pass
    return out


def core_text(cores):
    return ",".join(str(c) for c in sorted(cores))


def newest_pid(name):
    """Our program (the newest run of this build's automation program), or its web
    process: other people's windows on a shared machine are not ours to count."""
    program = os.environ["BRACKWEN_AUTOMATION_PROGRAM"]
    pids = subprocess.run(["pgrep", "-n", "-f", program], capture_output=True, text=True).stdout.split()
    if not pids or name == "brackwen-automation":
        return pids[0] if pids else None
    tree, todo = children(), list(pids)
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if name.encode() in f.read():
                    return pid
        except OSError:
            pass
        todo += tree.get(pid, [])
    return None


def status_kib(name, key):
    """A figure of /proc/PID/status (VmHWM, RssAnon, RssFile) of our program or its web process."""
    pid = newest_pid(name)
    if not pid:
        return 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def peak_kib(name):
    return status_kib(name, "VmHWM")


def reset_peak(name):
    """Starts the process's VmHWM afresh from what it holds now (garbage of the
    phase before included, until it is collected)."""
    pid = newest_pid(name)
    if pid:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")


def cpu_seconds(name):
    """User + system CPU time of our program or its web process:
    on a shared machine it tells what the work cost apart from how long it waited for a core."""
    pid = newest_pid(name)
    if not pid:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(root):
    """CPU time of a process and everything under it, children that already
    ended included (their parent waited for them): the SSH server's side of
    the flood, sshd, the shell, `cat` and its writes into the pty."""
    total = 0
    for pid in [str(root)] + descendants(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(x) for x in fields[11:15])
    return total / os.sysconf("SC_CLK_TCK")


def main_thread_seconds(name):
    """(ran, waited): the time the web process's main thread, where the page's
    script, xterm's parser and the DOM renderer run, spent on a core and
    waiting in the run queue for one."""
    pid = newest_pid(name)
    if not pid:
        return 0.0, 0.0
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        ran, waited = f.read().split()[:2]
    return int(ran) / 1e9, int(waited) / 1e9


def thread_seconds(name):
    """CPU time of each kind of thread (by thread name) of our program or its web process."""
    pid = newest_pid(name)
    out = {}
    if not pid:
        return out
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ran = int(f.read().split()[0]) / 1e9
        except OSError:
            continue
        if tid == pid:
            comm = "main"
        out[comm] = out.get(comm, 0.0) + ran
    return out


def threads_text(before, after, least=0.05):
    """The threads that ran at least `least` s between two looks, busiest first."""
    spent = {k: v - before.get(k, 0.0) for k, v in after.items()}
    busy = sorted(((v, k) for k, v in spent.items() if v >= least), reverse=True)
    return ", ".join(f"{k} {v:.2f}" for v, k in busy)


def idle_cpu_seconds(cores):
    """Idle time of these cores."""
    mine = {f"cpu{c}" for c in cores}
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] in mine:
                total += int(fields[4]) + int(fields[5])
    return total / os.sysconf("SC_CLK_TCK")


# Looked for in the page on every animation frame, as the reference times
# itself, so ours is not measured in steps of a WebDriver round trip. The
# DOM renderer's rows hold the drawn text; a canvas renderer's do not, and
# then the pane's Logs panel (open all along, at its own cost) lists the lines.
MARKER_WAIT = """
const [marker, done] = arguments;
const shown = () => {
  const rows = document.querySelector('.xterm-rows');
  if (rows) return rows.textContent.includes(marker);
  return [...document.querySelectorAll("button[title='Show in terminal']")]
    .some((b) => b.textContent.includes(marker));
};
const look = () => (shown() ? done(true) : requestAnimationFrame(look));
look();
"""


# Frames and output arrivals, recorded in the page while ours floods: a
# frame rate below the reference's, or spans with no output arriving, tell
# where ours loses time.
WATCH = """
window.__benchWatch = { frames: [], arrivals: [] };
const watch = window.__benchWatch;
document.addEventListener('brackwen:message', (e) => {
  if (e.detail && e.detail.bytes) watch.arrivals.push(performance.now(), e.detail.bytes.length);
});
const frame = () => { watch.frames.push(performance.now()); if (!watch.stop) requestAnimationFrame(frame); };
requestAnimationFrame(frame);
"""


def watch_text(watch):
    """Frames per second, the longest frame, and how many 50 ms spans saw no output arrive, over the flood."""
    times, sizes = watch["arrivals"][0::2], watch["arrivals"][1::2]
    big = [t for t, n in zip(times, sizes) if n > 1000]
    if len(big) < 2:
        return "too little output arrived to tell"
    start, end = big[0], big[-1]
    frames = [t for t in watch["frames"] if start <= t <= end]
    longest = max((b - a for a, b in zip(frames, frames[1:])), default=0)
    spans = int((end - start) // 50) + 1
    busy = {int((t - start) // 50) for t in big}
    return (f"{len(frames) / ((end - start) / 1000):.0f} frames/s (longest {longest:.0f} ms); "
            f"{len(big)} pieces of output, none arriving in {spans - len(busy)} of {spans} spans of 50 ms "
            f"= {100 * (spans - len(busy)) / spans:.0f}% (GOAL: under 10%)")


class WindowTerminalBench(TerminalTest):
    # The test's own cases are not part of the bench.
    test_connect_trust_type_split_and_close = None
    test_long_output_reaches_the_terminal_whole_and_in_order = None

    def test_flood(self):
        sshd = self.loopback_host("pw-for-bench")
        if SERVER_CPUS:
            # Before any login: the per-connection sshd, the shell and the pipeline inherit it.
            for pid in [sshd.process.pid] + [int(p) for p in descendants(sshd.process.pid)]:
                os.sched_setaffinity(pid, SERVER_CPUS)
        s = self.open_loopback_terminal()
        s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30).find(
            ".//button[normalize-space()='Trust & Connect']").click()
        s.wait(self.CONNECTED, timeout=30)
        if not s.execute("return document.querySelector('.xterm-rows') !== null"):
            s.find("//button[@aria-label='Menu']").click()
            s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        s.find(self.SCREEN).click()

        s.call("POST", "/timeouts", {"script": 600_000})
        # Our pane's size, as its pty has it: the reference is fitted to the same.
        s.keys("echo SIZE-$(stty size | tr ' ' x)-END", ENTER)
        rows, cols = (int(x) for x in request(s.base + "/execute/async", "POST", {
            "script": TEXT_WAIT, "args": ["SIZE-(\\d+)x(\\d+)-END"]}, timeout=120))
        # The server has a /tmp of its own: the copy it reads lies in its folder.
        flood = make_flood(sshd.dir)
        # The marker's own text is not in the command line, only in its output.
        first = time.monotonic()
        s.keys(f"cat {flood}; echo FIRST-$((5*5))", ENTER)
        request(s.base + "/execute/async", "POST", {"script": MARKER_WAIT, "args": ["FIRST-25"]}, timeout=660)
        first = time.monotonic() - first
        s.execute(WATCH)
        s.keys(f"cat {flood}; echo END-$((6*7))", ENTER)
        start = time.monotonic()
        web_cpu, program_cpu = cpu_seconds("WebKitWebProcess"), cpu_seconds("brackwen-automation")
        faults = minor_faults("WebKitWebProcess")
        client_cores = tree_cores(newest_pid("brackwen-automation")) | os.sched_getaffinity(0)
        server_cores = tree_cores(sshd.process.pid)
        server_cpu, main = tree_cpu_seconds(sshd.process.pid), main_thread_seconds("WebKitWebProcess")
        idle, server_idle = idle_cpu_seconds(client_cores), idle_cpu_seconds(server_cores - client_cores)
        web_threads, program_threads = thread_seconds("WebKitWebProcess"), thread_seconds("brackwen-automation")
        load = os.getloadavg()[0]
        request(s.base + "/execute/async", "POST", {"script": MARKER_WAIT, "args": ["END-42"]}, timeout=660)
        seconds = time.monotonic() - start
        web_cpu = cpu_seconds("WebKitWebProcess") - web_cpu
        program_cpu = cpu_seconds("brackwen-automation") - program_cpu
        faults = minor_faults("WebKitWebProcess") - faults
        server_cpu = tree_cpu_seconds(sshd.process.pid) - server_cpu
        idle = idle_cpu_seconds(client_cores) - idle
        server_idle = idle_cpu_seconds(server_cores - client_cores) - server_idle
        main = [b - a for a, b in zip(main, main_thread_seconds("WebKitWebProcess"))]
        web_threads = threads_text(web_threads, thread_seconds("WebKitWebProcess"))
        program_threads = threads_text(program_threads, thread_seconds("brackwen-automation"))
        ours = BYTES / seconds / 1e6
        ours_main = main[0]
        print(f"\nload average (1 min) of the machine at the start: {load:.1f} on {os.cpu_count()} cores")
        print(f"cores: the bench, the program and its web view {core_text(client_cores)}; the SSH server's side "
              f"{core_text(server_cores)}" + ("" if server_cores - client_cores else " (shared)"))
        print(f"ours, first flood (the page's code not yet compiled; not the goal's figure): {first:.2f} s = "
              f"{BYTES / first / 1e6:.1f} MB/s")
        print(f"ours: the terminal ({cols}x{rows}) drew {BYTES / 1e6:.1f} MB of output in {seconds:.2f} s = "
              f"{ours:.1f} MB/s (CPU: web process {web_cpu:.1f} s, program {program_cpu:.1f} s; "
              f"web process page faults {faults})")
        print(f"the SSH server side (sshd, shell, pty) took {server_cpu:.1f} CPU-s"
              + (f" (its own cores idle {server_idle:.1f} s of {seconds * len(server_cores - client_cores):.1f})"
                 if server_cores - client_cores else "")
              + f"; the client's {len(client_cores)} cores idle {idle:.1f} s of {seconds * len(client_cores):.1f}; "
              f"the web process's main thread ran {main[0]:.1f} s and waited {main[1]:.1f} s for a core")
        print(f"CPU-s by thread: web process {web_threads}; program {program_threads}")
        print("in the page: " + watch_text(s.execute("window.__benchWatch.stop = true; return window.__benchWatch")))
        print(f"peak memory: program {peak_kib('brackwen-automation') / 1024:.1f} MiB, "
              f"web process {peak_kib('WebKitWebProcess') / 1024:.1f} MiB (target under 400; it holds now "
              f"{status_kib('WebKitWebProcess', 'RssAnon') / 1024:.0f} MiB of its own and "
              f"{status_kib('WebKitWebProcess', 'RssFile') / 1024:.0f} MiB of mapped libraries)")
        # Before the reference: what it leaves in the web process is not ours to carry.
        screen = s.execute(OUR_SCREEN)
        print(echo_text(self.echo_under_flood(s, flood)))
        source = BYTES / pty_alone() / 1e6
        print(f"the source alone: the server's pseudo-terminal, read by `script` and nothing else, gives the same "
              f"{BYTES / 1e6:.1f} MB at {source:.1f} MB/s; ours / that = {ours / source:.2f}")
        reference(s, "auto", "free", (cols, rows), screen)  # warm-up, untimed
        for feed in FEEDS:
            before, main = cpu_seconds("WebKitWebProcess"), main_thread_seconds("WebKitWebProcess")
            web_threads, program_threads = thread_seconds("WebKitWebProcess"), thread_seconds("brackwen-automation")
            program_before = cpu_seconds("brackwen-automation")
            faults = minor_faults("WebKitWebProcess")
            reset_peak("WebKitWebProcess")
            r = reference(s, "auto", feed, (cols, rows), screen)
            cpu = cpu_seconds("WebKitWebProcess") - before
            program_cpu = cpu_seconds("brackwen-automation") - program_before
            faults = minor_faults("WebKitWebProcess") - faults
            main = [b - a for a, b in zip(main, main_thread_seconds("WebKitWebProcess"))]
            alone = BYTES / r["seconds"] / 1e6
            piece, undrawn = FEEDS[feed]
            print(f"xterm.js alone, {feed} ({piece // 1024} KiB pieces, at most {undrawn // 1024} KiB undrawn; "
                  f"{r['size'][0]}x{r['size'][1]}, {r['renderer']} renderer, GL {r['glName']}) drew the same "
                  f"{BYTES / 1e6:.1f} MB in {r['seconds']:.2f} s = {alone:.1f} MB/s (CPU: web process {cpu:.1f} s, "
                  f"program {program_cpu:.1f} s, "
                  f"its main thread ran {main[0]:.1f} s and waited {main[1]:.1f} s; page faults {faults}; "
                  f"peak {peak_kib('WebKitWebProcess') / 1024:.0f} MiB); "
                  f"{r['frames'] / r['seconds']:.0f} frames/s; "
                  f"ours / {feed} = {ours / alone:.2f}" + (" (GOAL: 0.7 or more)" if feed == "free" else "")
                  + f"; by CPU, where a busy machine's waits do not count: its web process CPU / ours "
                  f"{cpu / web_cpu:.2f}, its main thread's / ours {main[0] / ours_main:.2f}")
            print(f"  CPU-s by thread: web process {threads_text(web_threads, thread_seconds('WebKitWebProcess'))}; "
                  f"program {threads_text(program_threads, thread_seconds('brackwen-automation'))}")

    def echo_under_flood(self, s, flood):
        """Keystroke echo in a second pane while the first floods: the delays, in ms."""
        # Typed before the split: after the pane menu's right click, WebKitWebDriver typed
        # shifted keys without their shift. The keys typed later need none.
        s.find(self.SCREEN).click()
        s.keys(f"cat {flood}; echo ECHOEND-$((6*7))")
        s.context_click(s.find(self.SCREEN))
        s.wait("//button[@role='menuitem'][normalize-space()='Split right']").click()
        wait_until(lambda: len(s.find_all(self.SCREEN)) == 2, what="a second pane")
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == 2, timeout=60, what="both panes connected")
        if not s.execute("return document.querySelectorAll('.xterm-rows').length === 2"):
            return None
        screens = s.find_all(self.SCREEN)
        screens[0].click()
        s.execute(ECHO_WATCH)
        s.keys(ENTER)
        screens[1].click()
        time.sleep(0.3)
        typed = 0
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and typed < 200:
            s.keys("x")
            typed += 1
            if typed % 20 == 0 and s.execute("return window.__benchEcho.floodEnd !== null"):
                break
            time.sleep(0.02)
        try:
            wait_until(lambda: s.execute("return window.__benchEcho.floodEnd !== null"), timeout=300,
                       what="the flood in the first pane to end")
        except Exception:
            pass  # every key then counts; the line says so
        return s.execute("return window.__benchEcho")


def minor_faults(name):
    """Minor page faults of our program or its web process so far."""
    pid = newest_pid(name)
    if not pid:
        return 0
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


# The first match of a pattern in the pane's text, looked for on every frame.
TEXT_WAIT = """
const [pattern, done] = arguments;
const re = new RegExp(pattern);
const text = () => {
  const rows = document.querySelector('.xterm-rows');
  if (rows) return rows.textContent;
  return [...document.querySelectorAll("button[title='Show in terminal']")].map((b) => b.textContent).join(' ');
};
const look = () => { const m = re.exec(text()); if (m) done(m.slice(1)); else requestAnimationFrame(look); };
look();
"""

# Keydowns of "x" in the page, and when the second pane's rows first hold
# each new "x" (its echo drawn); and when the first pane's flood ended.
ECHO_WATCH = """
const [first, second] = document.querySelectorAll('.xterm-rows');
const echo = window.__benchEcho = { downs: [], drawn: [], floodEnd: null, start: performance.now() };
document.addEventListener('keydown', (e) => { if (e.key === 'x') echo.downs.push(performance.now()); }, true);
// Only new ones count.
let seen = (second.textContent.match(/x/g) || []).length;
new MutationObserver(() => {
  const now = performance.now();
  const count = (second.textContent.match(/x/g) || []).length;
  for (let i = seen; i < count; i++) echo.drawn.push(now);
  seen = count;
}).observe(second, { childList: true, subtree: true, characterData: true });
const flood = new MutationObserver(() => {
  if (first.textContent.includes('ECHOEND-42')) { echo.floodEnd = performance.now(); flood.disconnect(); }
});
flood.observe(first, { childList: true, subtree: true, characterData: true });
"""


def echo_text(echo):
    if echo is None:
        return "echo under load: not measured (the panes draw on canvases)"
    # Pair keys and echoes in order, each echo after its key.
    delays, drawn = [], list(echo["drawn"])
    for down in echo["downs"]:
        if echo["floodEnd"] is not None and down > echo["floodEnd"]:
            break
        while drawn and drawn[0] < down:
            drawn.pop(0)
        if not drawn:
            break
        delays.append(drawn.pop(0) - down)
    if not delays:
        return "echo under load: no key was echoed during the flood"
    unended = "" if echo["floodEnd"] is not None else " (the flood's end was not seen: all keys counted)"
    delays.sort()
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    return (f"echo under load: {len(delays)} keys typed into a second pane while the first drew the flood; "
            f"key to echo drawn: median {pick(0.5):.0f} ms, 99th percentile {pick(0.99):.0f} ms "
            f"(GOAL: under 50), most {delays[-1]:.0f} ms" + unended)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "WindowTerminalBench"], verbosity=1)
