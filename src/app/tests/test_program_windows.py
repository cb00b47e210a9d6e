"""The program's start and windows: a second start brings the running buddy
list back (from minimized and from the tray) and ends with 0; a new message
draws attention as the table below says; closing the buddy list hides it."""

import subprocess
import unittest

from program_rig import MAIN_TITLE, PROGRAM, START_TIMEOUT, ProgramTestCase, wait_for


class ProgramWindowsTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    def setUp(self):
        # Each test starts with the buddy list shown and focused, and no
        # conversation window.
        if self.window("chat-dm-7"):
            self.window("chat-dm-7", "close")
            wait_for(lambda: self.window("chat-dm-7") is None, START_TIMEOUT, "chat closed")
        self.call("test_window", {"label": "main", "action": "show"})
        self.window("main", "focus")
        self.wait_window("main", lambda s: s["focused"] and not s["minimized"], "main focused")

    def test_the_buddy_list_opens_with_the_tray(self):
        main = self.window()
        self.assertEqual((main["width"], main["height"]), (280, 480))
        self.assertEqual(len(self.rig.tray.items()), 1)
        props = self.rig.tray.properties(self.tray_item())
        self.assertEqual(props["Title"], "Tarnwick Messenger")
        labels = [e["label"] for e in self.rig.tray.menu(self.tray_item()) if e["visible"]]
        # The status line shows the running node's texts (its own test is
        # the tray's).
        self.assertTrue(labels[0].startswith("Lumerk: "), labels)
        self.assertEqual(labels[1:], ["", "Show Buddy List", "Hide Buddy List", "Quit"])
        self.rig.save_screenshot(self.driver, "program-buddy-list.png")
        self.rig.save_screen_or_skip("program-screen.png", self.driver)

    def test_a_second_start_brings_the_buddy_list_back_and_ends(self):
        for how, state in (("minimize", lambda s: s["minimized"]),
                           ("hide", lambda s: not s["visible"])):
            with self.subTest(how=how):
                self.window("main", how)
                self.wait_window("main", state, f"main after {how}")
                done = subprocess.run([PROGRAM], env=self.rig.env, capture_output=True,
                                      timeout=START_TIMEOUT)
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
                self.wait_window("main", lambda s: s["visible"] and not s["minimized"]
                                 and s["focused"], "main shown, restored and focused")
                self.assertEqual(len(self.rig.tray.items()), 1)
                self.assertEqual(len(self.visible_windows(MAIN_TITLE)), 1)
                self.assertEqual(len(self.driver.window_handles), 1)

    def test_closing_the_buddy_list_hides_it_and_the_tray_shows_it(self):
        # As the window manager's close button asks.
        self.window("main", "close")
        self.wait_window("main", lambda s: not s["visible"], "main hidden by its close")
        self.rig.tray.click(self.tray_item(), "Show Buddy List")
        self.wait_window("main", lambda s: s["visible"] and s["focused"], "main shown by the tray")
        self.rig.tray.click(self.tray_item(), "Hide Buddy List")
        self.wait_window("main", lambda s: not s["visible"], "main hidden by the tray")

    def test_the_pages_commands_through_the_bridge(self):
        invoke = lambda name, args: self.rig.invoke(self.driver, name, args)  # noqa: E731
        self.driver.switch_to.window(self.main_handle)
        self.assertEqual(invoke("desktop_api", {"action": "Roster"}),
                         {"error": "Unsupported local Messenger action: Roster", "type": "string"})
        self.assertEqual(invoke("desktop_api", {"action": "roster", "params": {"peerId": 7}})["error"],
                         "invalid args `params` for command `desktop_api`: expected a string for member "
                         "`peerId`, found an integer")
        self.assertEqual(invoke("Desktop_api", {"action": "roster"})["error"],
                         "command Desktop_api not found")
        status = invoke("desktop_secure_status", {})
        self.assertIn("ok", status, status)
        self.assertIsInstance(status["ok"], dict)
        self.assertEqual(invoke("desktop_open_window", {"kind": "dm"})["error"],
                         "invalid args `mode` for command `desktop_open_window`: command "
                         "desktop_open_window missing required key mode")
        # This build has no release key: the update check refuses before any request.
        self.assertEqual(invoke("desktop_check_update", {}),
                         {"error": "This build was not release-signed for in-app updates.", "type": "string"})
        self.assertEqual(invoke("desktop_install_update", {}),
                         {"error": "This build was not release-signed for in-app updates.", "type": "string"})

    def test_many_concurrent_calls_are_each_answered_once(self):
        self.driver.switch_to.window(self.main_handle)
        answers = self.driver.execute_async_script("""
            const done = arguments[0];
            const invoke = window.tarnwickShell.core.invoke;
            const calls = [];
            for (let i = 0; i < 300; i++) {
              calls.push(invoke('desktop_api', {action: 'Roster' + i}).then(
                (v) => ({ok: v}), (e) => ({error: e})));
            }
            Promise.all(calls).then(done);""")
        self.assertEqual(answers, [{"error": f"Unsupported local Messenger action: Roster{i}"}
                                   for i in range(300)])
        # The one waiting is the question itself.
        self.assertEqual(self.call("test_calls")["pending"], 1)

        # Calls from a window that closes while they run: the window goes,
        # their answers are dropped, no call is left waiting.
        self.open_chat()
        chat = self.wait_page("desktop=chat")
        self.driver.execute_script("""
            for (let i = 0; i < 100; i++)
              window.tarnwickShell.core.invoke('desktop_api', {action: 'roster'}).catch(() => {});""")
        self.driver.switch_to.window(self.main_handle)
        self.window("chat-dm-7", "close")
        wait_for(lambda: self.window("chat-dm-7") is None, START_TIMEOUT, "chat closed")
        wait_for(lambda: self.call("test_calls")["pending"] == 1, START_TIMEOUT, "no call waiting")
        self.assertNotIn(chat, self.driver.window_handles)

    def test_a_nudge_reaches_its_conversations_page(self):
        # Posted from a runtime thread, as an arrival is; each page counts
        # the nudges it saw.
        count = ("window.__nudges = 0;"
                 "window.addEventListener('tarnwick-nudge', () => { window.__nudges += 1; });")
        seen_by = {}
        self.open_chat()
        seen_by["chat-dm-7"] = self.wait_page("desktop=chat&kind=dm&id=7")
        self.driver.execute_script(count)
        self.open_chat("chat-group-7", "group", 7)
        seen_by["chat-group-7"] = self.wait_page("desktop=chat&kind=group&id=7")
        self.driver.execute_script(count)
        seen_by["main"] = self.main_handle
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script(count)

        def nudges():
            out = {}
            for label, handle in seen_by.items():
                self.driver.switch_to.window(handle)
                out[label] = self.driver.execute_script("return window.__nudges")
            return out

        # A receipt or typing state: only its conversation's window; a new
        # row: that window and the buddy list; a conversation without a
        # window: nothing.
        for args, expected in (
                ({"kind": "dm", "id": 7}, {"chat-dm-7": 1, "chat-group-7": 0, "main": 0}),
                ({"kind": "group", "id": 7, "newRow": True}, {"chat-dm-7": 1, "chat-group-7": 1, "main": 1}),
                ({"kind": "dm", "id": 8}, {"chat-dm-7": 1, "chat-group-7": 1, "main": 1})):
            with self.subTest(args=args):
                self.assertIs(self.call("test_nudge", args), True)
                # The answer follows the nudge's script through the main
                # loop; the script itself runs in the page's process.
                wait_for(lambda: nudges() == expected, START_TIMEOUT, f"nudges after {args}", interval=0.2)
        self.window("chat-group-7", "close")
        wait_for(lambda: self.window("chat-group-7") is None, START_TIMEOUT, "group chat closed")
        self.driver.switch_to.window(self.main_handle)

    def attention(self):
        return {label: (s or {}).get("attention") for label in ("main", "chat-dm-7")
                for s in [self.window(label)]}

    def test_attention_for_a_new_message(self):
        # The buddy list focused, no conversation window: nothing.
        self.call("test_request_chat_attention", {"kind": "dm", "id": 7})
        self.assertEqual(self.attention(), {"main": False, "chat-dm-7": None})

        # The conversation's own window focused: nothing.
        self.open_chat()
        self.rig.xdotool("windowactivate", "--sync", self.x_window("Conversation"))
        self.wait_window("chat-dm-7", lambda s: s["focused"], "the chat focused")
        self.call("test_request_chat_attention", {"kind": "dm", "id": 7})
        self.assertEqual(self.attention(), {"main": False, "chat-dm-7": False})

        # Unfocused: only it flashes; another conversation's message, with
        # the buddy list focused, flashes nothing.
        self.window("main", "focus")
        self.wait_window("main", lambda s: s["focused"], "main focused")
        self.call("test_request_chat_attention", {"kind": "group", "id": 7})
        self.assertEqual(self.attention(), {"main": False, "chat-dm-7": False})
        self.call("test_request_chat_attention", {"kind": "dm", "id": 7})
        self.assertEqual(self.attention(), {"main": False, "chat-dm-7": True})
        chat = self.x_window("Conversation")
        wait_for(lambda: "urgency" in self.rig.xprop(chat, "WM_HINTS").lower(), START_TIMEOUT,
                 "the chat's urgency hint")
        # Focusing it clears it.
        self.rig.xdotool("windowactivate", "--sync", chat)
        self.wait_window("chat-dm-7", lambda s: s["focused"] and not s["attention"],
                         "the chat's request cleared by its focus")
        self.window("chat-dm-7", "close")
        wait_for(lambda: self.window("chat-dm-7") is None, START_TIMEOUT, "chat closed")

        # No conversation window, the buddy list in the tray: it comes back
        # minimized, not focused, flashing.
        self.window("main", "hide")
        self.wait_window("main", lambda s: not s["visible"], "main hidden")
        self.call("test_request_chat_attention", {"kind": "dm", "id": 7})
        main = self.wait_window("main", lambda s: s["visible"] and s["minimized"],
                                "main shown minimized")
        self.assertFalse(main["focused"])
        self.assertTrue(main["attention"])
        xid = self.x_window(MAIN_TITLE)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.rig.xprop(xid, "_NET_WM_STATE"),
                 START_TIMEOUT, "the window manager's minimized state")
        wait_for(lambda: "urgency" in self.rig.xprop(xid, "WM_HINTS").lower(), START_TIMEOUT,
                 "main's urgency hint")
        # Minimized and not focused: a second message asks again, nothing else.
        self.call("test_request_chat_attention", {"kind": "dm", "id": 7})
        self.assertTrue(self.window()["minimized"])
        # Brought back and focused, its request is cleared.
        self.rig.tray.click(self.tray_item(), "Show Buddy List")
        self.wait_window("main", lambda s: s["focused"] and not s["attention"],
                         "main's request cleared by its focus")


if __name__ == "__main__":
    unittest.main()
