"""The program's tray and window events: the menu as a tray host reads it,
show and hide, the secondary activation, the network's status line (its
first text, then every text the running node reports, in their order, also
when they come from several runtime threads); a close of the buddy list
hides it and keeps its page, a conversation's close ends its page; Quit
ends the program with 0, once, showing the stopping status with the buddy
list still on screen."""

import os
import subprocess
import time
import unittest

from program_rig import MAIN_TITLE, PROGRAM, START_TIMEOUT, ProgramTestCase, wait_for

STARTING = "Lumerk: starting…"
STOPPING = "Lumerk: stopping…"


class ProgramTrayTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    def setUp(self):
        self.window("main", "show")
        self.window("main", "focus")
        self.wait_window("main", lambda s: s["visible"] and s["focused"] and not s["minimized"],
                         "main shown and focused")
        self.driver.switch_to.window(self.main_handle)

    def menu(self):
        return [e for e in self.rig.tray.menu(self.tray_item()) if e["visible"]]

    def announced_since(self, before):
        return [label for _s, _id, label in self.rig.tray.label_changes()[before:]]

    def set_until_announced(self, text):
        """Sets the status line to `text` until the tray host is told of it.
        The menu tells a host only of changes to entries it has been sent,
        so it is read first, as a host does to show it; and it sends its
        changes when the main loop is idle, so a text of the node's own
        (it reports one every few seconds) set before that replaces this
        one. The menu is read and the text set again every two seconds
        until the change is announced."""
        before = len(self.rig.tray.label_changes())
        set_at = None

        def announced():
            nonlocal set_at
            if text in self.announced_since(before):
                return True
            if set_at is None or time.monotonic() - set_at > 2.0:
                self.menu()
                self.call("test_status_text", {"text": text})
                set_at = time.monotonic()
            return False
        wait_for(announced, START_TIMEOUT, f"the status line's change to {text!r}")

    def status_lines(self):
        """{"reported": every text the network reported, "shown": every
        text the status line was set to, its first one included}."""
        return self.call("test_status_lines")

    def test_the_menu(self):
        # The line starts with its own text and then shows what the node
        # reports (its first report is the same text), nothing else; the
        # tray host reads the last of them.
        def settled():
            lines, label = self.status_lines(), self.menu()[0]["label"]
            return (lines, label) if lines["shown"][-1] == label else None
        lines, label = wait_for(settled, START_TIMEOUT, "the status line to show the last text")
        self.assertEqual(lines["shown"][0], STARTING)
        self.assertEqual(lines["reported"][0], STARTING)
        self.assertEqual(lines["shown"][1:], lines["reported"][:len(lines["shown"]) - 1])
        menu = self.menu()
        self.assertEqual([(e["label"], e["enabled"], e["separator"]) for e in menu][1:], [
            ("", True, True),
            ("Show Buddy List", True, False),
            ("Hide Buddy List", True, False),
            ("Quit", True, False),
        ])
        self.assertEqual([e["shortcut"] for e in menu], [None] * 5)
        props = self.rig.tray.properties(self.tray_item())
        self.assertEqual(props["Title"], "Tarnwick Messenger")
        # The program's own picture, from the folder it wrote it to.
        self.assertEqual(props["IconName"], "tray-icon-16")
        self.assertTrue(props.get("IconThemePath", "").endswith("/cache/tarnwick.messenger"), props)

    def test_show_hide_and_the_secondary_activation(self):
        item = self.tray_item()
        self.rig.tray.click(item, "Hide Buddy List")
        self.wait_window("main", lambda s: not s["visible"], "main hidden by the tray")
        self.rig.tray.secondary_activate(item)
        self.wait_window("main", lambda s: s["visible"] and s["focused"], "main shown by the secondary activation")
        self.window("main", "minimize")
        self.wait_window("main", lambda s: s["minimized"], "main minimized")
        self.rig.tray.click(item, "Show Buddy List")
        self.wait_window("main", lambda s: s["visible"] and s["focused"] and not s["minimized"],
                         "main unminimized, shown and focused by the tray")
        # The disabled status line does nothing.
        self.rig.tray.click(item, self.menu()[0]["label"])
        self.assertTrue(self.window()["visible"])

    def test_the_status_line_shows_the_networks_text(self):
        # The running node reports its own texts every few seconds: each
        # text here is seen in the line's announced changes, and in the
        # line as the program last set it.
        for text in ("Lumerk: attaching", STARTING):
            self.set_until_announced(text)
            self.assertIn(text, self.status_lines()["shown"])
            self.assertFalse(self.menu()[0]["enabled"])

    def test_texts_from_several_threads_are_shown_in_their_order(self):
        texts = [f"Lumerk: text {i:03} of 100" for i in range(100)]
        self.menu()  # as a host that shows the menu has read it
        before = len(self.rig.tray.label_changes())
        answer = self.call("test_status_texts", {"texts": texts})
        self.assertGreaterEqual(answer["threads"], min(2, os.cpu_count() or 1), answer)

        def all_shown():
            lines = self.status_lines()
            return lines if [t for t in lines["shown"] if t in texts] == texts else None
        lines = wait_for(all_shown, START_TIMEOUT, "the hundred texts shown")
        # Every text the line took since the start, the node's own included,
        # in the order reported.
        self.assertEqual(lines["shown"][1:], lines["reported"][:len(lines["shown"]) - 1])
        # The tray host is told of them in their order (of fewer, as the
        # menu sends only the last change of each idle pass of the main
        # loop), and of a text set after them last.
        end = "Lumerk: text end"
        self.set_until_announced(end)
        changes = self.announced_since(before)
        first_end = changes.index(end)
        announced = [label for label in changes[:first_end] if label in texts]
        self.assertEqual(announced, sorted(announced))
        self.assertEqual([label for label in changes[first_end:] if label in texts], [])

    def test_closing_the_buddy_list_keeps_its_page(self):
        self.driver.execute_script("window.trayTestMarker = 'kept';")
        self.rig.close_by_window_manager(self.x_window(MAIN_TITLE),
                                         lambda: not self.window("main")["visible"], "main hidden by its close")
        self.assertTrue(self.running())
        self.assertTrue(self.has_owner(self.tray_item()[0]))
        self.rig.tray.click(self.tray_item(), "Show Buddy List")
        self.wait_window("main", lambda s: s["visible"] and s["focused"], "main shown again")
        self.driver.switch_to.window(self.main_handle)
        self.assertEqual(self.driver.execute_script("return window.trayTestMarker;"), "kept")
        self.rig.save_screen_or_skip("program-tray-main-shown-again.png", self.driver)

    def test_the_close_button_is_drawn_plain_after_the_trays_show(self):
        # The × clicked with the mouse hides the buddy list; the pointer
        # goes elsewhere, and the tray host's Show Buddy List brings the
        # window back: its × has no hover colour, seconds later too.
        looks = ("const look = (s) => getComputedStyle(document.querySelector(s)).backgroundImage;"
                 "return [look('#authWindow:not([hidden]) .window-close, #buddyWindow:not([hidden]) .window-close'),"
                 " look('#authWindow:not([hidden]) .window-minimize, #buddyWindow:not([hidden]) .window-minimize')];")
        centre = self.driver.execute_script(
            "const r = document.querySelector('#authWindow:not([hidden]) .window-close,"
            " #buddyWindow:not([hidden]) .window-close').getBoundingClientRect();"
            "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
        xid = self.x_window(MAIN_TITLE)
        self.rig.xdotool("mousemove", "--window", xid, *centre)
        hovered, plain = wait_for(lambda: (lambda c, m: (c, m) if c != m else None)(*self.driver.execute_script(looks)),
                                  START_TIMEOUT, "the × drawn hovered")
        self.rig.xdotool("click", "1")
        self.wait_window("main", lambda s: not s["visible"], "main hidden by its ×")
        self.rig.xdotool("mousemove", "5", "790")
        self.rig.tray.click(self.tray_item(), "Show Buddy List")
        self.wait_window("main", lambda s: s["visible"] and s["focused"], "main shown by the tray")
        self.driver.switch_to.window(self.main_handle)
        shown = time.monotonic()
        for after in (1.5, 4.5):
            time.sleep(max(0.0, shown + after - time.monotonic()))
            close, _ = self.driver.execute_script(looks)
            if close != plain:
                self.rig.save_whole_screen(f"program-tray-close-hovered-{after}s.png")
            self.assertEqual(close, plain, f"the × {after} s after the tray's Show, the pointer elsewhere, is drawn "
                                           f"hovered ({hovered})")
        self.rig.save_whole_screen("program-tray-close-plain-after-show.png")

    def test_closing_a_conversation_ends_its_page(self):
        for round_ in ("first", "second"):
            with self.subTest(round=round_):
                self.open_chat()
                self.wait_page("desktop=chat")
                self.assertIsNone(self.driver.execute_script("return window.trayTestMarker || null;"))
                self.driver.execute_script("window.trayTestMarker = 'chat';")
                self.rig.close_by_window_manager(self.x_window("Conversation"),
                                                 lambda: self.window("chat-dm-7") is None, "the chat destroyed")
                self.driver.switch_to.window(self.main_handle)
                self.assertEqual(len(self.driver.window_handles), 1)
        self.assertTrue(self.window()["visible"])


class ProgramQuitTest(ProgramTestCase):
    """The program started as a user starts it (no driver), so its exit code
    can be read."""

    def wait_painted(self, xid):
        """Until the page shows its desktop layout: its green title bar in
        the window's top left corner (the start's layout has none). For the
        screen shot only: a page still starting does not fail the test."""
        geometry = dict(line.split("=", 1) for line in
                        self.rig.xdotool("getwindowgeometry", "--shell", xid).split())
        x, y = int(geometry["X"]) + 4, int(geometry["Y"]) + 4
        try:
            wait_for(lambda: (lambda r, g, b: g > r + 10 and g > b)(*self.rig.screen_pixel(x, y)),
                     START_TIMEOUT, "the page's title bar", interval=0.3)
        except Exception as e:
            print(f"no title bar seen before the shot: {e}")

    def status_line(self, item):
        """The menu's first line while the program still answers on its
        main loop, else None."""
        try:
            return self.rig.tray.menu(item)[0]["label"]
        except Exception:
            return None

    def test_quit_clicked_twice_ends_once_with_0(self):
        # The test build holds the end of its loop after the network has
        # stopped, as a slow shut-down would: the program can be watched
        # between Quit and its end.
        env = {**self.rig.env, "TARNWICK_TEST_QUIT_HOLD_MS": "3000"}
        program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        samples = []
        try:
            item = self.tray_item()
            wait_for(lambda: self.visible_windows(MAIN_TITLE), START_TIMEOUT, "the buddy list")
            self.wait_painted(self.x_window(MAIN_TITLE))
            self.rig.save_screen_or_skip("program-tray-before-quit.png")
            before = len(self.rig.tray.label_changes())
            self.rig.tray.click_unanswered(item, "Quit", times=2)
            wait_for(lambda: self.status_line(item) == STOPPING, START_TIMEOUT, "the stopping status line")
            # Until the loop stops answering: is "main" on screen, and does
            # the program still show the stopping line after that look?
            while program.poll() is None:
                visible = bool(self.visible_windows(MAIN_TITLE))
                line = self.status_line(item)
                if line is None:
                    break
                samples.append((visible, line))
            _out, err = program.communicate(timeout=START_TIMEOUT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        self.assertEqual(program.returncode, 0, err.decode(errors="replace")[-2000:])
        self.assertTrue(samples, "the program was not seen between Quit and its end")
        hidden = sum(1 for visible, _line in samples if not visible)
        self.assertEqual((hidden, {line for _visible, line in samples}), (0, {STOPPING}),
                         f"of {len(samples)} looks at the quitting program")
        changes = [label for _sender, _id, label in self.rig.tray.label_changes()[before:]
                   if label.startswith("Lumerk:")]
        # Shown once, and the last text the program announced.
        self.assertEqual(changes, [STOPPING])
        self.assertFalse(self.running())


if __name__ == "__main__":
    unittest.main()
