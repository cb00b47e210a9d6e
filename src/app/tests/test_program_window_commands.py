"""The window and link commands and desktop_open_window, called from the
pages of the real program's windows under openbox: the caption actions,
always on top, the compact layout, outside links reaching the desktop's
handler as one argument, and the windows opened by label."""

import time
import unittest

from selenium.common.exceptions import WebDriverException

from program_rig import START_TIMEOUT, ProgramTestCase, wait_for

REFUSED = "Only http, https, and mailto links can be opened."
UNSUPPORTED = "Unsupported window control action."


class ProgramWindowCommandsTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    def tearDown(self):
        self.driver.switch_to.window(self.main_handle)
        for label in ("settings", "group-create", "chat-dm-42", "chat-dm-43", "chat-group-9"):
            if self.window(label):
                self.window(label, "close")
                wait_for(lambda: self.window(label) is None, START_TIMEOUT, f"{label} closed")
        self.window("main", "show")

    def invoke_from(self, handle, name, args=None):
        self.driver.switch_to.window(handle)
        return self.rig.invoke(self.driver, name, args or {})

    def open(self, **args):
        return self.invoke_from(self.main_handle, "desktop_open_window", args)

    def open_page(self, label, url_part, **args):
        self.assertEqual(self.open(**args), {"ok": None})
        self.wait_window(label, lambda s: s["visible"], f"{label} shown")
        return self.wait_page(url_part)

    def test_window_control_from_a_conversation_window(self):
        chat = self.open_page("chat-dm-43", "id=43", mode="chat", kind="dm", id="43")
        for action in ("Close", " drag", "maximize ", "", "DRAG"):
            self.assertEqual(self.invoke_from(chat, "desktop_window_control", {"action": action}),
                             {"error": UNSUPPORTED, "type": "string"}, action)
        self.assertEqual(self.invoke_from(chat, "desktop_window_control", {"action": "drag"})["error"],
                         "Could not drag window: no mouse button is pressed")

        before = self.window("chat-dm-43")
        self.assertEqual(self.invoke_from(chat, "desktop_window_control", {"action": "maximize"}),
                         {"ok": None})
        self.wait_window("chat-dm-43", lambda s: s["maximized"] and s["width"] > before["width"], "maximized")
        self.invoke_from(chat, "desktop_window_control", {"action": "maximize"})
        self.wait_window("chat-dm-43", lambda s: not s["maximized"] and
                         (s["width"], s["height"]) == (before["width"], before["height"]), "restored")

        # The page's own title bar: a press there asks for "drag", and the
        # window follows the held button.
        self.invoke_from(chat, "desktop_apply_v043_geometry", {"mode": "chat"})
        start = self.wait_window("chat-dm-43", lambda s: (s["width"], s["height"]) == (420, 340) and
                                 not s["maximized"], "chat at 420 × 340")
        # Centred on the 1280 × 800 screen, as "roster" is below.
        start = self.wait_window("chat-dm-43", lambda s: abs(s["x"] - (1280 - 420) // 2) <= 30 and
                                 abs(s["y"] - (800 - 340) // 2) <= 30, "chat centred")
        x, y = start["x"] + 150, start["y"] + 16
        self.rig.xdotool("mousemove", "--sync", x, y)
        self.rig.xdotool("mousedown", 1)
        time.sleep(0.5)
        for step in range(1, 6):
            self.rig.xdotool("mousemove", "--sync", x + step * 20, y + step * 14)
            time.sleep(0.1)
        self.rig.xdotool("mouseup", 1)
        self.wait_window("chat-dm-43", lambda s: s["x"] >= start["x"] + 60 and s["y"] >= start["y"] + 40,
                         "the chat moved by a drag of its title bar")

        self.assertEqual(self.invoke_from(chat, "desktop_window_control", {"action": "minimize"}),
                         {"ok": None})
        self.wait_window("chat-dm-43", lambda s: s["minimized"], "minimized")
        # "close" from a conversation closes it; from the buddy list it hides it.
        # (Not awaited, and made after the script has returned: the window
        # and its page go with the call, and a script whose page is gone
        # before it answers fails in the driver. On a loaded machine the
        # timer can still run before the driver has read the answer: the
        # closed window below is what counts.)
        self.driver.switch_to.window(chat)
        try:
            self.driver.execute_script(
                "setTimeout(() => window.tarnwickShell.core.invoke('desktop_window_control', {action: 'close'})"
                ".catch(() => {}), 0)")
        except WebDriverException:
            pass
        wait_for(lambda: self.window("chat-dm-43") is None, START_TIMEOUT, "the chat closed")
        self.assertEqual(self.invoke_from(self.main_handle, "desktop_window_control", {"action": "close"}),
                         {"ok": None})
        self.wait_window("main", lambda s: not s["visible"], "main hidden")
        self.window("main", "show")
        self.assertEqual(self.invoke_from(self.main_handle, "desktop_close_current"), {"ok": None})
        self.wait_window("main", lambda s: not s["visible"], "main hidden again")
        self.window("main", "show")
        self.wait_window("main", lambda s: s["visible"], "main shown")

    def test_always_on_top_and_the_compact_layout(self):
        xid = self.x_window("Tarnwick Messenger")
        above = lambda: "_NET_WM_STATE_ABOVE" in self.rig.xprop(xid, "_NET_WM_STATE")  # noqa: E731
        self.assertEqual(self.invoke_from(self.main_handle, "desktop_set_always_on_top", {"enabled": False}),
                         {"ok": False})
        self.assertEqual(self.invoke_from(self.main_handle, "desktop_set_always_on_top", {"enabled": True}),
                         {"ok": True})
        wait_for(above, START_TIMEOUT, "the window kept above")
        self.assertEqual(self.invoke_from(self.main_handle, "desktop_set_always_on_top", {"enabled": False}),
                         {"ok": False})
        wait_for(lambda: not above(), START_TIMEOUT, "the window no longer kept above")
        self.assertEqual(self.invoke_from(self.main_handle, "desktop_set_always_on_top", {"enabled": 1})["error"],
                         "invalid args `enabled` for command `desktop_set_always_on_top`: "
                         "expected a boolean, found an integer")

        # Other modes move nothing.
        self.window("main", "set_size", width=330, height=500)
        self.window("main", "move", x=20, y=30)
        placed = self.wait_window("main", lambda s: (s["width"], s["x"], s["y"]) == (330, 20, 30), "main placed")
        for mode in ("settings", "group-create", "", "Roster"):
            self.assertEqual(self.invoke_from(self.main_handle, "desktop_apply_v043_geometry", {"mode": mode}),
                             {"ok": None})
        time.sleep(0.5)
        now = self.window("main")
        self.assertEqual([now[k] for k in ("x", "y", "width", "height")],
                         [placed[k] for k in ("x", "y", "width", "height")])
        # "roster": 280 × 480, centred on the 1280 × 800 screen.
        self.invoke_from(self.main_handle, "desktop_apply_v043_geometry", {"mode": "roster"})
        main = self.wait_window("main", lambda s: (s["width"], s["height"]) == (280, 480) and s["x"] > 100,
                                "main compact and centred")
        self.assertLessEqual(abs(main["x"] - (1280 - 280) // 2), 30, main)
        self.assertLessEqual(abs(main["y"] - (800 - 480) // 2), 30, main)

    def test_outside_links_reach_the_handler_as_one_argument(self):
        log = self.rig.link_log
        opened = ["https://example.test/A?b=1", "HTTP://EXAMPLE.COM/A", "mailto:ann@example.test",
                  "https://x.test/" + "a" * (2048 - 15)]
        sent = ["  https://example.test/A?b=1  ", "HTTP://EXAMPLE.COM/A", "mailto:ann@example.test", opened[3]]
        for url in sent:
            self.assertEqual(self.invoke_from(self.main_handle, "desktop_open_external", {"url": url}),
                             {"ok": None}, url[:40])
        for url in ("file:///etc/passwd", "ftp://example.test/", "javascript:alert(1)",
                    "https://x.test/a b", "https://x.test/a\tb", "https://x.test/a\u00a0b",
                    "https://x.test/a\u2028b", "https://x.test/a\nb", "", "   ", opened[3] + "b"):
            self.assertEqual(self.invoke_from(self.main_handle, "desktop_open_external", {"url": url}),
                             {"error": REFUSED, "type": "string"}, url[:40])
        # The handler is started once per link, each time with one argument.
        records = wait_for(lambda: log.exists() and log.read_text().count("]\n") == 4 and log.read_text(),
                           START_TIMEOUT, "four handler records")
        entries = sorted(records.split("1\n")[1:])
        self.assertEqual(entries, sorted(f"[{url}]\n" for url in opened))
        time.sleep(1)
        self.assertEqual(log.read_text().count("]\n"), 4)

    def test_windows_opened_by_label(self):
        settings = self.open_page("settings", "desktop=settings", mode="settings")
        s = self.window("settings")
        self.assertEqual((s["width"], s["height"]), (610, 560))
        self.driver.switch_to.window(settings)
        self.rig.save_screenshot(self.driver, "program-settings-window.png")
        self.window("main", "focus")
        self.wait_window("main", lambda s: s["focused"], "main focused")
        # Again: the same window, brought forward and focused.
        self.assertEqual(self.open(mode="settings", title="Another"), {"ok": None})
        self.wait_window("settings", lambda s: s["focused"], "settings focused")
        self.assertEqual(sum(1 for h in self.driver.window_handles
                             if (self.driver.switch_to.window(h) or True)
                             and "desktop=settings" in self.driver.current_url), 1)
        self.assertEqual(len(self.visible_windows("Messenger Settings")), 1)
        self.assertIn(settings, self.driver.window_handles)

        # Overlapping requests for one new label: one window, both answered null.
        self.driver.switch_to.window(self.main_handle)
        answers = self.driver.execute_async_script("""
            const done = arguments[0];
            const open = () => window.tarnwickShell.core.invoke('desktop_open_window', {mode: 'group-create'})
              .then((v) => ({ok: v}), (e) => ({error: String(e)}));
            Promise.all([open(), open(), open()]).then(done);""")
        self.assertEqual(answers, [{"ok": None}] * 3)
        g = self.wait_window("group-create", lambda s: s["visible"], "group-create shown")
        self.assertEqual((g["width"], g["height"]), (470, 520))
        self.assertEqual(len(self.visible_windows("Create Group Chat")), 1)

        for args, text in (({"mode": "Settings"}, "Unsupported desktop window type."),
                           ({"mode": "chat", "kind": "DM", "id": "7"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "x", "id": "7"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm", "id": "0"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm", "id": "-5"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm", "id": "abc"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm", "id": ""}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm", "id": "+"}, "Invalid conversation window request."),
                           ({"mode": "chat", "kind": "dm", "id": "9223372036854775808"},
                            "Invalid conversation window request.")):
            self.assertEqual(self.open(**args), {"error": text, "type": "string"}, args)

        # "+42": the conversation of 42, labelled and addressed as such.
        chat = self.open_page("chat-dm-42", "kind=dm&id=42", mode="chat", kind="dm", id="+42", title="   ")
        c = self.window("chat-dm-42")
        self.assertEqual((c["width"], c["height"]), (420, 340))
        self.assertEqual(len(self.visible_windows("Conversation")), 1)
        self.driver.switch_to.window(chat)
        self.rig.save_screenshot(self.driver, "program-chat-window.png")
        # Minimized, asked for again with another title: restored, its title kept.
        self.window("chat-dm-42", "minimize")
        self.wait_window("chat-dm-42", lambda s: s["minimized"], "chat minimized")
        self.assertEqual(self.open(mode="chat", kind="dm", id="42", title="Ann"), {"ok": None})
        self.wait_window("chat-dm-42", lambda s: not s["minimized"] and s["visible"], "chat restored")
        self.assertEqual(self.visible_windows("Ann"), [])
        self.assertEqual(len(self.visible_windows("Conversation")), 1)
        self.assertIn(chat, self.driver.window_handles)

        # A group conversation: its size, its title with the spaces kept,
        # shrinking stops at the minimum. (The page's own one-time compact
        # layout is marked done first, so the window keeps its opening size.)
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script(
            "localStorage.setItem('tarnmsg:v043-compact-geometry:chat:group:9', '1')")
        self.open_page("chat-group-9", "kind=group&id=9", mode="chat", kind="group", id="9", title=" Ann ")
        g = self.window("chat-group-9")
        self.assertEqual((g["width"], g["height"]), (450, 380))
        self.assertEqual(len(self.visible_windows(" Ann ")), 1)
        self.window("chat-group-9", "set_size", width=100, height=100)
        self.wait_window("chat-group-9", lambda s: (s["width"], s["height"]) == (340, 280),
                         "the group window at its minimum")
        self.rig.save_window_screenshots(self.driver, "program-windows")
        self.rig.save_screen_or_skip("program-windows-screen.png", self.driver)


if __name__ == "__main__":
    unittest.main()
