"""The profile import dialog in the real window: files of four tools and four
unusable ones picked through the test build's queued dialog answers, the
preview with its statuses and reasons, the confirmation, the imported hosts
in the sidebar and in the overview's groups, and a second preview that finds
them saved."""

import json
import os
import unittest

from webdriver import wait_until
from window_e2e_test import WindowTest, dialog

IMPORT = dialog("Import profiles")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "profile_import")
CHOOSE = IMPORT + "//button[@data-testid='import-choose']"
CONFIRM = IMPORT + "//button[@data-testid='import-confirm']"


def saved_ssh(label, host, port, username):
    return {"payload": {
        "label": label, "group": "Default", "folderId": None, "protocol": "ssh", "host": host, "port": port,
        "username": username, "authType": "agent", "clearPassword": False, "clearPassphrase": False,
        "proxyJump": "", "colorTag": "#38bdf8"}}


class ProfileImportTest(WindowTest):
    def picked_files(self):
        """The fixtures of four formats, then one file for each reason a file goes unused."""
        fixtures = [os.path.join(FIXTURES, n) for n in ("sessions.reg", "bastion.xsh", "ec2.json", "ssh_config")]
        with open(fixtures[0], "rb") as f:
            registry = f.read()
        odd = os.path.join(self.root, "cut.reg")  # UTF-16 with its last byte gone
        with open(odd, "wb") as f:
            f.write(registry[:-1])
        empty = os.path.join(self.root, "empty.json")
        with open(empty, "w") as f:
            f.write("[]")
        archive = os.path.join(self.root, "sessions.xts")
        with open(archive, "w") as f:
            f.write("not opened")
        os.mkdir(os.path.join(self.root, "configs"))
        leaving = os.path.join(self.root, "configs", "include.conf")
        with open(leaving, "w") as f:
            f.write("Host a\n    HostName a.example\nInclude ../elsewhere/*\n")
        return fixtures + [odd, empty, archive, leaving]

    def answer_dialogs(self, answers):
        path = os.path.join(self.root, "dialog-answers")
        with open(path, "w") as f:
            f.writelines(json.dumps(a) + "\n" for a in answers)
        self.env["BRACKWEN_TEST_DIALOG_ANSWERS"] = path

    def cells(self, s, testid):
        """Each row of a preview list as the texts of its parts."""
        return s.execute(
            "return [...document.querySelectorAll(`[data-testid='${arguments[0]}'] > li`)]"
            "  .map((li) => [...li.children].map((c) => c.textContent));", testid)

    def rows(self, s):
        return [tuple(r) for r in s.execute(
            "return [...document.querySelectorAll('[data-testid=\"import-hosts\"] > li')]"
            "  .map((li) => [li.firstElementChild.textContent, li.dataset.status]);")]

    def test_preview_confirm_and_preview_again(self):
        # "db" is saved with PuTTY's endpoint; "api-1" names another machine than the AWS one.
        self.ipc("save_host", saved_ssh("db", "10.0.0.7", 2122, "postgres"))
        self.ipc("save_host", saved_ssh("api-1", "198.51.100.9", 22, "ec2-user"))
        files = self.picked_files()
        self.answer_dialogs([None, files, files])
        s = self.start()
        self.wait_host_library(s, 2)
        s.find("//header//button[@aria-label='More']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Import profiles']").click()
        box = s.wait(IMPORT)
        for command in ("aws ec2 describe-instances --output json --no-cli-pager > aws-ec2.json",
                        "doctl compute droplet list --output json > digitalocean-droplets.json",
                        "az vm list --show-details --output json > azure-vms.json"):
            box.find(f".//code[normalize-space()='{command}']")

        # A cancelled dialog shows nothing and offers nothing to confirm.
        s.find(CHOOSE).click()
        # Two frames: the click's busy state is drawn by then, so "enabled" means the answer came back.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        wait_until(lambda: s.find(CHOOSE).enabled(), what="the cancelled choice to end")
        self.assertEqual(s.find_all(IMPORT + "//ul[@data-testid='import-hosts']"), [])
        self.assertFalse(s.find(CONFIRM).enabled())

        s.find(CHOOSE).click()
        s.wait(IMPORT + "//ul[@data-testid='import-hosts']")
        self.assertEqual(self.rows(s), [
            ("web server", "ready"), ("db", "existing"), ("bastion", "ready"), ("api-1", "conflict"),
            ("i-0stopped", "ready"), ("i-0v6", "ready"), ("app", "ready"), ("gate", "ready")])
        self.assertEqual(self.cells(s, "import-hosts"), [
            ["web server", "deploy@web1.example.net:22", "PuTTY", "Ready"],
            ["db", "postgres@10.0.0.7:2122", "PuTTY", "Already saved"],
            ["bastion", "admin@jump.example.org:2201", "Xshell", "Ready"],
            ["api-1", "ec2-user@54.210.3.4:22", "AWS EC2", "Conflicting profile or jump alias"],
            ["i-0stopped", "ec2-user@172.31.5.11:22", "AWS EC2", "Ready"],
            ["i-0v6", "ec2-user@[2600:1f18::10]:22", "AWS EC2", "Ready"],
            ["app", "deploy@app.internal:2222", "→ gate", "OpenSSH", "Ready"],
            ["gate", "jump@192.0.2.10:22", "OpenSSH", "Ready"]])
        self.assertEqual(self.cells(s, "import-files"), [
            ["cut.reg", "Choose a readable UTF-8 or UTF-16 file under 2 MiB."],
            ["empty.json", "No supported SSH profiles or cloud instances with usable IP addresses were found."],
            ["sessions.xts", "Extract the Xshell export and select its individual .xsh files."],
            ["include.conf", "Check the config syntax and keep included files inside the selected folder."]])
        text = s.shown_text(box)
        self.assertIn("9 entries omitted", text)
        self.assertEqual(s.find(CONFIRM).text, "Import 6 SSH hosts")
        self.assertEqual(self.ipc("list_hosts", {}).__len__(), 2, "nothing is saved before the confirmation")
        self.shot("e2e-profile-import-preview.png")

        s.find(CONFIRM).click()
        s.wait(IMPORT + "//*[@data-testid='import-message'][normalize-space()='6 added · 11 skipped']")
        self.assertEqual(s.find_all(IMPORT + "//ul[@data-testid='import-hosts']"), [], "the preview is spent")
        self.wait_host_library(s, 8)
        self.shot("e2e-profile-import-done.png")

        # The next preview of the same files finds everything saved: nothing to confirm.
        s.find(CHOOSE).click()
        wait_until(lambda: self.rows(s) and all(st != "ready" for _, st in self.rows(s)), what="the second preview")
        self.assertEqual(self.rows(s), [
            ("web server", "existing"), ("db", "existing"), ("bastion", "existing"), ("api-1", "conflict"),
            ("i-0stopped", "existing"), ("i-0v6", "existing"), ("app", "existing"), ("gate", "existing")])
        self.assertEqual(s.find(CONFIRM).text, "Import 0 SSH hosts")
        self.assertFalse(s.find(CONFIRM).enabled())
        self.shot("e2e-profile-import-again.png")
        s.find(IMPORT + "//button[@aria-label='Close']").click()
        s.wait_gone(IMPORT)

        # No folder: the sidebar lists them with the rest; the overview groups them by their tool.
        for label in ("web server", "bastion", "i-0stopped", "i-0v6", "app", "gate"):
            s.wait(self.sidebar_host(label))
        groups = s.execute(
            "const out = {};"
            "for (const g of document.querySelectorAll('main section[data-group]'))"
            "  out[g.dataset.group] = [...g.querySelectorAll('[data-host]')].map((h) => h.dataset.host);"
            "return out;")
        self.assertEqual(groups, {"PuTTY": ["web server"], "Xshell": ["bastion"], "AWS": ["i-0stopped", "i-0v6"],
                                  "OpenSSH": ["app", "gate"]})
        self.shot("e2e-profile-import-library.png")

        saved = {h["label"]: h for h in self.ipc("list_hosts", {})}
        self.assertEqual((saved["app"]["group"], saved["app"]["proxyJump"], saved["app"]["port"]), ("OpenSSH", "gate", 2222))
        self.assertEqual((saved["api-1"]["host"], saved["db"]["group"]), ("198.51.100.9", "Default"), "saved hosts untouched")


if __name__ == "__main__":
    unittest.main(verbosity=2)
