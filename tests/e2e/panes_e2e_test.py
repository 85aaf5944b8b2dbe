"""Terminal panes in the real window against a local sshd: every pane of a tab
draws again when the tab shows again, log markers sit beside the text, the
broadcast bar follows synchronized input, and a host key that is not trusted
leaves the reason in the pane."""

import os
import unittest

from webdriver import CONTROL, ENTER, SHIFT, Timeout, decode_png, wait_until
from window_e2e_test import OUT, TerminalWindowTest, button, dialog

ESCAPE = "\ue00c"


def ink(rows):
    """Pixels of a screen region that differ from its background (the most common colour)."""
    counts = {}
    for row in rows:
        for p in row:
            counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    return sum(n for p, n in counts.items() if sum(abs(a - b) for a, b in zip(p, background)) > 60)


def screenshot(s, name):
    s.screenshot(os.path.join(OUT, name))


class PanesTest(TerminalWindowTest):
    def panes_ink(self, s, name):
        """Ink of each pane's terminal in a screenshot of the whole window (the GPU-drawn
        canvas shows there as the user sees it; a single element's picture may leave it out)."""
        boxes = s.execute("return [...document.querySelectorAll('.xterm-screen')].map(e => {"
                          "const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round); })")
        _, _, rows = decode_png(s.screenshot(os.path.join(OUT, name)))
        return [ink([row[left:right] for row in rows[top:bottom]]) for left, top, right, bottom in boxes]

    def wait_prompt(self, s, index):
        """The pane's shell is ready: the login shell's set-up here is slow (much slower
        under load), and a command typed before its prompt may be lost to it."""
        self.pane_lines(s, index, until=lambda lines: any(l.rstrip().endswith(("#", "$")) for l in lines))

    def type_in_pane(self, s, index, text):
        """Clicks into the pane's terminal once its shell is ready, where a user would, and types a line."""
        self.wait_prompt(s, index)
        box = s.execute("const r = document.querySelectorAll('.xterm-screen')[arguments[0]].getBoundingClientRect();"
                        "return [r.left + r.width / 2, r.top + r.height / 2]", index)
        s.click_at(*box)
        # The click's focus may land after the call returns on a loaded machine; keys sent
        # before it went to the page body and were lost.
        wait_until(lambda: s.execute("return document.activeElement?.closest('.xterm') === "
                                     "document.querySelectorAll('.xterm')[arguments[0]]", index),
                   timeout=20, what=f"pane {index}'s terminal to take the keyboard")
        s.keys(text, ENTER)

    def pane_lines(self, s, index, until=None):
        """The pane's buffer as its Logs panel lists it; with `until`, waits for lines it accepts."""
        s.find_all("//button[@aria-label='Menu']")[index].click()
        s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        panel = "//div[contains(@class,'rounded-xl')][.//*[normalize-space()='Filter lines' or @placeholder='Filter lines']]"
        s.wait(panel)
        try:
            if until:
                try:
                    wait_until(lambda: until(self.log_lines(s)), timeout=90, what="the pane's lines")
                except Timeout as e:
                    screenshot(s, f"e2e-pane-{index}-lines-missing.png")
                    raise Timeout(f"{e}: pane {index} shows {self.log_lines(s)[-12:]!r}") from None
            return self.log_lines(s)
        finally:
            s.find(panel + "//button[@aria-label='Close']").click()
            s.wait_gone(panel)

    def two_panes(self, password):
        """The saved host open in a tab split in two, both panes connected."""
        self.require_connect()
        self.loopback_host(password)
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)
        s.keys((CONTROL, SHIFT, "d"))
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == 2, timeout=30, what="a second pane connected")
        return s

    def test_every_pane_draws_again_when_its_tab_shows_again(self):
        s = self.two_panes("pw-for-panes")
        s.keys((CONTROL, "\ue00a", "d"))  # Ctrl+Alt+D: the third pane, below the second
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == 3, timeout=30, what="a third pane connected")
        for i in range(3):
            # Enough text that a drawn pane is unmistakable.
            self.type_in_pane(s, i, f"for n in 1 2 3 4 5 6; do echo pane-{i}-line-$n-xxxxxxxxxxxxxxxxxxxxxx; done")
        for i in range(3):
            self.pane_lines(s, i, until=lambda lines: any(l.startswith(f"pane-{i}-line-6") for l in lines))
        drawn = self.panes_ink(s, "e2e-three-panes-before-tab-switch.png")
        self.assertEqual(len(drawn), 3)
        self.assertTrue(all(n > 2000 for n in drawn), drawn)

        # Away to the host overview and back to the tab, with nothing new written.
        s.find("//header//button[normalize-space()='Hosts']").click()
        s.wait("//h1[normalize-space()='Hosts']")
        s.find("//header//span[@title='loopback']").click()
        s.wait(self.SCREEN)

        def all_drawn():
            again = self.panes_ink(s, "e2e-three-panes-after-tab-switch.png")
            return len(again) == 3 and all(n > 0.8 * d for n, d in zip(again, drawn))
        wait_until(all_drawn, timeout=30, interval=0.3, what="every pane drawn again")

    def test_log_markers_sit_beside_the_text(self):
        self.require_connect()
        self.loopback_host("pw-for-markers")
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)
        self.type_in_pane(s, 0, "echo 'error: disk full'; echo 'warning: low memory'")
        # The markers are redrawn as output moves: measure them all in one look.
        look = ("const screen = document.querySelector('.xterm-screen').getBoundingClientRect();"
                "const marks = [...document.querySelectorAll('.log-mark')].filter(m => m.style.display !== 'none');"
                "return {left: screen.left, rights: marks.map(m => m.getBoundingClientRect().right),"
                "        kinds: marks.map(m => m.classList.contains('log-mark-error') ? 'error' : 'warning')}")
        seen = wait_until(lambda: (lambda r: len(r["rights"]) >= 3 and r)(s.execute(look)), timeout=10, what="log markers")
        self.assertEqual(sorted(set(seen["kinds"])), ["error", "warning"])
        for right in seen["rights"]:
            self.assertLessEqual(right, seen["left"], "a marker ends before the first letter of its line")

    def test_the_broadcast_bar_follows_synchronized_input(self):
        s = self.two_panes("pw-for-broadcast")

        for i in range(2):
            self.wait_prompt(s, i)
        sync = s.find("//header//button[@aria-label='Synchronized input']")
        sync.click()
        bar = s.wait("//input[@placeholder='Type a command for every target']")
        bar.send_keys("echo both-$((40+2))" + ENTER)
        for i in range(2):
            self.pane_lines(s, i, until=lambda lines: "both-42" in lines)

        sync.click()
        s.wait_gone("//input[@placeholder='Type a command for every target']")
        self.assertEqual(s.find_all("//span[normalize-space()='SYNC']"), [])
        # Typing into one pane now reaches that pane alone.
        self.type_in_pane(s, 0, "echo alone-$((40+3))")
        self.pane_lines(s, 0, until=lambda lines: "alone-43" in lines)
        self.assertNotIn("alone-43", self.pane_lines(s, 1))

    def test_a_key_that_is_not_trusted_leaves_its_reason_in_the_pane(self):
        self.require_connect()
        sshd = self.loopback_host("pw-for-keys")
        # A different key pinned for this server: the warning, and only Close.
        self.ipc("trust_host_key", {"hostPort": f"127.0.0.1:{sshd.port}", "algorithm": "ssh-ed25519",
                                    "fingerprint": "SHA256:" + "A" * 43})
        s = self.open_loopback_terminal()
        warning = s.wait(dialog("WARNING: SSH Host Key Changed!"), timeout=30)
        self.assertEqual(s.find_all(dialog("WARNING: SSH Host Key Changed!") + "//button[normalize-space()='Trust & Connect']"), [])
        warning.find(".//button[normalize-space()='Close']").click()
        s.wait_gone(dialog("WARNING: SSH Host Key Changed!"))
        changed = "Not connected: the server's host key has changed."
        s.wait(f"//main//span[starts-with(normalize-space(),\"{changed}\")]", displayed=False)
        self.pane_lines(s, 0, until=lambda lines: any(l.startswith(changed) for l in lines))
        self.shot("e2e-changed-key-pane.png")

        # Cleared in the editor, the key is unknown: cancelling says so too.
        s.find("//header//button[normalize-space()='Hosts']").click()
        s.find("//main//*[normalize-space()='loopback']/ancestor::*[.//button[normalize-space()='Edit']][1]"
               "//button[normalize-space()='Edit']").click()
        s.wait(dialog("Edit host")).find(".//button[normalize-space()='Clear trusted fingerprint']").click()
        s.wait(dialog("Forget the pinned host key of this server?")).find(
            ".//button[normalize-space()='Clear fingerprint']").click()
        s.wait("//*[normalize-space()='Pinned host key cleared']")
        s.find(dialog("Edit host") + "//button[normalize-space()='Cancel']").click()
        s.find("//header//span[@title='loopback']").click()
        s.wait(button("Reconnect")).click()
        s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30).find(".//button[normalize-space()='Cancel']").click()
        untrusted = "Not connected: the server's fingerprint was not trusted."
        self.pane_lines(s, 0, until=lambda lines: untrusted in lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
