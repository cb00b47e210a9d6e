"""The program on a session whose Secret Service keeps no secret: the rig's
bus starts gnome-keyring when asked for the service (as a desktop's bus
does), but this home has no login keyring, so nothing can be stored. The
tray's first line and the sign-in view name the cause within 2 s of the
program's setup, Sign Up is refused with that text within 2 s, and the node
waits. Then a keyring is started and unlocked: the node starts by itself,
the sign-in view's text goes without a click, and Sign Up signs the new
identity in. Screenshots of both states."""

import subprocess
import time
import unittest

from program_rig import (KEYRING_PASSWORD, SECRET_SERVICE, START_TIMEOUT, ProgramRig, ProgramTestCase,
                         _die_with_parent, require_prerequisites, stop_process, wait_for)

NO_SERVICE = "No Secret Service is running or unlocked in this session: "


class NoSecretServiceTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        # The rig without the base class's keyring.
        require_prerequisites()
        cls.rig = ProgramRig()
        try:
            cls.rig.start()
        except BaseException:
            cls.rig.stop()
            raise

    def status_line(self):
        try:
            return self.rig.tray.menu(self.tray_item())[0]["label"]
        except Exception:
            return None

    def feedback(self):
        self.driver.switch_to.window(self.main_handle)
        return self.driver.execute_script(
            "const f = document.getElementById('authFeedback');"
            "return f ? [f.textContent, f.classList.contains('is-error')] : null;")

    def sign_up(self, name):
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script(
            "document.getElementById('authSignUpTab').click();"
            "const form = document.getElementById('signupForm');"
            "form.elements.namedItem('identifier').value = arguments[0];"
            "form.requestSubmit();", name)

    def start_unlocked_keyring(self):
        """gnome-keyring's secrets component with a fresh login keyring,
        unlocked, in place of the one the bus started."""
        log = open(self.rig.log_dir / "gnome-keyring.log", "ab")
        type(self).keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--replace", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log, env=self.rig.env,
            start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        self.keyring.stdin.write(KEYRING_PASSWORD)
        self.keyring.stdin.close()
        wait_for(lambda: self.has_owner(SECRET_SERVICE), START_TIMEOUT, "the new Secret Service")

    def test_the_cause_is_shown_and_the_node_waits_for_a_keyring(self):
        launched = time.monotonic()
        self.start_program()
        item = self.tray_item()
        with_tray = time.monotonic()
        line = wait_for(lambda: (lambda t: t if t and t.startswith(NO_SERVICE) else None)(self.status_line()),
                        START_TIMEOUT, "the tray's line naming the missing Secret Service", interval=0.05)
        shown = time.monotonic()
        cause = line[len(NO_SERVICE):]
        self.assertTrue(cause.strip(), line)
        self.assertNotIn("port", line)
        # The probe starts with the node, right after the tray is made.
        self.assertLess(shown - with_tray, 2.0, f"{shown - with_tray:.2f} s after the tray appeared")
        print(f"figures: program start to the tray's cause {shown - launched:.2f} s, "
              f"tray to cause {shown - with_tray:.2f} s")

        feedback = wait_for(lambda: (lambda f: f if f and f[0] else None)(self.feedback()), 2.0,
                            "the sign-in view's cause", interval=0.05)
        self.assertEqual(feedback, [line, True])
        self.rig.save_screen_or_skip("program-no-secret-service.png", self.driver)

        asked = time.monotonic()
        self.sign_up("nokey")
        refused = wait_for(lambda: (lambda f: f if f and f[0].startswith(NO_SERVICE) else None)(self.feedback()),
                           2.5, "Sign Up refused with the cause", interval=0.05)
        answered = time.monotonic() - asked
        self.assertLess(answered, 2.0)
        self.assertTrue(refused[1])
        print(f"figures: Sign Up refused in {answered:.2f} s")
        self.rig.save_screen_or_skip("program-no-secret-service-sign-up.png", self.driver)
        # Still waiting, and saying why.
        self.assertTrue(self.status_line().startswith(NO_SERVICE))

        self.start_unlocked_keyring()
        unlocked = time.monotonic()
        # The node starts by itself at its next look (at most 16 s apart).
        wait_for(lambda: (lambda t: t and t.startswith("Lumerk: ") and t != "Lumerk: starting\u2026")(
            self.status_line()), 40, "the node to start once the keyring is there", interval=0.2)
        print(f"figures: keyring unlocked to the node's start {time.monotonic() - unlocked:.2f} s")
        # The sign-in view's red text goes by itself (the page looks again
        # every 2 s), without pressing Sign Up.
        wait_for(lambda: self.feedback() == ["", False], 5, "the cause gone from the sign-in view", interval=0.2)
        self.rig.save_screen_or_skip("program-secret-service-came.png", self.driver)
        self.sign_up("withkey")
        wait_for(lambda: self.driver.execute_script(
            "return !document.body.classList.contains('auth-active') && "
            "document.getElementById('selfUsername').textContent === 'withkey';"),
            START_TIMEOUT, "the buddy list of the new identity", interval=0.2)
        self.rig.save_screen_or_skip("program-secret-service-unlocked.png", self.driver)
        self.quit_program()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()


if __name__ == "__main__":
    unittest.main()
