"""Desktops behind NATs of their own, the short run of the default suite:
five public test nodes and dnsmasq bootstrap in network namespaces, the
real program on each desktop (its own Xvfb, bus, keyring and tray host),
started until its sign-in window shows, both nodes on the overlay through
their routers (the tray's first line). Through the windows: alice signs up
on A and bob on B; A copies its own invite from Security & Diagnostics, B
pastes it into the buddy list's invite box, A accepts the request; each
buddy list shows the other online; three messages each way appear in order
in the other's conversation window, and each sender's receipt line reaches
Read. A third desktop behind its own NAT, C, signs up carol and pastes
alice's invite; A accepts; A creates a group with bob and carol in the
group-creation window; each member's group list shows it, and one message
from each member shows in both others' group windows. Then Quit from each
tray: exit code 0 each, no sanitizer report in any log, and the captures on
the routers hold packets but none of the texts, user names or device
names; the public nodes exit with 0. Figures:
the start of the program to its sign-in window against the engine's sample
browser's start on the same desktop, and to its tray reading READY (an
upper bound for the second desktop, read after the first), the invite import to the pending
request, send to delivered, and the time the group part takes.

Screenshots, the captures, the logs and figures.json go to
$LUMERK_OUTPUT_DIR/short."""

import time
import unittest

from group_steps import GroupPage, befriend_through, send_to_group, wait_received_in_order
from scenario import (NETWORK_TIMEOUT, READY, USERS, Scenario, befriend, converse, median_p90,
                      require_prerequisites, wait_for)

TEXTS = (("morning, the river is high today", "bring the blue umbrella along", "see you at the bridge"),
         ("heard that, leaving in ten minutes", "the umbrella is packed already", "bridge at half past"))
GROUP = "bridge walkers"
GROUP_TEXTS = ("alice to the walkers: nine sharp", "bob to the walkers: on my way", "carol to the walkers: me too")


class TwoDesktopsShortTest(unittest.TestCase):
    def test_two_desktops_behind_nats_befriend_and_chat(self):
        require_prerequisites()
        Scenario("short", nat_desktops=3).start().run(self, self.steps,
                                                      lambda: [*TEXTS[0], *TEXTS[1], *GROUP_TEXTS])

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
        a, b, c = (GroupPage(d) for d in scenario.desktops)
        befriend(scenario, a, b)
        handles = (a.open_chat(USERS[1]), b.open_chat(USERS[0]))
        delivered = converse(scenario, (a, b), handles, TEXTS)
        scenario.figure("send to delivered (s)", median_p90(delivered))
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            scenario.shot(page.desktop, "conversation")
        group_of_three(scenario, a, b, c)
        for d in scenario.desktops:
            d.quit_from_tray()
            if scenario.exit_code(d) != 0:
                raise AssertionError(f"desktop {d.name} exited with {scenario.exit_code(d)}")
            d.forget_driver()


def group_of_three(scenario: Scenario, a: GroupPage, b: GroupPage, c: GroupPage) -> None:
    """carol befriends alice; alice's group with bob and carol; one message
    from each member shows at both others."""
    alice, bob, carol = USERS[:3]
    began = time.monotonic()
    c.sign_up(carol)
    befriend_through(scenario, a, alice, [(c, carol)])
    create = a.open_group_create()
    a.fill_group_create(create, GROUP, [bob, carol])
    a.submit_group_create(create)
    members = ((a, alice), (b, bob), (c, carol))
    for page, _ in members:
        page.wait(lambda: page.group_listed(GROUP), f"{GROUP} in the group list", NETWORK_TIMEOUT)
    windows = [page.open_group(GROUP) for page, _ in members]
    for (page, _), window, text in zip(members, windows, GROUP_TEXTS):
        send_to_group(page, window, text)
    for (page, _), window in zip(members, windows):
        for (other, name), text in zip(members, GROUP_TEXTS):
            if other is not page:
                wait_received_in_order(page, window, name, [text])
    scenario.shot(c.desktop, "group-window")
    scenario.figure("the group of three, from carol's sign-up to the last message shown (s)",
                    round(time.monotonic() - began, 1))


if __name__ == "__main__":
    unittest.main()
