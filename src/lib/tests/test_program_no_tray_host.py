"""A desktop without a tray host (GNOME without an extension, a bare window
manager): nothing could bring a hidden buddy list back, so closing it quits
as the tray's Quit does (exit 0, the stopping status), and its close
buttons say "Quit". When a host appears later, a close hides the buddy list
to the tray again and the buttons say "Close"."""

import subprocess
import time
import unittest

from program_rig import MAIN_TITLE, PROGRAM, START_TIMEOUT, ProgramRig, ProgramTestCase, wait_for
from tray_host import TrayHost


class RigWithoutTrayHost(ProgramRig):
    def _start_tray_and_driver(self) -> None:
        super()._start_tray_and_driver()
        # The rig's host goes before any program starts, and is gone from
        # the bus (its name without an owner) when the first one does.
        self.tray.stop()
        self.tray.release()
        wait_for(lambda: not self._watcher_owned(), START_TIMEOUT, "the tray host's name to have no owner")

    def _watcher_owned(self) -> bool:
        r = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.kde.StatusNotifierWatcher"],
            env=self.env, capture_output=True, text=True, timeout=START_TIMEOUT)
        return "boolean true" in r.stdout


class NoTrayHostTest(ProgramTestCase):
    @classmethod
    def make_rig(cls):
        return RigWithoutTrayHost()

    def close_titles(self):
        self.driver.switch_to.window(self.main_handle)
        return self.driver.execute_script(
            "return [...document.querySelectorAll('.window-close')].map((b) => b.title);")

    def test_1_closing_the_buddy_list_quits_with_0(self):
        driver = self.start_program()
        self.rig.call(driver, "test_sign_up", {"name": "notray"})
        titles = wait_for(lambda: (lambda t: t if t and set(t) == {"Quit"} else None)(self.close_titles()),
                          START_TIMEOUT, "the close buttons to say Quit")
        self.assertEqual(set(titles), {"Quit"})
        self.hover_close_button()
        self.rig.save_screen_or_skip("program-no-tray-host.png", driver)
        self.quit_by_close()
        # Started as a user starts it, signed in again: the close ends it.
        program = subprocess.Popen([PROGRAM], env=self.rig.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            # The program looks for a host as it starts, beside the buddy
            # list's first showing; a close that comes before that look
            # hides the list, as with a host. Shown again by a second start,
            # as a user would, and closed again: the close after the look
            # quits.
            for attempt in range(3):
                wait_for(lambda: self.visible_windows(MAIN_TITLE), START_TIMEOUT, "the buddy list")
                self.rig.close_by_window_manager(
                    self.x_window(MAIN_TITLE),
                    lambda: program.poll() is not None or not self.visible_windows(MAIN_TITLE),
                    "the program to end")
                try:
                    # Gone with the program still there after its stop's
                    # time: the list was hidden.
                    _out, err = program.communicate(timeout=START_TIMEOUT)
                    break
                except subprocess.TimeoutExpired:
                    self.assertLess(attempt, 2, "every close hid the buddy list")
                subprocess.run([PROGRAM], env=self.rig.env, capture_output=True, timeout=START_TIMEOUT, check=True)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        if program.returncode != 0:
            # The whole standard error, every stack of a sanitizer's report
            # in it, beside the screen shots; the message shows its end.
            text = (err or b"").decode(errors="replace")
            kept = self.rig.screenshot_path("program-no-tray-host-stderr.txt")
            kept.parent.mkdir(parents=True, exist_ok=True)
            kept.write_text(text)
            self.fail(f"the program exited {program.returncode}; its whole standard error is in {kept}; "
                      f"its end:\n{text[-2000:]}")
        self.assertFalse(self.running())

    def test_2_with_a_host_that_appears_a_close_hides_again(self):
        self.start_program()
        wait_for(lambda: set(self.close_titles() or []) == {"Quit"}, START_TIMEOUT, "Quit without a host")
        host = TrayHost(self.rig.bus_address)
        host.start()
        self.rig.tray = host
        try:
            wait_for(lambda: set(self.close_titles() or []) == {"Close"}, START_TIMEOUT,
                     "the close buttons to say Close once a host is there")
            self.rig.close_by_window_manager(self.x_window(MAIN_TITLE),
                                             lambda: not self.window()["visible"], "the buddy list hidden")
            self.assertTrue(self.running())
            self.window("main", "show")
            self.quit_program()
        finally:
            host.stop()
            host.release()

    def hover_close_button(self):
        """The pointer over the shown close button, long enough for its
        tooltip (for the screenshot only)."""
        try:
            self.wait_window("main", lambda s: s["visible"], "main shown")
            x, y = self.driver.execute_script(
                "const b = [...document.querySelectorAll('.window-close')].find((e) => e.offsetParent);"
                "const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];")
            state = self.window()
            self.rig.xdotool("mousemove", int(state["x"] + x), int(state["y"] + y))
            time.sleep(1.5)
        except Exception as e:  # the shot is for people, not a check
            print(f"no pointer over the close button: {e}")

    def quit_by_close(self):
        """The page's own close button (the window control "close"), until
        the program has gone."""
        driver, type(self).driver = self.driver, None
        try:
            self.rig.invoke(driver, "desktop_window_control", {"action": "close"})
        except Exception:
            pass  # the program may end before it answers
        wait_for(lambda: not self.running(), START_TIMEOUT, "the program to end")
        try:
            driver.quit()
        except Exception:
            pass
        if driver in self.rig.sessions:
            self.rig.sessions.remove(driver)


if __name__ == "__main__":
    unittest.main()
