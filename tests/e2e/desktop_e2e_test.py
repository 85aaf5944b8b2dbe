"""The window as the desktop meets it: files dragged in from another program
(a real GTK drag, moved by a synthetic pointer), a narrow window, the tab
strip, and a picture of every screen in both languages at both sizes."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from webdriver import CONTROL, SHIFT, ENTER, wait_until
from window_e2e_test import OUT, TerminalWindowTest, WindowTest, dialog
from files_e2e_test import open_sshd_files, rect, row, screen_point, xdotool
from online_e2e_test import OnlineWindowTest, UpdateServer

ESCAPE = "\ue00c"
DRAG_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")
NARROW, WIDE = (900, 580), (1600, 1000)

# Lines of text inside each toolbar of the window: more than one line for any
# element means a label wrapped.
WRAPPED_LABELS = """
const bars = [...document.querySelectorAll('header, [data-testid$="-toolbar"], [data-testid="files-view"] > div:last-child, [aria-pressed]')];
const wrapped = [];
for (const bar of bars) {
  for (const el of [bar, ...bar.querySelectorAll('button, label, span')]) {
    if (el.getClientRects().length === 0) continue;
    for (const node of el.childNodes) {
      if (node.nodeType !== 3 || !node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (tops.size > 1) wrapped.push(node.textContent.trim());
    }
  }
}
return [...new Set(wrapped)];
"""

# The elements (of those given) whose text is cut: narrower than their text, or
# clipped by an ancestor that hides overflow.
CUT = """
const cut = [];
for (const el of arguments) {
  const r = el.getBoundingClientRect();
  let clipped = el.scrollWidth > el.clientWidth + 0.5;
  for (let a = el.parentElement; a && !clipped; a = a.parentElement) {
    if (getComputedStyle(a).overflowX === 'visible') continue;
    const ar = a.getBoundingClientRect();
    clipped = r.left < ar.left - 0.5 || r.right > ar.right + 0.5;
  }
  if (clipped) cut.push(el.textContent.trim());
}
return cut;
"""

# The buttons (of those given) a click at their middle does not reach: something covers them.
COVERED = """
const covered = [];
for (const el of arguments) {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !el.contains(hit)) covered.push(el.getAttribute('aria-label') || el.textContent.trim());
}
return covered;
"""

# The size and date cells of both files lists that are in sight in their list,
# described by where a click at their middle lands when it lands elsewhere.
COVERED_CELLS = """
const out = [];
for (const list of document.querySelectorAll('[data-testid^="side-"] div[role="listbox"]')) {
  const box = list.getBoundingClientRect();
  for (const cell of list.querySelectorAll('[role="option"] > span.tabular-nums')) {
    const r = cell.getBoundingClientRect();
    if (r.width === 0 || r.top < box.top || r.bottom > box.bottom) continue;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !cell.parentElement.contains(hit)) out.push(cell.parentElement.dataset.path + ' under ' + (hit && (hit.closest('[data-testid]') || hit).dataset.testid));
  }
}
return out;
"""

def cut_texts(s, xpath):
    return s.execute(CUT, *[e.to_json() for e in s.find_all(xpath)])


def covered_buttons(s, xpath):
    return s.execute(COVERED, *[e.to_json() for e in s.find_all(xpath)])


def switch_language(s, lang):
    s.find("//*[@data-testid='title-more']").click()
    s.wait("//*[@data-testid='menu-language']").click()
    s.wait(f"//html[starts-with(@lang, '{lang}')]", displayed=False)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class DragSource:
    """The GTK window files are dragged from, at (x, y) of the screen."""

    def __init__(self, x, y, paths):
        # The paths go by a file, as bytes: any name a file manager can drag, UTF-8 or not.
        fd, listing = tempfile.mkstemp(prefix="drag-paths-")
        with os.fdopen(fd, "wb") as f:
            f.write(b"".join(os.fsencode(p) + b"\0" for p in paths))
        self.proc = subprocess.Popen(["/usr/bin/python3", "-u", DRAG_SOURCE, str(x), str(y), listing],
                                     stdout=subprocess.PIPE, text=True)
        self.listing = listing
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.stop()
            raise RuntimeError(f"the drag source did not start: {line!r}")
        self.center = (x + 80, y + 40)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        if os.path.exists(self.listing):
            os.remove(self.listing)


def drag(start, end, steps=24, hovering=None):
    """Presses on `start`, moves to `end` in steps as a hand would, and lets go;
    `hovering` runs while the drag is still held over `end`."""
    xdotool("mousemove", *start)
    time.sleep(0.2)
    xdotool("mousedown", 1)
    (x0, y0), (x1, y1) = start, end
    for i in range(1, steps + 1):
        xdotool("mousemove", round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps))
        time.sleep(0.04)
    # The target asks for the drag's data as it enters; it answers before the drop.
    time.sleep(0.6)
    xdotool("mousemove", x1 + 2, y1 + 2)
    time.sleep(0.4)
    if hovering:
        try:
            hovering()
        finally:
            xdotool("mouseup", 1)
        return
    xdotool("mouseup", 1)


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool (scripts/install-deps.sh)")
class DesktopDropTest(TerminalWindowTest):
    def setUp(self):
        super().setUp()
        self.local = self.env["HOME"]
        self.remote = os.path.join(self.root, "remote")
        os.mkdir(self.remote)
        with open(os.path.join(self.remote, "existing.txt"), "w") as f:
            f.write("on the server\n")
        # Somewhere the files view is not showing, with a name that needs escaping in a URI.
        self.desk = os.path.join(self.root, "desk top")
        os.mkdir(self.desk)
        self.dropped = os.path.join(self.desk, "plan #1 ü %20.bin")
        with open(self.dropped, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 17))
        tree = os.path.join(self.desk, "tree", "inner")
        os.makedirs(tree)
        with open(os.path.join(tree, "leaf.txt"), "w") as f:
            f.write("leaf\n")

    def test_files_dragged_onto_the_remote_panel_land_on_the_server(self):
        s, sshd, card = open_sshd_files(self, "pw-for-drops")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(row("remote", "existing.txt"), timeout=30)
        s.set_window_size(*NARROW)
        source = DragSource(1100, 300, [self.dropped, os.path.join(self.desk, "tree")])
        self.addCleanup(source.stop)

        drag(source.center, screen_point(s, s.find("//*[@data-testid='side-remote']//div[@role='listbox']")))

        s.wait(row("remote", "plan #1 ü %20.bin"), timeout=60)
        s.wait(row("remote", "tree"))
        target = os.path.join(self.remote, "plan #1 ü %20.bin")
        rows = "//*[@data-testid='transfer-panel']//*[@data-testid='transfer-row']"
        wait_until(lambda: sorted(r.attribute("data-status") for r in s.find_all(rows)) == ["completed", "completed"],
                   timeout=60, what="both uploads completed")
        self.assertEqual(sha256(target), sha256(self.dropped))
        with open(os.path.join(self.remote, "tree", "inner", "leaf.txt")) as f:
            self.assertEqual(f.read(), "leaf\n")
        self.shot("e2e-desktop-drop.png")

        # The same drop again, the tree's leaf changed meanwhile: each name in the way is asked
        # about, the dropped file first, then the file inside the dropped folder.
        leaf = os.path.join(self.desk, "tree", "inner", "leaf.txt")
        with open(leaf, "w") as f:
            f.write("leaf, second\n")
        drag(source.center, screen_point(s, s.find("//*[@data-testid='side-remote']//div[@role='listbox']")))
        ask = s.wait(dialog("Destination File Exists"), timeout=30)
        self.assertIn('"plan #1 ü %20.bin" already exists', s.shown_text(ask))
        ask.find(".//button[normalize-space()='Keep Both (Rename)']").click()
        ask = s.wait(dialog("Destination File Exists") + "[.//*[contains(., '\"leaf.txt\" already exists')]]",
                     timeout=30)
        self.shot("e2e-drop-conflict.png")
        ask.find(".//button[normalize-space()='Overwrite']").click()
        s.wait_gone("//div[@role='dialog']")
        s.wait(row("remote", "plan #1 ü %20 (1).bin"), timeout=60)
        wait_until(lambda: sorted(r.attribute("data-status") for r in s.find_all(rows)) == ["completed"] * 4,
                   timeout=60, what="all four uploads completed")
        self.assertEqual(sha256(os.path.join(self.remote, "plan #1 ü %20 (1).bin")), sha256(self.dropped))
        self.assertEqual(sorted(os.listdir(self.remote)),
                         ["existing.txt", "plan #1 ü %20 (1).bin", "plan #1 ü %20.bin", "tree"])
        # Overwritten in place: no second copy beside it.
        self.assertEqual(os.listdir(os.path.join(self.remote, "tree", "inner")), ["leaf.txt"])
        with open(os.path.join(self.remote, "tree", "inner", "leaf.txt")) as f:
            self.assertEqual(f.read(), "leaf, second\n")

    def test_a_folder_dropped_on_the_local_side_lands_in_the_remote_folder_and_shows_there(self):
        # Enough entries to fill the remote list, so whatever covered it would cover rows.
        for i in range(40):
            with open(os.path.join(self.remote, f"entry-{i:02}.txt"), "w") as f:
                f.write("x" * (i + 1))
        many = os.path.join(self.desk, "many")
        os.mkdir(many)
        for i in range(12):
            with open(os.path.join(many, f"part-{i:02}.bin"), "wb") as f:
                f.write(os.urandom(1024 + i))
        s, sshd, card = open_sshd_files(self, "pw-for-folder-drops")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(row("remote", "existing.txt"), timeout=30)
        source = DragSource(1100, 300, [many])
        self.addCleanup(source.stop)
        local_list = "//*[@data-testid='side-local']//div[@role='listbox']"

        for lang, (width, height) in (("en", WIDE), ("en", NARROW), ("zh", NARROW)):
            if lang == "zh":
                switch_language(s, "zh")
            s.set_window_size(width, height)
            wait_until(lambda: s.execute("return window.innerWidth") == width, what=f"width {width}")
            hint = "//*[@data-testid='drop-hint']"

            # The sides settle a frame or two after a resize (they may take turns in between).
            target = s.wait(local_list)
            settled = []
            wait_until(lambda: settled.append(rect(s, target)) or (len(settled) > 1 and settled[-1] == settled[-2]
                                                                    and settled[-1]["width"] > 0),
                       timeout=5, interval=0.2, what="the local list in place")

            def hovering():
                shown = s.wait(hint, timeout=10)
                want = f"松开即上传到 {self.remote}" if lang == "zh" else f"Drop to upload to {self.remote}"
                self.assertEqual(s.shown_text(shown).strip(), want)
                self.shot(f"e2e-drop-hint-{lang}-{width}.png")

            drag(source.center, screen_point(s, target), hovering=hovering)
            s.wait_gone(hint)
            if width != WIDE[0]:
                # The same folder again: its files are asked about, all kept as they are.
                ask = s.wait("//div[@role='dialog']", timeout=30)
                ask.find(".//input[@data-testid='conflict-to-all']").click()
                ask.find(".//button[@data-autofocus]").click()
                s.wait_gone("//div[@role='dialog']")
                continue
            # Listed once the folder is made there, before any of its files is done.
            s.wait(row("remote", "many"), timeout=30)
            rows = "//*[@data-testid='transfer-panel']//*[@data-testid='transfer-row']"
            wait_until(lambda: [r.attribute("data-status") for r in s.find_all(rows)] == ["completed"] * 12,
                       timeout=60, what="the twelve uploads completed")
            self.assertEqual(sorted(os.listdir(os.path.join(self.remote, "many"))), [f"part-{i:02}.bin" for i in range(12)])
            for i in range(12):
                name = f"part-{i:02}.bin"
                self.assertEqual(sha256(os.path.join(self.remote, "many", name)), sha256(os.path.join(many, name)))

        # With the twelve transfers listed, every row of both lists that is in sight can be
        # reached at its size and date: the panel sits below the lists, not over them.
        for width, height in (WIDE, NARROW):
            s.set_window_size(width, height)
            wait_until(lambda: s.execute("return window.innerWidth") == width, what=f"width {width}")
            self.assertEqual(s.execute(COVERED_CELLS), [], f"cells covered at {width} px")
            self.shot(f"e2e-transfers-below-{width}.png")

    def test_a_name_that_is_not_utf8_is_refused_through_a_real_drag(self):
        bad = os.path.join(os.fsencode(self.desk), b"caf\xe9.bin")
        with open(bad, "wb") as f:
            f.write(b"latin-1 name\n")
        good = os.path.join(self.desk, "fine.txt")
        with open(good, "w") as f:
            f.write("fine\n")
        s, sshd, card = open_sshd_files(self, "pw-for-bad-names")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(row("remote", "existing.txt"), timeout=30)
        s.set_window_size(*NARROW)
        source = DragSource(1100, 300, [bad, good])
        self.addCleanup(source.stop)

        drag(source.center, screen_point(s, s.find("//*[@data-testid='side-remote']//div[@role='listbox']")))

        s.wait(row("remote", "fine.txt"), timeout=60)
        # Still said once the upload beside it has finished and the folder is listed again.
        wait_until(lambda: [r.attribute("data-status") for r in s.find_all("//*[@data-testid='transfer-row']")] == ["completed"],
                   timeout=60, what="the good file uploaded")
        notice = s.find("//*[@data-testid='files-notice']")
        self.assertEqual(s.shown_text(notice).strip(), f"Not uploaded: {self.desk}/caf\ufffd.bin. Only files on this computer"
                                                       " whose names are valid UTF-8 can be dropped here.")
        self.assertEqual(sorted(os.listdir(self.remote)), ["existing.txt", "fine.txt"])
        self.shot("e2e-drop-refused.png")

    def test_files_dragged_onto_a_terminal_are_pasted_quoted(self):
        s = self.start()
        self.wait_host_library(s, 0)
        s.keys((CONTROL, SHIFT, "T"))
        screen = s.wait(self.SCREEN, timeout=30)
        wait_until(lambda: s.find_all(self.CONNECTED), timeout=30, what="the local shell")
        odd = os.path.join(self.desk, "it's $(here).txt")
        with open(odd, "w") as f:
            f.write("x")
        source = DragSource(1100, 300, [odd, self.dropped])
        self.addCleanup(source.stop)
        # The shell is ready for a line once its prompt shows.
        wait_until(lambda: any(l.endswith(("#", "$")) for l in self.pane_lines(s)), timeout=60, what="a prompt")
        r = rect(s, screen)
        s.click_at(r["left"] + r["width"] / 2, r["top"] + r["height"] / 2)
        s.keys("printf '<%s>\\n' ")
        drag(source.center, screen_point(s, screen))
        # The paste lands in the shell's line; Enter runs it with the paths as two words.
        time.sleep(1)
        s.keys(ENTER)
        want = [f"<{odd}>", f"<{self.dropped}>"]
        wait_until(lambda: all(w in self.pane_lines(s) for w in want), timeout=60, what=f"{want} in the pane")

    def pane_lines(self, s):
        s.find("//button[@aria-label='Menu']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        panel = "//div[contains(@class,'rounded-xl')][.//*[@placeholder='Filter lines']]"
        s.wait(panel)
        try:
            return [line.strip() for line in self.log_lines(s)]
        finally:
            s.find(panel + "//button[@aria-label='Close']").click()
            s.wait_gone(panel)


class RemoteFolderTest(TerminalWindowTest):
    """A folder for the sshd files view with a long name and a short one."""

    def setUp(self):
        super().setUp()
        self.remote = os.path.join(self.root, "remote")
        os.mkdir(self.remote)
        for name in ("a-file-with-a-rather-long-descriptive-name.tar.gz", "notes.txt"):
            for folder in (self.remote, self.env["HOME"]):
                with open(os.path.join(folder, name), "w") as f:
                    f.write("x\n")


class NarrowWindowTest(RemoteFolderTest):
    def assert_tabs_in_strip(self, s):
        strip = s.find("//*[@data-testid='tab-strip']")
        where = lambda: s.execute(
            "const s = arguments[0].getBoundingClientRect();"
            "const a = arguments[0].querySelector(\"[data-tab-active='true']\").getBoundingClientRect();"
            "return {strip: [s.left, s.right], tab: [a.left, a.right], scroll: arguments[0].scrollLeft,"
            "        width: arguments[0].scrollWidth, client: arguments[0].clientWidth}", strip.to_json())
        inside = lambda w: w["tab"][0] >= w["strip"][0] - 0.5 and w["tab"][1] <= w["strip"][1] + 0.5
        try:
            wait_until(lambda: inside(where()), timeout=5, what="the active tab inside the strip")
        except AssertionError as e:
            raise AssertionError(f"{e}: {where()}") from None
        # No scroll bar of its own takes room from the strip.
        self.assertEqual(s.execute("return arguments[0].offsetHeight - arguments[0].clientHeight", strip.to_json()), 0)

    def assert_tabs_level_with_hosts(self, s):
        hosts = rect(s, s.find("//*[@data-testid='hosts-button']"))
        for tab in s.find_all("//*[@data-testid='tab']"):
            r = rect(s, tab)
            self.assertLessEqual(abs((r["top"] + r["bottom"]) - (hosts["top"] + hosts["bottom"])) / 2, 0.5,
                                 f"tab at {r} beside Hosts at {hosts}")

    def test_names_keep_their_room_and_tabs_stay_in_sight(self):
        s, sshd, card = open_sshd_files(self, "pw-for-narrow")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        long_name = "a-file-with-a-rather-long-descriptive-name.tar.gz"
        s.wait(row("remote", long_name), timeout=30)
        s.set_window_size(*NARROW)
        wait_until(lambda: s.execute("return window.innerWidth") == NARROW[0], what="the narrow window")

        # Both sides fit: each keeps 200 px for names and a usable path box; no label wraps.
        for side in ("remote", "local"):
            name = s.wait(row(side, long_name) + "//span[@data-column='name']", displayed=False)
            wait_until(lambda: rect(s, name)["width"] >= 200, timeout=5,
                       what=f"a {side} name column of 200 px or more (it is {rect(s, name)['width']})")
            self.assertGreaterEqual(rect(s, s.find(f"//input[@data-testid='{side}-path']"))["width"], 140)
        self.assertEqual(s.execute(WRAPPED_LABELS), [])
        self.shot("e2e-narrow-files.png")
        # In Chinese too: each side's own name whole beside its path box, and the sidebar's button.
        switch_language(s, "zh")
        for side in ("remote", "local"):
            wait_until(lambda: s.find(f"//*[@data-testid='{side}-side-title']").text in ("远程", "本地"), timeout=5,
                       what=f"the {side} side named in Chinese")
        self.assertEqual(cut_texts(s, "//*[substring(@data-testid, string-length(@data-testid) - 10) = '-side-title']"
                                      " | //*[@data-testid='sidebar-new-host']/span"), [])
        for side in ("remote", "local"):
            title = rect(s, s.find(f"//*[@data-testid='{side}-side-title']"))
            path = rect(s, s.find(f"//input[@data-testid='{side}-path']"))
            self.assertLessEqual(title["right"], path["left"], f"the {side} side's name runs under its path box")
            self.assertGreaterEqual(path["width"], 140)
        self.assertEqual(s.execute(WRAPPED_LABELS), [])
        self.shot("e2e-narrow-files-zh.png")
        switch_language(s, "en")
        self.assertEqual(cut_texts(s, "//*[@data-testid='sidebar-new-host']/span"), [])

        # Beside the terminal there is room for one side: they take turns.
        s.find("//button[@aria-label='Split']").click()
        # The terminal's code loads first; until then the files view still has the whole width.
        s.wait(self.SCREEN, timeout=30)
        s.wait("//*[@data-testid='show-local']").click()
        s.wait("//*[@data-testid='side-toggle-local']").click()
        # The row may be there before the turn's layout is: its width settles a frame or two later.
        name = s.wait(row("local", long_name) + "//span[@data-column='name']", displayed=False)
        wait_until(lambda: rect(s, name)["width"] >= 200, timeout=5,
                   what=f"a local name column of 200 px or more (it is {rect(s, name)['width']})")
        self.assertFalse(s.find("//*[@data-testid='side-remote']").displayed())
        self.assertEqual(s.execute(WRAPPED_LABELS), [])
        s.find("//*[@data-testid='side-toggle-remote']").click()
        name = s.wait(row("remote", long_name) + "//span[@data-column='name']", displayed=False)
        wait_until(lambda: rect(s, name)["width"] >= 200, timeout=5,
                   what=f"a remote name column of 200 px or more (it is {rect(s, name)['width']})")
        self.shot("e2e-narrow-split.png")
        s.find("//button[@aria-label='Files']").click()

        # New tabs open beyond the strip's edge: each is scrolled into sight.
        for _ in range(6):
            s.keys((CONTROL, SHIFT, "T"))
            time.sleep(0.4)  # a second request within 320 ms is ignored
            self.assert_tabs_in_strip(s)
        # Back to the first tab, then the last: the strip follows both ways.
        s.find("(//*[@data-testid='tab'])[1]").click()
        self.assert_tabs_in_strip(s)
        s.keys((CONTROL, SHIFT, "T"))
        time.sleep(0.4)
        self.assert_tabs_in_strip(s)
        self.assert_tabs_level_with_hosts(s)
        self.shot("e2e-narrow-tabs.png")
        # A local shell's title is the window's own text: it follows the language, the host's name stays.
        tab_titles = lambda: s.execute(
            "return [...document.querySelectorAll(\"[data-testid='tab']\")].map((t) => t.textContent.trim())")
        self.assertEqual(tab_titles(), ["loopback"] + ["Local Shell"] * 7)
        switch_language(s, "zh")
        wait_until(lambda: tab_titles() == ["loopback"] + ["本地终端"] * 7, timeout=5,
                   what=f"local shells titled in Chinese ({tab_titles()})")
        switch_language(s, "en")
        wait_until(lambda: tab_titles() == ["loopback"] + ["Local Shell"] * 7, timeout=5,
                   what=f"local shells titled in English again ({tab_titles()})")

        s.set_window_size(*WIDE)
        wait_until(lambda: s.execute("return window.innerWidth") == WIDE[0], what="the wide window")
        self.assert_tabs_in_strip(s)
        self.assert_tabs_level_with_hosts(s)
        # Wide again: both sides, every column. The first tab is scrolled out of
        # sight as a wheel would bring it back.
        s.execute("document.querySelector(\"[data-testid='tab-strip']\").scrollLeft = 0")
        s.find("(//*[@data-testid='tab'])[1]").click()
        self.assert_tabs_in_strip(s)
        s.wait("//*[@data-testid='side-local']")
        s.wait(row("remote", "notes.txt") + "/span[contains(@class,'font-mono')]", timeout=5)


class AssistantBesideTest(WindowTest):
    """The assistant opens beside the canvas: the host list's buttons stay in reach at every size."""

    def test_the_host_list_stays_usable_beside_the_assistant(self):
        for label in ("web", "a host with a rather long descriptive name"):
            self.ipc("save_host", {"payload": {
                "label": label, "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
                "port": 1, "username": "ops", "authType": "agent", "clearPassword": False, "clearPassphrase": False,
                "proxyJump": "", "colorTag": "#38bdf8"}})
        s = self.start()
        self.wait_host_library(s, 2)
        buttons = ("//main//button[not(ancestor::*[@role='dialog'])] | //aside[not(@data-ai-panel)]//button")
        for lang in ("en", "zh"):
            if lang == "zh":
                switch_language(s, "zh")
            for width, height in (WIDE, NARROW):
                s.set_window_size(width, height)
                wait_until(lambda: s.execute("return window.innerWidth") == width, what=f"width {width}")
                s.keys((CONTROL, "j"))
                panel = s.wait("//aside[@data-ai-panel]")
                wait_until(lambda: covered_buttons(s, buttons) == [], timeout=5,
                           what=f"every button in reach at {width} px in {lang} ({covered_buttons(s, buttons)})")
                for b in s.find_all("//main//*[@data-host]//button | //*[@data-testid='overview-new-host']"):
                    self.assertLessEqual(rect(s, b)["right"], rect(s, panel)["left"] + 0.5)
                self.assertEqual(cut_texts(s, "//main//button | //*[@data-testid='sidebar-new-host']/span"), [])
                self.assertEqual(s.execute(WRAPPED_LABELS.replace("header, ", "main, header, ")), [])
                self.shot(f"e2e-assistant-beside-{lang}-{width}.png")
                # Usable, not only visible: New host opens the editor while the assistant stays.
                s.find("//*[@data-testid='overview-new-host']").click()
                s.wait("//div[@role='dialog']")
                s.keys(ESCAPE)
                wait_until(lambda: not s.find_all("//div[@role='dialog']"), timeout=10, what="the editor closed")
                self.assertTrue(s.find_all("//aside[@data-ai-panel]"))
                s.keys((CONTROL, "j"))
                s.wait_gone("//aside[@data-ai-panel]")


class ScreensTest(RemoteFolderTest, OnlineWindowTest):
    """Every screen at both sizes in both languages, left in the artifacts
    folder for a person to look at."""

    def screens(self, s):
        """(name, open, close) of each screen, chosen by what holds in every language."""
        key = lambda *k: lambda: s.keys(k if len(k) > 1 else k[0])
        esc = lambda: s.keys(ESCAPE)
        menu = lambda testid: lambda: (s.find("//*[@data-testid='title-more']").click(),
                                       s.wait(f"//*[@data-testid='{testid}']").click())
        return [
            ("palette", key(CONTROL, SHIFT, "k"), esc),
            ("settings", key(CONTROL, ","), esc),
            ("ai", key(CONTROL, "j"), key(CONTROL, "j")),
            ("workspaces", menu("menu-workspaces"), esc),
            ("split-layouts", menu("menu-split-layouts"), esc),
            ("forwards", menu("menu-forwards"), esc),
            ("metrics", menu("menu-metrics"), esc),
            ("tmux", menu("menu-tmux"), esc),
            ("linux-commands", menu("menu-linux-commands"), esc),
            ("import-profiles", menu("menu-import-profiles"), esc),
            ("host-editor", lambda: s.find("(//main//*[@data-host='loopback']//button)[last()]").click(), esc),
            ("quick-connect", menu("menu-quick-connect"), esc),
            ("update", lambda: (menu("menu-check-updates")(),
                                s.wait("//div[@role='dialog'][.//button][contains(., 'v2.1.0')]", timeout=30)), esc),
            # The page's own drop-down lists, open: drawn in the theme, not by GTK.
            ("folder-list", lambda: (s.find("(//main//*[@data-host='loopback']//button)[last()]").click(),
                                     s.wait("//button[@data-testid='host-folder']").click(),
                                     s.wait("//div[@data-testid='listbox-popup']")), lambda: (esc(), esc())),
            ("ai-provider-list", lambda: (key(CONTROL, "j")(), s.wait("//button[@data-testid='ai-provider']").click(),
                                          s.wait("//div[@data-testid='listbox-popup']")),
             lambda: (esc(), s.wait_gone("//div[@data-testid='listbox-popup']"), key(CONTROL, "j")(), s.wait_gone("//aside[@data-ai-panel]"))),
            ("host-menu", lambda: (s.context_click(s.find("//aside//*[@data-host='loopback']")), s.wait("//*[@role='menu']")),
             lambda: (esc(), s.wait_gone("//*[@role='menu']"))),
        ]

    def test_every_screen_in_both_languages_at_both_sizes(self):
        server = UpdateServer(self.ca)
        self.addCleanup(server.stop)
        server.manifest = {
            "version": "2.1.0", "pubDate": "2026-12-01", "notes": "传输更快；修复若干问题。",
            "notesEn": "Faster transfers.\nFixes for the files view in narrow windows.",
            "platforms": {"linux-x86_64": {"url": server.url(UpdateServer.INSTALLER_PATH),
                                             "sha256": hashlib.sha256(server.installer).hexdigest()}},
        }
        self.env["BRACKWEN_TEST_MANIFEST_URL"] = server.url("/latest.json")
        s, sshd, card = open_sshd_files(self, "pw-for-screens")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(row("remote", "notes.txt"), timeout=30)
        s.keys((CONTROL, SHIFT, "T"))
        wait_until(lambda: s.find_all(self.CONNECTED), timeout=30, what="the local shell")
        os.makedirs(os.path.join(OUT, "screens"), exist_ok=True)
        for locale in ("en", "zh"):
            if locale == "zh":
                s.find("//*[@data-testid='title-more']").click()
                s.wait("//*[@data-testid='menu-language']").click()
                s.wait("//html[starts-with(@lang, 'zh')]", displayed=False)
            for width, height in (WIDE, NARROW):
                s.set_window_size(width, height)
                wait_until(lambda: s.execute("return window.innerWidth") == width, what=f"width {width}")
                shot = lambda name: self.shot(os.path.join("screens", f"{locale}-{width}x{height}-{name}.png"))
                s.find("(//*[@data-testid='tab'])[2]").click()
                s.wait(self.SCREEN)
                shot("terminal")
                s.find("(//*[@data-testid='tab'])[1]").click()
                s.wait("//*[@data-testid='files-view']")
                shot("files")
                s.find("//*[@data-testid='transfers-toggle']").click()
                s.wait("//*[@data-testid='transfer-panel']")
                shot("transfers")
                s.find("//*[@data-testid='transfers-toggle']").click()
                s.find("//*[@data-testid='hosts-button']").click()
                shot("hosts")
                for name, open_it, close_it in self.screens(s):
                    open_it()
                    time.sleep(0.5)
                    shot(name)
                    close_it()
                    wait_until(lambda: not s.find_all("//div[@role='dialog']"), timeout=10, what=f"{name} closed")
        pictures = [p for p in os.listdir(os.path.join(OUT, "screens")) if p.endswith(".png")]
        self.assertGreaterEqual(len(pictures), 4 * (4 + len(self.screens(s))), pictures)


if __name__ == "__main__":
    unittest.main()
