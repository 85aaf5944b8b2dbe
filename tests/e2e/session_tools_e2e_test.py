"""Port forwarding in the real window: a local forward and a SOCKS5 proxy
started from the session tools panel over a connected terminal carry curl to a
loopback web server, and their ports refuse connections once stopped there."""

import http.server
import subprocess
import threading
import unittest

from webdriver import free_port, wait_until
from window_e2e_test import TerminalWindowTest, button, dialog

PANEL = dialog("Session tools")
BODY = b"forwarded " * 20000 + b"end"


class _Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def curl(*args):
    """curl's exit code and the body it fetched."""
    done = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=60)
    return done.returncode, done.stdout


class SessionToolsTest(TerminalWindowTest):
    def web_server(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def row(self, text):
        return PANEL + f"//div[normalize-space()='{text}']"

    def test_forward_and_proxy_started_in_the_panel_carry_curl_until_stopped(self):
        web = self.web_server()
        self.loopback_host("pw-for-tools")
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)

        s.find("//button[@aria-label='More']").click()
        s.wait("//button[@role='menuitem'][normalize-space()='Port forwarding']").click()
        s.wait(PANEL)
        self.assertEqual(len(s.find_all(PANEL + "//p[normalize-space()='None running.']")), 2)

        forward_port, proxy_port = free_port(), free_port()
        local_ports = s.find_all(PANEL + "//input[@aria-label='Local port']")
        self.assertEqual(s.find(PANEL + "//input[@aria-label='Destination host']").property("value"), "127.0.0.1")
        local_ports[0].send_keys(str(forward_port))
        s.find(PANEL + "//input[@aria-label='Destination port']").send_keys(str(web))
        s.find(PANEL + button("Start forward")).click()
        s.wait(self.row(f"127.0.0.1:{forward_port} → 127.0.0.1:{web}"))

        self.assertEqual(local_ports[1].property("value"), "1080")
        local_ports[1].clear()
        local_ports[1].send_keys(str(proxy_port))
        wait_until(lambda: s.find(PANEL + button("Start proxy")).enabled(), what="the forward's start finished")
        s.find(PANEL + button("Start proxy")).click()
        s.wait(self.row(f"socks5://127.0.0.1:{proxy_port}"))

        self.assertEqual(curl(f"http://127.0.0.1:{forward_port}/file"), (0, BODY))
        self.assertEqual(curl("--socks5-hostname", f"127.0.0.1:{proxy_port}", f"http://localhost:{web}/file"), (0, BODY))
        self.shot("e2e-session-tools-running.png")

        for text in (f"127.0.0.1:{forward_port} → 127.0.0.1:{web}", f"socks5://127.0.0.1:{proxy_port}"):
            stop = s.find(self.row(text) + "/ancestor::div[.//button][1]" + button("Stop"))
            wait_until(stop.enabled, what="no start or stop under way")
            stop.click()
            s.wait_gone(self.row(text))
        wait_until(lambda: len(s.find_all(PANEL + "//p[normalize-space()='None running.']")) == 2,
                   what="both lists empty")
        # curl's exit code 7: the connection was refused.
        self.assertEqual(curl(f"http://127.0.0.1:{forward_port}/file"), (7, b""))
        self.assertEqual(curl("--socks5-hostname", f"127.0.0.1:{proxy_port}", f"http://localhost:{web}/file"), (7, b""))
        self.shot("e2e-session-tools-stopped.png")


if __name__ == "__main__":
    unittest.main()
