"""The files view in the real window against a local sshd: trust the host key,
upload through the (test build's) file dialog with Keep Both, download by
double-click, chmod, delete with confirmation, and the transfer panel."""

import getpass
import os
import unittest

from webdriver import wait_until
from window_e2e_test import TerminalWindowTest, Sshd, button, dialog

BACKSPACE = "\ue003"


def row(side, name):
    return f"//section[@data-testid='side-{side}']//div[@role='option'][.//span[normalize-space()='{name}']]"


class FilesTest(TerminalWindowTest):
    def setUp(self):
        super().setUp()
        self.local = self.env["HOME"]
        self.remote = os.path.join(self.root, "remote")
        os.mkdir(self.remote)
        with open(os.path.join(self.local, "report.txt"), "w") as f:
            f.write("local report\n")
        with open(os.path.join(self.remote, "report.txt"), "w") as f:
            f.write("remote report\n")
        with open(os.path.join(self.remote, "data.bin"), "wb") as f:
            f.write(bytes(range(256)) * 4096)
        os.chmod(os.path.join(self.remote, "data.bin"), 0o4755)
        self.env["BRACKWEN_TEST_OPEN_PATHS"] = os.path.join(self.local, "report.txt") + "\n"

    def open_files(self):
        password = "pw-for-files"
        sshd = Sshd(os.path.join(self.root, "sshd"), password)
        self.addCleanup(sshd.stop)
        self.ipc("save_host", {"payload": {
            "label": "loopback", "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
            "port": sshd.port, "username": getpass.getuser(), "authType": "password", "password": password,
            "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8",
            "defaultRemoteDir": self.remote}})
        s = self.start()
        self.wait_host_library(s, 1)
        s.wait("//main//*[normalize-space()='loopback']/ancestor::*[.//button[normalize-space()='Files']][1]"
               "//button[normalize-space()='Files']").click()
        card = s.wait("//*[@data-testid='host-key-card']", timeout=30)
        self.assertIn(sshd.fingerprint(), s.shown_text(card))
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(row("remote", "data.bin"), timeout=30)
        s.wait(row("local", "report.txt"))
        return s

    def test_browse_copy_both_ways_chmod_and_delete(self):
        s = self.open_files()
        self.assertEqual(s.find("//input[@data-testid='remote-path']").property("value"), self.remote)

        # Upload onto a name the folder has: keep both.
        s.find("//button[@data-testid='upload-dialog']").click()
        ask = s.wait(dialog("Destination File Exists"))
        self.assertIn('"report.txt" already exists in the destination directory.', s.shown_text(ask))
        ask.find(".//button[normalize-space()='Keep Both (Rename)']").click()
        s.wait(row("remote", "report (1).txt"), timeout=30)
        with open(os.path.join(self.remote, "report (1).txt")) as f:
            self.assertEqual(f.read(), "local report\n")
        with open(os.path.join(self.remote, "report.txt")) as f:
            self.assertEqual(f.read(), "remote report\n")

        # Download by double-click; the panel lists both, completed.
        s.double_click(s.find(row("remote", "data.bin")))
        s.wait(row("local", "data.bin"), timeout=30)
        with open(os.path.join(self.local, "data.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 4096)
        panel = s.wait("//*[@data-testid='transfer-panel']")
        rows = "//*[@data-testid='transfer-panel']//*[@data-testid='transfer-row']"
        wait_until(lambda: [r.attribute("data-status") for r in s.find_all(rows)] == ["completed", "completed"],
                   what="both transfers completed")
        self.assertIn("0 active", s.shown_text(panel))
        self.shot("e2e-files.png")

        # chmod keeps the set-id bits the dialog does not show.
        s.find(row("remote", "data.bin")).click()
        s.find("//button[@data-testid='remote-chmod']").click()
        octal = s.wait("//input[@data-testid='perm-octal']")
        self.assertEqual(octal.property("value"), "755")
        octal.send_keys(BACKSPACE * 3 + "640")
        s.find(button("chmod 640")).click()
        wait_until(lambda: os.stat(os.path.join(self.remote, "data.bin")).st_mode & 0o7777 == 0o4640,
                   what="mode 4640 on the server")

        # Delete asks first, then removes.
        s.find(row("remote", "report (1).txt")).click()
        s.find("//button[@data-testid='remote-delete']").click()
        confirm = s.wait(dialog("Confirm Permanent Deletion"))
        self.assertIn(os.path.join(self.remote, "report (1).txt"), s.shown_text(confirm))
        self.assertTrue(os.path.exists(os.path.join(self.remote, "report (1).txt")))
        confirm.find(".//button[@data-testid='confirm-delete']").click()
        s.wait_gone(row("remote", "report (1).txt"))
        self.assertFalse(os.path.exists(os.path.join(self.remote, "report (1).txt")))
        self.assertEqual(sorted(n for n in os.listdir(self.remote)), ["data.bin", "report.txt"])


if __name__ == "__main__":
    unittest.main()
