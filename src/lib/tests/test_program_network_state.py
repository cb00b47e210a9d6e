"""The network's one state in a signed-in program whose node finds no
network (the rig's namespace has only loopback, so no bootstrap node
answers): the tray's first line, the buddy list's footer, the Security
pane's "Lumerk state" row and its invite box, read at once, show the same
state: connecting ("Lumerk: attached • discovering network…" in the tray
and the row, "Connecting to Lumerk…" in the footer), then, a minute after
the node attached, unreachable ("Lumerk unreachable: no bootstrap node
answered" in all three), the invite box saying why in that state's words,
never "E2EE"; Copy Contact Invite says why as a notice instead of doing
nothing. The Security & Diagnostics pane names the log file, which holds
the program's own lines. Screenshots of each. The whole table, with a
network that lets the node through and then the stop, is the lab's
(tests/two_desktops/test_network_state.py)."""

import time
import unittest

from program_rig import START_TIMEOUT, ProgramTestCase, wait_for

DISCOVERING = "Lumerk: attached \u2022 discovering network\u2026"
CONNECTING = "Connecting to Lumerk\u2026"
UNREACHABLE = "Lumerk unreachable: no bootstrap node answered"
NOT_PUBLISHED = "Lumerk identity directory is not published yet. "
WAITING = NOT_PUBLISHED + "Lumerk is connecting to the network; the invite appears here once it is ready."
GONE = (NOT_PUBLISHED + "Lumerk unreachable: no bootstrap node answered. The invite appears here once Lumerk "
        "reaches the network.")
# A whole invite of someone this node cannot reach, and what adding it says.
INVITE = "tkm:LMK0:" + "Qk" * 21 + "A"
OFFLINE_IMPORT = ("Could not open peer Lumerk DHT rendezvous record: Lumerk is not connected to the network. The "
                  "invite stays in the box: press Add again once the buddy list's footer shows \"Lumerk: online\" "
                  "or \"Lumerk \u2022 E2EE\".")
# The four places, read by one script in each window: the footer's line and
# whether it is drawn as bad; the state row and the invite box's reason.
FOOTER = ("const l = document.getElementById('connectionState');"
          "return l ? [l.textContent, l.classList.contains('is-bad')] : null;")
SECURITY = ("const s = document.getElementById('diagLumerkState'), b = document.getElementById('ownContactInvite');"
            "return [s.textContent, b.value, b.placeholder];")


class NetworkStateTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    def reading(self, settings):
        """The tray's first line, the footer, the state row and the invite box."""
        tray = self.rig.tray.menu(self.tray_item())[0]["label"]
        self.driver.switch_to.window(self.main_handle)
        footer = self.driver.execute_script(FOOTER)
        self.driver.switch_to.window(settings)
        row, invite, reason = self.driver.execute_script(SECURITY)
        return {"tray": tray, "footer": footer, "row": row, "invite": invite, "reason": reason}

    def wait_state(self, settings, expected, timeout):
        """Waits until one reading matches `expected` in every place; the
        places must never disagree for longer than the page's poll."""
        last = {}

        def matches():
            nonlocal last
            last = self.reading(settings)
            return last if last == expected else None
        try:
            return wait_for(matches, timeout, f"the state {expected['tray']!r} everywhere", interval=0.5)
        except AssertionError as e:
            raise AssertionError(f"{e}; last reading {last!r}") from None

    def test_one_state_in_the_tray_the_footer_the_security_pane_and_the_invite_box(self):
        started = time.monotonic()
        self.call("test_sign_up", {"name": "nonet"})
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script("location.reload()")
        wait_for(lambda: self.driver.execute_script(
            "return !document.body.classList.contains('auth-active') && "
            "document.getElementById('selfUsername').textContent === 'nonet';"),
            START_TIMEOUT, "the buddy list signed in", interval=0.2)

        self.call("desktop_open_window", {"mode": "settings"})
        self.wait_window("settings", lambda s: s["visible"], "settings shown")
        settings = self.wait_page("desktop=settings")
        self.driver.execute_script("document.querySelector('[data-settings-view=\"security\"]').click();")

        self.wait_state(settings, {"tray": DISCOVERING, "footer": [CONNECTING, True], "row": DISCOVERING,
                                   "invite": "", "reason": WAITING}, START_TIMEOUT)
        self.rig.save_screen_or_skip("program-network-connecting.png", self.driver)
        # Nothing to copy yet: the click says why.
        self.driver.execute_script("document.getElementById('copyContactInviteButton').click();")
        notice = wait_for(lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('.toast')].map((t) => t.textContent);"),
            START_TIMEOUT, "the click's notice", interval=0.1)
        self.assertIn(WAITING, notice)
        # The pane names the log file, under the state folder.
        log = self.rig.home / "state" / "tarnwick.messenger" / "tarnwick-messenger.log"
        self.assertEqual(self.driver.execute_script("return document.getElementById('diagLogFile').textContent;"),
                         str(log))

        # A minute after the node attached it counts as unreachable, everywhere.
        self.wait_state(settings, {"tray": UNREACHABLE, "footer": [UNREACHABLE, True], "row": UNREACHABLE,
                                   "invite": "", "reason": GONE}, 90)
        print(f"figures: sign-up to the unreachable state {time.monotonic() - started:.1f} s")
        self.rig.save_screen_or_skip("program-network-unreachable-security.png", self.driver)
        self.driver.switch_to.window(self.main_handle)
        self.rig.save_screen_or_skip("program-network-unreachable.png", self.driver)
        self.assertNotIn("E2EE", self.driver.execute_script("return document.body.innerText;"))

        # A whole invite added now: the sentence says to wait, the invite
        # stays in the box, and the core's own text is in the log file.
        self.driver.execute_script(
            "userSearch.value = arguments[0]; document.getElementById('importContactButton').click();", INVITE)
        notice = wait_for(lambda: [t for t in self.driver.execute_script(
            "return [...document.querySelectorAll('.toast')].map((t) => t.textContent);") if "Lumerk" in t],
            START_TIMEOUT, "the import's notice", interval=0.2)
        self.assertEqual(notice, [OFFLINE_IMPORT])
        self.assertEqual(self.driver.execute_script("return userSearch.value;"), INVITE)
        self.rig.save_screen_or_skip("program-network-offline-import.png", self.driver)
        written = log.read_text(encoding="utf-8")
        self.assertIn("[Secure] contact invite refused: Could not open peer Lumerk DHT rendezvous record: TryAgain: "
                      "offline, try again later", written)
        self.assertNotIn(INVITE[4:], written)


if __name__ == "__main__":
    unittest.main()
