"""Keys & Backup and the OpenSSH config import in the real window: a key made
in the settings dialog is one OpenSSH reads, a backup exported from one
profile restores into a fresh one (the file dialogs answered from a queue the
test build reads), and "Import ~/.ssh/config" saves the hosts `ssh -G` sees."""

import getpass
import json
import os
import shutil
import stat
import subprocess
import unittest

from webdriver import CONTROL, wait_until
from window_e2e_test import OUT, WindowTest, button, dialog

ESCAPE = "\ue00c"
SETTINGS = dialog("Settings")
FIXTURE_HOME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "ssh_config_home")


def status(text):
    return f'//*[normalize-space()="{text}"]'


class VaultToolsTest(WindowTest):
    def answer_dialogs(self, name, answers):
        """The test build answers the back end's file dialogs from this file, in order."""
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.writelines(json.dumps(a) + "\n" for a in answers)
        self.env["BRACKWEN_TEST_DIALOG_ANSWERS"] = path

    def open_keys_section(self, s):
        s.keys((CONTROL, ","))
        s.wait(SETTINGS)
        s.find(SETTINGS + "//button[@data-testid='section-keysBackup']").click()
        return s.wait(SETTINGS + "//section[@aria-label='Keys & Backup']")

    def type_into(self, s, testid, text):
        field = s.find(SETTINGS + f"//input[@data-testid='{testid}']")
        field.clear()
        field.send_keys(text)
        return field

    def test_generated_key_and_a_backup_restored_into_a_fresh_profile(self):
        prod = self.ipc("create_folder", {"name": "Prod", "parentId": None})
        web = self.ipc("create_folder", {"name": "Web", "parentId": prod["id"]})
        self.ipc("save_host", {"payload": {
            "label": "front", "group": "Web", "folderId": web["id"], "protocol": "ssh", "host": "192.0.2.7",
            "port": 22, "username": "deploy", "authType": "password", "password": "pw-only-in-the-vault",
            "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8"}})
        backup = os.path.join(self.root, "library.backup")
        self.answer_dialogs("export-answers", [[backup]])
        s = self.start()
        self.wait_host_library(s, 1)
        self.open_keys_section(s)

        generate = s.find(SETTINGS + "//button[@data-testid='generate-key']")
        # A name of blanks is the back end's to refuse: its text shows beside the field and no key is made.
        self.type_into(s, "key-name", "   ")
        generate.click()
        refusal = s.wait(SETTINGS + "//*[@id='key-name-error']").text
        self.assertEqual(refusal, "Key name may only contain letters, digits, '.', '-' and '_'")
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"], ".ssh")) and
                         os.listdir(os.path.join(self.env["HOME"], ".ssh")), "a blank name makes no key")
        self.type_into(s, "key-name", "  e2e_key  ")
        self.type_into(s, "key-passphrase", "key words")
        generate.click()
        shown = s.wait(SETTINGS + "//*[@data-testid='public-key']").text
        key = os.path.join(self.env["HOME"], ".ssh", "e2e_key")
        self.assertIn(key, s.find(SETTINGS + "//*[@data-testid='generated-key']").text)
        self.assertEqual(s.find(SETTINGS + "//input[@data-testid='key-passphrase']").property("value"), "")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        with open(key + ".pub") as f:
            self.assertEqual(f.read(), shown + "\n")
        read = subprocess.run(["ssh-keygen", "-y", "-P", "key words", "-f", key], capture_output=True, text=True)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertEqual(read.stdout.strip(), shown)
        self.assertNotEqual(subprocess.run(["ssh-keygen", "-y", "-P", "", "-f", key], capture_output=True).returncode, 0)

        # The same name again is refused, and the key stays as it was.
        with open(key) as f:
            private_text = f.read()
        self.type_into(s, "key-name", "e2e_key")
        generate.click()
        s.wait(SETTINGS + status("Key file 'e2e_key' already exists in ~/.ssh"))
        with open(key) as f:
            self.assertEqual(f.read(), private_text)

        export = s.find(SETTINGS + "//button[@data-testid='export-backup']")
        restore = s.find(SETTINGS + "//button[@data-testid='restore-backup']")
        self.type_into(s, "backup-passphrase", "12345")
        self.assertEqual((export.enabled(), restore.enabled()), (False, False), "five characters are too few")
        self.type_into(s, "backup-passphrase", "backup words")
        export.click()
        s.wait(SETTINGS + status("Encrypted vault backup exported."))
        self.shot("e2e-keys-backup-exported.png")
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
        with open(backup, "rb") as f:
            sealed = f.read()
        self.assertNotIn(b"pw-only-in-the-vault", sealed)
        self.assertNotIn(b"front", sealed)
        self.assertEqual([n for n in os.listdir(self.root) if n.endswith(".tmp")], [], "no staged file is left")
        s.keys(ESCAPE)
        s.wait_gone(SETTINGS)
        self.assertTrue(s.close(), "the program ends")

        # A fresh profile: the first restore is cancelled, the second has the wrong passphrase.
        fresh = os.path.join(self.root, "fresh-data")
        os.mkdir(fresh, 0o700)
        self.env["XDG_DATA_HOME"] = fresh
        self.answer_dialogs("restore-answers", [None, [backup], [backup]])
        s = self.start()
        self.wait_host_library(s, 0)
        self.open_keys_section(s)
        restore = s.find(SETTINGS + "//button[@data-testid='restore-backup']")
        self.type_into(s, "backup-passphrase", "backup words")
        restore.click()
        wait_until(restore.enabled, what="the cancelled restore to end")
        self.assertEqual(s.find_all(SETTINGS + "//section[@aria-label='Keys & Backup']//*[@role='status']"), [])
        self.type_into(s, "backup-passphrase", "backup wordz")
        restore.click()
        s.wait(SETTINGS + status("Wrong master passphrase or corrupted backup file"))
        self.type_into(s, "backup-passphrase", "backup words")
        restore.click()
        s.wait(SETTINGS + status("Restored 2 folder(s), 1 host(s) (0 skipped)."))
        self.shot("e2e-keys-backup-restored.png")
        s.keys(ESCAPE)
        s.wait_gone(SETTINGS)
        self.wait_host_library(s, 1)
        s.wait(self.sidebar_host("front"))

        folders = {f["name"]: f for f in self.ipc("list_folders", {})}
        self.assertEqual(sorted(folders), ["Prod", "Web"])
        self.assertIsNone(folders["Prod"]["parentId"])
        self.assertEqual(folders["Web"]["parentId"], folders["Prod"]["id"])
        [host] = self.ipc("list_hosts", {})
        self.assertEqual((host["label"], host["folderId"], host["hasPassword"]), ("front", folders["Web"]["id"], True))

    def test_import_ssh_config_saves_the_hosts_ssh_sees(self):
        ssh_dir = os.path.join(self.env["HOME"], ".ssh")
        shutil.copytree(FIXTURE_HOME, ssh_dir)
        s = self.start()
        self.wait_host_library(s, 0)
        s.find("//main" + button("Import ~/.ssh/config")).click()
        notice = ("//main//div[not(*)][starts-with(normalize-space(), 'Imported') or "
                  "starts-with(normalize-space(), 'No new') or starts-with(normalize-space(), 'Could not')]")
        self.assertEqual(s.wait(notice).text, "Imported 4 host(s) from ~/.ssh/config")
        self.wait_host_library(s, 4)
        for label in ("bastion", "app-1.example", "app-2.example", "db"):
            s.wait(self.sidebar_host(label))
        self.shot("e2e-import-ssh-config.png")

        env = {"HOME": self.env["HOME"], "USER": getpass.getuser(), "PATH": "/usr/bin:/bin"}
        hosts = {h["label"]: h for h in self.ipc("list_hosts", {})}
        self.assertEqual(sorted(hosts), ["app-1.example", "app-2.example", "bastion", "db"])
        for alias, host in hosts.items():
            with self.subTest(alias=alias):
                run = subprocess.run(["ssh", "-G", "-F", os.path.join(ssh_dir, "config"), "--", alias], env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True)
                seen = {}
                for line in run.stdout.splitlines():
                    name, _, value = line.partition(" ")
                    seen.setdefault(name, value)
                self.assertEqual(host["host"], seen["hostname"])
                self.assertEqual(host["port"], int(seen["port"]))
                self.assertEqual(host["username"], seen["user"])
                self.assertEqual(host["proxyJump"] or None, seen.get("proxyjump"))
                self.assertEqual(host["group"], "SSH Config")
        self.assertEqual(hosts["db"]["authType"], "key")
        self.assertEqual(hosts["db"]["privateKeyPath"], os.path.join(ssh_dir, "db_key"))
        self.assertEqual(hosts["bastion"]["authType"], "agent")

        # A second import finds nothing new and changes nothing.
        s.find("//main" + button("Import ~/.ssh/config")).click()
        s.wait(status("No new hosts found in ~/.ssh/config"))
        self.assertEqual({h["label"]: h for h in self.ipc("list_hosts", {})}, hosts)


if __name__ == "__main__":
    unittest.main()
