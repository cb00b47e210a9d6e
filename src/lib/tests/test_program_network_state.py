"""The network's true state in the windows of a signed-in program whose node
finds no network (the rig's namespace has only loopback, so no bootstrap
node answers): the buddy list's footer says "Connecting to Lumerk…", then,
a minute after the node attached, "Lumerk unreachable: no bootstrap node
answered", never "E2EE"; the Security pane's invite box says why there is
no invite yet, and Copy Contact Invite says so as a notice instead of doing
nothing. Screenshots of each."""

import time
import unittest

from program_rig import START_TIMEOUT, ProgramTestCase, wait_for

CONNECTING = "Connecting to Lumerk\u2026"
UNREACHABLE = "Lumerk unreachable: no bootstrap node answered"
UNPUBLISHED = ("Lumerk identity directory is not published yet. Wait for Lumerk to become ready, "
               "then try again.")


class NetworkStateTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    def line(self):
        self.driver.switch_to.window(self.main_handle)
        return self.driver.execute_script(
            "const l = document.getElementById('connectionState');"
            "return l ? [l.textContent, l.classList.contains('is-bad')] : null;")

    def test_connecting_then_unreachable_and_the_invite_box_says_why(self):
        started = time.monotonic()
        self.call("test_sign_up", {"name": "nonet"})
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script("location.reload()")
        wait_for(lambda: self.driver.execute_script(
            "return !document.body.classList.contains('auth-active') && "
            "document.getElementById('selfUsername').textContent === 'nonet';"),
            START_TIMEOUT, "the buddy list signed in", interval=0.2)
        self.assertEqual(wait_for(lambda: (lambda l: l if l and l[0] == CONNECTING else None)(self.line()),
                                  START_TIMEOUT, "the connecting line", interval=0.2), [CONNECTING, True])
        self.rig.save_screen_or_skip("program-network-connecting.png", self.driver)

        # The Security pane: the reason in the box, and a click says it too.
        self.call("desktop_open_window", {"mode": "settings"})
        self.wait_window("settings", lambda s: s["visible"], "settings shown")
        self.wait_page("desktop=settings")
        self.driver.execute_script(
            "document.querySelector('[data-settings-view=\"security\"]').click();")
        box = wait_for(lambda: self.driver.execute_script(
            "const b = document.getElementById('ownContactInvite');"
            "return b && b.placeholder === arguments[0] ? [b.value, b.placeholder] : null;", UNPUBLISHED),
            START_TIMEOUT, "the invite box's reason", interval=0.2)
        self.assertEqual(box, ["", UNPUBLISHED])
        self.driver.execute_script("document.getElementById('copyContactInviteButton').click();")
        notice = wait_for(lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('.toast')].map((t) => t.textContent);"),
            START_TIMEOUT, "the click's notice", interval=0.1)
        self.assertIn(UNPUBLISHED, notice)
        self.rig.save_screen_or_skip("program-network-invite-reason.png", self.driver)
        self.window("settings", "close")
        wait_for(lambda: self.window("settings") is None, START_TIMEOUT, "the settings window closed")

        # A minute after the node attached it counts as unreachable.
        line = wait_for(lambda: (lambda l: l if l and l[0] == UNREACHABLE else None)(self.line()),
                        90, "the unreachable line", interval=0.5)
        self.assertEqual(line, [UNREACHABLE, True])
        print(f"figures: sign-up to the unreachable line {time.monotonic() - started:.1f} s")
        self.rig.save_screen_or_skip("program-network-unreachable.png", self.driver)
        self.assertNotIn("E2EE", self.driver.execute_script("return document.body.innerText;"))


if __name__ == "__main__":
    unittest.main()
