"""Tabs in the real window against two local sshd: a tab of live SSH panes
docked into another by a real pointer drag and by Alt+Shift+Right keeps its
shells (no new login, the same shell process), the split view's host
selector shows a docked tab's files, its file panel's divider drags; a
docking key with nothing to dock into says why and never reaches the shell;
a tab drags as a tab, never as the window. Pictures of the docking states at both
sizes in both languages are left in the artifacts folder."""

import getpass
import os
import re
import shutil
import time
import unittest

from webdriver import ENTER, SHIFT, CONTROL, Timeout, wait_until
from window_e2e_test import OUT, Sshd, TerminalWindowTest, WindowTest, dialog
from files_e2e_test import row
from desktop_e2e_test import NARROW, WIDE, covered_buttons, rect, switch_language, xdotool

ALT = "\ue00a"
ARROW_LEFT, ARROW_RIGHT = "\ue012", "\ue014"
ESCAPE = "\ue00c"
TAB = "//*[@data-testid='tab']"
SCREEN = "//div[contains(@class,'xterm-screen')]"
TARGET = "//*[@data-testid='dock-target']"
PANE_HEADER_BUTTONS = "//*[starts-with(@data-drop-target, 'pane:')]/div[1]//button"
PANE_TITLE_WIDTHS = ("return [...document.querySelectorAll(\"[data-drop-target^='pane:'] > div:first-child > span:nth-child(2)\")]"
                     ".filter((e) => e.getClientRects().length > 0).map((e) => e.getBoundingClientRect().width)")


def screen_at(s, element, fx=0.5, fy=0.5):
    """The X screen point at a fraction of a page element's box."""
    win = s.call("GET", "/window/rect")
    r = rect(s, element)
    return round(win["x"] + r["left"] + r["width"] * fx), round(win["y"] + r["top"] + r["height"] * fy)


def press_and_move(start, end, steps=20):
    """Presses at `start` and moves to `end` as a hand would, still holding."""
    xdotool("mousemove", *start)
    time.sleep(0.2)
    xdotool("mousedown", 1)
    (x0, y0), (x1, y1) = start, end
    for i in range(1, steps + 1):
        xdotool("mousemove", round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps))
        time.sleep(0.03)


def shown(s, xpath):
    """The elements of `xpath` that are on screen (hidden tabs keep theirs in the page)."""
    return [e for e in s.find_all(xpath) if e.displayed()]


def release():
    xdotool("mouseup", 1)


class TwoHostsTest(TerminalWindowTest):
    """Two saved hosts, "alpha" and "bravo", each on its own sshd with a remote folder of its own."""

    def setUp(self):
        super().setUp()
        self.sshd = {}
        for name in ("alpha", "bravo"):
            remote = os.path.join(self.root, f"remote-{name}")
            os.mkdir(remote)
            with open(os.path.join(remote, f"{name}-only.txt"), "w") as f:
                f.write(f"{name}\n")
            sshd = Sshd(os.path.join(self.root, f"sshd-{name}"), f"pw-{name}")
            self.addCleanup(sshd.stop)
            self.sshd[name] = sshd
            self.ipc("save_host", {"payload": {
                "label": name, "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
                "port": sshd.port, "username": getpass.getuser(), "authType": "password", "password": f"pw-{name}",
                "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8",
                "defaultRemoteDir": remote}})

    def logins(self, name):
        with open(self.sshd[name].path("sshd.log"), errors="replace") as f:
            return f.read().count("Accepted password")

    def open_terminal(self, s, name, trust):
        """Opens a terminal tab of the host from the host overview; answers the key question the first time."""
        before = len(s.find_all(self.CONNECTED))
        s.find("//header//button[normalize-space()='Hosts']").click()
        s.wait(f"//main//*[normalize-space()='{name}']/ancestor::*[.//button[normalize-space()='Terminal']][1]"
               "//button[normalize-space()='Terminal']").click()
        if trust:
            s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30).find(
                ".//button[normalize-space()='Trust & Connect']").click()
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == before + 1, timeout=30, what=f"{name}'s pane connected")

    def start_with_tabs(self, *names):
        self.require_connect()
        s = self.start()
        self.wait_host_library(s, 2)
        trusted = set()
        for name in names:
            self.open_terminal(s, name, trust=name not in trusted)
            trusted.add(name)
            # The same host and view asked for again within 350 ms is ignored.
            time.sleep(0.4)
        return s

    def pane_lines(self, s, index, until=None):
        """The lines of the shown tab's pane `index` as its Logs panel lists them; with `until`, waits for them."""
        s.find_all("//button[@aria-label='Menu'][not(ancestor::*[contains(@style,'display: none')])]")[index].click()
        s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        panel = "//div[contains(@class,'rounded-xl')][.//*[@placeholder='Filter lines']]"
        s.wait(panel)
        try:
            if until:
                try:
                    wait_until(lambda: until(self.log_lines(s)), timeout=60, what="the pane's lines")
                except Timeout as e:
                    raise Timeout(f"{e}: pane {index} shows {self.log_lines(s)[-12:]!r}") from None
            return self.log_lines(s)
        finally:
            s.find(panel + "//button[@aria-label='Close']").click()
            s.wait_gone(panel)

    def shown_screens(self, s):
        return s.execute("return [...document.querySelectorAll('.xterm-screen')].filter(e => e.getClientRects().length > 0)"
                         ".map(e => { const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })")

    def type_in_pane(self, s, index, text):
        """Once the pane's shell shows its prompt, clicks into it and types a line."""
        self.pane_lines(s, index, until=lambda lines: any(l.rstrip().endswith(("#", "$")) for l in lines))
        s.click_at(*self.shown_screens(s)[index])
        wait_until(lambda: s.execute("const t = document.activeElement?.closest('.xterm');"
                                     "return !!t && [...document.querySelectorAll('.xterm')].filter(e => e.getClientRects().length > 0)"
                                     ".indexOf(t) === arguments[0]", index),
                   timeout=20, what=f"pane {index}'s terminal to take the keyboard")
        s.keys(text, ENTER)

    def shell_pid(self, s, index, word):
        """The pane's shell process id, as it answers `echo word-$$`."""
        self.type_in_pane(s, index, f"echo {word}-$$")
        found = self.pane_lines(s, index, until=lambda lines: any(re.fullmatch(f"{word}-\\d+", l) for l in lines))
        return next(l for l in found if re.fullmatch(f"{word}-\\d+", l)).rsplit("-", 1)[1]

    def assert_pane_headers_usable(self, s, where):
        """Docked panes are narrow: each header keeps its buttons in reach and some of its title."""
        self.assertEqual(covered_buttons(s, PANE_HEADER_BUTTONS), [], where)
        widths = s.execute(PANE_TITLE_WIDTHS)
        self.assertTrue(widths and all(w >= 24 for w in widths), f"{where}: pane titles {widths} px wide")

    def screen_shot(self, locale, size, name):
        """A picture under screens/, named by language, window size and what it shows."""
        os.makedirs(os.path.join(OUT, "screens"), exist_ok=True)
        self.shot(os.path.join("screens", f"{locale}-{size[0]}x{size[1]}-{name}.png"))

    def strip(self, s):
        return s.execute("return [...document.querySelectorAll(\"[data-testid='tab']\")].map((t) => t.textContent.trim())")


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool (scripts/install-deps.sh)")
class DockingTest(TwoHostsTest):
    def test_docked_tabs_keep_their_shells_and_show_their_files_in_the_split(self):
        s = self.start_with_tabs("alpha", "bravo")
        self.assertEqual(self.strip(s), ["alpha", "bravo"])
        # "bravo" is shown; alpha's shell answers from its own tab first.
        s.find(f"({TAB})[1]").click()
        alpha_pid = self.shell_pid(s, 0, "alpha-before")
        s.find(f"({TAB})[2]").click()
        s.wait(SCREEN)
        logins = {name: self.logins(name) for name in ("alpha", "bravo")}

        # A real drag of "alpha" onto the right half of bravo's pane: the drop target shows where it goes.
        press_and_move(screen_at(s, s.find(f"({TAB})[1]")), screen_at(s, shown(s, SCREEN)[0], 0.8, 0.5))
        try:
            target = s.wait(TARGET, timeout=10)
            self.assertEqual((target.attribute("data-side"), target.attribute("data-refused")), ("right", None))
            self.assertIn('Dock "alpha" here', s.shown_text(target))
            self.shot("e2e-dock-drop-target.png")
        finally:
            release()
        wait_until(lambda: self.strip(s) == ["bravo"], timeout=10, what="alpha gone from the strip")
        s.wait_gone(TARGET)
        wait_until(lambda: len(self.shown_screens(s)) == 2, timeout=10, what="two panes in bravo's tab")
        self.assertEqual(len(s.find_all(self.CONNECTED)), 2)

        # Both shells answer where they now are, alpha's the same process as before, with no new login.
        self.type_in_pane(s, 0, "echo bravo-says-$((20+1))")
        self.pane_lines(s, 0, until=lambda lines: "bravo-says-21" in lines)
        self.assertEqual(self.shell_pid(s, 1, "alpha-after"), alpha_pid)
        self.assertEqual({name: self.logins(name) for name in ("alpha", "bravo")}, logins)
        self.shot("e2e-docked.png")

        # A third tab docks by Alt+Shift+Down into the tab before it, below all its panes.
        self.open_terminal(s, "bravo", trust=False)
        self.assertEqual(self.strip(s), ["bravo", "bravo"])
        s.click_at(*self.shown_screens(s)[0])
        s.keys((ALT, SHIFT, "\ue015"))
        wait_until(lambda: self.strip(s) == ["bravo"], timeout=10, what="the third tab docked")
        wait_until(lambda: len(self.shown_screens(s)) == 3, timeout=10, what="three panes")
        screens = self.shown_screens(s)
        self.assertGreater(screens[2][1], max(screens[0][1], screens[1][1]), "the docked pane is below the others")
        self.type_in_pane(s, 2, "echo third-$((30+3))")
        self.pane_lines(s, 2, until=lambda lines: "third-33" in lines)

        # The split view: its own host's files, then alpha's, picked in the host selector.
        s.find("//button[@aria-label='Split']").click()
        s.wait(row("remote", "bravo-only.txt"), timeout=30)
        selector = s.wait("//*[@data-testid='file-host-selector']")
        self.assertEqual(s.shown_text(selector).strip(), "bravo (1)")
        selector.click()
        # Two files views of bravo, told apart by number in the order of their panes.
        items = [s.shown_text(e).strip() for e in s.find_all("//*[@role='menu']//button[@role='menuitem']")]
        self.assertEqual(items, ["bravo (1)", "alpha", "bravo (2)"])
        s.find("//*[@role='menu']//button[@role='menuitem'][normalize-space()='alpha']").click()
        s.wait(row("remote", "alpha-only.txt"), timeout=30)
        self.assertFalse(any(e.displayed() for e in s.find_all(row("remote", "bravo-only.txt"))))
        # The docked files view rode on alpha's pane: still no new login.
        self.assertEqual(self.logins("alpha"), logins["alpha"])
        self.shot("e2e-docked-split-files.png")

        # The file panel's divider: arrows move it by 0.05; dragged left the panel grows until the two
        # panes side by side beside it would go below their minimum (0.75 beside one pane: PaneRoomTest).
        divider = s.find("//*[@data-testid='file-panel-divider']")
        panel = lambda: rect(s, s.find("//*[@data-testid='file-panel']"))["width"]
        share = lambda: int(divider.attribute("aria-valuenow"))
        widest = share()
        self.assertTrue(40 < widest <= 56, f"the panel at first ({widest})")
        divider.click()
        for _ in range(3):
            s.keys(ARROW_RIGHT)
        wait_until(lambda: share() == widest - 15, timeout=5, what=f"the panel 0.15 narrower ({share()})")
        before = panel()
        start = screen_at(s, divider)
        press_and_move(start, (20, start[1]))
        release()
        wait_until(lambda: panel() > before + 100, timeout=5, what=f"a wider file panel (was {before}, is {panel()})")
        self.assertEqual(share(), widest)
        self.assertTrue(min(s.execute(PANE_WIDTHS)) >= MIN_PANE_WIDTH, f"panes {s.execute(PANE_WIDTHS)} px wide")
        divider.click()
        s.keys(ARROW_RIGHT)
        wait_until(lambda: share() == widest - 5, timeout=5, what=f"the panel 0.05 narrower ({share()})")

        # Closing the tab ends every pane and the docked views with it.
        s.find("//button[@aria-label='Close tab']").click()
        s.wait_gone(SCREEN)
        self.assertEqual(self.strip(s), [])

    def test_a_tab_that_is_not_all_live_ssh_is_refused_with_its_reason(self):
        s = self.start_with_tabs("alpha")
        s.keys((CONTROL, SHIFT, "T"))
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == 2, timeout=30, what="the local shell")
        self.assertEqual(self.strip(s), ["alpha", "Local Shell"])
        # Dragging the local shell onto alpha's pane: the target says why, the drop changes nothing.
        s.find(f"({TAB})[1]").click()
        s.wait(SCREEN)
        press_and_move(screen_at(s, s.find(f"({TAB})[2]")), screen_at(s, shown(s, SCREEN)[0], 0.5, 0.8))
        try:
            target = s.wait(TARGET, timeout=10)
            self.assertEqual(target.attribute("data-refused"), "sourceNotLive")
            self.assertIn("only a tab whose panes are all connected SSH terminals", s.shown_text(target))
        finally:
            release()
        notice = s.wait("//*[@data-testid='dock-notice']")
        self.assertIn('"Local Shell" cannot be docked', s.shown_text(notice))
        self.assertEqual(self.strip(s), ["alpha", "Local Shell"])
        # The keys on the local shell say the same.
        s.find(f"({TAB})[2]").click()
        s.click_at(*self.shown_screens(s)[0])
        s.keys((ALT, SHIFT, ARROW_LEFT))
        wait_until(lambda: '"Local Shell" cannot be docked' in s.shown_text(s.find("//*[@data-testid='dock-notice']")),
                   timeout=10, what="the refusal")
        self.assertEqual(self.strip(s), ["alpha", "Local Shell"])

    def test_a_docking_key_with_nothing_to_dock_into_says_why_and_never_reaches_the_shell(self):
        s = self.start_with_tabs("alpha")
        self.assertEqual(self.strip(s), ["alpha"])
        self.pane_lines(s, 0, until=lambda lines: any(l.rstrip().endswith(("#", "$")) for l in lines))
        s.click_at(*self.shown_screens(s)[0])
        wait_until(lambda: s.execute("return !!document.activeElement?.closest('.xterm')"),
                   timeout=20, what="the terminal to take the keyboard")
        # The key in the middle of a line: had the shell seen it, the line would not be the one typed.
        s.keys("echo key-")
        s.keys((ALT, SHIFT, ARROW_LEFT))
        notice = s.wait("//*[@data-testid='dock-notice']", timeout=10)
        self.assertEqual(s.shown_text(notice).strip(), "There is no other tab of connected SSH terminals to dock into.")
        s.keys("kept-$((40+2))", ENTER)
        lines = self.pane_lines(s, 0, until=lambda lines: any(l.startswith("key-") for l in lines))
        self.assertEqual([l for l in lines if l.startswith("key-")], ["key-kept-42"])
        self.assertEqual(self.strip(s), ["alpha"])

    def test_pictures_of_docking_in_both_languages_at_both_sizes(self):
        s = self.start_with_tabs("alpha", "bravo", "bravo")
        s.find(f"({TAB})[2]").click()
        s.wait(SCREEN)
        shot = self.screen_shot
        # The drop target while dragging: the third tab held over bravo's pane, then let go elsewhere.
        for locale in ("en", "zh"):
            if locale == "zh":
                switch_language(s, "zh")
            for size in (WIDE, NARROW):
                s.set_window_size(*size)
                wait_until(lambda: s.execute("return window.innerWidth") == size[0], what=f"width {size[0]}")
                press_and_move(screen_at(s, s.find(f"({TAB})[3]")), screen_at(s, shown(s, SCREEN)[0], 0.5, 0.75))
                try:
                    s.wait(TARGET, timeout=10)
                    shot(locale, size, "dock-drop-target")
                    s.keys(ESCAPE)
                    s.wait_gone(TARGET)
                finally:
                    release()
                self.assertEqual(len(s.find_all(TAB)), 3)
        switch_language(s, "en")
        # Docked: the first tab into the second by pointer, the third by keys; then the split with alpha's files.
        s.set_window_size(*WIDE)
        wait_until(lambda: s.execute("return window.innerWidth") == WIDE[0], what="the wide window")
        press_and_move(screen_at(s, s.find(f"({TAB})[1]")), screen_at(s, shown(s, SCREEN)[0], 0.15, 0.5))
        release()
        wait_until(lambda: len(s.find_all(TAB)) == 2, timeout=10, what="alpha docked")
        s.find(f"({TAB})[2]").click()
        s.click_at(*self.shown_screens(s)[0])
        s.keys((ALT, SHIFT, "\ue015"))  # Alt+Shift+Down
        wait_until(lambda: len(s.find_all(TAB)) == 1, timeout=10, what="the third tab docked")
        for locale in ("en", "zh"):
            if locale == "zh":
                switch_language(s, "zh")
            for size in (WIDE, NARROW):
                s.set_window_size(*size)
                wait_until(lambda: s.execute("return window.innerWidth") == size[0], what=f"width {size[0]}")
                s.find("(//div[@data-testid='tab-view-bar']//button)[1]").click()
                wait_until(lambda: len(self.shown_screens(s)) == 3, timeout=10, what="three panes")
                shot(locale, size, "docked")
                self.assert_pane_headers_usable(s, f"docked, {locale} {size}")
                s.find("(//div[@data-testid='tab-view-bar']//button)[2]").click()
                selector = s.wait("//*[@data-testid='file-host-selector']")
                if s.shown_text(selector).strip() != "alpha":
                    selector.click()
                    s.find("//*[@role='menu']//button[@role='menuitem'][normalize-space()='alpha']").click()
                s.wait(row("remote", "alpha-only.txt"), timeout=30)
                shot(locale, size, "docked-split-files")
                self.assert_pane_headers_usable(s, f"split, {locale} {size}")
        for locale in ("en", "zh"):
            for size in (WIDE, NARROW):
                for name in ("dock-drop-target", "docked", "docked-split-files"):
                    self.assertTrue(os.path.exists(os.path.join(OUT, "screens", f"{locale}-{size[0]}x{size[1]}-{name}.png")))


# Every control of the shown panes' headers and of the shown file panel that is
# outside its pane, side or panel, or that a click at its middle does not reach;
# and the path and filter boxes narrower than a few characters.
OUT_OF_REACH = """
const out = [];
const shown = (el) => el.getClientRects().length > 0;
const inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
const reached = (el) => {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !!hit && el.contains(hit);
};
const name = (el) => el.getAttribute('aria-label') || el.dataset.testid || el.textContent.trim();
for (const pane of document.querySelectorAll("[data-drop-target^='pane:']")) {
  if (!shown(pane)) continue;
  const box = pane.getBoundingClientRect();
  for (const b of pane.firstElementChild.querySelectorAll('button')) {
    if (shown(b) && !(inside(b.getBoundingClientRect(), box) && reached(b))) out.push('pane ' + Math.round(box.width) + ' px: ' + name(b));
  }
}
const panel = document.querySelector("[data-testid='file-panel']");
if (panel && shown(panel)) {
  const box = panel.getBoundingClientRect();
  for (const c of panel.querySelectorAll('button, input')) {
    if (!shown(c) || c.closest("[role='listbox']")) continue;
    const r = c.getBoundingClientRect();
    const side = c.closest('section');
    if (!inside(r, box) || (side && !inside(r, side.getBoundingClientRect())) || !reached(c)) out.push('file panel ' + Math.round(box.width) + ' px: ' + name(c));
    if (c.matches("[data-testid$='-path']") && r.width < 120) out.push('path ' + Math.round(r.width) + ' px');
    if (c.matches("[data-testid$='-filter']") && r.width < 60) out.push('filter ' + Math.round(r.width) + ' px');
  }
}
return out;
"""
PANE_WIDTHS = ("return [...document.querySelectorAll(\"[data-drop-target^='pane:']\")].filter((e) => e.getClientRects().length > 0)"
               ".map((e) => Math.round(e.getBoundingClientRect().width))")
SIZES = ((1280, 820), (900, 580))
MIN_PANE_WIDTH = 224  # a pane's slot of 230 less the gap around it
ROW_PARTS = ".xterm-screen, [data-testid='file-panel-divider'], [data-testid='file-panel']"
# True once the boxes of `selector` have stayed the same for `frames` frames in a row; false if they
# still move after `most` frames.
HELD_STILL = """
const [selector, frames, most, done] = arguments;
const boxes = () => JSON.stringify([...document.querySelectorAll(selector)].map((e) => {
  const r = e.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height];
}));
let last = boxes(), still = 0, seen = 0;
const frame = () => {
  const now = boxes();
  still = now === last ? still + 1 : 0;
  last = now;
  seen += 1;
  if (still >= frames || seen >= most) done(still >= frames);
  else requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool (scripts/install-deps.sh)")
class PaneRoomTest(TwoHostsTest):
    """Panes keep their minimum size and the file panel keeps its controls, at both sizes in both languages."""

    def assert_in_reach(self, s, where):
        self.assertEqual(s.execute(OUT_OF_REACH), [], where)
        widths = s.execute(PANE_WIDTHS)
        self.assertTrue(widths and min(widths) >= MIN_PANE_WIDTH, f"{where}: panes {widths} px wide")
        self.assert_pane_headers_usable(s, where)

    def size_to(self, s, size):
        s.set_window_size(*size)
        wait_until(lambda: s.execute("return window.innerWidth") == size[0], what=f"width {size[0]}")
        self.settle(s, f"the layout at {size[0]}x{size[1]}")

    def settle(self, s, what):
        """Waits for the row to hold still: the panes and the panel find their places over a few of
        the page's frames after a change of width, one measure after another, and a click meanwhile
        lands where its target was (on a loaded machine, the panes' split handle beside the divider)."""
        self.assertTrue(s.execute_async(HELD_STILL, ROW_PARTS, 5, 600), f"{what} never held still")

    def test_a_three_pane_tab_docked_into_a_split_view_keeps_every_control_in_reach(self):
        s = self.start_with_tabs("alpha", "bravo", "bravo", "alpha")
        self.assertEqual(self.strip(s), ["alpha", "bravo", "bravo", "alpha"])
        self.size_to(s, SIZES[0])
        # A three-pane tab: the first tab docked right of the second, the third below both.
        s.find(f"({TAB})[1]").click()
        s.click_at(*self.shown_screens(s)[0])
        s.keys((ALT, SHIFT, ARROW_RIGHT))
        wait_until(lambda: self.strip(s) == ["bravo", "bravo", "alpha"], timeout=10, what="the first tab docked")
        s.find(f"({TAB})[2]").click()
        s.click_at(*self.shown_screens(s)[0])
        s.keys((ALT, SHIFT, "\ue015"))  # Alt+Shift+Down
        wait_until(lambda: self.strip(s) == ["bravo", "alpha"], timeout=10, what="the third tab docked")
        wait_until(lambda: len(self.shown_screens(s)) == 3, timeout=10, what="three panes")
        # The last tab in the split view, with its own files; the three-pane tab docks below its pane.
        s.find(f"({TAB})[2]").click()
        shown(s, "//div[@data-testid='tab-view-bar']//button")[1].click()
        s.wait(row("remote", "alpha-only.txt"), timeout=30)
        # Beside one pane the panel widens to its 0.75; the docked panes then take back what they need.
        divider = "//*[@data-testid='file-panel-divider']"
        share = lambda: int(s.find(divider).attribute("aria-valuenow"))
        start = screen_at(s, s.find(divider))
        press_and_move(start, (20, start[1]))
        release()
        wait_until(lambda: share() == 75, timeout=5, what=f"the panel at its widest ({share()})")
        s.find(f"({TAB})[1]").click()
        s.click_at(*self.shown_screens(s)[0])
        s.keys((ALT, SHIFT, "\ue015"))
        wait_until(lambda: self.strip(s) == ["alpha"], timeout=10, what="the three-pane tab docked into the split view")
        wait_until(lambda: len(self.shown_screens(s)) == 4, timeout=10, what="four panes")
        self.assertEqual(len(s.find_all(self.CONNECTED)), 4)
        s.wait(row("remote", "alpha-only.txt"), timeout=30)

        self.assertLess(share(), 75)
        self.assert_in_reach(s, "docked beside the panel at 0.75")
        shot = self.screen_shot
        for locale in ("en", "zh"):
            if locale == "zh":
                switch_language(s, "zh")
            for size in SIZES:
                self.size_to(s, size)
                where = f"{locale} {size[0]}x{size[1]}"
                # The panel at its smallest share.
                s.find(divider).click()
                for _ in range(12):
                    s.keys(ARROW_RIGHT)
                wait_until(lambda: share() == 28, timeout=5, what=f"the panel at 0.28 ({share()})")
                # The file panel's header folds to its new width a frame or two after the share.
                self.settle(s, f"{where}, the panel at 0.28")
                self.assert_in_reach(s, f"{where}, panel at 0.28")
                shot(locale, size, "room-split-panel-028")
                # The folded header's menu holds what the side has no room for.
                more = s.find_all("//*[@data-testid='remote-more']")
                if more:
                    more[0].click()
                    s.wait("//*[@role='menu']//button[@role='menuitem']")
                    shot(locale, size, "room-split-panel-028-more")
                    s.keys(ESCAPE)
                    s.wait_gone("//*[@role='menu']")
                # The panel dragged to its widest: it stops where the panes beside it keep their minimum.
                start = screen_at(s, s.find(divider))
                press_and_move(start, (20, start[1]))
                release()
                wait_until(lambda: share() > 28, timeout=5, what=f"a wider panel ({share()})")
                self.settle(s, f"{where}, the wider panel")
                self.assert_in_reach(s, f"{where}, panel asked for 0.75 (shows {share()})")
                shot(locale, size, "room-split-panel-075")
        # A split that would leave a pane below its minimum is refused with a word; the panes stay as they were.
        s.click_at(*self.shown_screens(s)[1])
        s.keys((CONTROL, SHIFT, "d"))
        notice = s.wait("//*[@data-testid='dock-notice']")
        self.assertIn("没有空间再拆分此窗格", s.shown_text(notice))
        self.assertEqual(len(self.shown_screens(s)), 4)
        shot("zh", SIZES[1], "room-split-refused")
        switch_language(s, "en")
        wait_until(lambda: not s.find_all("//*[@data-testid='dock-notice']"), timeout=10, what="the notice gone")
        s.click_at(*self.shown_screens(s)[1])
        s.keys((CONTROL, SHIFT, "d"))
        notice = s.wait("//*[@data-testid='dock-notice']")
        self.assertIn("No room to split this pane", s.shown_text(notice))
        self.assertEqual(len(self.shown_screens(s)), 4)
        shot("en", SIZES[1], "room-split-refused")


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool (scripts/install-deps.sh)")
class TabDragTest(WindowTest):
    """The window moves only from an empty part of the title bar."""

    def window_at(self, s):
        r = s.call("GET", "/window/rect")
        return r["x"], r["y"]

    def test_a_tab_pressed_or_clicked_then_the_pointer_moved_leaves_the_window_where_it_was(self):
        s = self.start()
        self.wait_host_library(s, 0)
        for _ in range(2):
            s.keys((CONTROL, SHIFT, "T"))
            time.sleep(0.4)  # a second request within 320 ms is ignored
        wait_until(lambda: len(s.find_all(TAB)) == 2, what="two tabs")

        def empty_strip():
            last = rect(s, s.find(f"({TAB})[2]"))
            strip = rect(s, s.find("//*[@data-testid='tab-strip']"))
            win = s.call("GET", "/window/rect")
            return round(win["x"] + (last["right"] + strip["right"]) / 2), round(win["y"] + (strip["top"] + strip["bottom"]) / 2)

        cases = [
            ("click on a tab", lambda: screen_at(s, s.find(f"({TAB})[1]")), False, False),
            ("press on a tab and move", lambda: screen_at(s, s.find(f"({TAB})[1]")), True, False),
            ("click on the empty title bar", empty_strip, False, False),
            ("press on the empty title bar and move", empty_strip, True, True),
        ]
        for what, where, hold, moves in cases:
            with self.subTest(what):
                before = self.window_at(s)
                x, y = where()
                xdotool("mousemove", x, y)
                time.sleep(0.2)
                xdotool("mousedown", 1)
                if not hold:
                    xdotool("mouseup", 1)
                    time.sleep(0.5)  # the page's call has crossed to the window by now
                for i in range(1, 13):
                    xdotool("mousemove", x + 10 * i, y + 8 * i)
                    time.sleep(0.03)
                if hold:
                    xdotool("mouseup", 1)
                time.sleep(0.5)
                after = self.window_at(s)
                if moves:
                    self.assertNotEqual(after, before, "the empty title bar moves the window")
                else:
                    self.assertEqual(after, before)
                # Whatever a drag of the tab showed is gone again.
                self.assertEqual(s.find_all("//*[@data-testid='tab-drag-ghost']"), [])
        self.assertEqual(len(s.find_all(TAB)), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
