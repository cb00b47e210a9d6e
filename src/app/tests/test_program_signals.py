"""Signals to a signed-in program, started as a user starts it (no driver),
so its exit code can be read: SIGTERM (a session's logout), SIGINT (Ctrl-C)
and SIGHUP (a closed terminal) each run the tray's Quit on the main loop
(the tray's line reads "Lumerk: stopping…", the offline record is
published when the node can, the node stops) and the program ends with 0;
a second SIGTERM during the stop ends it at once with 1."""

import signal
import subprocess
import time
import unittest

from program_rig import MAIN_TITLE, PROGRAM, START_TIMEOUT, ProgramTestCase, wait_for

STOPPING = "Lumerk: stopping…"


class ProgramSignalTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # An identity that the program signs in again at each start.
        cls.start_program()
        cls.rig.call(cls.driver, "test_sign_up", {"name": "signals"})
        cls.quit_program()

    def started(self, **env):
        program = subprocess.Popen([PROGRAM], env={**self.rig.env, **env},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        item = self.tray_item()
        wait_for(lambda: self.visible_windows(MAIN_TITLE), START_TIMEOUT, "the buddy list")
        # The menu's changes reach the host once it has read the menu.
        self.rig.tray.menu(item)
        return program, item

    def ended(self, program, timeout=START_TIMEOUT):
        try:
            _out, err = program.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            program.kill()
            _out, err = program.communicate()
            self.fail(f"the program did not end within {timeout} s")
        return program.returncode, err.decode(errors="replace")

    def stopping_shown(self, before):
        return [label for _sender, _id, label in self.rig.tray.label_changes()[before:]
                if label.startswith("Lumerk:")]

    def test_each_stop_signal_quits_as_the_tray_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                program, _item = self.started()
                before = len(self.rig.tray.label_changes())
                sent = time.monotonic()
                program.send_signal(sig)
                code, err = self.ended(program)
                took = time.monotonic() - sent
                self.assertEqual(code, 0, err[-2000:])
                self.assertIn(STOPPING, self.stopping_shown(before), err[-2000:])
                self.assertNotIn("stopped again while stopping", err)
                print(f"figures: {sig.name} to the end {took:.2f} s")
                self.assertFalse(self.running())

    def test_a_second_signal_during_the_stop_ends_at_once_with_1(self):
        # The test build holds the end of its loop after the network has
        # stopped, as a slow stop would.
        program, item = self.started(TARNWICK_TEST_QUIT_HOLD_MS="20000")
        before = len(self.rig.tray.label_changes())
        program.send_signal(signal.SIGTERM)
        wait_for(lambda: STOPPING in self.stopping_shown(before), START_TIMEOUT, "the stopping line")
        self.assertIsNone(program.poll())
        sent = time.monotonic()
        program.send_signal(signal.SIGTERM)
        code, err = self.ended(program, timeout=10)
        took = time.monotonic() - sent
        self.assertEqual(code, 1, err[-2000:])
        self.assertLess(took, 5.0)
        self.assertIn("stopped again while stopping", err)


if __name__ == "__main__":
    unittest.main()
