"""A long run (label soak): windows opened and closed again and again, each
page making bridge calls answered on the main thread and from runtime
threads, some answered after their window has gone. Nothing is left
waiting, every late answer is dropped, and the program keeps answering."""

import os
import unittest

import shell_test_path  # noqa: F401
from shell_rig import APP_URL, START_TIMEOUT, ShellTestCase, wait_for

ROUNDS = int(os.environ.get("LUMERK_SHELL_SOAK_ROUNDS", "60"))


class WindowSoakTest(ShellTestCase, unittest.TestCase):
    def test_windows_come_and_go_with_calls_in_flight(self):
        dropped_before = self.call("dropped")["dropped"]
        late = 0
        for round_no in range(ROUNDS):
            label = f"soak-{round_no}"
            self.call("open_window", {"label": label, "url": f"{APP_URL}?{label}"})
            self.switch_to_page(f"?{label}")
            answers = self.driver.execute_async_script("""
                const done = arguments[0];
                const invoke = window.tarnwickShell.core.invoke;
                const calls = [];
                for (let i = 0; i < 20; i++)
                  calls.push(invoke(i % 2 ? 'later' : 'echo', {ms: i * 3, value: i}));
                // Answered only after the window has gone.
                invoke('later', {ms: 400, value: 'late'});
                Promise.all(calls).then(done, (e) => done(String(e)));""")
            self.assertEqual(answers, list(range(20)))
            late += 1
            self.driver.switch_to.window(self.main_handle)
            self.call("window", {"label": label, "action": "close"})
            wait_for(lambda: "error" in self.invoke("window", {"label": label, "action": "state"}),
                     START_TIMEOUT, f"{label} gone")
        wait_for(lambda: self.call("dropped")["dropped"] == dropped_before + late, START_TIMEOUT,
                 "every late answer dropped")
        self.assertEqual(self.call("dropped")["pending"], 1)


if __name__ == "__main__":
    unittest.main()
