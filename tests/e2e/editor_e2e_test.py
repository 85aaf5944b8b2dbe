"""The remote text editor in the real window against a local sshd: open a file
from the files view, edit, review and save; a change made on the server behind
the editor's back refuses the next save and keeps the draft; the previous
version goes back to the server; a file over 512 KiB is refused; CRLF stays."""

import os
import unittest

from webdriver import CONTROL, ENTER, wait_until
from window_e2e_test import TerminalWindowTest
from files_e2e_test import open_sshd_files, row

EDITOR = "//*[@data-testid='remote-text-editor']"
TEXT = "//textarea[@data-testid='editor-text']"
REVIEW = "//*[@data-testid='editor-review']"
NOTICE = "//*[@data-testid='editor-notice']"
ESCAPE = "\ue00c"
CONFLICT = "The file changed or was removed on the server. Copy your edits before reopening it."


class EditorTest(TerminalWindowTest):
    def setUp(self):
        super().setUp()
        self.remote = os.path.join(self.root, "remote")
        os.mkdir(self.remote)
        self.write("notes.txt", b"alpha\nbeta\ngamma\n")
        self.write("dos.ini", b"[core]\r\nname = one\r\nmode = fast\r\n")
        self.write("big.log", b"x" * (512 * 1024) + b"\n")

    def write(self, name, data):
        with open(os.path.join(self.remote, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.remote, name), "rb") as f:
            return f.read()

    def open_files(self):
        s, _, card = open_sshd_files(self, "pw-for-editor")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(row("remote", "notes.txt"), timeout=30)
        return s

    def open_editor(self, s, name):
        s.find(row("remote", name)).click()
        s.find("//button[@data-testid='remote-edit']").click()
        editor = s.wait(EDITOR)
        # The editor covers the files view whole, the view keeps its size underneath.
        view = s.find("//*[@data-testid='files-view']").rect()
        wait_until(lambda: editor.rect() == view, what="the editor over the whole files view")
        # Opaque, so the listing underneath does not show through its text.
        alpha = s.execute("return getComputedStyle(arguments[0]).backgroundColor", editor.to_json())
        self.assertTrue(alpha.startswith("rgb("), f"the editor's background is {alpha}")
        return editor

    def draft(self, s):
        return s.find(TEXT).property("value")

    def replace_draft(self, s, text):
        """Selects everything in the text area and types `text` over it, as the user would."""
        area = s.wait(TEXT)
        area.click()
        s.keys((CONTROL, "a"))
        area.send_keys(text.replace("\n", ENTER))
        wait_until(lambda: self.draft(s) == text, what="the draft typed")

    def review_and_save(self, s, confirm="Save to server"):
        s.find("//button[@data-testid='editor-save']").click()
        review = s.wait(REVIEW)
        return review, s.find(f"{REVIEW}//button[normalize-space()='{confirm}']")

    def notice(self, s):
        return s.shown_text(s.wait(NOTICE))

    def test_edit_review_save_restore_and_conflict(self):
        s = self.open_files()
        self.open_editor(s, "notes.txt")
        wait_until(lambda: self.draft(s) == "alpha\nbeta\ngamma\n", what="the file's text in the editor")
        self.assertEqual(s.find_all("//*[@data-testid='editor-status']"), [], "nothing to save yet")

        self.replace_draft(s, "alpha\nBETA, changed\ngamma\ndelta\n")
        self.assertEqual(s.shown_text(s.find("//*[@data-testid='editor-status']")), "Unsaved changes")
        review, confirm = self.review_and_save(s)
        shown = s.shown_text(review)
        # The review names the changed lines only, the unchanged ones stay out.
        self.assertIn("- beta", shown)
        self.assertIn("+ BETA, changed", shown)
        self.assertIn("+ delta", shown)
        self.assertNotIn("alpha", shown)
        self.assertEqual(self.read("notes.txt"), b"alpha\nbeta\ngamma\n", "nothing written before the confirmation")
        self.shot("e2e-editor-review.png")
        confirm.click()
        wait_until(lambda: self.notice(s) == "Saved", what="Saved")
        self.assertEqual(self.read("notes.txt"), b"alpha\nBETA, changed\ngamma\ndelta\n")
        self.assertEqual(os.stat(os.path.join(self.remote, "notes.txt")).st_mode & 0o777, 0o644)
        self.assertEqual(sorted(os.listdir(self.remote)), ["big.log", "dos.ini", "notes.txt"], "no staged file left")
        # The listing was fetched again: the new size shows.
        s.wait(row("remote", "notes.txt") + "[.//span[normalize-space()='32 B']]")
        self.assertEqual(s.find_all("//*[@data-testid='editor-status']"), [])
        self.shot("e2e-editor-saved.png")

        # The version before the save can go back to the server, after its own review.
        s.wait("//summary[normalize-space()='Previous version']").click()
        s.find("//button[@data-testid='editor-restore']").click()
        review = s.wait(REVIEW)
        shown = s.shown_text(review)
        self.assertIn("- BETA, changed", shown)
        self.assertIn("+ beta", shown)
        self.assertIn("- delta", shown)
        s.find(f"{REVIEW}//button[normalize-space()='Restore to server']").click()
        wait_until(lambda: self.notice(s) == "Saved", what="Saved after the restore")
        self.assertEqual(self.read("notes.txt"), b"alpha\nbeta\ngamma\n")
        wait_until(lambda: self.draft(s) == "alpha\nbeta\ngamma\n", what="the restored text in the editor")

        # Someone else writes the file; the next save is refused and the draft stays.
        self.replace_draft(s, "alpha\nbeta\ngamma\nmine\n")
        self.write("notes.txt", b"alpha\nbeta\ngamma\ntheirs\n")
        s.keys((CONTROL, "s"))
        s.wait(REVIEW)
        s.keys((CONTROL, "s"))
        wait_until(lambda: self.notice(s) == CONFLICT, what="the conflict text")
        self.assertEqual(self.draft(s), "alpha\nbeta\ngamma\nmine\n")
        self.assertEqual(s.shown_text(s.find("//*[@data-testid='editor-status']")), "Unsaved changes")
        self.assertEqual(self.read("notes.txt"), b"alpha\nbeta\ngamma\ntheirs\n")
        self.shot("e2e-editor-conflict.png")

        # Nor does a restore overwrite the other writer's change. It replaces an
        # unsaved draft, so it asks first.
        s.find("//button[@data-testid='editor-restore']").click()
        s.wait("//*[@data-testid='editor-confirm-yes']").click()
        s.find(f"{REVIEW}//button[normalize-space()='Restore to server']").click()
        wait_until(lambda: self.notice(s) == CONFLICT, what="the conflict text for the restore")
        self.assertEqual(self.draft(s), "alpha\nbeta\ngamma\nmine\n")
        self.assertEqual(self.read("notes.txt"), b"alpha\nbeta\ngamma\ntheirs\n")
        self.assertEqual(sorted(os.listdir(self.remote)), ["big.log", "dos.ini", "notes.txt"])

        # Leaving with unsaved changes asks first; Escape closes.
        s.find(TEXT).click()
        s.keys(ESCAPE)
        ask = s.wait("//*[@role='alertdialog'][.//*[normalize-space()='Discard unsaved changes?']]")
        ask.find(".//button[normalize-space()='Discard']").click()
        s.wait_gone(EDITOR)
        self.assertEqual(self.read("notes.txt"), b"alpha\nbeta\ngamma\ntheirs\n")

    def test_too_large_file_is_refused_and_crlf_is_kept(self):
        s = self.open_files()
        self.open_editor(s, "big.log")
        alert = s.wait(f"{EDITOR}//*[@role='alert']", timeout=30)
        self.assertEqual(s.shown_text(alert), "The editor supports files up to 512 KiB.")
        self.assertEqual(s.find_all(TEXT), [])
        self.shot("e2e-editor-too-large.png")
        s.find(f"{EDITOR}//button[normalize-space()='Close']").click()
        s.wait_gone(EDITOR)

        self.open_editor(s, "dos.ini")
        wait_until(lambda: self.draft(s) == "[core]\nname = one\nmode = fast\n", what="the CRLF file as lines")
        self.replace_draft(s, "[core]\nname = two\nmode = fast\n")
        review, confirm = self.review_and_save(s)
        shown = s.shown_text(review)
        self.assertIn("- name = one", shown)
        self.assertIn("+ name = two", shown)
        self.assertNotIn("Line endings", shown, "the file keeps its line endings")
        confirm.click()
        wait_until(lambda: self.notice(s) == "Saved", what="Saved")
        self.assertEqual(self.read("dos.ini"), b"[core]\r\nname = two\r\nmode = fast\r\n")
        self.assertEqual(self.read("big.log"), b"x" * (512 * 1024) + b"\n")
        self.shot("e2e-editor-crlf.png")


if __name__ == "__main__":
    unittest.main()
