"""The groups soak (label soak): four desktops, A, B and C behind NATs of
their own and D on a public address, and a group's whole life through the
windows only.

alice (A), bob (B), carol (C) and dave (D) sign up; B, C and D paste
alice's invite and she accepts each (group members need not be buddies of
each other: the owner's manifest carries their keys). A creates the group
with B and C in the group-creation window; each member's group list shows
it; ten messages from each member, in turn, reach both others in order.
A adds D in the members dialog (revision 2): D's list shows the group, and
its window only what was sent after. A removes C (revision 3): C's window
says the group is gone where its composer was, its list drops it, and the
others go on without C. B leaves: A's member line and members dialog drop
B and the revision grows by one. A deletes the group: it leaves A's list
and D's, and D's window says so where its composer was. Every program
quits from its tray with 0; no sanitizer report; the routers' captures
hold none of the texts or names.

Figures (figures.json in $LUMERK_OUTPUT_DIR/groups): group send to
delivered at every member (median, p90) against direct sends A to B read
the same way in the same run. Screenshots of the group-creation window, the
group windows and the members dialog (the owner's and a member's) beside
it.

The revision is read from A's history database: no window shows it."""

import unittest

from group_steps import (GROUP_GONE, befriend_through, group_revision, pages, send_direct, send_to_group, step,
                         wait_received_in_order, wait_revision)
from scenario import NETWORK_TIMEOUT, USERS, Scenario, median_p90, require_prerequisites

GROUP = "harbour crew"
DIRECT = [f"alice to bob directly, line {k}" for k in range(5)]


def group_texts(user: str, count: int, what: str = "tide table") -> list:
    return [f"{user} group line {k:02d} on the {what}" for k in range(count)]


class GroupsSoakTest(unittest.TestCase):
    def test_groups_through_the_windows(self):
        require_prerequisites()
        self.texts = list(DIRECT)
        Scenario("groups", nat_desktops=3, public_desktops=1).start().run(self, self.steps, lambda: self.texts)

    def steps(self, s: Scenario) -> None:
        for d in s.desktops:
            s.start_program(d)
        a, b, c, d = group_pages = pages(s)
        alice, bob, carol, dave = USERS
        for page, name in zip(group_pages, USERS):
            page.sign_up(name)
        befriend_through(s, a, alice, [(b, bob), (c, carol), (d, dave)])

        step(s, "befriended")
        # The direct reference, before any group window is open.
        direct = a.open_chat(bob)
        direct_times = [send_direct(a, direct, t) for t in DIRECT]

        step(s, "direct sends done")
        # The group-creation window.
        create = a.open_group_create()
        a.fill_group_create(create, GROUP, [bob, carol])
        s.shot(a.desktop, "group-create")
        a.submit_group_create(create)
        for page in (a, b, c):
            page.wait(lambda: page.group_listed(GROUP), f"{GROUP} in the group list", NETWORK_TIMEOUT)
        self.assertEqual(a.group_subline(GROUP), "3 members \u2022 owner")
        self.assertEqual(b.group_subline(GROUP), "3 members")
        self.assertEqual(group_revision(a.desktop, GROUP), 1)
        a.to_main()
        s.shot(a.desktop, "group-list")
        windows = {page: page.open_group(GROUP) for page in (a, b, c)}
        for page in (a, b, c):
            page.wait(lambda: page.strip_names(windows[page]) == [alice, bob, carol], "the member line")

        step(s, "group created")
        # Ten each, in turn; each sender waits for its line to show every
        # member has the message before its next.
        members = {a: alice, b: bob, c: carol}
        sent = {page: group_texts(name, 10) for page, name in members.items()}
        self.texts += [t for texts in sent.values() for t in texts]
        group_times = []
        for k in range(10):
            for page in (a, b, c):
                group_times.append(send_to_group(page, windows[page], sent[page][k]))
        for page in (a, b, c):
            for other, name in members.items():
                if other is not page:
                    wait_received_in_order(page, windows[page], name, sent[other])
        for page in (a, b, c):
            s.shot(page.desktop, "group-window")

        step(s, "thirty group messages")
        # A adds D: revision 2; D sees the group and only what follows.
        listed = a.open_members(windows[a])
        self.assertEqual(listed, [f"{alice} (owner)", bob, carol])
        s.shot(a.desktop, "members-dialog")
        notice = a.add_members(windows[a], [dave])
        self.assertTrue(notice.startswith(f"1 buddy added to {GROUP}."), notice)
        wait_revision(a, GROUP, 2)
        a.wait(lambda: [n.replace(" (pending)", "") for n in a.dialog_members(windows[a])]
               == [f"{alice} (owner)", bob, carol, dave], "dave in the members dialog")
        s.shot(a.desktop, "members-dialog-added")
        a.close_members(windows[a])
        d.wait(lambda: d.group_listed(GROUP), f"{GROUP} in dave's group list", NETWORK_TIMEOUT)
        windows[d] = d.open_group(GROUP)
        members[d] = dave
        after = {page: [f"{name} writes after dave joined"] for page, name in members.items()}
        self.texts += [t for texts in after.values() for t in texts]
        for page in (a, b, c, d):
            group_times.append(send_to_group(page, windows[page], after[page][0]))
        for page in (a, b, c, d):
            for other, name in members.items():
                if other is not page:
                    wait_received_in_order(page, windows[page], name, after[other])
        old = {t for texts in sent.values() for t in texts}
        self.assertEqual([t for t in d.bodies(windows[d]) if t in old], [], "dave sees messages from before he joined")
        s.shot(d.desktop, "group-window-joined")

        step(s, "dave added")
        # A member's dialog: the list alone.
        self.assertEqual(b.open_members(windows[b]), [f"{alice} (owner)", bob, carol, dave])
        self.assertFalse(b.dialog_has_controls(windows[b]), "a member is offered the owner's controls")
        s.shot(b.desktop, "members-dialog-member")
        b.close_members(windows[b])

        step(s, "a member's dialog")
        # A removes C: revision 3; C's group is gone there, and the others
        # go on without C.
        a.open_members(windows[a])
        notice = a.remove_member(windows[a], carol)
        self.assertEqual(notice, f"{carol} removed from {GROUP}.")
        a.close_members(windows[a])
        wait_revision(a, GROUP, 3)
        a.wait(lambda: a.strip_names(windows[a]) == [alice, bob, dave], "carol gone from the member line")
        # C's window says so where its composer was: C can write nothing
        # more to the group.
        self.assertEqual(c.wait_ended(windows[c]), GROUP_GONE)
        c.wait(lambda: not c.group_listed(GROUP), f"{GROUP} gone from carol's group list", NETWORK_TIMEOUT)
        c.driver.switch_to.window(windows[c])
        s.shot(c.desktop, "group-window-removed")
        marker = "bob checks who is still here"
        self.texts.append(marker)
        send_to_group(b, windows[b], marker)
        for page in (a, d):
            wait_received_in_order(page, windows[page], bob, [marker])

        step(s, "carol removed")
        # B leaves: A's member line and dialog drop B; one revision more.
        before = group_revision(a.desktop, GROUP)
        b.leave_group(windows[b], GROUP)
        a.wait(lambda: a.strip_names(windows[a]) == [alice, dave], "bob gone from the member line", NETWORK_TIMEOUT)
        wait_revision(a, GROUP, before + 1)
        self.assertEqual(a.open_members(windows[a]), [f"{alice} (owner)", dave])
        s.shot(a.desktop, "members-dialog-after-leave")
        a.close_members(windows[a])
        d.wait(lambda: d.strip_names(windows[d]) == [alice, dave], "bob gone from dave's member line",
               NETWORK_TIMEOUT)

        step(s, "bob left")
        # A deletes the group: gone from A's list and D's; D's window says so.
        refusals = a.delete_group(windows[a], GROUP)
        if refusals:
            s.figure("refusals of the deletion before it took", refusals)
        d.wait(lambda: not d.group_listed(GROUP), f"{GROUP} gone from dave's group list", NETWORK_TIMEOUT)
        self.assertEqual(d.wait_ended(windows[d]), GROUP_GONE)
        d.driver.switch_to.window(windows[d])
        s.shot(d.desktop, "group-window-deleted")
        for page in group_pages:
            self.assertFalse(page.group_listed(GROUP), f"{GROUP} still listed")
            page.to_main()
            s.shot(page.desktop, "group-list-after")

        step(s, "group deleted")
        group = median_p90(group_times)
        direct_figure = median_p90(direct_times)
        s.figure("group send to delivered at every member (s)", group)
        s.figure("direct send alice to bob to delivered, the same run (s)", direct_figure)
        s.figure("group against direct, median ratio", round(group["median_s"] / direct_figure["median_s"], 2))
        for desktop in s.desktops:
            desktop.quit_from_tray()
            self.assertEqual(s.exit_code(desktop), 0, f"desktop {desktop.name}'s exit code")
            desktop.forget_driver()


if __name__ == "__main__":
    unittest.main()
