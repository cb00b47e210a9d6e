"""Two desktops behind NATs of their own, the short run of the default suite:
five public test nodes and dnsmasq bootstrap in network namespaces, the
real program on each desktop (its own Xvfb, bus, keyring and tray host),
started until its sign-in window shows, both nodes on the overlay through
their routers (the tray's first line). Through the windows: alice signs up
on A and bob on B; A copies its own invite from Security & Diagnostics, B
pastes it into the buddy list's invite box, A accepts the request; each
buddy list shows the other online; three messages each way appear in order
in the other's conversation window, and each sender's receipt line reaches
Read. Then Quit from each tray: exit code 0 each, no sanitizer report in
any log, and the captures on both routers hold packets but none of the
texts, user names or device names; the public nodes exit with 0. Figures:
the start of the program to its sign-in window against the engine's sample
browser's start on the same desktop, and to its tray reading READY (an
upper bound for the second desktop, read after the first), the invite import to the pending
request, and send to delivered.

Screenshots, the captures, the logs and figures.json go to
$LUMERK_OUTPUT_DIR/short."""

import time
import unittest

from scenario import (NETWORK_TIMEOUT, READY, USERS, Page, Scenario, befriend, converse, median_p90,
                      quit_from_trays, require_prerequisites, wait_for)

TEXTS = (("morning, the river is high today", "bring the blue umbrella along", "see you at the bridge"),
         ("heard that, leaving in ten minutes", "the umbrella is packed already", "bridge at half past"))


class TwoDesktopsShortTest(unittest.TestCase):
    def test_two_desktops_behind_nats_befriend_and_chat(self):
        require_prerequisites()
        Scenario("short").start().run(self, self.steps, lambda: [*TEXTS[0], *TEXTS[1]])

    @staticmethod
    def steps(scenario: Scenario) -> None:
        scenario.start_figure()
        for d in scenario.desktops:
            scenario.shot(d, "sign-in")
        ready = {}
        for d in scenario.desktops:
            wait_for(lambda: d.tray_status() == READY, NETWORK_TIMEOUT,
                     f"desktop {d.name}: the tray's first line to read {READY!r}", interval=1)
            ready[d.name] = round(time.monotonic() - scenario.program_started[d.name], 1)
        scenario.figure("start of the program to its tray reading READY through its NAT (s)", ready)
        a, b = (Page(d) for d in scenario.desktops)
        befriend(scenario, a, b)
        handles = (a.open_chat(USERS[1]), b.open_chat(USERS[0]))
        delivered = converse(scenario, (a, b), handles, TEXTS)
        scenario.figure("send to delivered (s)", median_p90(delivered))
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            scenario.shot(page.desktop, "conversation")
        quit_from_trays(scenario)


if __name__ == "__main__":
    unittest.main()
