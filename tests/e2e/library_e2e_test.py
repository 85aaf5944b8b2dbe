"""The host library in the real window: what this build lacks is greyed, a
search left in place shows where it filters, the editor marks each field in
error, long names never push controls away, and the window's own controls
and fonts fit the theme in both languages."""

import json
import os
import sqlite3
import subprocess
import tempfile
import unittest

from webdriver import CONTROL, SHIFT, wait_until
from window_e2e_test import IPC, OUT, WindowTest, button, dialog, field

BACKSPACE = "\ue003"
FEATURES = os.path.join(os.path.dirname(__file__), "..", "..", "ui", "src", "buildFeatures.json")


def host_payload(label, host="127.0.0.1", port=22, **extra):
    payload = {"label": label, "group": "Default", "folderId": None, "protocol": "ssh", "host": host, "port": port,
               "username": "deploy", "authType": "agent", "clearPassword": False, "clearPassphrase": False,
               "proxyJump": "", "colorTag": "#38bdf8"}
    payload.update(extra)
    return {"payload": payload}


def js_rect(s, element):
    return s.execute("const r = arguments[0].getBoundingClientRect();"
                     "return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight}",
                     element.to_json())


class FeatureListTest(unittest.TestCase):
    """The list that greys unbuilt entries says what the program routes: a feature
    that is on has all its commands, one that is off lacks one (or is interface only)."""

    def test_every_switch_matches_the_router(self):
        with open(FEATURES) as f:
            features = json.load(f)
        commands = sorted({c for entry in features.values() for c in entry["commands"]})
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=home)
            script = "".join(json.dumps({"cmd": c, "args": {}}) + "\n" for c in commands)
            run = subprocess.run([IPC, "--script"], input=script, env=env, capture_output=True, text=True, timeout=120)
        answers = {}
        for line in run.stdout.splitlines():
            record = json.loads(line)
            if "call" in record:
                answers[commands[record["call"] - 1]] = record
        routed = {c: answers[c].get("err") != f"Command {c} not found" for c in commands}
        for name, entry in features.items():
            with self.subTest(feature=name):
                missing = [c for c in entry["commands"] if not routed[c]]
                if entry["on"]:
                    self.assertEqual(missing, [], f"{name} is on, but these commands are not routed")
                elif entry["commands"]:
                    self.assertNotEqual(missing, [], f"every command of {name} is routed now: switch it on")


class LibraryTest(WindowTest):
    def test_unbuilt_features_are_greyed_and_never_answer_not_found(self):
        self.ipc("save_host", host_payload("alpha"))
        s = self.start()
        self.wait_host_library(s, 1)

        import_buttons = s.find_all("//main//button[normalize-space()='Import ~/.ssh/config']") + \
            s.find_all("//aside//button[@aria-label='Import ~/.ssh/config']")
        self.assertEqual(len(import_buttons), 2)
        self.assertEqual([b.enabled() for b in import_buttons], [True, True])  # built
        new_local = s.find("//header//button[starts-with(@aria-label,'New local')]")
        self.assertTrue(new_local.enabled())  # built

        # The More menu greys what a build lacks; this one has every feature.
        s.find("//header//button[@aria-label='More']").click()
        for entry in ("Workspaces", "Linux commands"):
            item = s.wait(f"//button[@role='menuitem'][normalize-space()='{entry}']")
            self.assertTrue(item.enabled(), entry)
        s.keys("\ue00c")  # Escape
        self.assertEqual(s.find_all("//div[@role='dialog']"), [])

        # SSH, FTP and FTPS can all be chosen for a new host.
        s.find(button("New SSH host")).click()
        editor = s.wait(dialog("New host"))
        self.assertEqual([editor.find(f".//button[normalize-space()='{p}']").enabled() for p in ("SSH", "FTP", "FTPS")],
                         [True, True, True])
        self.assertNotIn("not found", s.body_text())

    def test_a_search_left_in_place_is_shown_where_it_filters_and_clears(self):
        self.ipc("save_host", host_payload("alpha"))
        self.ipc("save_host", host_payload("beta"))
        s = self.start()
        self.wait_host_library(s, 2)
        s.find("//header//button[@data-search-field]").click()
        s.wait("//header//input").send_keys("zzz")
        s.keys("\ue00c")  # Escape closes the palette, the search stays
        s.wait_gone("//header//input")

        self.assertEqual(s.shown_text(s.find("//header//button[@data-search-field]")).strip(), "zzz")
        s.wait("//aside//*[@role='status'][normalize-space()='Search: zzz']")
        s.wait("//main//*[normalize-space()='No hosts match the current search and filters.']")
        self.assertEqual(s.find_all(self.sidebar_host("alpha")), [])

        s.find("//aside//button[@aria-label='Clear search']").click()
        s.wait(self.sidebar_host("alpha"))
        s.wait(self.sidebar_host("beta"))
        self.assertEqual(s.find_all("//header//button[@aria-label='Clear search']"), [])
        self.assertNotIn("No hosts match", s.body_text())

    def test_the_editor_marks_every_field_in_error_beside_it(self):
        s = self.start()
        self.wait_host_library(s, 0)
        s.wait(button("New SSH host")).click()
        editor = s.wait(dialog("New host"))
        port = editor.find(field("Port"))
        port.clear()
        port.send_keys("2a2-2")
        self.assertEqual(port.property("value"), "222", "the port takes digits only")
        port.send_keys(BACKSPACE * 3)
        self.assertEqual(port.property("value"), "")
        editor.find(".//button[normalize-space()='Save']").click()

        expected = {"Host": "Host address is required.", "Username": "Username is required.",
                    "Port": "Port must be an integer between 1 and 65535."}
        for label, text in expected.items():
            with self.subTest(field=label):
                box = s.wait(f"//label[span[normalize-space()='{label}']][.//*[@role='alert'][normalize-space()='{text}']]")
                inp = box.find(".//input")
                self.assertEqual(inp.attribute("aria-invalid"), "true")
                border = s.execute("return getComputedStyle(arguments[0]).borderTopColor", inp.to_json())
                self.assertEqual(border, "rgb(244, 63, 94)", "a red border")
        # Beside the fields, not one at a time at the foot; the first one has the focus.
        self.assertEqual(len(s.find_all(dialog("New host") + "//*[@role='alert']")), 3)
        wait_until(lambda: s.execute("return document.activeElement.getAttribute('aria-describedby')") == "host-editor-host-error",
                   what="the focus on the first field in error")
        self.shot("e2e-host-editor-errors.png")

        editor.find(field("Host")).send_keys("db.lan")
        s.wait_gone("//*[@role='alert'][normalize-space()='Host address is required.']")
        self.assertEqual(len(s.find_all(dialog("New host") + "//*[@role='alert']")), 2)
        self.assertEqual(self.ipc("list_hosts", {}), [])

    def test_clearing_a_pinned_key_asks_in_the_window(self):
        host = self.ipc("save_host", host_payload("pinned", port=2200))
        self.ipc("trust_host_key", {"hostPort": "127.0.0.1:2200", "algorithm": "ssh-ed25519",
                                    "fingerprint": "SHA256:" + "A" * 43})
        s = self.start()
        self.wait_host_library(s, 1)
        s.find("//main//*[normalize-space()='pinned']/ancestor::*[.//button[normalize-space()='Edit']][1]"
               "//button[normalize-space()='Edit']").click()
        s.wait(dialog("Edit host")).find(".//button[normalize-space()='Clear trusted fingerprint']").click()
        confirm = s.wait(dialog("Forget the pinned host key of this server?"))
        self.assertFalse(s.alert_open(), "no native confirm")
        confirm.find(".//button[normalize-space()='Cancel']").click()
        s.wait_gone(dialog("Forget the pinned host key of this server?"))
        self.assertEqual(len(self.pins()), 1)

        s.find("//button[normalize-space()='Clear trusted fingerprint']").click()
        s.wait(dialog("Forget the pinned host key of this server?")).find(
            ".//button[normalize-space()='Clear fingerprint']").click()
        s.wait("//*[normalize-space()='Pinned host key cleared']")
        self.assertEqual(self.pins(), [])
        self.assertEqual(host["label"], "pinned")

    def pins(self):
        with sqlite3.connect(f"file:{os.path.join(self.data_dir, 'hosts.db')}?mode=ro", uri=True) as db:
            return db.execute("SELECT host_port FROM trusted_host_keys").fetchall()

    def test_a_very_long_name_is_cut_and_the_controls_stay_reachable(self):
        label = "long-" + "x" * 9995
        # Port 1 on loopback refuses at once: the pane ends in an error with its Reconnect button.
        self.ipc("save_host", host_payload(label, port=1, proxyJump="jump-" + "y" * 3000))
        s = self.start()
        self.wait_host_library(s, 1)
        row_label = s.find("//main//div[starts-with(@title,'long-')]")
        r = js_rect(s, row_label)
        self.assertLessEqual(r["right"], r["width"])
        route = s.find("//main//*[starts-with(@title,'jump-')]")
        self.assertLessEqual(js_rect(s, route)["right"], r["width"])

        s.find("//main//button[normalize-space()='Terminal']").click()
        tab = s.wait("//header//span[starts-with(@title,'long-')]", displayed=False)
        self.assertLessEqual(js_rect(s, tab)["right"], r["width"])
        title = s.wait("//main//span[starts-with(@title,'long-')]", displayed=False)
        self.assertEqual(title.attribute("title"), label, "the whole name on hover")
        reconnect = s.wait(button("Reconnect"), timeout=30)
        for control in (reconnect, s.find("//main//button[@aria-label='Find in Terminal']"),
                        s.find("//main//button[@aria-label='Menu']")):
            box = js_rect(s, control)
            self.assertGreaterEqual(box["left"], 0)
            self.assertLessEqual(box["right"], box["width"])
        reconnect.click()  # reachable means usable
        self.shot("e2e-long-name.png")


class LookTest(WindowTest):
    def test_native_controls_and_fonts_follow_the_theme(self):
        self.ipc("create_folder", {"name": "Servers", "parentId": None})
        s = self.start()
        self.wait_host_library(s, 0)
        s.wait(button("New SSH host")).click()
        editor = s.wait(dialog("New host"))
        # The folder list is the page's own, in the theme: no native list that GTK would draw light.
        self.assertEqual(s.find_all(dialog("New host") + "//select"), [])
        folder = editor.find(".//button[@data-testid='host-folder']")
        look = lambda e: s.execute("return getComputedStyle(arguments[0]).backgroundColor", e.to_json())
        self.assertEqual(look(folder), "rgb(16, 19, 26)", "the theme's input background, not grey")
        folder.click()
        listbox = s.wait("//div[@data-testid='listbox-popup']")
        self.assertEqual([s.shown_text(o).strip() for o in s.find_all("//div[@data-testid='listbox-popup']//*[@role='option']")], ["No folder", "Servers"])
        self.assertEqual(look(listbox), look(editor), "drawn like the dialog it opens from")
        folder.send_keys("\ue015\ue007")  # ArrowDown, Enter
        s.wait_gone("//div[@data-testid='listbox-popup']")
        self.assertEqual(s.shown_text(folder).strip(), "Servers")
        editor.find(".//button[normalize-space()='Password']").click()
        mono = s.execute("return getComputedStyle(document.querySelector('.font-mono') || document.body).fontFamily")
        self.assertTrue(mono.startswith('"DejaVu Sans Mono"'), mono)
        self.assertTrue(s.execute("return document.fonts.check('16px \"DejaVu Sans Mono\"')"))

    def test_chinese_library_in_small_and_large_windows(self):
        self.ipc("create_folder", {"name": "生产环境", "parentId": None})
        for i in range(3):
            self.ipc("save_host", host_payload(f"服务器-{i}", port=2200 + i))
        s = self.start()
        s.execute("localStorage.setItem('tarnfield_locale_pref', 'zh'); location.reload()")
        s.wait("//h1[normalize-space()='主机']")
        self.assertEqual(s.execute("return document.documentElement.lang"), "zh-CN")
        font = s.execute("return getComputedStyle(document.body).fontFamily")
        self.assertIn("WenQuanYi Micro Hei", font)
        self.assertTrue(s.execute("return document.fonts.check('14px \"WenQuanYi Micro Hei\"', '主机')"),
                        "the CJK face the install script brings is there")
        for width, height in ((900, 580), (1600, 1000)):
            s.set_window_size(width, height)
            wait_until(lambda: s.execute("return innerWidth") <= width and abs(s.execute("return innerWidth") - width) < 40,
                       what=f"a {width} px window")
            # Nothing of the frame sticks out of the window.
            over = s.execute("return [...document.querySelectorAll('header button, aside button')]"
                             ".filter(b => b.getBoundingClientRect().right > innerWidth + 1).length")
            self.assertEqual(over, 0)
            self.shot(f"e2e-library-zh-{width}x{height}.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
