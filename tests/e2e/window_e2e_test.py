"""The real program window under Xvfb, driven through WebKitWebDriver the way
a user drives it: clicks, typing, and reading what the window shows.

Paths come from the environment (set by CTest): BRACKWEN_AUTOMATION_PROGRAM,
BRACKWEN_RELEASE_PROGRAM, BRACKWEN_IPC, BRACKWEN_GUI_OUT."""

import getpass
import glob
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

from webdriver import ENTER, Driver, Session, wait_until

PROGRAM = os.environ.get("BRACKWEN_AUTOMATION_PROGRAM", "")
RELEASE = os.environ.get("BRACKWEN_RELEASE_PROGRAM", "")
IPC = os.environ.get("BRACKWEN_IPC", "")
OUT = os.environ.get("BRACKWEN_GUI_OUT", tempfile.gettempdir())
DATA_FOLDER = "com.tarnfield.client"


def button(text):
    return f"//button[normalize-space()='{text}']"


def field(label):
    """The input of the form field captioned `label`."""
    return f"//label[span[normalize-space()='{label}']]//input"


# The buffer export's proposed name: the pane's title and the UTC time, no extension.
EXPORT_NAME = re.compile(r"^[A-Za-z0-9_.-]+-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}$")


def dialog(title):
    return f"//div[@role='dialog'][.//*[normalize-space()='{title}']]"


class WindowTest(unittest.TestCase):
    """A fresh profile (HOME, XDG folders) per test; the driver starts the program."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="brackwen-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.env = dict(os.environ)
        for name, var in [("home", "HOME"), ("data", "XDG_DATA_HOME"), ("config", "XDG_CONFIG_HOME"),
                          ("cache", "XDG_CACHE_HOME"), ("runtime", "XDG_RUNTIME_DIR")]:
            path = os.path.join(self.root, name)
            os.mkdir(path, 0o700)
            self.env[var] = path
        self.env["GSETTINGS_BACKEND"] = "memory"
        # Test builds save exports here instead of asking with a dialog.
        self.saved_dir = os.path.join(self.root, "saved")
        os.mkdir(self.saved_dir)
        self.env["BRACKWEN_TEST_SAVE_DIR"] = self.saved_dir
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], DATA_FOLDER)
        self.session = None

    def start(self, binary=None):
        """`binary`: what the driver starts in place of the program (a wrapper of it, say)."""
        log = os.path.join(self.root, "driver.log")
        driver = Driver(self.env, log)
        self.addCleanup(driver.stop)
        self.addCleanup(self._dump_log_on_failure, log)
        self.session = Session(driver, {"alwaysMatch": {
            "browserName": "brackwen",
            "webkitgtk:browserOptions": {"binary": binary or PROGRAM, "args": []},
        }})
        self.addCleanup(self.session.close)
        self.addCleanup(self._shot_on_failure)
        # The window starts hidden; the interface shows it once it has drawn.
        wait_until(lambda: self.session.execute("return document.visibilityState") == "visible",
                   what="the window to be shown")
        return self.session

    def _failed(self):
        # Each cleanup runs with the outcome's `success` set afresh, so the
        # failure is looked up where unittest has already recorded it.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(test is self for test, _ in result.errors + result.failures)

    def _shot_on_failure(self):
        if self._failed():
            try:
                self.session.screenshot(os.path.join(OUT, f"failure-{self._testMethodName}.png"))
            except Exception as e:  # the window may be gone; the log still tells
                print(f"no failure screenshot: {e}")

    def _dump_log_on_failure(self, log):
        if self._failed() and os.path.exists(log):
            with open(log, errors="replace") as f:
                print(f"--- driver and program output ---\n{f.read()[-8000:]}")
            # The servers' side of a route that stalled or failed.
            for found in sorted(glob.glob(os.path.join(self.root, "**", "sshd.log"), recursive=True)):
                with open(found, errors="replace") as f:
                    print(f"--- {os.path.relpath(found, self.root)} ---\n{f.read()[-4000:]}")

    def ipc(self, command, args):
        """One command through the real router, on this test's profile."""
        run = subprocess.run([IPC, command, json.dumps(args)], env=self.env, capture_output=True, text=True,
                             timeout=60)
        last = json.loads(run.stdout.strip().splitlines()[-1])
        if "err" in last:
            raise AssertionError(f"{command}: {last['err']}")
        return last["ok"]

    def shot(self, name):
        path = os.path.join(OUT, name)
        png = self.session.screenshot(path)
        self.assertTrue(png.startswith(b"\x89PNG"), "the screenshot is a PNG")
        return path

    def wait_host_library(self, s, count):
        s.wait(f"//h1[normalize-space()='Hosts']")
        s.wait(f"//*[normalize-space()='{count} saved host(s)']")

    def sidebar_host(self, label):
        return f"//aside//*[normalize-space()='{label}']"


class HostLibraryTest(WindowTest):
    def test_new_host_through_the_editor_is_listed_and_its_password_sealed(self):
        s = self.start()
        self.wait_host_library(s, 0)
        s.wait("//aside//*[normalize-space()='No saved hosts yet']")

        s.wait(button("New SSH host")).click()
        editor = s.wait(dialog("New host"))
        editor.find(field("Label")).send_keys("build box")
        editor.find(field("Host")).send_keys("127.0.0.1")
        port = editor.find(field("Port"))
        port.clear()
        port.send_keys("2222")
        editor.find(field("Username")).send_keys("deploy")
        editor.find(".//button[normalize-space()='Password']").click()
        editor.find(field("Password")).send_keys("hunter2-sealed")
        editor.find(".//button[normalize-space()='Save']").click()

        s.wait_gone(dialog("New host"))
        s.wait(self.sidebar_host("build box"))
        self.wait_host_library(s, 1)
        self.shot("e2e-host-library.png")
        self.assertIn("deploy@127.0.0.1:2222", s.body_text())

        # What the window saved is what the back end holds, the password sealed.
        [host] = self.ipc("list_hosts", {})
        self.assertEqual((host["label"], host["host"], host["port"], host["username"], host["authType"]),
                         ("build box", "127.0.0.1", 2222, "deploy", "password"))
        self.assertTrue(host["hasPassword"])
        with open(os.path.join(self.data_dir, "hosts.db"), "rb") as f:
            self.assertNotIn(b"hunter2-sealed", f.read())

        self.assertTrue(s.close(), "ending the session closes the window and the program")

    def test_missing_host_is_refused_in_the_editor(self):
        s = self.start()
        self.wait_host_library(s, 0)
        s.wait(button("New SSH host")).click()
        editor = s.wait(dialog("New host"))
        editor.find(field("Username")).send_keys("deploy")
        editor.find(".//button[normalize-space()='Save']").click()
        s.wait("//*[normalize-space()='Host address is required.']")
        self.assertEqual(self.ipc("list_hosts", {}), [])


class PageCallsTest(WindowTest):
    # Texts whose call goes from the page in parts. Of the first two, made
    # of surrogate pairs one place apart, one has a pair's halves at each
    # cut; the third puts escapes and multi-byte characters at the cuts.
    TEXTS = [("long-0.txt", "", "\U0001d11e", 50000), ("long-1.txt", "x", "\U0001d11e", 50000),
             ("long-2.txt", "", "\u00e9\u20ac\"\\\n\U0001d11e", 30000)]

    def test_a_long_call_arrives_whole(self):
        s = self.start()
        answers = s.execute_async("""
            const [texts, done] = arguments;
            const first = 2000000000, answers = {};
            const heard = (e) => {
              if (typeof e.detail !== 'string' || !e.detail.startsWith('{')) return;
              const m = JSON.parse(e.detail);
              if (m.kind !== 'answer' || m.id < first) return;
              answers[m.id - first] = m;
              if (Object.keys(answers).length === texts.length) {
                document.removeEventListener('brackwen:message', heard);
                done(answers);
              }
            };
            document.addEventListener('brackwen:message', heard);
            texts.forEach(([defaultName, head, unit, count], i) => {
              const args = { defaultName, text: head + unit.repeat(count) };
              const detail = JSON.stringify({ id: first + i, cmd: 'plugin:dialog|save', args });
              document.dispatchEvent(new CustomEvent('brackwen:call', { detail }));
            });
        """, self.TEXTS)
        for i, (name, head, unit, count) in enumerate(self.TEXTS):
            answer = answers[str(i)]
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["value"], os.path.join(self.saved_dir, name))
            with open(answer["value"], "rb") as f:
                self.assertTrue(f.read() == (head + unit * count).encode("utf-8"), f"{name} arrived changed")


class RecoveryTest(WindowTest):
    def test_short_vault_key_shows_recovery_until_the_key_is_restored(self):
        # A stored secret, so the host library cannot be read without its key.
        self.ipc("save_host", {"payload": {
            "label": "vaulted", "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
            "port": 22, "username": "deploy", "authType": "password", "password": "sealed-secret",
            "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8"}})
        key = os.path.join(self.data_dir, "vault.key")
        with open(key, "rb") as f:
            good = f.read()
        with open(key, "wb") as f:
            f.write(good[:31])

        s = self.start()
        s.wait("//h1[normalize-space()='Local data needs attention']")
        text = s.body_text()
        self.assertIn("The local credential key (vault.key) is missing or unusable.", text)
        self.assertEqual(s.find(f"//input[@readonly]").property("value"), self.data_dir)
        self.assertEqual(s.find_all("//aside"), [], "no host library behind the recovery screen")
        self.shot("e2e-recovery.png")

        # Checking again with the key still bad keeps the screen.
        s.find(button("Check again")).click()
        wait_until(lambda: s.find(button("Check again")).enabled(), what="the check to finish")
        s.wait("//h1[normalize-space()='Local data needs attention']")

        with open(key, "wb") as f:
            f.write(good)
        s.find(button("Check again")).click()
        self.wait_host_library(s, 1)
        s.wait(self.sidebar_host("vaulted"))


def connect_ssh_routed(env):
    run = subprocess.run([IPC, "connect_ssh", "{}"], env=env, capture_output=True, text=True, timeout=60)
    return "Command connect_ssh not found" not in run.stdout + run.stderr


class Sshd:
    """sshd on 127.0.0.1 with its own host key and a pam_matrix password for this user, started by
    tests/peers/run-sshd as the C++ tests' servers are: logins run no start-up file of the machine."""

    RUN_SSHD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers", "run-sshd")

    def __init__(self, directory, password, extra_config=""):
        self.dir = directory
        self.extra_config = extra_config
        self.process = None
        os.makedirs(os.path.join(directory, "pam.d"))
        os.makedirs("/run/sshd", exist_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.path("hostkey")], check=True)
        matrix = f"/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb={self.path('passdb')}"
        with open(self.path("pam.d", "sshd"), "w") as f:
            for kind in ("auth", "account", "password", "session"):
                f.write(f"{kind} required {matrix}\n")
        with open(self.path("passdb"), "w") as f:
            f.write(f"{getpass.getuser()}:{password}:sshd\n")
        # The port is free when picked, but a parallel test may take it first: then another one.
        for _ in range(5):
            if self._start():
                return
        raise RuntimeError(f"sshd found no free port: {self._log_text()}")

    def _start(self):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            self.port = sock.getsockname()[1]
        with open(self.path("sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {self.port}\nHostKey {self.path('hostkey')}\n"
                    f"PidFile {self.path('sshd.pid')}\nAuthorizedKeysFile {self.path('authorized_keys')}\n"
                    "StrictModes no\nPermitRootLogin yes\nUsePAM yes\nPasswordAuthentication yes\n"
                    "KbdInteractiveAuthentication no\nLogLevel VERBOSE\n"
                    "PermitUserRC no\nPrintMotd no\nPrintLastLog no\nSubsystem sftp internal-sftp\n" + self.extra_config)
        self.log_start = os.path.getsize(self.path("sshd.log")) if os.path.exists(self.path("sshd.log")) else 0
        with open(self.path("sshd.log"), "ab") as log:
            self.process = subprocess.Popen(["/bin/sh", self.RUN_SSHD, self.dir], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        try:
            # Up once it says it listens: a banner may come from another test's server on the same port.
            wait_until(self._listening, timeout=30, what="sshd to listen")
            return True
        except _PortTaken:
            return False
        except BaseException:
            self.stop()
            raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _log_text(self):
        with open(self.path("sshd.log"), errors="replace") as f:
            return f.read()

    def _listening(self):
        fresh = self._log_text()[self.log_start:]
        if "Server listening on" in fresh:
            return True
        if self.process.poll() is not None:
            if "Address already in use" in fresh:
                raise _PortTaken()
            raise RuntimeError(f"sshd exited: {fresh}")
        return False

    def fingerprint(self):
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", self.path("hostkey.pub")],
                             capture_output=True, text=True, check=True).stdout
        return out.split()[1]

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class _PortTaken(Exception):
    pass


class TerminalWindowTest(WindowTest):
    """A window with a saved host for a local sshd."""
    SCREEN = "//div[contains(@class,'xterm-screen')]"
    CONNECTED = "//span[contains(@class,'bg-emerald-400')]"  # a pane header's green state dot

    def log_lines(self, s):
        """The active pane's lines as its Logs panel lists them (the terminal itself draws with WebGL)."""
        return [s.shown_text(e).strip() for e in s.find_all("//button[@title='Show in terminal']")]

    def loopback_host(self, password, extra_config=""):
        """A local sshd and the saved host "loopback" for it, with its password."""
        sshd = Sshd(os.path.join(self.root, "sshd"), password, extra_config)
        self.addCleanup(sshd.stop)
        self.ipc("save_host", {"payload": {
            "label": "loopback", "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
            "port": sshd.port, "username": getpass.getuser(), "authType": "password", "password": password,
            "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8"}})
        return sshd

    def open_loopback_terminal(self):
        """Starts the program and clicks the saved host's Terminal button."""
        s = self.start()
        self.wait_host_library(s, 1)
        s.wait("//main//*[normalize-space()='loopback']/ancestor::*[.//button[normalize-space()='Terminal']][1]"
               "//button[normalize-space()='Terminal']").click()
        return s

    def require_connect(self):
        if not connect_ssh_routed(self.env):
            self.skipTest("needs connect_ssh")

    def trust_and_connect(self, s, panes=1):
        s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30).find(
            ".//button[normalize-space()='Trust & Connect']").click()
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == panes, timeout=30, what="the pane connected")


class TerminalTest(TerminalWindowTest):
    def test_connect_trust_type_split_and_close(self):
        self.assertTrue(connect_ssh_routed(self.env), "the command connect_ssh is not routed")
        sshd = self.loopback_host("pw-for-e2e")
        s = self.open_loopback_terminal()

        # Unknown server: its key is shown for the user to compare before anything is sent.
        verify = s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30)
        shown = s.shown_text(verify)
        self.assertIn(f"127.0.0.1:{sshd.port}", shown)
        self.assertIn(sshd.fingerprint(), shown)
        verify.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait_gone(dialog("Verify SSH Server Fingerprint"))
        s.wait(self.CONNECTED, timeout=30)

        s.find(self.SCREEN).click()
        s.keys("echo hello", ENTER)
        s.find("//button[@aria-label='Menu']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        # The command line itself ends in "echo hello"; only the output is the bare word.
        wait_until(lambda: "hello" in self.log_lines(s), timeout=20, what="'hello' from the remote shell")
        s.find("//div[contains(@class,'rounded-xl')][.//button[@title='Show in terminal']]"
               "//button[@aria-label='Close']").click()
        s.wait_gone("//button[@title='Show in terminal']")
        self.shot("e2e-terminal.png")

        # The buffer export reaches a file.
        s.context_click(s.find(self.SCREEN))
        s.wait("//button[@role='menuitem'][normalize-space()='Export Buffer Log']").click()
        exported = wait_until(lambda: [f for f in os.listdir(self.saved_dir) if EXPORT_NAME.match(f)], what="the exported log")
        with open(os.path.join(self.saved_dir, exported[0]), encoding="utf-8") as f:
            self.assertIn("hello", f.read().splitlines())

        # Split: a second pane with its own session to the now trusted host, no second question.
        s.context_click(s.find(self.SCREEN))
        s.wait("//button[@role='menuitem'][normalize-space()='Split right']").click()
        wait_until(lambda: len(s.find_all(self.SCREEN)) == 2, what="a second pane")
        wait_until(lambda: len(s.find_all(self.CONNECTED)) == 2, timeout=30, what="both panes connected")
        self.assertEqual(s.find_all(dialog("Verify SSH Server Fingerprint")), [])
        self.shot("e2e-terminal-split.png")

        s.find("//button[@aria-label='Close tab']").click()
        s.wait_gone(self.SCREEN)
        self.wait_host_library(s, 1)
        self.assertEqual(s.find_all("//button[@aria-label='Close tab']"), [])
        # Trusting pinned the key the user was shown.
        with sqlite3.connect(f"file:{os.path.join(self.data_dir, 'hosts.db')}?mode=ro", uri=True) as db:
            pins = db.execute("SELECT host_port, fingerprint FROM trusted_host_keys").fetchall()
        self.assertEqual([p[0] for p in pins], [f"127.0.0.1:{sshd.port}"])
        self.assertIn(sshd.fingerprint().split(":", 1)[1], pins[0][1])

    def test_long_output_reaches_the_terminal_whole_and_in_order(self):
        # Megabytes of output pass the page's shared memory several times over;
        # a piece read after it was reused, or two swapped, breaks the count.
        self.loopback_host("pw-for-e2e")
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)
        s.find(self.SCREEN).click()
        s.keys("seq 1 900000; echo END-$((6*7))", ENTER)
        s.find("//button[@aria-label='Menu']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Logs']").click()
        wait_until(lambda: "END-42" in self.log_lines(s), timeout=120, what="the line after the output")

        s.context_click(s.find(self.SCREEN))
        s.wait("//button[@role='menuitem'][normalize-space()='Export Buffer Log']").click()
        exported = wait_until(lambda: [f for f in os.listdir(self.saved_dir) if EXPORT_NAME.match(f)], what="the exported log")
        with open(os.path.join(self.saved_dir, exported[0]), encoding="utf-8") as f:
            lines = f.read().splitlines()
        end = lines.index("END-42")
        numbers = lines[:end]
        while numbers and not numbers[0].isdigit():  # the scrollback's first line may be the command line
            numbers.pop(0)
        self.assertGreater(len(numbers), 900)
        self.assertEqual(numbers, [str(n) for n in range(900001 - len(numbers), 900001)])


class ReleaseBuildTest(unittest.TestCase):
    def test_only_the_test_program_allows_automation(self):
        marker = b"webkit_web_context_set_automation_allowed"
        with open(RELEASE, "rb") as f:
            self.assertNotIn(marker, f.read(), "the release program must not allow automation")
        with open(PROGRAM, "rb") as f:
            self.assertIn(marker, f.read())

    def test_test_hooks_are_only_in_the_test_programs(self):
        with open(RELEASE, "rb") as f:
            self.assertNotIn(b"BRACKWEN_TEST_", f.read(), "the release program reads no test hook")
        for program in (PROGRAM, IPC):
            with open(program, "rb") as f:
                text = f.read()
            for hook in (b"BRACKWEN_TEST_MANIFEST_URL", b"BRACKWEN_TEST_TLS_ANCHORS", b"BRACKWEN_TEST_ONLINE_LIMIT_MS"):
                self.assertIn(hook, text, program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
