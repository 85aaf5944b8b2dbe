"""The files view in the real window against a local sshd: trust the host key,
upload through the (test build's) file dialog with Keep Both, download by
double-click, chmod, delete with confirmation, and the transfer panel. Then the
same view on an explicit-FTPS vsftpd with the test CA: list, upload, download."""

import getpass
import os
import signal
import select
import socket
import subprocess
import threading
import time
import unittest

from webdriver import ENTER, wait_until
from window_e2e_test import PROGRAM, TerminalWindowTest, WindowTest, Sshd, button, dialog
from online_e2e_test import make_test_ca

BACKSPACE = "\ue003"


def row(side, name):
    return f"//section[@data-testid='side-{side}']//div[@role='option'][.//span[normalize-space()='{name}']]"


RECT = "const r = arguments[0].getBoundingClientRect(); return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height};"


def rect(s, element):
    return s.execute(RECT, element.to_json())


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=30)


def screen_point(s, element):
    """Where the middle of a page element is on the X screen."""
    win = s.call("GET", "/window/rect")
    r = rect(s, element)
    return round(win["x"] + r["left"] + r["width"] / 2), round(win["y"] + r["top"] + r["height"] / 2)


def open_sshd_files(test, password):
    """Saves a password host on a fresh sshd whose default folder is
    test.remote and opens its files view: answers the window, the sshd and
    the host-key card the view waits on."""
    sshd = Sshd(os.path.join(test.root, "sshd"), password)
    test.addCleanup(sshd.stop)
    test.ipc("save_host", {"payload": {
        "label": "loopback", "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
        "port": sshd.port, "username": getpass.getuser(), "authType": "password", "password": password,
        "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8",
        "defaultRemoteDir": test.remote}})
    s = test.start()
    test.wait_host_library(s, 1)
    s.wait("//main//*[normalize-space()='loopback']/ancestor::*[.//button[normalize-space()='Files']][1]"
           "//button[normalize-space()='Files']").click()
    return s, sshd, s.wait("//*[@data-testid='host-key-card']", timeout=30)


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
        # Two local names that read alike: the first is not UTF-8, the second holds U+FFFD itself.
        for name, text in ((b"caf\xe9", b"latin-1 name\n"), (b"caf\xef\xbf\xbd", b"the other file\n")):
            with open(os.path.join(os.fsencode(self.local), name), "wb") as f:
                f.write(text)
        # The first upload dialog picks report.txt, the next one caf\xe9 (raw bytes in the environment).
        self.env["BRACKWEN_TEST_OPEN_PATHS"] = (os.path.join(self.local, "report.txt") + "\n\n"
                                                + os.fsdecode(os.path.join(os.fsencode(self.local), b"caf\xe9")) + "\n")

    def open_files(self):
        s, sshd, card = open_sshd_files(self, "pw-for-files")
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

        # A picked name that is not UTF-8 would reach the page as caf\uFFFD, the other
        # file's name: the pick is refused and nothing is uploaded.
        s.find("//button[@data-testid='upload-dialog']").click()
        refusal = s.wait("//*[@data-testid='remote-error']")
        self.assertEqual(s.shown_text(refusal),
                         "Only files whose names are valid UTF-8 can be chosen here: "
                         + os.path.join(self.local, "caf\ufffd"))
        time.sleep(1)
        self.assertEqual([r.attribute("data-status") for r in s.find_all(rows)], ["completed", "completed"])
        self.assertEqual(sorted(os.listdir(self.remote)), ["data.bin", "report.txt"])


class Vsftpd:
    """vsftpd in the foreground with explicit TLS on the test CA's "good"
    certificate, anonymous logins served from `served`, on an ephemeral port."""

    def __init__(self, directory, served, ca):
        """Plain FTP when `ca` is None."""
        os.mkdir(directory)
        self.log = os.path.join(directory, "log")
        conf = os.path.join(directory, "vsftpd.conf")
        base = (
            "background=NO\nrun_as_launching_user=YES\nlisten=YES\nlisten_address=127.0.0.1\n"
            f"anonymous_enable=YES\nno_anon_password=YES\nanon_root={served}\n"
            "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
            "anon_world_readable_only=NO\nanon_umask=022\nlocal_enable=NO\nseccomp_sandbox=NO\n"
            f"vsftpd_log_file={self.log}\nlog_ftp_protocol=YES\nxferlog_enable=YES\n")
        if ca:
            base += (f"ssl_enable=YES\nrsa_cert_file={ca}/good.pem\nrsa_private_key_file={ca}/good.key\n"
                     "allow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n")
        self.proc = None
        # vsftpd takes a fixed port: one the kernel just gave out, tried again if taken meanwhile.
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            with open(conf, "w") as f:
                f.write(base + f"listen_port={self.port}\n")
            self.proc = subprocess.Popen(["/usr/sbin/vsftpd", conf])
            deadline = time.monotonic() + 5
            while self.proc.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError("vsftpd did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class FtpsFilesTest(WindowTest):
    def setUp(self):
        super().setUp()
        self.ca = make_test_ca(os.path.join(self.root, "ca"))
        self.env["BRACKWEN_TEST_TLS_ANCHORS"] = os.path.join(self.ca, "ca.pem")
        self.local = self.env["HOME"]
        self.remote = os.path.join(self.root, "served")
        os.mkdir(self.remote)
        with open(os.path.join(self.local, "notes.txt"), "w") as f:
            f.write("local notes\n")
        with open(os.path.join(self.remote, "archive.bin"), "wb") as f:
            f.write(bytes(range(256)) * 8192)
        os.mkdir(os.path.join(self.remote, "inbox"))
        self.env["BRACKWEN_TEST_OPEN_PATHS"] = os.path.join(self.local, "notes.txt") + "\n"

    def test_list_upload_and_download_over_explicit_ftps(self):
        ftpd = Vsftpd(os.path.join(self.root, "vsftpd"), self.remote, self.ca)
        self.addCleanup(ftpd.stop)
        self.ipc("save_host", {"payload": {
            "label": "ftps loopback", "group": "Default", "folderId": None, "protocol": "ftps", "host": "localhost",
            "port": ftpd.port, "username": "anonymous", "authType": "password", "password": None,
            "clearPassword": False, "clearPassphrase": False, "ftpsImplicit": False, "proxyJump": "",
            "colorTag": "#38bdf8", "defaultRemoteDir": self.remote}})
        s = self.start()
        self.wait_host_library(s, 1)
        s.wait("//main//*[normalize-space()='ftps loopback']/ancestor::*[.//button[normalize-space()='Files']][1]"
               "//button[normalize-space()='Files']").click()

        # Listed over the TLS data connection: folders first.
        s.wait(row("remote", "archive.bin"), timeout=30)
        s.wait(row("remote", "inbox"))
        s.wait(row("local", "notes.txt"))
        self.assertEqual(s.find("//input[@data-testid='remote-path']").property("value"), self.remote)

        # Upload through the (test build's) open dialog.
        s.find("//button[@data-testid='upload-dialog']").click()
        s.wait(row("remote", "notes.txt"), timeout=30)
        with open(os.path.join(self.remote, "notes.txt")) as f:
            self.assertEqual(f.read(), "local notes\n")

        # Download by double-click.
        s.double_click(s.find(row("remote", "archive.bin")))
        s.wait(row("local", "archive.bin"), timeout=30)
        with open(os.path.join(self.local, "archive.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 8192)
        rows = "//*[@data-testid='transfer-panel']//*[@data-testid='transfer-row']"
        wait_until(lambda: [r.attribute("data-status") for r in s.find_all(rows)] == ["completed", "completed"],
                   what="both transfers completed")
        # Nothing staged is left on either side.
        self.assertEqual(sorted(os.listdir(self.remote)), ["archive.bin", "inbox", "notes.txt"])
        self.assertEqual([n for n in os.listdir(self.local) if n.startswith(".tarnfield")], [])
        self.assertTrue(os.path.exists(os.path.join(self.local, "notes.txt")))
        self.shot("e2e-files-ftps.png")
        with open(ftpd.log) as f:
            log = f.read()
        self.assertIn("AUTH TLS", log)
        self.assertIn("PROT P", log)


def row_at(side, path):
    """The row of the entry whose path is `path`: names that differ only by
    blanks read alike, their paths do not."""
    return f"//section[@data-testid='side-{side}']//div[@role='option'][@data-path='{path}']"


class FtpNamesFilesTest(WindowTest):
    """A folder on plain FTP holding a dot-file and two names that differ by a
    leading blank: all three shown with hidden files on, and deleting one in
    the window removes that file only."""

    def test_dot_file_and_leading_blank_are_listed_and_deleted_apart(self):
        served = os.path.join(self.root, "served")
        os.makedirs(os.path.join(served, "odd"))
        for name, text in ((".hidden", "dot"), (" lead", "blank first"), ("lead", "plain")):
            with open(os.path.join(served, "odd", name), "w") as f:
                f.write(text)
        ftpd = Vsftpd(os.path.join(self.root, "vsftpd"), served, None)
        self.addCleanup(ftpd.stop)
        odd = os.path.join(served, "odd")
        self.ipc("save_host", {"payload": {
            "label": "ftp loopback", "group": "Default", "folderId": None, "protocol": "ftp", "host": "127.0.0.1",
            "port": ftpd.port, "username": "anonymous", "authType": "password", "password": None,
            "clearPassword": False, "clearPassphrase": False, "ftpsImplicit": False, "proxyJump": "",
            "colorTag": "#38bdf8", "defaultRemoteDir": odd}})
        s = self.start()
        self.wait_host_library(s, 1)
        s.wait("//main//*[normalize-space()='ftp loopback']/ancestor::*[.//button[normalize-space()='Files']][1]"
               "//button[normalize-space()='Files']").click()

        s.wait(row_at("remote", odd + "/lead"), timeout=30)
        s.wait(row_at("remote", odd + "/ lead"))
        hidden = s.find("//input[@data-testid='remote-hidden']")
        if not hidden.property("checked"):
            hidden.click()
        s.wait(row_at("remote", odd + "/.hidden"))
        # The leading blank is shown, not collapsed away.
        names = [n.property("textContent") for n in s.find_all(
            "//section[@data-testid='side-remote']//*[@data-testid='entry-name']")]
        self.assertEqual(sorted(names), [" lead", ".hidden", "lead"])
        blank = s.find(row_at("remote", odd + "/ lead") + "//*[@data-testid='entry-name']")
        self.assertEqual(s.execute("return getComputedStyle(arguments[0]).whiteSpace", blank.to_json()), "pre")
        self.shot("e2e-files-ftp-names.png")

        s.find(row_at("remote", odd + "/ lead")).click()
        s.find("//button[@data-testid='remote-delete']").click()
        confirm = s.wait(dialog("Confirm Permanent Deletion"))
        confirm.find(".//button[@data-testid='confirm-delete']").click()
        s.wait_gone(row_at("remote", odd + "/ lead"))
        s.wait(row_at("remote", odd + "/lead"))
        self.assertEqual(sorted(os.listdir(odd)), [".hidden", "lead"])
        with open(os.path.join(odd, "lead")) as f:
            self.assertEqual(f.read(), "plain")


def program_pid(session):
    """The program's own process among those the driver started."""
    for pid in session.driver.descendants():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode()
        except OSError:
            continue
        if os.path.basename(argv0) == os.path.basename(PROGRAM):
            return pid
    return None


def arguments(pid):
    """What `pid` runs, as a list of arguments; empty for a zombie or a process gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class SplitTrustTest(TerminalWindowTest):
    """A new host opened in the split view meets its key in the pane and in the
    files view; trusted once in the pane, the files view lists over the pane's login."""

    def test_a_new_host_in_the_split_view_asks_once(self):
        self.require_connect()
        remote = os.path.join(self.root, "remote")
        os.mkdir(remote)
        with open(os.path.join(remote, "split-only.txt"), "w") as f:
            f.write("split\n")
        sshd = Sshd(os.path.join(self.root, "sshd"), "pw-for-split")
        self.addCleanup(sshd.stop)
        self.ipc("save_host", {"payload": {
            "label": "loopback", "group": "Default", "folderId": None, "protocol": "ssh", "host": "127.0.0.1",
            "port": sshd.port, "username": getpass.getuser(), "authType": "password", "password": "pw-for-split",
            "clearPassword": False, "clearPassphrase": False, "proxyJump": "", "colorTag": "#38bdf8",
            "defaultRemoteDir": remote}})
        s = self.start()
        self.wait_host_library(s, 1)
        # A double click opens the host in the default view: terminals and files side by side.
        s.double_click(s.wait("//aside//*[@data-host='loopback']"))
        verify = s.wait(dialog("Verify SSH Server Fingerprint"), timeout=30)
        card = s.wait("//*[@data-testid='host-key-card']", timeout=30)
        self.assertIn(sshd.fingerprint(), s.shown_text(card))

        verify.find(".//button[normalize-space()='Trust & Connect']").click()
        s.wait(self.CONNECTED, timeout=30)
        s.wait(row("remote", "split-only.txt"), timeout=30)
        self.assertEqual(s.find_all("//*[@data-testid='host-key-card']"), [])
        self.assertEqual(s.find_all(dialog("Verify SSH Server Fingerprint")), [])
        # The files view rode on the pane's connection: one login in all.
        with open(sshd.path("sshd.log"), errors="replace") as f:
            self.assertEqual(f.read().count("Accepted password"), 1)
        self.shot("e2e-split-trust.png")


def page_call_started(s, cmd, args):
    """One command through the page's bridge, not waited for: the window may be gone before it answers."""
    s.execute("""
        const [cmd, args] = arguments;
        const id = 2100000000 + Math.floor(Math.random() * 100000000);
        document.dispatchEvent(new CustomEvent('brackwen:call', { detail: JSON.stringify({ id, cmd, args }) }));
    """, cmd, args)


class SilentServer:
    """A loopback server that takes every connection and never says a word (a
    tarpit, an sshd past MaxStartups). It reads what clients send, to tell when
    SSH clients have sent their greeting and wait for the server's."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.clients = []  # [socket, bytes received, closed]
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            with self.lock:
                open_clients = [c for c in self.clients if not c[2]]
            ready, _, _ = select.select([self.wake_r, self.listener] + [c[0] for c in open_clients], [], [])
            if self.wake_r in ready:
                return
            with self.lock:
                if self.listener in ready:
                    self.clients.append([self.listener.accept()[0], b"", False])
                for c in open_clients:
                    if c[0] in ready:
                        data = c[0].recv(4096)
                        if data:
                            c[1] += data
                        else:
                            c[2] = True

    def greeted(self):
        """How many clients have sent an SSH greeting."""
        with self.lock:
            return sum(1 for c in self.clients if c[1].startswith(b"SSH-") and b"\n" in c[1])

    def all_closed(self):
        with self.lock:
            return bool(self.clients) and all(c[2] for c in self.clients)

    def stop(self):
        os.write(self.wake_w, b"x")
        self.thread.join()
        for c in self.clients:
            c[0].close()
        self.listener.close()
        os.close(self.wake_r)
        os.close(self.wake_w)


class ExitStatusWindowTest(WindowTest):
    """The driver starts the program through a wrapper that keeps its exit status."""

    def setUp(self):
        super().setUp()
        self.status = os.path.join(self.root, "status")
        self.wrapper = os.path.join(self.root, "program.sh")
        # Renamed into place: the file is there only once the status is in it.
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{PROGRAM}" "$@"\necho $? > "{self.status}.part"\n'
                    f'mv "{self.status}.part" "{self.status}"\n')
        os.chmod(self.wrapper, 0o755)

    def exit_status(self):
        with open(self.status) as f:
            return f.read().strip()

    def start_waiting_connects(self):
        """Starts the program with two connects that wait on a server that never
        answers: a terminal straight to it and a files connection to it behind a
        real jump host. Answers the window, the program's pid and the server."""
        password = "pw-for-silence"
        silent = SilentServer()
        self.addCleanup(silent.stop)
        jump = Sshd(os.path.join(self.root, "jump"), password)
        self.addCleanup(jump.stop)
        user = getpass.getuser()
        self.ipc("save_host", {"payload": {
            "label": "jump", "group": "Default", "protocol": "ssh", "host": "127.0.0.1", "port": jump.port,
            "username": user, "authType": "password", "password": password, "colorTag": ""}})
        behind = self.ipc("save_host", {"payload": {
            "label": "behind", "group": "Default", "protocol": "ssh", "host": "127.0.0.1", "port": silent.port,
            "username": user, "authType": "password", "password": password, "proxyJump": "jump", "colorTag": ""}})
        s = self.start(self.wrapper)
        ok, value = page_call(s, "trust_host_key", {"hostPort": f"127.0.0.1:{jump.port}", "algorithm": "ssh-ed25519",
                                                    "fingerprint": jump.fingerprint()})
        self.assertTrue(ok, value)
        page_call_started(s, "connect_ssh", {
            "quickConfig": {"protocol": "ssh", "host": "127.0.0.1", "port": silent.port, "username": user,
                            "authType": "password", "password": password},
            "cols": 80, "rows": 24, "onEvent": "__CHANNEL__:910000"})
        page_call_started(s, "connect_remote_files", {"hostId": behind["id"]})
        wait_until(lambda: silent.greeted() == 2, timeout=60, what="both connects waiting for the server's greeting")
        pid = program_pid(s)
        self.assertIsNotNone(pid, "the program's process")
        return s, pid, silent

    def assert_ended_at_once(self, pid, ended_at, silent, how):
        wait_until(lambda: os.path.exists(self.status) and not running(pid), timeout=30, interval=0.01,
                   what="the program to end")
        took = time.monotonic() - ended_at
        print(f"\nwith two connects waiting, the program ended {took:.3f} s after {how}", flush=True)
        self.assertEqual(self.exit_status(), "0")
        # Against the 10 s the end waited before. The window's own end (the
        # web view, GTK) took up to 0.65 s here with every core busy.
        self.assertLess(took, 2.0)
        wait_until(silent.all_closed, timeout=30, what="the jump host to drop its forwarded connection")


class QuitTest(ExitStatusWindowTest, TerminalWindowTest):
    """Closing the window while a terminal runs and an SFTP download is in
    flight, or while connects wait on a server that never answers."""

    JOB, SHIELDED = [b"sleep", b"3127"], [b"sleep", b"3128"]

    def setUp(self):
        super().setUp()
        # bash passes a hang-up on to its jobs.
        self.env["SHELL"] = "/bin/bash"
        self.local = self.env["HOME"]
        self.remote = os.path.join(self.root, "remote")
        os.mkdir(self.remote)
        # Sparse: the server reads it far faster than the window's copy can end.
        with open(os.path.join(self.remote, "big.bin"), "wb") as f:
            f.truncate(8 << 30)

    def staged(self):
        return [n for n in os.listdir(self.local) if n.startswith(".tarnfield-")]

    def shell_jobs(self, s):
        """The program's descendants that run JOB or SHIELDED, by their arguments."""
        found = {}
        for pid in s.driver.descendants():
            argv = arguments(pid)
            if argv in (self.JOB, self.SHIELDED):
                found[argv[1]] = pid
        return found

    def test_closing_mid_download_ends_the_program_and_frees_the_instance(self):
        s, sshd, card = open_sshd_files(self, "pw-for-quit")
        card.find(".//button[normalize-space()='Trust & Connect']").click()
        s.double_click(s.wait(row("remote", "big.bin"), timeout=30))
        rows = "//*[@data-testid='transfer-panel']//*[@data-testid='transfer-row']"
        wait_until(lambda: [r.attribute("data-status") for r in s.find_all(rows)] == ["running"],
                   timeout=30, what="the download running")
        wait_until(self.staged, what="the download's staged file")
        s.find("//header//button[@aria-label='New local shell']").click()
        s.wait(self.SCREEN, timeout=30).click()
        # A job that the window's close hangs up, and one shielded from it.
        s.keys("sleep 3127 & nohup sleep 3128 >/dev/null 2>&1 &", ENTER)
        jobs = {}

        def kill_survivors():
            for argv in (self.JOB, self.SHIELDED):
                if argv[1] in jobs and arguments(jobs[argv[1]]) == argv:
                    os.kill(jobs[argv[1]], signal.SIGKILL)
        self.addCleanup(kill_survivors)
        wait_until(lambda: jobs.update(self.shell_jobs(s)) or len(jobs) == 2, timeout=20, what="the shell's two jobs")
        pid = program_pid(s)
        self.assertIsNotNone(pid, "the program's process")
        self.assertEqual([r.attribute("data-status") for r in s.find_all(rows)], ["running"])

        # Clicked through the X server, as a hand clicks: no driver command is
        # in flight when the window goes. The driver's own click is answered
        # after its effects, and a click the page makes after a driver's
        # script may close the window before the driver has that script's
        # result ("Could not parse script result").
        xdotool("mousemove", *screen_point(s, s.find("//header//button[@aria-label='Close']")))
        xdotool("click", 1)
        closed_at = time.monotonic()
        wait_until(lambda: not running(pid), timeout=30, interval=0.01, what="the program to end")
        print(f"\nthe program ended {time.monotonic() - closed_at:.3f} s after its window was closed", flush=True)
        self.assertEqual(self.staged(), [])
        # The shell had the hang-up and passed it on before the program ended; the job's end may take a moment more.
        wait_until(lambda: arguments(jobs[self.JOB[1]]) != self.JOB, timeout=5, what="the job to end with its shell")
        self.assertEqual(arguments(jobs[self.SHIELDED[1]]), self.SHIELDED, "the nohup job was ended")
        self.assertFalse(os.path.exists(os.path.join(self.local, "big.bin")))

        # Started right after, the program is the first instance again: its own window shows.
        again = self.start()
        self.wait_host_library(again, 1)
        self.assertNotEqual(program_pid(again), pid)

    def test_closing_while_connects_wait_on_a_silent_server_ends_at_once(self):
        s, pid, silent = self.start_waiting_connects()
        xdotool("mousemove", *screen_point(s, s.find("//header//button[@aria-label='Close']")))
        closing = time.monotonic()
        xdotool("click", 1)
        self.assert_ended_at_once(pid, closing, silent, "its window was closed")

def page_call(s, cmd, args):
    """One command through the page's bridge, as the interface sends it: (ok, value)."""
    answer = s.execute_async("""
        const [cmd, args, done] = arguments;
        const id = 2000000000 + Math.floor(Math.random() * 100000000);
        const heard = (e) => {
          if (typeof e.detail !== 'string' || !e.detail.startsWith('{')) return;
          const m = JSON.parse(e.detail);
          if (m.kind !== 'answer' || m.id !== id) return;
          document.removeEventListener('brackwen:message', heard);
          done(m);
        };
        document.addEventListener('brackwen:message', heard);
        document.dispatchEvent(new CustomEvent('brackwen:call', { detail: JSON.stringify({ id, cmd, args }) }));
    """, cmd, args)
    return answer["ok"], answer.get("value")


class QuitSignalTest(ExitStatusWindowTest):
    """A logout's SIGTERM while an SFTP and an FTP upload and download copy, or
    while connects wait on a server that never answers: the program quits as
    closing its window does."""

    def setUp(self):
        super().setUp()
        self.local = self.env["HOME"]
        self.sftp_root = os.path.join(self.root, "sftp")
        self.ftp_root = os.path.join(self.root, "ftp")
        os.mkdir(self.sftp_root)
        os.mkdir(self.ftp_root)
        # Sparse: each side reads them far faster than a copy can end.
        for folder in (self.local, self.sftp_root, self.ftp_root):
            with open(os.path.join(folder, "big.bin"), "wb") as f:
                f.truncate(8 << 30)

    def staged(self, folder):
        return [n for n in os.listdir(folder) if n.startswith(".tarnfield-")]

    def test_sigterm_mid_copy_cancels_every_copy_and_exits_0(self):
        password = "pw-for-signals"
        sshd = Sshd(os.path.join(self.root, "sshd"), password)
        self.addCleanup(sshd.stop)
        # Not throttled: a throttled vsftpd reads what the socket holds at its
        # rate before it sees the cancel, and the staged file's DELE misses the
        # quit's grace for the server's clean-up.
        ftpd = Vsftpd(os.path.join(self.root, "vsftpd"), self.ftp_root, None)
        self.addCleanup(ftpd.stop)
        s = self.start(self.wrapper)
        ok, value = page_call(s, "trust_host_key", {"hostPort": f"127.0.0.1:{sshd.port}", "algorithm": "ssh-ed25519",
                                                    "fingerprint": sshd.fingerprint()})
        self.assertTrue(ok, value)
        ssh = {"protocol": "ssh", "host": "127.0.0.1", "port": sshd.port, "username": getpass.getuser(),
               "authType": "password", "password": password}
        ftp = {"protocol": "ftp", "host": "127.0.0.1", "port": ftpd.port, "username": "anonymous",
               "authType": "password", "password": None}
        # A connection each: FTP runs one copy at a time per connection.
        copies = [(ssh, "download", os.path.join(self.local, "sftp-down.bin"), os.path.join(self.sftp_root, "big.bin")),
                  (ssh, "upload", os.path.join(self.local, "big.bin"), os.path.join(self.sftp_root, "up.bin")),
                  (ftp, "download", os.path.join(self.local, "ftp-down.bin"), os.path.join(self.ftp_root, "big.bin")),
                  (ftp, "upload", os.path.join(self.local, "big.bin"), os.path.join(self.ftp_root, "up.bin"))]
        for n, (config, direction, local, remote) in enumerate(copies):
            ok, conn = page_call(s, "connect_remote_files", {"quickConfig": config})
            self.assertTrue(ok, conn)
            ok, value = page_call(s, "start_transfer", {
                "connId": conn["connId"], "taskId": f"copy-{n}", "direction": direction, "localPath": local,
                "remotePath": remote, "onProgress": f"__CHANNEL__:{900000 + n}"})
            self.assertTrue(ok, value)
        wait_until(lambda: (len(self.staged(self.local)), len(self.staged(self.sftp_root)),
                            len(self.staged(self.ftp_root))) == (2, 1, 1),
                   timeout=60, what="every copy's staged file")
        pid = program_pid(s)
        self.assertIsNotNone(pid, "the program's process")

        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: os.path.exists(self.status) and not running(pid), timeout=30, what="the program to end")
        self.assertEqual(self.exit_status(), "0")
        with open(ftpd.log) as f:
            log = f.read()
        for folder in (self.local, self.sftp_root, self.ftp_root):
            self.assertEqual(self.staged(folder), [], folder + "\n" + log[-3000:])

    def test_sigterm_while_connects_wait_on_a_silent_server_ends_at_once(self):
        s, pid, silent = self.start_waiting_connects()
        signalled = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        self.assert_ended_at_once(pid, signalled, silent, "SIGTERM")


if __name__ == "__main__":
    unittest.main()
