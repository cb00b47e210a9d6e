"""Native windows under a real window manager: the close hook can keep a
window, maximize toggles back, the minimum size holds against xdotool, the
edges resize, a drag moves the window with the button held in the view,
focus and close hooks fire, runtime threads query windows through the main
loop, a second start hands over to the running program. Keep-above and
attention are also read back from the X properties the window manager
sets."""

import subprocess
import unittest

import shell_test_path  # noqa: F401
from shell_rig import APP_URL, START_TIMEOUT, TEST_APP, ShellTestCase, wait_for


PAGE_BLUE = (0x1F, 0x4E, 0x79)


class WindowsTest(ShellTestCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        # Each test starts from main at its first size, not maximized.
        if self.state()["maximized"]:
            self.call("window", {"action": "unmaximize"})
            self.wait_state("main", lambda s: not s["maximized"], "main not maximized")
        self.call("window", {"action": "set_size", "width": 420, "height": 320})
        self.wait_state("main", lambda s: (s["width"], s["height"]) == (420, 320),
                        "main at 420 x 320")

    def xid(self, title="Shell test"):
        return self.rig.window_id(title)

    def test_a_prevented_close_keeps_the_window_and_an_allowed_one_destroys_it(self):
        self.call("open_window", {"label": "closing", "url": APP_URL + "?closing",
                                  "title": "Closing test"})
        self.call("prevent_close", {"label": "closing", "prevent": True})
        self.call("window", {"label": "closing", "action": "close"})
        # The user's close, through the window manager.
        self.rig.close_by_window_manager(
            self.xid("Closing test"),
            lambda: len([e for e in self.events("close_requested") if e["label"] == "closing"]) >= 2,
            "both close requests",
            before_key=lambda: self.wait_state("closing", lambda s: s["focused"],
                                               "the closing window focused"))
        self.assertTrue(self.state("closing")["visible"])
        self.assertTrue(all(e["prevented"] for e in self.events("close_requested")
                            if e["label"] == "closing"))

        self.call("prevent_close", {"label": "closing", "prevent": False})
        self.call("window", {"label": "closing", "action": "close"})
        wait_for(lambda: self.invoke("window", {"label": "closing", "action": "state"}) ==
                 {"error": "no window closing", "type": "string"}, START_TIMEOUT,
                 "the closing window to be gone")
        # The label is free again.
        self.assertEqual(self.call("open_window", {"label": "closing"}), "closing")
        self.call("window", {"label": "closing", "action": "close"})

    def test_maximize_toggles_back_to_the_previous_size(self):
        before = self.state()
        self.call("window", {"action": "maximize"})
        # The window manager's state and its new size come in two events.
        maximized = self.wait_state("main", lambda s: s["maximized"] and s["width"] > before["width"],
                                    "main maximized and wider")
        # The page is laid out again at the new size.
        wait_for(lambda: self.driver.execute_script("return window.innerWidth") ==
                 maximized["width"], START_TIMEOUT, "the page at the maximized width")
        # ...and the screen shows it across the whole window (the test page's
        # blue), not the old size.
        wait_for(lambda: self.rig.screen_pixel(maximized["width"] - 40,
                                               maximized["height"] - 40) == PAGE_BLUE,
                 START_TIMEOUT, "the maximized page on the screen", interval=0.5)
        self.rig.save_screen_or_skip("shell-maximized.png", self.driver)
        self.call("window", {"action": "unmaximize"})
        restored = self.wait_state("main", lambda s: not s["maximized"] and
                                   s["width"] == before["width"], "main restored")
        self.assertEqual((restored["width"], restored["height"]),
                         (before["width"], before["height"]))

    def test_minimum_size_holds_against_xdotool_and_edges_resize(self):
        xid = self.xid()
        self.rig.xdotool("windowsize", xid, 100, 80)
        # The window manager clamps the request; give it time to act.
        wait_for(lambda: "Geometry" in self.rig.xdotool("getwindowgeometry", xid), 30, "geometry")
        state = self.wait_state("main", lambda s: s["width"] >= 300 and s["height"] >= 240
                                and (s["width"], s["height"]) != (420, 320),
                                "main at its minimum size")
        self.assertEqual((state["width"], state["height"]), (300, 240))

        # A press in the band along the bottom-right corner resizes.
        self.call("window", {"action": "set_size", "width": 420, "height": 320})
        start = self.wait_state("main", lambda s: s["width"] == 420, "main at 420 wide")
        # The band is found in the window's layout, which follows the size the
        # window manager reported.
        wait_for(lambda: self.driver.execute_script("return window.innerWidth") == 420,
                 START_TIMEOUT, "the page at 420 wide")
        x, y = start["x"] + start["width"] - 2, start["y"] + start["height"] - 2
        self.rig.xdotool("mousemove", "--sync", x, y)
        self.rig.xdotool("mousedown", 1)
        for step in range(1, 6):
            self.rig.xdotool("mousemove", "--sync", x + step * 16, y + step * 12)
        self.rig.xdotool("mouseup", 1)
        grown = self.wait_state("main", lambda s: s["width"] > 460 and s["height"] > 340,
                                "main grown by its edge")
        self.assertEqual((grown["x"], grown["y"]), (start["x"], start["y"]))

    def test_a_size_asked_for_right_after_the_window_managers_own_resize_is_applied(self):
        # The toolkit drops a request for the size it asked for last; the
        # window manager's clamp of another client's resize comes in between.
        xid = self.xid()
        for _ in range(3):
            self.rig.xdotool("windowsize", xid, 100, 80)
            self.call("window", {"action": "set_size", "width": 420, "height": 320})
            self.wait_state("main", lambda s: (s["width"], s["height"]) == (420, 320),
                            "main back at 420 x 320", timeout=30)

    def test_a_drag_from_the_page_moves_the_window_while_the_button_is_held(self):
        self.call("window", {"action": "set_size", "width": 420, "height": 320})
        self.call("window", {"action": "centre"})
        start = self.wait_state("main", lambda s: s["width"] == 420, "main at 420 wide")
        self.driver.execute_script("""
            window.dragAnswer = null;
            document.addEventListener('mousedown', () => {
              window.tarnwickShell.core.invoke('window', {action: 'drag'}).then(
                () => { window.dragAnswer = 'ok'; }, (e) => { window.dragAnswer = e; });
            }, {once: true});""")
        x, y = start["x"] + 200, start["y"] + 150
        self.rig.xdotool("mousemove", "--sync", x, y)
        self.rig.xdotool("mousedown", 1)
        wait_for(lambda: self.driver.execute_script("return window.dragAnswer"), START_TIMEOUT,
                 "the drag call's answer")
        self.assertEqual(self.driver.execute_script("return window.dragAnswer"), "ok")
        for step in range(1, 6):
            self.rig.xdotool("mousemove", "--sync", x + step * 20, y + step * 14)
        self.rig.xdotool("mouseup", 1)
        moved = self.wait_state("main", lambda s: s["x"] >= start["x"] + 60, "main moved")
        self.assertGreaterEqual(moved["y"], start["y"] + 40)
        # With no button held the drag is refused.
        self.assertEqual(self.invoke("window", {"action": "drag"}),
                         {"error": "no mouse button is held down in the window", "type": "string"})

    def test_focus_hook_visibility_and_queries_from_runtime_threads(self):
        self.call("open_window", {"label": "other", "url": APP_URL + "?other", "title": "Other"})
        self.rig.xdotool("windowactivate", "--sync", self.xid("Other"))
        self.wait_state("other", lambda s: s["focused"], "other focused")
        self.call("window", {"action": "focus"})
        self.wait_state("main", lambda s: s["focused"], "main focused")
        focus = [(e["label"], e["focused"]) for e in self.events("focus")]
        self.assertIn(("other", True), focus)
        self.assertIn(("other", False), focus)
        self.assertEqual(focus[-1], ("main", True))
        self.rig.save_window_screenshots(self.driver, "shell-windows")
        self.rig.save_screen_or_skip("shell-two-windows-screen.png", self.driver)

        # Hidden and shown, asked from a runtime thread each time.
        self.call("window", {"label": "other", "action": "hide"})
        self.assertEqual(self.call("call_on_main", {"label": "other"}),
                         {"on_main": True, "visible": False, "caller_off_main": True})
        self.call("window", {"label": "other", "action": "show"})
        self.assertTrue(self.call("call_on_main", {"label": "other"})["visible"])
        self.call("window", {"label": "other", "action": "minimize"})
        self.wait_state("other", lambda s: s["minimized"] and s["visible"], "other minimized")
        self.call("window", {"label": "other", "action": "unminimize"})
        self.wait_state("other", lambda s: not s["minimized"], "other restored")
        self.call("window", {"label": "other", "action": "close"})

    def test_centre_keep_above_and_attention(self):
        self.call("window", {"action": "set_size", "width": 400, "height": 300})
        self.call("window", {"action": "centre"})
        centred = self.wait_state("main", lambda s: s["width"] == 400 and s["height"] == 300,
                                  "main resized")
        wait_for(lambda: abs(self.state()["x"] - (1280 - 400) // 2) <= 2, 30, "main centred")
        self.assertLessEqual(abs(self.state()["y"] - (800 - 300) // 2), 2, centred)

        xid = self.xid()
        self.assertTrue(self.call("window", {"action": "keep_above", "enabled": True})["kept_above"])
        wait_for(lambda: "_NET_WM_STATE_ABOVE" in self.rig.xprop(xid, "_NET_WM_STATE"), 30,
                 "the window manager's above state")
        self.assertFalse(self.call("window", {"action": "keep_above", "enabled": False})["kept_above"])
        wait_for(lambda: "_NET_WM_STATE_ABOVE" not in self.rig.xprop(xid, "_NET_WM_STATE"), 30,
                 "the above state cleared")

        self.call("open_window", {"label": "flash", "url": APP_URL + "?flash", "title": "Flash"})
        self.wait_state("flash", lambda s: s["visible"], "flash shown")
        self.call("window", {"action": "focus"})
        self.wait_state("main", lambda s: s["focused"], "main focused")
        self.assertTrue(self.call("window", {"label": "flash", "action": "attention"})["attention"])
        flash = self.xid("Flash")
        wait_for(lambda: "urgency" in self.rig.xprop(flash, "WM_HINTS").lower(), 30,
                 "the urgency hint")
        self.assertFalse(self.call("window", {"label": "flash", "action": "attention",
                                              "enabled": False})["attention"])
        self.call("window", {"label": "flash", "action": "close"})

    def test_a_second_start_hands_over_and_ends(self):
        windows = len(self.driver.window_handles)
        self.call("window", {"action": "hide"})
        done = subprocess.run([TEST_APP], env=self.rig.env, capture_output=True,
                              timeout=START_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
        wait_for(lambda: self.events("second_instance"), START_TIMEOUT, "the hand-over")
        # The running program brought its window back and opened none.
        self.wait_state("main", lambda s: s["visible"], "main shown again")
        self.assertEqual(len(self.driver.window_handles), windows)

    def test_exit_codes(self):
        # Another application id: a first instance of its own on the bus.
        cases = [(["--setup-exit=0"], 0, ""), (["--setup-exit=3"], 3, ""),
                 (["--setup-fail"], 1, "setup failed: the test asked the setup to fail")]
        for args, code, text in cases:
            with self.subTest(args=args):
                done = subprocess.run([TEST_APP, "--app-id=tarnwick.messenger.exitcodes", *args],
                                      env=self.rig.env, capture_output=True,
                                      timeout=START_TIMEOUT)
                self.assertEqual(done.returncode, code, done.stderr.decode(errors="replace")[-2000:])
                self.assertIn(text, done.stderr.decode(errors="replace"))
                # Its main queue closed with its loop.
                self.assertIn("after its loop the shell refused a post",
                              done.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
