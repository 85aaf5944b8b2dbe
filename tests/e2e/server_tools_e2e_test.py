"""Local shells and the session tools in the real window: a local shell tab runs a
command and ends on `exit`; over an SSH pane to a local sshd the metrics view samples
the server (the pane header shows its figures too), and the tmux view lists a session and opens it in a tab of its own."""

import os
import re
import subprocess
import unittest

from panes_e2e_test import PanesTest
from webdriver import CONTROL, ENTER, wait_until
from window_e2e_test import TerminalWindowTest, button, dialog

TOOLS = dialog("Session tools")


def pane_dot(title, colour):
    """The state dot of the pane header titled `title` (the title bar's tab has no such dot)."""
    return f"//span[@title='{title}']/preceding-sibling::span[contains(@class,'{colour}')]"


class ServerToolsTest(TerminalWindowTest):
    pane_lines = PanesTest.pane_lines
    wait_prompt = PanesTest.wait_prompt
    type_in_pane = PanesTest.type_in_pane

    def open_tools(self, s, entry):
        s.find("//header//button[@aria-label='More']").click()
        s.wait(f"//button[@role='menuitem'][normalize-space()='{entry}']").click()
        return s.wait(TOOLS)

    def test_local_shell_tab_runs_a_command_and_exits(self):
        s = self.start()
        s.wait("//header//button[@aria-label='New local shell']").click()
        s.wait(pane_dot("Local Shell", "bg-emerald-400"), timeout=30)
        self.type_in_pane(s, 0, "echo local-$((6*7)) $TERM")
        lines = self.pane_lines(s, 0, until=lambda lines: "local-42 xterm-256color" in lines)
        self.assertIn("local-42 xterm-256color", lines)
        self.shot("e2e-local-shell.png")

        self.type_in_pane(s, 0, "exit")
        try:
            header = s.wait(pane_dot("Local Shell", "bg-zinc-500") + "/..", timeout=20)
        except Exception:
            # What the shell got, and where the keys went.
            self.shot("failure-local-exit.png")
            print("focus:", s.execute("return document.activeElement && document.activeElement.outerHTML.slice(0, 300)"))
            print("lines:", self.pane_lines(s, 0))
            raise
        self.assertIn("Shell exited", s.shown_text(header))

    def test_metrics_and_tmux_views_over_an_ssh_pane(self):
        tmux_dir = os.path.join(self.root, "sshd", "tmux")
        self.loopback_host("pw-for-tools", f"SetEnv TMUX_TMPDIR={tmux_dir}\n")
        os.mkdir(tmux_dir, 0o700)
        # The tmux server outlives the sshd that started it.
        self.addCleanup(subprocess.run, ["tmux", "kill-server"], env={**os.environ, "TMUX_TMPDIR": tmux_dir},
                        capture_output=True)
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)

        panel = self.open_tools(s, "Server metrics")
        panel.find(".//button[normalize-space()='Start sampling']").click()
        percent = re.compile(r"^\d{1,3}%$")
        value = lambda name: s.shown_text(s.find(f"//*[@data-testid='metric-{name}-value']")).strip()
        s.wait("//*[@data-testid='metric-memory-value']", timeout=30)
        self.assertRegex(value("memory"), percent)
        self.assertRegex(value("disk"), percent)
        # The CPU figure needs a second sample, about 1.5 s after the first.
        wait_until(lambda: percent.match(value("cpu")), timeout=30, what="a CPU figure")
        self.shot("e2e-server-metrics.png")
        # The pane header shows the same session's figures (on by default).
        figures = s.shown_text(s.wait("//*[@data-testid='pane-figures']", timeout=30))
        self.assertRegex(figures, r"CPU (\d{1,3}%|–)\s+MEM \d{1,3}%\s+DISK \d{1,3}%")

        s.find(TOOLS + "//button[normalize-space()='tmux sessions']").click()
        s.wait(TOOLS + "//code[normalize-space()='tmux new -s work']", timeout=30)
        s.find(TOOLS + "//button[@aria-label='Close']").click()
        s.wait_gone(TOOLS)

        self.type_in_pane(s, 0, "tmux new -d -s e2e-work && echo made-$((1+1))")
        self.pane_lines(s, 0, until=lambda lines: "made-2" in lines)
        self.open_tools(s, "tmux sessions")
        row = s.wait(TOOLS + "//li[@data-testid='tmux-session'][.//*[normalize-space()='e2e-work']]", timeout=30)
        self.shot("e2e-tmux-sessions.png")
        row.find(".//button[normalize-space()='Open in new tab']").click()
        title = "tmux · e2e-work"
        s.wait(pane_dot(title, "bg-emerald-400"), timeout=30)
        # The new pane is the active one now, and the panel follows it: once it has
        # listed again it holds still (it is centred, so it moves while its height changes).
        s.wait(TOOLS + "//button[normalize-space()='Refresh'][not(@disabled)]", timeout=30)
        s.wait(TOOLS + "//li[@data-testid='tmux-session']")
        s.find(TOOLS + "//button[@aria-label='Close']").click()
        s.wait_gone(TOOLS)

        # The first tab stays in the page, hidden: the shown pane is the tmux one.
        shown = s.execute("return [...document.querySelectorAll('.xterm-screen')].findIndex(e => e.offsetParent !== null)")
        self.type_in_pane(s, shown, "echo in-tmux-$((6*7))")
        self.pane_lines(s, shown, until=lambda lines: any(l.startswith("in-tmux-42") for l in lines))
        self.shot("e2e-tmux-tab.png")

        s.find_all(self.SCREEN)[shown].click()
        s.keys((CONTROL, "b"), "d")
        header = s.wait(pane_dot(title, "bg-zinc-500") + "/..", timeout=20)
        self.assertIn("Detached from tmux", s.shown_text(header))
        # Detaching leaves the session on the server.
        listed = subprocess.run(["tmux", "ls", "-F", "#{session_name}"], env={**os.environ, "TMUX_TMPDIR": tmux_dir},
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(listed.stdout.split(), ["e2e-work"])


if __name__ == "__main__":
    unittest.main()
