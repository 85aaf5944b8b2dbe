"""A small W3C WebDriver client over urllib for WebKitWebDriver, and the
driver process itself on an ephemeral loopback port."""

import base64
import contextlib
import json
import os
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import zlib

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# WebDriver key codes (Private Use Area characters the driver turns into keys).
ENTER = "\ue007"
CONTROL = "\ue009"
SHIFT = "\ue008"


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error


class Timeout(AssertionError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(probe, timeout=20.0, interval=0.1, what="condition"):
    """Calls probe until it returns something truthy; WebDriver errors count as not yet."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except WebDriverError as e:
            last = e
        if time.monotonic() > deadline:
            raise Timeout(f"timed out waiting for {what}" + (f" (last error: {last})" if last else ""))
        time.sleep(interval)


def descendants(root):
    """Pids of the processes under `root` (not itself)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # "pid (comm) state ppid ...": comm may hold spaces, so split after the last ')'.
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, ppid in parents.items() if ppid in frontier} - found
        found |= frontier
    return found


class _Exited(Exception):
    pass


class Driver:
    """WebKitWebDriver on a free port; the program it starts inherits `env`."""

    def __init__(self, env, log_path):
        self._log = open(log_path, "ab")
        # The port is free when picked, but a parallel test may take it first: then another one.
        for attempt in range(5):
            self.port = free_port()
            self.process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=self._log, stderr=subprocess.STDOUT
            )
            self.url = f"http://127.0.0.1:{self.port}"
            try:
                wait_until(self._ready, timeout=30, what="WebKitWebDriver to listen")
                return
            except _Exited:
                if attempt == 4:
                    self.stop()
                    raise RuntimeError(f"WebKitWebDriver exited with {self.process.returncode}") from None
            except BaseException:
                self.stop()  # a driver that did not come up is not left running
                raise

    def _ready(self):
        if self.process.poll() is not None:
            raise _Exited()
        try:
            return request(self.url + "/status", "GET", timeout=2)["ready"]
        except (urllib.error.URLError, ConnectionError):
            return False

    def descendants(self):
        """Pids of the processes under the driver: the program and its web processes."""
        return descendants(self.process.pid)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def request(url, method, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as e:
        payload = json.loads(e.read() or b"{}")
        value = payload.get("value", {})
        raise WebDriverError(value.get("error", str(e.code)), value.get("message", "")) from None
    return payload.get("value")


def decode_png(png):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG; each row a list of (r, g, b)."""
    assert png.startswith(b"\x89PNG\r\n\x1a\n"), "not a PNG"
    pos, idat = 8, b""
    width = height = channels = 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", data)
            assert depth == 8 and color in (2, 6) and interlace == 0, "only 8-bit RGB(A), not interlaced"
            channels = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += data
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _call(self, method, path, body=None):
        return self.session.call(method, f"/element/{self.id}{path}", body)

    def click(self):
        self._call("POST", "/click", {})

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})

    def clear(self):
        self._call("POST", "/clear", {})

    @property
    def text(self):
        return self._call("GET", "/text")

    def property(self, name):
        return self._call("GET", f"/property/{name}")

    def enabled(self):
        return self._call("GET", "/enabled")

    def displayed(self):
        return self._call("GET", "/displayed")

    def find(self, xpath):
        return self.session._element(self._call("POST", "/element", {"using": "xpath", "value": xpath}))

    def screenshot(self):
        """The element as the window draws it, a PNG."""
        with self.session.repainting():
            return base64.b64decode(self._call("GET", "/screenshot"))

    def rect(self):
        return self._call("GET", "/rect")

    def attribute(self, name):
        return self._call("GET", f"/attribute/{name}")

    def to_json(self):
        return {ELEMENT_KEY: self.id}


class Session:
    def __init__(self, driver, capabilities, timeout=60):
        self.driver = driver
        value = request(driver.url + "/session", "POST", {"capabilities": capabilities}, timeout=timeout)
        self.id = value["sessionId"]
        self.base = f"{driver.url}/session/{self.id}"
        # A loaded machine can hold the page's frames back for a long while; scripts wait for them.
        self.call("POST", "/timeouts", {"script": 120000})

    def call(self, method, path, body=None):
        return request(self.base + path, method, body)

    def _element(self, value):
        return Element(self, value[ELEMENT_KEY])

    def find(self, xpath):
        return self._element(self.call("POST", "/element", {"using": "xpath", "value": xpath}))

    def find_all(self, xpath):
        return [self._element(v) for v in self.call("POST", "/elements", {"using": "xpath", "value": xpath})]

    def wait(self, xpath, timeout=20.0, displayed=True):
        """The first element at `xpath`, waiting for it to exist (and be shown)."""

        def probe():
            for e in self.find_all(xpath):
                if not displayed or e.displayed():
                    return e
            return None

        return wait_until(probe, timeout, what=xpath)

    def wait_gone(self, xpath, timeout=20.0):
        wait_until(lambda: not self.find_all(xpath), timeout, what=f"{xpath} to go")

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def shown_text(self, element=None):
        """The rendered text (innerText): the driver's own text reading skips truncated cells."""
        return self.execute("return arguments[0].innerText", (element or self.find("//body")).to_json())

    def body_text(self):
        return self.shown_text()

    def keys(self, *sequence):
        """Types into whatever has focus: strings are typed, (CONTROL, SHIFT, 'd') is a chord."""
        actions = []
        for item in sequence:
            if isinstance(item, tuple):
                actions += [{"type": "keyDown", "value": k} for k in item]
                actions += [{"type": "keyUp", "value": k} for k in reversed(item)]
            else:
                for ch in item:
                    actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.call("DELETE", "/actions")

    def context_click(self, element):
        pointer = [
            {"type": "pointerMove", "origin": element.to_json(), "x": 0, "y": 0},
            {"type": "pointerDown", "button": 2},
            {"type": "pointerUp", "button": 2},
        ]
        self.call("POST", "/actions", {
            "actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]
        })
        self.call("DELETE", "/actions")

    def double_click(self, element):
        pointer = [{"type": "pointerMove", "origin": element.to_json(), "x": 0, "y": 0}]
        pointer += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * 2
        self.call("POST", "/actions", {
            "actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]
        })
        self.call("DELETE", "/actions")

    def click_at(self, x, y):
        """A left click at a point of the page, as the pointer would."""
        pointer = [
            {"type": "pointerMove", "origin": "viewport", "x": int(x), "y": int(y)},
            {"type": "pointerDown", "button": 0},
            {"type": "pointerUp", "button": 0},
        ]
        self.call("POST", "/actions", {
            "actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]
        })
        self.call("DELETE", "/actions")

    @contextlib.contextmanager
    def repainting(self):
        """Keeps the page painting while a screenshot is taken. Composited without GL,
        WebKit answers a screenshot only after the page's next painted update, and a
        still page paints none: the request (and every command after it) would wait
        for good. A transparent pixel that changes colour on every frame is that
        update, and shows as nothing."""
        self.execute("if (window.__shotTicker) return;"
                     "const d = document.createElement('div');"
                     "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';"
                     "document.documentElement.appendChild(d);"
                     "let odd = false;"
                     "const tick = () => { odd = !odd; d.style.backgroundColor = odd ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)';"
                     "  window.__shotTicker.frame = requestAnimationFrame(tick); };"
                     "window.__shotTicker = {d, frame: requestAnimationFrame(tick)};")
        try:
            yield
        finally:
            self.execute("const t = window.__shotTicker; if (!t) return;"
                         "cancelAnimationFrame(t.frame); t.d.remove(); delete window.__shotTicker;")

    def screenshot(self, path):
        # Two frames, so the picture holds what the document already says.
        self.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))")
        with self.repainting():
            png = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def set_window_size(self, width, height):
        self.call("POST", "/window/rect", {"width": width, "height": height})

    def alert_open(self):
        """True while a native dialog (alert, confirm, prompt) of the page is open."""
        try:
            self.call("GET", "/alert/text")
            return True
        except WebDriverError as e:
            if e.error == "no such alert":
                return False
            raise

    def close(self, timeout=15.0):
        """Ends the session, which closes the window; waits for the program and its web
        processes to end (killing what is left after `timeout`), so nothing writes on."""
        pids = self.driver.descendants()
        try:
            self.call("DELETE", "")
        except (WebDriverError, urllib.error.URLError, ConnectionError):
            pass
        alive = lambda: [pid for pid in pids if os.path.exists(f"/proc/{pid}") and not _zombie(pid)]
        deadline = time.monotonic() + timeout
        while alive() and time.monotonic() < deadline:
            time.sleep(0.1)
        ended = not alive()
        for pid in alive():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        return ended


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False
