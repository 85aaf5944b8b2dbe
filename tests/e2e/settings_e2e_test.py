"""The settings dialog in the real window: changes reach the open terminal at
once, the SSH timers reach hosts.db, a picture becomes the workspace background
through the web view's own decoder, and everything is there again after a
restart."""

import os
import sqlite3
import struct
import unittest
import zlib

from webdriver import CONTROL, wait_until
from window_e2e_test import TerminalWindowTest, dialog

ESCAPE = "\ue00c"
TAB = "\ue004"
SETTINGS = dialog("Settings")


def png(width, height):
    """An RGB PNG with a gradient, so its JPEG is not trivially small."""
    rows = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 255 // width, y * 255 // height, (x ^ y) & 255))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


class SettingsTest(TerminalWindowTest):
    PANE = "return document.querySelector('.xterm').parentElement.parentElement.style.background"
    FONT_SIZE = "return getComputedStyle(document.querySelector('.xterm-char-measure-element')).fontSize"

    def open_settings(self, s):
        s.keys((CONTROL, ","))
        s.wait(SETTINGS)

    def timers(self):
        with sqlite3.connect(f"file:{os.path.join(self.data_dir, 'hosts.db')}?mode=ro", uri=True) as db:
            return db.execute("SELECT keepalive_seconds, connect_timeout_seconds FROM ssh_preferences").fetchall()

    def test_changes_apply_to_the_open_terminal_and_are_kept_across_a_restart(self):
        self.loopback_host("pw-for-settings")
        s = self.open_loopback_terminal()
        self.trust_and_connect(s)
        self.assertEqual(s.execute(self.PANE), "rgb(13, 15, 20)")  # the dark theme's default palette
        self.assertEqual(s.execute(self.FONT_SIZE), "13px")

        self.open_settings(s)
        size = s.find(SETTINGS + "//input[@data-testid='font-size']")
        size.clear()
        size.send_keys("18" + TAB)
        s.find(SETTINGS + "//button[@data-palette='dracula']").click()
        wait_until(lambda: s.execute(self.FONT_SIZE) == "18px", what="the open terminal at 18 px")
        self.assertEqual(s.execute(self.PANE), "rgb(40, 42, 54)")

        s.find("//nav//button[normalize-space()='Connection']").click()
        s.wait(SETTINGS + "//button[@data-testid='keepalive']").click()
        s.wait("//div[@data-testid='listbox-popup']//*[@role='option'][@data-value='60']").click()
        s.wait(SETTINGS + "//*[@role='status'][normalize-space()='Saved.']")
        self.assertEqual(self.timers(), [(60, 15)])

        s.find("//nav//button[normalize-space()='Appearance']").click()
        picture = os.path.join(self.root, "wide.png")
        with open(picture, "wb") as f:
            f.write(png(2400, 1200))
        s.find(SETTINGS + "//input[@data-testid='wallpaper-file']").send_keys(picture)
        s.wait("//*[@data-testid='workspace-wallpaper']", displayed=False)
        stored = s.execute("return localStorage.getItem('brackwen_wallpaper_image')")
        self.assertTrue(stored.startswith("data:image/jpeg;base64,"))
        self.assertLessEqual(len(stored), 850_000)
        size = s.execute_async("const done = arguments[arguments.length - 1]; const i = new Image();"
                               "i.onload = () => done([i.naturalWidth, i.naturalHeight]); i.src = arguments[0];", stored)
        self.assertEqual(size, [1600, 800])
        self.assertEqual(s.execute(self.PANE), "rgba(40, 42, 54, 0.74)")
        self.shot("e2e-settings-wallpaper.png")
        s.keys(ESCAPE)
        s.wait_gone(SETTINGS)

        self.assertTrue(s.close(), "the program ends")
        s = self.start()
        self.wait_host_library(s, 1)
        s.wait("//*[@data-testid='workspace-wallpaper']", displayed=False)
        self.open_settings(s)
        self.assertEqual(s.find(SETTINGS + "//input[@data-testid='font-size']").property("value"), "18")
        self.assertEqual(s.find(SETTINGS + "//button[@data-palette='dracula']").attribute("aria-selected"), "true")
        s.find("//nav//button[normalize-space()='Connection']").click()
        wait_until(lambda: s.find_all(SETTINGS + "//button[@data-testid='keepalive']"), what="the timers loaded")
        self.assertEqual(s.find(SETTINGS + "//button[@data-testid='keepalive']").attribute("data-value"), "60")
        self.shot("e2e-settings-after-restart.png")


if __name__ == "__main__":
    unittest.main()
