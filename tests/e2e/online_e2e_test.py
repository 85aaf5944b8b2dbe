"""The online services in the real window: the update check against a loopback
update server with the test CA, the dialog, Update Now with its progress, the
installer handed to a recording xdg-open, Skip Version and the badge, "Download
Page"; and the AI panel answered by tests/peers/chat_peer.py, whose command
runs in a terminal on the test sshd."""

import hashlib
import http.server
import json
import os
import subprocess
import ssl
import sys
import threading
import unittest

from webdriver import ENTER, wait_until
from window_e2e_test import TerminalWindowTest, WindowTest, button, dialog

PEERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers")
ESCAPE = "\ue00c"
BADGE = "//button[@data-update-badge]"
TITLE_MENU = "//header//button[@aria-label='More']"
PANE_MENU = "//button[@aria-label='Menu']"


def menu_item(text):
    return f"//button[@role='menuitem'][normalize-space()='{text}']"


def make_test_ca(directory):
    subprocess.run(["bash", os.path.join(PEERS, "make-test-ca"), directory], check=True, capture_output=True,
                   timeout=120)
    return directory


class UpdateServer:
    """The update server over TLS with the test CA's certificate. The installer's
    second half waits for `release`; until then a little more drips in now and
    then, so the window keeps getting progress while the test reads it."""

    INSTALLER_PATH = "/dl/Setup.exe"

    def __init__(self, ca_dir):
        self.manifest = {}
        self.installer = bytes(range(256)) * (8 * 1024)  # 2 MiB
        self.release = threading.Event()
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.paths.append(self.path)
                if self.path == "/latest.json":
                    body = json.dumps(server.manifest).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif self.path == UpdateServer.INSTALLER_PATH:
                    data = server.installer
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    sent = len(data) // 2
                    self.wfile.write(data[:sent])
                    while not server.release.wait(0.2) and sent < len(data) * 3 // 4:
                        self.wfile.write(data[sent:sent + 1024])
                        sent += 1024
                    self.wfile.write(data[sent:])
                else:
                    self.send_error(404)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(ca_dir, "good.pem"), os.path.join(ca_dir, "good.key"))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        # The handshake runs in the request's thread, not in the accepting one.
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://localhost:{self.port}{path}"

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class OnlineWindowTest(WindowTest):
    def setUp(self):
        super().setUp()
        self.ca = make_test_ca(os.path.join(self.root, "ca"))
        self.env["BRACKWEN_TEST_TLS_ANCHORS"] = os.path.join(self.ca, "ca.pem")
        # The installer's opener: a recording xdg-open first in PATH.
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$XDG_OPEN_RECORD\"\n")
        os.chmod(opener, 0o755)
        self.opened_record = os.path.join(self.root, "opened")
        self.env["XDG_OPEN_RECORD"] = self.opened_record
        self.env["PATH"] = bin_dir + os.pathsep + self.env["PATH"]
        # A download folder a shell would misread.
        self.downloads = os.path.join(self.root, "My Downloads 'it''s' \"$(touch pwned)\"")
        os.mkdir(self.downloads)
        self.env["XDG_DOWNLOAD_DIR"] = self.downloads

    def opened(self):
        if not os.path.exists(self.opened_record):
            return []
        with open(self.opened_record) as f:
            return f.read().splitlines()

    def program_output(self):
        with open(os.path.join(self.root, "driver.log"), errors="replace") as f:
            return f.read()


class UpdatesTest(OnlineWindowTest):
    def test_check_download_launch_skip_and_download_page(self):
        server = UpdateServer(self.ca)
        self.addCleanup(server.stop)
        digest = hashlib.sha256(server.installer).hexdigest()
        server.manifest = {
            "version": " v2.1.0 ", "pubDate": "2026-12-01", "notes": "修复", "notesEn": "Faster transfers.\n<b>plain</b>",
            "platforms": {"linux-x86_64": {"url": server.url(UpdateServer.INSTALLER_PATH), "sha256": digest.upper()}},
        }
        self.env["BRACKWEN_TEST_MANIFEST_URL"] = server.url("/latest.json")
        s = self.start()

        # The automatic check, 3 s after start, finds the release and only shows the badge.
        badge = s.wait(BADGE, timeout=30)
        self.assertEqual(badge.attribute("aria-label"), "Update available: v2.1.0")
        self.assertEqual(s.find_all("//div[@role='dialog']"), [])
        badge.click()
        update = s.wait(dialog("Update Available: v2.1.0"))
        shown = s.shown_text(update)
        self.assertIn("Current version: v1.0.0", shown)
        self.assertIn("Published 2026-12-01", shown)
        self.assertIn("Faster transfers.\n<b>plain</b>", shown, "release notes are text, never markup")
        self.assertEqual(s.find_all(dialog("Update Available: v2.1.0") + "//b"), [])
        self.shot("e2e-update-available.png")

        update.find(".//button[normalize-space()='Update Now']").click()
        progress = s.wait("//*[@data-update-progress][.//span[normalize-space()='Downloading installer...']]",
                          timeout=30)
        # Half the installer is in at once, a little more drips while the test looks.
        def percent():
            return int(s.shown_text(progress).split("%")[0].split()[-1])
        wait_until(lambda: percent() >= 50, what="half the installer in")
        self.assertLessEqual(percent(), 75)
        self.assertIn("2.0 MiB", s.shown_text(progress))  # the total, from Content-Length
        # While downloading the dialog stays and its buttons rest.
        for name in ("Skip Version", "Not Now", "Update Now"):
            self.assertFalse(update.find(f".//button[normalize-space()='{name}']").enabled(), name)
        s.keys(ESCAPE)
        self.assertTrue(s.find(dialog("Update Available: v2.1.0")).displayed())
        self.shot("e2e-update-progress.png")

        server.release.set()
        path = os.path.join(self.downloads, "Setup.exe")
        done = s.wait("//*[@data-update-done]", timeout=30)
        self.assertEqual(s.shown_text(done), f"Installer downloaded and launched: {path}")
        self.assertEqual(self.opened(), [path])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), server.installer)
        self.assertEqual(sorted(os.listdir(self.downloads)), ["Setup.exe"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "pwned")))
        self.shot("e2e-update-launched.png")

        # Not Now keeps the badge; Skip Version hides it, and the choice is kept.
        s.find(dialog("Update Available: v2.1.0") + "//button[normalize-space()='Not Now']").click()
        s.wait_gone("//div[@role='dialog']")
        s.find(BADGE).click()
        s.wait(dialog("Update Available: v2.1.0") + "//button[normalize-space()='Skip Version']").click()
        s.wait_gone("//div[@role='dialog']")
        s.wait_gone(BADGE)
        self.assertEqual(s.execute("return localStorage.getItem('brackwen_skipped_update_version')"), "2.1.0")

        # A release without an installer for this platform offers its page instead.
        home = server.url("/release/2.2.0?from=app")
        server.manifest = {"version": "2.2.0", "homepage": home}
        s.find(TITLE_MENU).click()
        s.wait(menu_item("Check for Updates")).click()
        update = s.wait(dialog("Update Available: v2.2.0"), timeout=30)
        s.wait(BADGE)  # a newer release than the skipped one
        self.assertEqual(s.find_all(dialog("Update Available: v2.2.0") + "//button[normalize-space()='Update Now']"), [])
        self.assertIn("Includes stability improvements and bug fixes.", s.shown_text(update))
        page = update.find(".//button[normalize-space()='Download Page']")
        page.click()
        wait_until(lambda: self.opened()[1:] == [home], what="the release page handed to xdg-open")
        self.shot("e2e-update-download-page.png")

        # Every other new window the page asks for stays refused: links a user clicks included.
        others = [server.url("/elsewhere"), home + "#more", "https://localhost:8443/release/2.2.0?from=app"]
        for i, target in enumerate(others):
            s.execute("const a = document.createElement('a'); a.id = 'link' + arguments[1]; a.href = arguments[0];"
                      "a.target = '_blank'; a.textContent = 'link'; a.style = 'position:fixed;top:0;left:0;z-index:9999';"
                      "document.body.append(a);", target, i)
            s.find(f"//a[@id='link{i}']").click()
            s.execute("document.getElementById(arguments[0]).remove()", f"link{i}")
            wait_until(lambda: f"Refused a new window for {target}" in self.program_output(),
                       what=f"{target} refused: {[l for l in self.program_output().splitlines() if 'window' in l]}")
        page.click()
        wait_until(lambda: self.opened()[1:] == [home, home], what="the release page opened again")
        self.assertEqual(server.paths.count("/release/2.2.0?from=app"), 0, "the window itself never loads it")


class AiPanelTest(TerminalWindowTest, OnlineWindowTest):
    def test_answer_runs_in_the_terminal_and_the_request_carries_the_context(self):
        log = os.path.join(self.root, "chat.log")
        peer = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "chat_peer.py"), "--log", log,
                                 "--cert", os.path.join(self.ca, "good.pem"), "--key", os.path.join(self.ca, "good.key")],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(peer.stdout.close)
        self.addCleanup(peer.wait)
        self.addCleanup(peer.terminate)
        port = int(peer.stdout.readline())

        self.loopback_host("pw-for-ai")
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)
        s.find(self.SCREEN).click()
        s.keys("echo before-ai-$((6*7))", ENTER)
        s.find(PANE_MENU).click()
        s.wait(menu_item("Logs")).click()
        wait_until(lambda: "before-ai-42" in self.log_lines(s), timeout=20, what="the marker in the terminal")

        s.find("//button[@aria-label='AI assistant (Ctrl+J)']").click()
        panel = s.wait("//aside[@data-ai-panel]")
        # A hosted provider without a key opens the settings at once.
        panel.find(".//button[@data-testid='ai-provider']").click()
        s.wait("//div[@data-testid='listbox-popup']//*[@role='option'][@data-value='custom']").click()
        panel.find(".//label[contains(., 'Model')]//input").send_keys("peer-model")
        panel.find(".//input[@data-ai-key]").send_keys("sk-e2e-secret")
        panel.find(".//input[@data-ai-base]").send_keys(f"https://localhost:{port}/v1")
        question = panel.find(".//textarea[@data-ai-input]")
        question.send_keys("What does the terminal say?")
        question.send_keys(ENTER)

        code = s.wait("//aside[@data-ai-panel]//div[@data-ai-code]", timeout=30)
        self.assertEqual(s.shown_text(code.find(".//pre")).strip(), "echo ai-ok")
        self.assertEqual(s.shown_text(code.find(".//span")), "bash")
        self.assertIn("Try this:", s.shown_text(panel))
        answer = s.shown_text(s.find("//aside[@data-ai-panel]//div[@data-ai-message='assistant']"))
        self.assertEqual(answer.strip().splitlines()[-1], "peer-model")  # the model asked
        self.shot("e2e-ai-answer.png")

        with open(log) as f:
            [raw] = [json.loads(line) for line in f]
        head, _, body = raw.partition("\r\n\r\n")
        self.assertTrue(head.startswith("POST /v1/chat/completions HTTP/1.1\r\n"), head)
        self.assertIn("\r\nAuthorization: Bearer sk-e2e-secret\r\n", head + "\r\n")
        request = json.loads(body)
        self.assertEqual(request["model"], "peer-model")
        self.assertEqual([m["role"] for m in request["messages"]], ["system", "user"])
        self.assertTrue(request["messages"][0]["content"].endswith("```bash fenced blocks."))
        asked = request["messages"][1]["content"]
        self.assertTrue(asked.startswith("What does the terminal say?\n\n[Active terminal recent output (loopback)]\n```\n"),
                        asked)
        self.assertTrue(asked.endswith("\n```"), asked)
        self.assertIn("before-ai-42", asked)
        # The history keeps the question without the context block.
        self.assertEqual(s.shown_text(s.find("//div[@data-ai-message='user']")).strip(), "What does the terminal say?")

        code.find(".//button[@data-ai-run]").click()
        wait_until(lambda: "ai-ok" in self.log_lines(s), timeout=20, what="'ai-ok' from the remote shell")
        self.shot("e2e-ai-run.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
