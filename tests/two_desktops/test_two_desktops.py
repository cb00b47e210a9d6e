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
from each member shows in both others' group windows.

C starts cut off by its router (nothing it sends is forwarded): carol signs
up and opens Security & Diagnostics there before C's node has reached the
network, and the invite box says why there is no invite; then the router
lets C through, and the box fills itself (nobody clicks) once C's node has
found the lab's bootstrap and published carol's directory.

At the end carol's program gets SIGINT (Ctrl-C) and alice's SIGTERM (a
session's logout): each ends with 0, and the buddy list of the other side
(alice's for carol, bob's for alice) shows it offline within seconds (the
offline record the stop publishes, not the presence record's expiry). bob
quits from his tray. No sanitizer report in any log, and the captures on
the routers hold packets but none of the texts, user names or device
names; the public nodes exit with 0. Figures: the start of the program to
its sign-in window against the engine's sample browser's start on the same
desktop, and to its tray reading READY (an upper bound for the second
desktop, read after the first), the invite import to the pending request,
send to delivered, the time the group part takes, C let through to its
invite box filled, and each signal to the peer's buddy list showing the
user offline.

Screenshots, the captures, the logs and figures.json go to
$LUMERK_OUTPUT_DIR/short."""

import os
import signal
import time
import unittest

from group_steps import GroupPage, befriend_through, send_to_group, wait_received_in_order
from scenario import (NETWORK_TIMEOUT, READY, USERS, Scenario, befriend, converse, median_p90,
                      require_prerequisites, wait_for)

TEXTS = (("morning, the river is high today", "bring the blue umbrella along", "see you at the bridge"),
         ("heard that, leaving in ten minutes", "the umbrella is packed already", "bridge at half past"))
GROUP = "bridge walkers"
GROUP_TEXTS = ("alice to the walkers: nine sharp", "bob to the walkers: on my way", "carol to the walkers: me too")
# What the Security pane's invite box shows while the node, cut off, has not
# published the user's directory: why, in the network's state (connecting,
# or unreachable once it has looked for a minute).
UNPUBLISHED = tuple("Lumerk identity directory is not published yet. " + why for why in (
    "Lumerk is connecting to the network; the invite appears here once it is ready.",
    "Lumerk unreachable: no bootstrap node answered. The invite appears here once Lumerk reaches the network."))
# The stop publishes the offline record and the buddy list reads presence
# every few seconds: a peer shows the user offline within this, where the
# presence record's expiry would take minutes.
OFFLINE_BOUND = 15.0
# Notes in the settings window when its invite box first holds an invite.
WATCH_INVITE = """
window.inviteFilledAt = null;
const watch = setInterval(() => {
  const box = document.getElementById('ownContactInvite');
  if (box && box.value) { window.inviteFilledAt = Date.now() / 1000; clearInterval(watch); }
}, 100);
"""


class TwoDesktopsShortTest(unittest.TestCase):
    def test_two_desktops_behind_nats_befriend_and_chat(self):
        require_prerequisites()
        Scenario("short", nat_desktops=3).start().run(self, self.steps,
                                                      lambda: [*TEXTS[0], *TEXTS[1], *GROUP_TEXTS])

    @staticmethod
    def steps(scenario: Scenario) -> None:
        scenario.lab.cut_off(2)
        scenario.start_figure()
        for d in scenario.desktops:
            scenario.shot(d, "sign-in")
        a, b, c = (GroupPage(d) for d in scenario.desktops)
        invite_pane = invite_box_before_the_network(scenario, c)
        ready = {}
        for d in scenario.desktops[:2]:
            wait_for(lambda: d.tray_status() == READY, NETWORK_TIMEOUT,
                     f"desktop {d.name}: the tray's first line to read {READY!r}", interval=1)
            ready[d.name] = round(time.monotonic() - scenario.program_started[d.name], 1)
        scenario.figure("start of the program to its tray reading READY through its NAT (s)", ready)
        befriend(scenario, a, b)
        handles = (a.open_chat(USERS[1]), b.open_chat(USERS[0]))
        delivered = converse(scenario, (a, b), handles, TEXTS)
        scenario.figure("send to delivered (s)", median_p90(delivered))
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            scenario.shot(page.desktop, "conversation")
        invite_box_filled_by_itself(scenario, c, *invite_pane)
        group_of_three(scenario, a, b, c)
        signals_to_offline(scenario, a, b, c)


def invite_box_before_the_network(scenario: Scenario, c: GroupPage):
    """carol signs up on C, which its router still cuts off, and opens
    Security & Diagnostics: the invite box is empty and says why. Then the
    router lets C through. The settings window's handle and the moment
    (time.time()) C was let through."""
    c.sign_up(USERS[2])
    settings = c.open_security()
    box = c.wait(lambda: (lambda v: v if v[1] else None)(c.driver.execute_script(
        "const b = document.getElementById('ownContactInvite'); return [b.value, b.placeholder];")),
        "the invite box's reason")
    if box[0] != "" or box[1] not in UNPUBLISHED:
        raise AssertionError(f"the invite box before the network: {box!r}")
    c.driver.execute_script(WATCH_INVITE)
    scenario.shot(c.desktop, "invite-before-the-network")
    scenario.lab.cut_off(2, False)
    return settings, time.time()


def invite_box_filled_by_itself(scenario: Scenario, c: GroupPage, settings: str, let_through: float) -> None:
    """C's invite box, left open and never clicked since C was let
    through, holds carol's invite."""
    c.driver.switch_to.window(settings)
    invite = c.wait(lambda: c.find("#ownContactInvite").get_attribute("value"),
                    "the invite box to fill itself", NETWORK_TIMEOUT)
    if not invite.startswith("tkm"):
        raise AssertionError(f"the invite box filled with {invite!r}")
    filled_at = c.driver.execute_script("return window.inviteFilledAt;")
    scenario.figure("C let through to its invite box filled by itself (s)",
                    round(filled_at - let_through, 1) if filled_at else None)
    scenario.shot(c.desktop, "invite-filled-by-itself")
    c.close_settings(settings)


def signals_to_offline(scenario: Scenario, a: GroupPage, b: GroupPage, c: GroupPage) -> None:
    """SIGINT to carol's program, SIGTERM to alice's: each ends with 0, and
    the peer's buddy list (alice's, then bob's) shows the user offline
    within OFFLINE_BOUND; then bob quits from his tray."""
    took = {}
    for page, sig, peer, name in ((c, signal.SIGINT, a, USERS[2]), (a, signal.SIGTERM, b, USERS[0])):
        peer.wait(lambda: peer.buddy_online(name), f"{name} online before the {sig.name}")
        os.kill(page.desktop.program_pid(), sig)
        sent = time.monotonic()
        peer.wait(lambda: not peer.buddy_online(name), f"{name} offline at the peer after {sig.name}",
                  OFFLINE_BOUND)
        took[sig.name] = round(time.monotonic() - sent, 2)
        scenario.shot(peer.desktop, f"offline-after-{sig.name}")
        code = scenario.exit_code(page.desktop)
        if code != 0:
            raise AssertionError(f"desktop {page.desktop.name} exited with {code} after {sig.name}")
        page.desktop.forget_driver()
    scenario.figure("signal to the peer's buddy list showing the user offline (s)", took)
    b.desktop.quit_from_tray()
    code = scenario.exit_code(b.desktop)
    if code != 0:
        raise AssertionError(f"desktop b exited with {code}")
    b.desktop.forget_driver()


def group_of_three(scenario: Scenario, a: GroupPage, b: GroupPage, c: GroupPage) -> None:
    """carol (signed up already) befriends alice; alice's group with bob
    and carol; one message from each member shows at both others."""
    alice, bob, carol = USERS[:3]
    began = time.monotonic()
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
    scenario.figure("the group of three, from carol's befriending to the last message shown (s)",
                    round(time.monotonic() - began, 1))


if __name__ == "__main__":
    unittest.main()
