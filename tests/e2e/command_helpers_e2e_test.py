"""Quick commands and command packs in the real window against a local sshd:
a saved command's output appears in the pane, `rm -rf build` waits for its
review and tick box, and a pack read through the page's file input is
prepared with a value that needs quoting and only inserted, never run."""

import json
import os
import unittest

from panes_e2e_test import PanesTest
from webdriver import ENTER, wait_until
from window_e2e_test import TerminalWindowTest, button, dialog

BAR = "//div[@data-quick-commands]"
REVIEW = dialog("Review this command")
COMMANDS = dialog("Linux commands")


class CommandHelpersTest(TerminalWindowTest):
    pane_lines = PanesTest.pane_lines
    wait_prompt = PanesTest.wait_prompt
    type_in_pane = PanesTest.type_in_pane

    def connected_pane(self):
        self.require_connect()
        self.loopback_host("pw-for-commands")
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)
        self.wait_prompt(s, 0)
        return s

    def save_command(self, s, name, command):
        s.find(BAR + "//button[@aria-label='Add command']").click()
        form = BAR + "//div[@role='group']"
        s.wait(form + "//input[@aria-label='Name']").send_keys(name)
        s.find(form + "//input[@aria-label='Command']").send_keys(command)
        s.find(form + button("Save")).click()
        s.wait_gone(form)
        # WebKit's displayedness check takes a chip in the scrolling row for hidden; clicks reach it.
        return s.wait(f"{BAR}//button[@data-quick-command='{name}']", displayed=False)

    def test_quick_command_runs_and_a_removal_waits_for_its_review(self):
        work = os.path.join(self.root, "work")
        os.makedirs(os.path.join(work, "build", "out"))
        s = self.connected_pane()
        s.wait(BAR + "//*[normalize-space()='Save a command to run it in the active pane with one click.']")

        # The echo only runs once the cd worked, so the removal below happens in the test's own folder.
        here = self.save_command(s, "Work here", f"cd {work} && echo quick-$((6*7))")
        here.click()
        self.pane_lines(s, 0, until=lambda lines: "quick-42" in lines)
        self.assertEqual(s.find_all(REVIEW), [], "a harmless command runs without a review")
        self.assertEqual(json.loads(s.execute("return localStorage.getItem('brackwen_quick_commands_v1')"))[0]["command"],
                         f"cd {work} && echo quick-$((6*7))")

        clean = self.save_command(s, "Clean", "rm -rf build")
        clean.click()
        review = s.wait(REVIEW)
        shown = s.shown_text(review)
        self.assertIn("rm -rf build", shown)
        self.assertIn("Confirm the pane is at an empty shell prompt before inserting or running.", shown)
        self.assertEqual(s.shown_text(review.find(".//*[@data-review-target]")), "loopback")
        run = review.find(".//button[normalize-space()='Run in this pane']")
        self.assertFalse(run.enabled(), "running waits for the tick box")
        self.shot("e2e-quick-command-review.png")

        # Cancelled: nothing reaches the shell.
        review.find(".//button[normalize-space()='Cancel']").click()
        s.wait_gone(REVIEW)
        self.assertTrue(os.path.isdir(os.path.join(work, "build")))

        clean.click()
        review = s.wait(REVIEW)
        review.find(".//input[@type='checkbox']").click()
        wait_until(review.find(".//button[normalize-space()='Run in this pane']").enabled, what="the run button enabled")
        review.find(".//button[normalize-space()='Run in this pane']").click()
        s.wait_gone(REVIEW)
        wait_until(lambda: not os.path.exists(os.path.join(work, "build")), timeout=30, what="the build folder removed")
        self.shot("e2e-quick-commands-bar.png")

    def test_a_pack_from_the_file_input_is_prepared_and_only_inserted(self):
        pack = os.path.join(self.root, "ops-pack.json")
        with open(pack, "w", encoding="utf-8") as f:
            json.dump({"version": 1, "name": "Ops", "commands": [
                {"name": "Say", "description": "Prints a word in angle brackets", "command": "printf",
                 "args": ["<%s>\\n", "{{word}}"], "parameters": [{"name": "word", "label": "Word", "defaultValue": "hi"}]},
            ]}, f)
        s = self.connected_pane()

        s.find("//button[@aria-label='More']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Linux commands']").click()
        s.wait(COMMANDS + "//*[@data-tip='diskFree']")
        self.assertEqual(len(s.find_all(COMMANDS + "//*[@data-tip]")), 37)
        s.find(COMMANDS + "//input[@aria-label='Search commands']").send_keys("docker")
        wait_until(lambda: len(s.find_all(COMMANDS + "//*[@data-tip]")) == 6, what="the Docker tips alone")
        self.shot("e2e-linux-command-tips.png")

        s.find(COMMANDS + button("Command packs")).click()
        s.wait(COMMANDS + "//*[normalize-space()='No command packs yet. Import a JSON file to add one.']")
        s.find(COMMANDS + "//input[@data-pack-file]").send_keys(pack)
        s.wait(COMMANDS + "//*[@data-pack-preview]")
        s.find(COMMANDS + button("Save pack")).click()
        s.find(COMMANDS + "//*[@data-pack-command='Say']" + button("Prepare")).click()
        word = s.wait(COMMANDS + "//input[@aria-label='Word']")
        word.clear()
        word.send_keys("two words")
        line = "printf '<%s>\\n' 'two words'"
        wait_until(lambda: s.shown_text(s.find(COMMANDS + "//*[@data-pack-line]")) == line, what="the quoted line")
        self.shot("e2e-command-pack.png")
        s.find(COMMANDS + button("Insert into active pane")).click()
        s.wait_gone(COMMANDS)

        # At the prompt, not run: the output line comes only after Enter in the pane.
        lines = self.pane_lines(s, 0, until=lambda lines: any(l.endswith(line) for l in lines))
        self.assertNotIn("<two words>", lines)
        s.find(self.SCREEN).click()
        s.keys(ENTER)
        self.pane_lines(s, 0, until=lambda lines: "<two words>" in lines)
        stored = json.loads(s.execute("return localStorage.getItem('brackwen_command_packs_v1')"))
        self.assertEqual([p["name"] for p in stored], ["Ops"])


if __name__ == "__main__":
    unittest.main()
