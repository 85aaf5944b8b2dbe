"""Saved workspaces and the connection guide in the real window: a workspace
of two saved hosts on a local sshd opens as one split tab with two live panes
and its files view, goes out to a file, is removed, and comes back from that
file; a pasted ssh command becomes the host editor's form."""

import getpass
import json
import os
import unittest

from webdriver import CONTROL, wait_until
from window_e2e_test import Sshd, TerminalWindowTest, button, dialog, field

WORKSPACES = dialog("Workspaces")


def remote_row(name):
    return f"//section[@data-testid='side-remote']//div[@role='option'][.//span[normalize-space()='{name}']]"


def ctrl_click(s, element):
    """A left click with Ctrl held, as a user adds to a selection."""
    keys = [{"type": "keyDown", "value": CONTROL}] + [{"type": "pause"}] * 3 + [{"type": "keyUp", "value": CONTROL}]
    pointer = [{"type": "pause"}, {"type": "pointerMove", "origin": element.to_json(), "x": 0, "y": 0},
               {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, {"type": "pause"}]
    s.call("POST", "/actions", {"actions": [
        {"type": "key", "id": "keyboard", "actions": keys},
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]})
    s.call("DELETE", "/actions")


class WorkspacesTest(TerminalWindowTest):
    def setUp(self):
        super().setUp()
        # The test build answers the file dialogs: saves land in saved/, opens read this file.
        self.exported = os.path.join(self.saved_dir, "brackwen-pair-of-shells.json")
        self.env["BRACKWEN_TEST_OPEN_PATHS"] = self.exported + "\n"

    def saved_pair(self):
        password = "pw-for-workspaces"
        sshd = Sshd(os.path.join(self.root, "sshd"), password)
        self.addCleanup(sshd.stop)
        self.remote = os.path.join(self.root, "remote")
        os.mkdir(self.remote)
        with open(os.path.join(self.remote, "marker.txt"), "w") as f:
            f.write("here\n")
        # Two labels for one endpoint: opening must pick each by its label.
        for label in ("alpha", "beta"):
            self.ipc("save_host", {"payload": {
                "label": label, "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
                "port": sshd.port, "username": getpass.getuser(), "authType": "password", "password": password,
                "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8",
                "defaultRemoteDir": self.remote if label == "alpha" else None}})
        self.ipc("trust_host_key", {"hostPort": f"127.0.0.1:{sshd.port}", "algorithm": "ssh-ed25519",
                                    "fingerprint": sshd.fingerprint()})
        return sshd

    def open_dialog(self, s):
        s.find("//header//button[@aria-label='More']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Workspaces']").click()
        return s.wait(WORKSPACES)

    def entries(self, s):
        return [e.attribute("data-workspace") for e in s.find_all("//ul[@data-testid='workspace-list']//button[@data-workspace]")]

    def library(self, s):
        return json.loads(s.execute("return localStorage.getItem('brackwen_workspace_library_v1') || '[]'"))

    def test_two_hosts_open_live_then_export_remove_and_import_back(self):
        self.saved_pair()
        s = self.start()
        self.wait_host_library(s, 2)

        box = self.open_dialog(s)
        box.find(".//button[@data-testid='workspace-new']").click()
        form = s.wait("//div[@data-testid='workspace-new-form']")
        form.find(".//input[@data-host='beta']").click()
        form.find(".//input[@data-host='alpha']").click()
        form.find(f".{field('Name')}").send_keys("Pair of shells")
        form.find(".//button[@data-testid='workspace-create']").click()
        s.wait_gone("//div[@data-testid='workspace-new-form']")
        self.assertEqual(self.entries(s), ["Pair of shells"])
        stored = self.library(s)
        self.assertEqual(len(stored), 1)
        doc = stored[0]["workspace"]
        self.assertEqual([doc["layout"]["first"]["profile"]["label"], doc["layout"]["second"]["profile"]["label"]],
                         ["beta", "alpha"], "the picked order")
        self.assertEqual(doc["fileHost"]["label"], "beta")
        self.assertNotIn("remoteDir", doc, "beta has no folder of its own")

        # Opening: one split tab, a live pane per host, the files view riding along.
        statuses = [e.attribute("data-status") for e in s.find_all("//div[@data-testid='workspace-detail']//li[@data-profile]")]
        self.assertEqual(statuses, ["linked", "linked"])
        s.find("//button[@data-testid='workspace-open']").click()
        s.wait_gone(WORKSPACES)
        s.wait("//header//span[@title='Pair of shells']", displayed=False)
        wait_until(lambda: len(s.find_all(self.SCREEN)) == 2, what="two panes")
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == 2, timeout=60, what="both panes connected")
        self.assertEqual(sorted(e.attribute("title") for e in s.find_all("//main//span[@title='alpha' or @title='beta']")),
                         ["alpha", "beta"])
        s.wait("//section[@data-testid='side-remote']", timeout=30)
        self.shot("e2e-workspace-open.png")

        # Out to a file, removed, and back from the file.
        box = self.open_dialog(s)
        s.find("//button[@data-testid='workspace-export']").click()
        s.wait("//div[@data-testid='workspace-message'][normalize-space()='Workspace exported.']")
        with open(self.exported, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        self.assertEqual(json.loads(text), doc)
        self.assertEqual(text, json.dumps(doc, indent=2, ensure_ascii=False) + "\n")

        s.find("//button[@data-testid='workspace-remove']").click()
        confirm = s.wait(dialog("Remove this saved workspace?"))
        confirm.find(".//button[normalize-space()='Remove']").click()
        s.wait_gone(dialog("Remove this saved workspace?"))
        wait_until(lambda: self.entries(s) == [], what="the entry removed")
        self.assertEqual(self.library(s), [])

        importer = "//button[@data-testid='workspace-import']"
        for _ in range(2):  # the second import finds the same document and adds nothing
            s.find(importer).click()
            # The button stays disabled while the file is read.
            wait_until(lambda: s.find(importer).enabled(), what="the import finished")
            self.assertEqual(self.entries(s), ["Pair of shells"])
        self.assertEqual([e["workspace"] for e in self.library(s)], [doc])
        s.wait("//div[@data-testid='workspace-detail']//li[@data-profile='alpha'][@data-status='linked']")
        self.shot("e2e-workspaces-dialog.png")

    def test_a_workspace_opens_its_files_view_in_its_folder(self):
        self.saved_pair()
        s = self.start()
        self.wait_host_library(s, 2)
        box = self.open_dialog(s)
        box.find(".//button[@data-testid='workspace-new']").click()
        form = s.wait("//div[@data-testid='workspace-new-form']")
        form.find(".//input[@data-host='alpha']").click()
        form.find(".//button[@data-testid='workspace-create']").click()
        s.wait_gone("//div[@data-testid='workspace-new-form']")
        self.assertEqual(self.library(s)[0]["workspace"]["remoteDir"], self.remote, "alpha's own folder")
        s.find("//button[@data-testid='workspace-open']").click()
        s.wait(remote_row("marker.txt"), timeout=60)
        self.assertEqual(s.find("//input[@data-testid='remote-path']").property("value"), self.remote)

    def test_hosts_selected_in_the_sidebar_become_a_workspace(self):
        for label in ("alpha", "beta", "gamma"):
            self.ipc("save_host", {"payload": {
                "label": label, "group": "Default", "folderId": None, "protocol": "ssh", "host": f"{label}.example",
                "port": 22, "username": "ops", "authType": "agent", "clearPassword": False, "clearPassphrase": False,
                "proxyJump": "", "colorTag": "#38bdf8"}})
        s = self.start()
        self.wait_host_library(s, 3)
        row = lambda label: s.find(f"//aside//div[@data-host='{label}']")
        for label in ("gamma", "alpha", "beta"):
            ctrl_click(s, row(label))
        ctrl_click(s, row("alpha"))  # a second Ctrl+click takes it out again
        picked = lambda: sorted((int(e.attribute("data-selected")), e.attribute("data-host"))
                                for e in s.find_all("//aside//div[@data-selected]"))
        wait_until(lambda: picked() == [(1, "gamma"), (2, "beta")], what="gamma and beta picked in that order")
        bar = s.find("//div[@data-testid='sidebar-selection']")
        self.assertEqual(s.shown_text(bar).strip(), "New workspace (2)")
        self.shot("e2e-sidebar-selection.png")

        bar.find(".//button[@data-testid='selection-workspace']").click()
        form = s.wait(WORKSPACES + "//div[@data-testid='workspace-new-form']")
        self.assertEqual(s.find_all("//aside//div[@data-selected]"), [], "the selection went to the form")
        ticked = [e.attribute("data-host") for e in s.find_all("//div[@data-testid='workspace-new-form']//input[@type='checkbox']") if e.property("checked")]
        self.assertEqual(ticked, ["beta", "gamma"])
        self.shot("e2e-selection-workspace-form.png")
        form.find(f".{field('Name')}").send_keys("Picked in the sidebar")
        form.find(".//button[@data-testid='workspace-create']").click()
        s.wait_gone("//div[@data-testid='workspace-new-form']")
        self.assertEqual(self.entries(s), ["Picked in the sidebar"])
        doc = self.library(s)[0]["workspace"]
        self.assertEqual([doc["layout"]["first"]["profile"]["label"], doc["layout"]["second"]["profile"]["label"]],
                         ["gamma", "beta"], "the order picked in the sidebar")
        self.assertEqual(doc["fileHost"]["label"], "gamma")

    def test_a_pasted_ssh_command_fills_the_host_editor(self):
        s = self.start()
        self.wait_host_library(s, 0)
        s.find("//main" + button("Connection guide")).click()
        guide = s.wait(dialog("Connection guide"))
        guide.find(".//button[@role='radio'][.//*[normalize-space()='Paste SSH command']]").click()
        s.find(button("Next")).click()
        command = s.wait("//input[@name='command']")
        command.send_keys("ssh -o ProxyCommand=nc admin@10.0.0.5")
        s.find("//button[@data-testid='guide-review']").click()
        s.wait("//*[@role='alert'][normalize-space()="
               "'Enter one SSH command with a destination. Supported options are -p, -l and -J.']")

        command.clear()
        command.send_keys("ssh -p 2222 -J j admin@10.0.0.5")
        s.find("//button[@data-testid='guide-review']").click()
        summary = s.shown_text(s.wait("//dl[@data-testid='guide-summary']"))
        self.assertIn("admin@10.0.0.5:2222", summary)
        self.shot("e2e-connection-guide.png")
        s.find("//button[@data-testid='guide-auth']").click()
        s.wait_gone(dialog("Connection guide"))
        editor = s.wait(dialog("New host"))
        values = {name: editor.find(f".{field(name)}").property("value") for name in ("Label", "Host", "Port", "Username")}
        self.assertEqual(values, {"Label": "10.0.0.5", "Host": "10.0.0.5", "Port": "2222", "Username": "admin"})
        self.assertEqual(editor.find(".//label[span[normalize-space()='Jump host']]//input").property("value"), "j")
        self.shot("e2e-guide-editor.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
