#!/usr/bin/env python3
"""The whole way of terminal output, as a user meets it: the test build of
the program under Xvfb, driven through WebKitWebDriver, connects to a local
sshd and runs `head -c 32M /dev/zero | base64` in the terminal; prints the
time until the line after it is drawn (remote pty, SSH, back end, page,
xterm) and the peak memory of the program and of its web process.

Usage: xvfb-run -a bench/window_terminal.py [BUILD_DIR]   (default build/;
BENCH_MIB sets the size, 32 by default)
"""

import os
import subprocess
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
os.environ.setdefault("BRACKWEN_AUTOMATION_PROGRAM", os.path.join(BUILD, "brackwen-automation"))
os.environ.setdefault("BRACKWEN_RELEASE_PROGRAM", os.path.join(BUILD, "brackwen"))
os.environ.setdefault("BRACKWEN_IPC", os.path.join(BUILD, "brackwen-ipc"))
os.environ.setdefault("GSETTINGS_BACKEND", "memory")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from webdriver import ENTER, wait_until  # noqa: E402
from window_e2e_test import TerminalTest, dialog  # noqa: E402

MIB = int(os.environ.get("BENCH_MIB", "32"))
BYTES = (MIB * 1024 * 1024 + 2) // 3 * 4 * 78 // 76  # base64 with the pty's CR LF line ends


def peak_kib(name):
    """VmHWM of the newest process whose command line contains `name`."""
    pids = subprocess.run(["pgrep", "-n", "-f", name], capture_output=True, text=True).stdout.split()
    if not pids:
        return 0
    with open(f"/proc/{pids[0]}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class WindowTerminalBench(TerminalTest):
    test_connect_trust_type_split_and_close = None  # the test's own case is not part of the bench

    def test_flood(self):
        self.loopback_host("pw-for-bench")
        s = self.open_loopback_terminal()
        s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30).find(
            ".//button[normalize-space()='Trust & Connect']").click()
        s.wait(self.CONNECTED, timeout=30)
        s.find("//button[@aria-label='Menu']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        s.find(self.SCREEN).click()

        # The marker's own text is not in the command line, only in its output.
        s.keys(f"head -c {MIB}M /dev/zero | base64; echo END-$((6*7))", ENTER)
        start = time.monotonic()
        wait_until(lambda: "END-42" in self.log_lines(s), timeout=600, interval=0.2,
                   what="the line after the output")
        seconds = time.monotonic() - start
        print(f"\nterminal drew {BYTES / 1e6:.1f} MB of output in {seconds:.2f} s = {BYTES / seconds / 1e6:.1f} MB/s")
        print(f"peak memory: program {peak_kib('brackwen-automation') / 1024:.1f} MiB, "
              f"web process {peak_kib('WebKitWebProcess') / 1024:.1f} MiB")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "WindowTerminalBench"], verbosity=1)
