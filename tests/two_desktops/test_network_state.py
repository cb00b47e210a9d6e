"""The network's one state on the real program through every value, on a
network it can reach: the lab's five public test nodes and dnsmasq, one
desktop behind a router of its own. The router starts cut off (its packet
filter forwards nothing of the desktop's, its DNS look-ups included), so
alice signs up on a node that finds no network: connecting, then, a minute
after its attach, unreachable. Then the router lets the desktop through:
the node reaches the lab, allocates its private route and publishes
alice's directory (ready). Then the tray's Quit: stopping, until the
program ends with 0.

All along, about twice a second, the four places that show the state are
read at once: the tray menu's first line, the buddy list's footer, the
Security pane's "Lumerk state" row and its invite box (the invite, or why
there is none). Each text must be one of the state's own, and all four
must show the same state; while a change travels (the windows poll) they
may disagree, but never for longer than DISAGREE_BOUND. "E2EE" shows only
with the private route. The program has no setting for the minute before
it calls the network unreachable, so the test waits it out.

Screenshots of each state; the figures (the lab's start, each change and
the longest disagreement) go to $LUMERK_OUTPUT_DIR/network-state."""

import time
import unittest

from scenario import NETWORK_TIMEOUT, PROGRAM, READY, UI_TIMEOUT, USERS, Page, Scenario, require_prerequisites
from network_lab import wait_for
from desktop_rig import RigError

STARTING = "Lumerk: starting\u2026"
DISCOVERING = "Lumerk: attached \u2022 discovering network\u2026"
CONNECTING = "Connecting to Lumerk\u2026"
UNREACHABLE = "Lumerk unreachable: no bootstrap node answered"
ONLINE = "Lumerk: online \u2022 allocating private route\u2026"
STOPPING = "Lumerk: stopping\u2026"
SECURE = "Lumerk \u2022 E2EE"
NOT_PUBLISHED = "Lumerk identity directory is not published yet. "

# Each place's texts and the state each one shows.
TRAY = {
    STARTING: "starting",
    "Lumerk: attaching\u2026": "connecting",
    DISCOVERING: "connecting",
    "Lumerk: state unavailable": "connecting",
    UNREACHABLE: "unreachable",
    ONLINE: "online",
    "Lumerk: online \u2022 route pending": "online",
    READY: "ready",
    STOPPING: "stopping",
}
FOOTER = {
    STARTING: "starting",
    CONNECTING: "connecting",
    UNREACHABLE: "unreachable",
    ONLINE: "online",
    SECURE: "ready",
    STOPPING: "stopping",
}
INVITE_REASON = {
    NOT_PUBLISHED + "Lumerk is starting; the invite appears here once it is ready.": "starting",
    NOT_PUBLISHED + "Lumerk is connecting to the network; the invite appears here once it is ready.": "connecting",
    NOT_PUBLISHED + UNREACHABLE + ". The invite appears here once Lumerk reaches the network.": "unreachable",
    NOT_PUBLISHED + "Lumerk is online and allocating a private route; the invite appears here in a moment.": "online",
    NOT_PUBLISHED + "Lumerk is ready and publishing it; the invite appears here in a moment.": "ready",
    NOT_PUBLISHED + "Lumerk is stopping.": "stopping",
}
# Once published the box holds the invite whatever the state; before, in
# no state.
WITH_INVITE = {"online", "ready", "stopping"}
# The windows poll every 4 s and a change of the state makes them poll at
# once: two places may disagree this long while a change travels.
DISAGREE_BOUND = 8.0
# The test build holds the end of its loop this long after the network
# has stopped, so the stopping state can be read in the windows.
QUIT_HOLD_MS = 20000

FOOTER_SCRIPT = ("const l = document.getElementById('connectionState');"
                 "return l ? [l.textContent, l.classList.contains('is-bad')] : null;")
SECURITY_SCRIPT = ("const s = document.getElementById('diagLumerkState'), "
                   "b = document.getElementById('ownContactInvite');"
                   "return [s.textContent, b.value, b.placeholder];")

WRAPPER = """#!/bin/sh
export TARNWICK_TEST_QUIT_HOLD_MS={hold}
"{program}" "$@"
code=$?
echo $code > "{exit_file}"
exit $code
"""


class StateWatch:
    """The readings of one desktop's four places: each mapped to the state
    it shows (a text no state has fails at once), and how long they have
    disagreed at most."""

    def __init__(self, page: Page, settings: str):
        self.page = page
        self.settings = settings
        self.disagreed_since = None
        self.longest = 0.0
        self.last = None
        self.seen = []

    def read(self) -> dict:
        page = self.page
        tray = page.desktop.tray_status()
        page.to_main()
        footer = page.driver.execute_script(FOOTER_SCRIPT)
        page.driver.switch_to.window(self.settings)
        row, invite, reason = page.driver.execute_script(SECURITY_SCRIPT)
        return {"tray": tray, "footer": footer, "row": row, "invite": invite, "reason": reason}

    def states(self, r: dict) -> dict:
        """What each place shows: its state (the invite box's: the states
        it fits)."""
        def known(table, text, place):
            if text not in table:
                raise AssertionError(f"the {place} shows {text!r}, no state's text; the reading {r!r}")
            return table[text]
        footer_text, footer_bad = r["footer"]
        footer = known(FOOTER, footer_text, "footer")
        if footer_bad != (footer != "ready"):
            raise AssertionError(f"the footer's {footer_text!r} drawn {'bad' if footer_bad else 'good'}: {r!r}")
        if r["invite"]:
            if not r["invite"].startswith("tkm:"):
                raise AssertionError(f"the invite box holds {r['invite']!r}")
            invite = WITH_INVITE
        else:
            invite = {known(INVITE_REASON, r["reason"], "invite box")}
        return {"tray": known(TRAY, r["tray"], "tray"), "row": known(TRAY, r["row"], "Lumerk state row"),
                "footer": footer, "invite": invite}

    def look(self):
        """One reading; the state all four show, or None while they
        disagree (no longer than DISAGREE_BOUND)."""
        now = time.monotonic()
        r = self.read()
        s = self.states(r)
        self.last = r
        agreed = s["tray"] if s["tray"] == s["row"] == s["footer"] and s["tray"] in s["invite"] else None
        if agreed is None:
            if self.disagreed_since is None:
                self.disagreed_since = now
            took = now - self.disagreed_since
            self.longest = max(self.longest, took)
            if took > DISAGREE_BOUND:
                raise AssertionError(f"the places disagreed for {took:.1f} s: {s!r}; the reading {r!r}")
        else:
            self.disagreed_since = None
            if not self.seen or self.seen[-1] != agreed:
                self.seen.append(agreed)
        return agreed

    def wait(self, wanted: str, timeout: float, invite: bool = False) -> float:
        """Until all four show `wanted` (with `invite`, the box holding the
        invite); the seconds that took."""
        began = time.monotonic()

        def there():
            return self.look() == wanted and bool(self.last["invite"]) == invite
        try:
            wait_for(there, timeout, f"the state {wanted} in all four places", interval=0.5)
        except RigError as e:
            raise AssertionError(f"{e}; the last reading {self.last!r}") from None
        return round(time.monotonic() - began, 1)


def shots(scenario: Scenario, watch: StateWatch, what: str) -> None:
    """The Security pane scrolled to its state row, then the buddy list."""
    page = watch.page
    page.driver.switch_to.window(watch.settings)
    page.driver.execute_script("document.getElementById('diagLumerkState').scrollIntoView({block: 'center'});")
    scenario.shot(page.desktop, what)
    page.to_main()
    scenario.shot(page.desktop, f"{what}-buddy-list")


class NetworkStateTest(unittest.TestCase):
    def test_one_state_everywhere_cut_off_let_through_and_stopped(self):
        require_prerequisites()
        began = time.monotonic()
        scenario = Scenario("network-state", nat_desktops=1).start()
        scenario.figure("the lab and the desktop started (s)", round(time.monotonic() - began, 1))
        d = scenario.desktops[0]
        (d.home / "bin" / "tarnwick-messenger").write_text(WRAPPER.format(
            hold=QUIT_HOLD_MS, program=PROGRAM, exit_file=scenario.exit_file(d)))
        scenario.run(self, lambda s: self.steps(s, d), lambda: [])

    def steps(self, scenario: Scenario, d) -> None:
        page = Page(d)
        scenario.lab.cut_off(0)
        scenario.start_program(d)
        page.sign_up(USERS[0])
        watch = StateWatch(page, page.open_security())
        took = {}
        try:
            took["sign-up to connecting everywhere"] = watch.wait("connecting", UI_TIMEOUT)
            shots(scenario, watch, "connecting")
            took["connecting to unreachable everywhere"] = watch.wait("unreachable", 90)
            shots(scenario, watch, "unreachable")
            self.assertNotIn("E2EE", page.driver.execute_script("return document.body.innerText;"))

            scenario.lab.cut_off(0, False)
            took["let through to ready with the invite everywhere"] = watch.wait("ready", NETWORK_TIMEOUT,
                                                                                invite=True)
            shots(scenario, watch, "ready")

            d.tray.click(d.tray_item(), "Quit")
            took["Quit to stopping everywhere"] = watch.wait("stopping", UI_TIMEOUT, invite=True)
            shots(scenario, watch, "stopping")
        finally:
            scenario.figure("each change of the state, read in all four places (s)", took)
            scenario.figure("the states all four showed, in order", watch.seen)
            scenario.figure("the longest the four places disagreed (s)", round(watch.longest, 1))
        self.assertEqual(scenario.exit_code(d, UI_TIMEOUT + QUIT_HOLD_MS / 1000), 0)
        d.forget_driver()


if __name__ == "__main__":
    unittest.main()
