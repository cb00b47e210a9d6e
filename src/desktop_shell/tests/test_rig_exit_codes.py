"""The rig's check of its programs' exit codes: a program that WebKitWebDriver
started and that ended on its own, its session still open (as a user's
close or Quit ends it), is read too; one that exits 3 fails the rig's
stop, naming it and its code, and one that exits 0 passes."""

import unittest

import shell_test_path  # noqa: F401
from shell_rig import START_TIMEOUT, TEST_APP, ShellRig, require_prerequisites, wait_for


class RigExitCodesTest(unittest.TestCase):
    def test_a_program_that_exits_other_than_0_fails_the_rig_and_one_that_exits_0_passes(self):
        require_prerequisites()
        rig = ShellRig()
        rig.start()
        stopped = False
        try:
            for started, code in enumerate((0, 3), 1):
                driver = rig.launch()
                self.assertEqual(len(rig.program_exits(timeout=0)), started, "a program started unrecorded")
                try:
                    rig.invoke(driver, "quit", {"code": code})
                except Exception:
                    pass  # it may end before it answers
                # Ended on its own before its session: the driver's end of
                # the session would kill it.
                wait_for(lambda: (lambda e: len(e) == started and e[-1][1] is not None)(rig.program_exits(timeout=0)),
                         START_TIMEOUT, "the program to end")
                driver.quit()
                rig.sessions.remove(driver)
            exits = [code for _command, code in rig.program_exits()]
            self.assertEqual(exits, [0, 3])
            stopped = True
            with self.assertRaises(AssertionError) as raised:
                rig.stop_checked()
            message = str(raised.exception)
            self.assertIn("a program of the rig did not exit 0:\n", message)
            self.assertIn(f"{TEST_APP} --automation exited 3", message)
            self.assertNotIn("exited 0", message)
        finally:
            if not stopped:
                rig.stop()


if __name__ == "__main__":
    unittest.main()
