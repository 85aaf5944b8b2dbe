#!/usr/bin/env python3
"""Terminal output into the page: the test build of the program (under
Xvfb) streams 64 MiB of data messages through the real sink sender, the
window shell and the page bridge into a channel in the page, which copies
each message into a Uint8Array as the terminal does. Prints the rate the
page takes bytes in and the back end's peak memory.

Usage: bench/page.py [BUILD_DIR [MIB]]   (default build/ and 64; needs brackwen-probe)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOTAL = (int(sys.argv[2]) if len(sys.argv) > 2 else 64) * 1024 * 1024
CHUNK = 65535


def bridge_prelude():
    with open(os.path.join(ROOT, "ui", "bridge", "bridge.js")) as f:
        src = f.read()
    src = src.replace("export ", "")
    src = src.replace("let nextCallId = 1;", "let nextCallId = 1000000000;")
    src = src.replace("let nextChannelId = 1;", "let nextChannelId = 1000000000;")
    return "const b = (() => {\n" + src + "\nreturn { invoke, Channel };\n})();\n"


PAGE = """
let bytes = 0, messages = 0;
const start = performance.now();
let answer;
const closed = new Promise((resolve) => {
  const ch = new b.Channel((m) => {
    if (m.type === 'data') {
      const copy = m.bytes instanceof Uint8Array ? m.bytes : Uint8Array.from(m.bytes);
      bytes += copy.length;
      messages++;
    } else if (m.type === 'status') resolve();
  });
  answer = b.invoke('probe_stream', { total: %d, chunk: %d, onEvent: ch });
});
const peakKiB = await answer;
await closed;
return { bytes, messages, seconds: (performance.now() - start) / 1000, peakKiB };
""" % (TOTAL, CHUNK)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    probe = os.path.join(build, "brackwen-probe")
    if not os.path.exists(probe):
        sys.exit(f"{probe} is missing: build the test program first")
    root = tempfile.mkdtemp(prefix="brackwen-page-bench-")
    try:
        env = dict(os.environ)
        for d in ("home", "data", "config", "cache", "runtime"):
            os.mkdir(os.path.join(root, d), 0o700)
        env.update(HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_RUNTIME_DIR=f"{root}/runtime", GSETTINGS_BACKEND="memory")
        script = os.path.join(root, "probe.js")
        with open(script, "w") as f:
            f.write(bridge_prelude() + PAGE)
        env["BRACKWEN_PROBE_SCRIPT"] = script
        proc = subprocess.Popen(["xvfb-run", "-a", probe], env=env, stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        result = None
        deadline = time.time() + 300
        for line in proc.stdout:
            if line.startswith("probe-result "):
                result = json.loads(line[len("probe-result "):])
                break
            if line.startswith("probe-error "):
                sys.exit(line.strip())
            if time.time() > deadline:
                break
        os.killpg(proc.pid, 15)
        proc.wait()
        if not result:
            sys.exit("the page reported nothing")
        mbs = result["bytes"] / result["seconds"] / 1e6
        print(f"page took {result['bytes'] / 1e6:.1f} MB in {result['messages']} messages in "
              f"{result['seconds']:.2f} s = {mbs:.1f} MB/s")
        print(f"back end peak memory (maxrss): {result['peakKiB'] / 1024:.1f} MiB")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
