"""What users do with group chats in the lab's desktops, through the
windows only: befriending several users through one owner's invite, the
group-creation window, the group list, the group conversation windows (their
member strip, transcript and receipt lines), the members dialog (add,
remove), leaving and deleting. What a test reads back is what the windows
show; the one file read is the owner's history database, for the group's
revision, which no window shows.

Run with /usr/bin/python3.
"""

from __future__ import annotations

import sqlite3
import time
from pathlib import Path

from scenario import NETWORK_TIMEOUT, UI_TIMEOUT, Page, Scenario
from selenium.common.exceptions import ElementClickInterceptedException

# The window's line for a group message once every member has it.
DELIVERED_TO_ALL = ("Delivered to all", "Read by all")
# What a group window's history poll shows once the group is gone from
# this device (left, removed or deleted).
GROUP_GONE = "This group is no longer active on this device."

# [from self, sender's user name, body text, receipt line or None] per row.
GROUP_TRANSCRIPT_SCRIPT = """
return [...document.querySelectorAll('.transcript .msg')].map((row) => {
  const meta = row.querySelector('.msg-meta');
  const body = row.querySelector('.msg-body');
  const receipt = row.querySelector('.msg-receipt');
  return [row.classList.contains('is-self'), meta ? meta.innerText.split(' \\u2022 ')[0] : '',
          body ? body.innerText : '', receipt ? receipt.innerText : null];
});
"""


class GroupPage(Page):
    """A desktop's group windows."""

    # -- the buddy list's groups --

    def group_row(self, name: str):
        return self.named_row("#groupList .group-row", name)

    def group_listed(self, name: str) -> bool:
        return self.group_row(name) is not None

    def group_subline(self, name: str) -> str:
        row = self.group_row(name)
        return self.text(self.find(".buddy-sub", row)) if row is not None else ""

    # -- the group-creation window --

    def open_group_create(self) -> str:
        self.to_main()
        self.click("#desktopCreateGroupButton")
        handle = self.to_window("desktop=group-create")
        self.wait(lambda: self.shown("#groupCreateForm"), "the group-creation form")
        return handle

    def fill_group_create(self, handle: str, name: str, members) -> None:
        """The name typed and the members' boxes ticked (the checklist is
        built by the window's first refresh)."""
        self.driver.switch_to.window(handle)
        self.wait(lambda: set(members) <= set(self._options(self.find("#groupMemberPicker"))),
                  f"{', '.join(members)} in the group-creation checklist")
        self.find("#groupCreateForm input[name=name]").send_keys(name)
        for member in members:
            def tick():
                box = self._options(self.find("#groupMemberPicker"))[member]
                if not box.is_selected():
                    box.click()
                return box.is_selected()
            self.wait(tick, f"{member}'s box ticked")

    def submit_group_create(self, handle: str) -> str:
        """Create Group; waits until the window has closed itself (350 ms
        after its feedback line read "Group created..."); the feedback
        line's text when it was seen before the window went. An error on
        the line fails it."""
        self.driver.switch_to.window(handle)
        self.click("#groupCreateForm button[type=submit]")
        seen = [""]

        def closed():
            if handle not in self.driver.window_handles:
                return True
            self.driver.switch_to.window(handle)
            line = self.find("#groupCreateFeedback")
            text = self.text(line)
            if "is-error" in (line.get_attribute("class") or "").split() and text:
                raise AssertionError(f"the group-creation window: {text}")
            if text.startswith("Group created"):
                seen[0] = text
            return False
        self.wait(closed, "the group-creation window to close after its creation", NETWORK_TIMEOUT)
        self.to_main()
        return seen[0]

    def _options(self, within) -> dict:
        """{shown name: checkbox} of a buddy checklist."""
        return {self.text(option).strip(): self.find("input[type=checkbox]", option)
                for option in self.find_all(".group-member-option", within)}

    # -- a group's window --

    def open_group(self, name: str) -> str:
        """The group's row clicked; its conversation window's handle."""
        def click():
            row = self.group_row(name)
            if row is not None:
                try:
                    self.find(".buddy-main", row).click()
                except ElementClickInterceptedException:
                    return False
            return row is not None
        self.wait(click, f"the group {name} in the group list", NETWORK_TIMEOUT)

        def find():
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if "kind=group" in self.driver.current_url and any(
                        self.text(t) == name for t in self.find_all(".titlebar-title, .desktop-chat-name")):
                    return handle
            return None
        handle = self.wait(find, f"the window of the group {name}")
        self.wait(lambda: self.shown(".compose-editor"), "the group window's editor")
        return handle

    def group_transcript(self, handle: str) -> list:
        self.driver.switch_to.window(handle)
        return [tuple(row) for row in self.driver.execute_script(GROUP_TRANSCRIPT_SCRIPT)]

    def received_from(self, handle: str, sender: str) -> list:
        return [body for mine, who, body, _ in self.group_transcript(handle) if not mine and who == sender]

    def bodies(self, handle: str) -> list:
        return [body for _, _, body, _ in self.group_transcript(handle)]

    def group_receipt(self, handle: str, text: str):
        for mine, _, body, line in self.group_transcript(handle):
            if mine and body == text:
                return line
        return None

    def member_strip(self, handle: str) -> str:
        """The window's member line ("alice (owner), bob, carol")."""
        self.driver.switch_to.window(handle)
        return self.text(self.find(".group-members-strip"))

    def strip_names(self, handle: str) -> list:
        return [n.replace(" (owner)", "").strip() for n in self.member_strip(handle).split(",") if n.strip()]

    def wait_toast_in(self, handle: str, start: str, timeout: float = NETWORK_TIMEOUT) -> str:
        return self.wait(lambda: next((t for t in self.toasts_in(handle) if t.startswith(start)), None),
                         f"a notice beginning {start!r}", timeout)

    def ended_line(self, handle: str):
        """The line a group window shows where its composer was once the
        group ended on this device, or None while it has none."""
        self.driver.switch_to.window(handle)
        lines = self.find_all(".group-window .chat-ended-line")
        return self.text(lines[0]) if lines else None

    def wait_ended(self, handle: str, timeout: float = NETWORK_TIMEOUT) -> str:
        """Until the group window says its group ended; its text. The
        window then offers no composer."""
        line = self.wait(lambda: self.ended_line(handle), "the group window's line that the group ended", timeout)
        self.driver.switch_to.window(handle)
        if self.shown(".group-window .compose"):
            raise AssertionError("the group window still offers its composer after the group ended")
        return line

    def wait_gone_from_list(self, handle: str, name: str, what: str) -> None:
        """Until the group list no longer shows the group; a notice the
        window `handle` shows meanwhile (the action's refusal) fails it."""
        notices = []

        def gone():
            if handle in self.driver.window_handles:
                notices.extend(t for t in self.toasts_in(handle) if t not in notices)
            return not self.group_listed(name)
        try:
            self.wait(gone, f"the group {name} gone from the list after {what}", NETWORK_TIMEOUT)
        except Exception as e:
            raise AssertionError(f"{e}; the group window's notices: {notices}") from None

    # -- the members dialog --

    def open_members(self, handle: str) -> list:
        """Members... from the window's menu; the names the dialog lists
        (with their " (owner)" and " (pending)" marks) once loaded."""
        self.chat_menu(handle, "Members...")
        return self.wait(lambda: self.dialog_members(handle), "the members dialog's list")

    def dialog_members(self, handle: str):
        self.driver.switch_to.window(handle)
        if not self.find_all(".group-members-dialog .group-members-manage-list"):
            return None
        return [self.text(n) for n in self.find_all(".group-members-dialog .group-member-manage-name")]

    def dialog_has_controls(self, handle: str) -> bool:
        """Whether the dialog offers Remove or the add controls (the owner's)."""
        self.driver.switch_to.window(handle)
        dialog = self.find(".group-members-dialog")
        return bool(self.find_all(".group-add-buddies-toggle", dialog)) or any(
            self.text(b) == "Remove" for b in self.find_all("button", dialog))

    def close_members(self, handle: str) -> None:
        self.driver.switch_to.window(handle)
        self.click(".group-members-close")
        self.wait(lambda: not self.find_all(".group-members-overlay"), "the members dialog to close")

    def add_members(self, handle: str, names) -> str:
        """In the open members dialog: + Add Buddies, the names ticked, Add
        Selected; the notice it shows."""
        self.driver.switch_to.window(handle)
        self.click(".group-add-buddies-toggle")
        self.wait(lambda: self.shown(".group-add-buddies-pane"), "the add-buddies pane")
        for name in names:
            box = self.wait(lambda: self._options(self.find(".group-add-buddies-pane")).get(name),
                            f"{name} among the buddies to add")
            if not box.is_selected():
                box.click()
        self.click(".group-add-selected")
        return self.wait_toast_in(handle, "1 buddy added" if len(names) == 1 else f"{len(names)} buddies added")

    def remove_member(self, handle: str, name: str) -> str:
        """In the open members dialog: Remove on the member's row, confirmed
        with Remove Group Member; the notice it shows."""
        self.driver.switch_to.window(handle)

        def press():
            for row in self.find_all(".group-member-manage-row"):
                if self.text(self.find(".group-member-manage-name", row)) == name:
                    next(b for b in self.find_all("button", row) if self.text(b) == "Remove").click()
                    return True
            return False
        self.wait(press, f"Remove beside {name}")
        self.confirm_in_page(handle, "Remove Group Member")
        return self.wait_toast_in(handle, f"{name} removed from")

    def confirm_in_page(self, handle: str, label: str) -> None:
        self.driver.switch_to.window(handle)

        def press():
            for button in self.find_all(".app-confirm-dialog button"):
                if self.text(button) == label:
                    button.click()
                    return True
            return False
        self.wait(press, f"the confirmation's {label}")

    # -- leaving, deleting --

    def leave_group(self, handle: str, name: str) -> None:
        """Leave Group from the window's menu, the message box answered OK;
        waits until the group list no longer shows it."""
        self.chat_menu(handle, "Leave Group")
        text = self.alert_text()
        if text != f'Leave group "{name}"?':
            raise AssertionError(f"the leave question: {text!r}")
        self.answer_alert(True)
        self.wait_gone_from_list(handle, name, "leaving it")

    def delete_group(self, handle: str, name: str, tries: int = 3) -> list:
        """Delete Group from the window's menu, confirmed; waits until the
        group list no longer shows it. A refusal that asks to try again
        (the owner's node between two attachments) is answered as a user
        would, with another try; the refusals seen."""
        refusals = []
        for _ in range(tries):
            self.chat_menu(handle, "Delete Group")
            self.confirm_in_page(handle, "Delete Group")

            def settled():
                if not self.group_listed(name):
                    return "gone"
                if handle in self.driver.window_handles:
                    return next((t for t in self.toasts_in(handle) if "try again" in t.lower()), None)
                return None
            outcome = self.wait(settled, f"the group {name} gone from the list, or a refusal", NETWORK_TIMEOUT)
            if outcome == "gone":
                return refusals
            refusals.append(outcome)
            self.wait(lambda: outcome not in self.toasts_in(handle), "the refusal's notice to go")
        raise AssertionError(f"the group {name} stays after {tries} deletions: {refusals}")


def step(scenario: Scenario, what: str) -> None:
    """A line in the test's output: where a long run is, and since when."""
    print(f"step: +{time.monotonic() - scenario.started_at:.0f} s {what}", flush=True)


def pages(scenario: Scenario) -> list:
    return [GroupPage(d) for d in scenario.desktops]


def befriend_through(scenario: Scenario, owner: GroupPage, owner_name: str, others) -> None:
    """`others` ((page, user name) each) paste the owner's invite, copied
    once from its Security & Diagnostics; the owner accepts each request;
    each side's buddy list then shows the other online. Every user has
    signed up already."""
    settings = owner.open_security()
    invite = owner.copy_own_invite()
    owner.close_settings(settings)
    for page, name in others:
        notice = page.paste_invite(invite)
        if not notice.startswith("Contact request s"):
            raise AssertionError(f"the import of {owner_name}'s invite at {name}: {notice!r}")
    for page, name in others:
        owner.accept(name)
    for page, name in others:
        owner.wait(lambda: owner.buddy_online(name), f"{name} online", NETWORK_TIMEOUT)
        page.wait(lambda: page.buddy_online(owner_name), f"{owner_name} online", NETWORK_TIMEOUT)


def send_and_time(page: GroupPage, handle: str, text: str, receipt, done, what: str) -> float:
    """`text` typed and sent in the window; the seconds until its receipt
    line (`receipt(handle, text)`) satisfies `done`."""
    page.type_and_send(handle, text)
    sent = time.monotonic()
    page.wait(lambda: done(receipt(handle, text) or ""), f"the receipt of {text!r} to read {what}", NETWORK_TIMEOUT)
    return time.monotonic() - sent


def send_to_group(page: GroupPage, handle: str, text: str) -> float:
    """One group message; the seconds from its send until its line shows
    that every member has it."""
    return send_and_time(page, handle, text, page.group_receipt, lambda line: line.startswith(DELIVERED_TO_ALL),
                         "delivered to all")


def send_direct(page: GroupPage, handle: str, text: str) -> float:
    """One direct message; the seconds from its send to Delivered, read in
    the same way."""
    return send_and_time(page, handle, text, lambda h, t: page.receipts(h).get(t),
                         lambda line: line.startswith(("Delivered", "Read")), "Delivered")


def wait_received_in_order(page: GroupPage, handle: str, sender: str, texts) -> None:
    """The window shows `texts` from `sender`, in this order, as the last
    of that sender's messages."""
    want = list(texts)
    try:
        page.wait(lambda: page.received_from(handle, sender)[-len(want):] == want,
                  f"{len(want)} group messages of {sender} in order", NETWORK_TIMEOUT)
    except Exception as e:
        raise AssertionError(f"{e}; the window shows {page.group_transcript(handle)}") from None


def history_database(desktop) -> Path:
    found = sorted(desktop.home.rglob("secure-history.sqlite3"))
    if not found:
        raise AssertionError(f"desktop {desktop.name}: no history database under {desktop.home}")
    return found[0]


def group_revision(desktop, name: str) -> int:
    """The revision the desktop's history database holds for the group
    named `name` (read only, beside the running program)."""
    path = history_database(desktop)
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        rows = connection.execute("SELECT revision FROM local_groups WHERE name=?", (name,)).fetchall()
    finally:
        connection.close()
    if len(rows) != 1:
        raise AssertionError(f"desktop {desktop.name}: {len(rows)} groups named {name!r}")
    return int(rows[0][0])


def wait_revision(page: GroupPage, name: str, revision: int) -> None:
    """Until the desktop's database holds the group at `revision` (a read
    that meets the program's write is tried again)."""
    def at():
        try:
            return group_revision(page.desktop, name) == revision
        except sqlite3.OperationalError:
            return False
    page.wait(at, f"the group {name} at revision {revision}", UI_TIMEOUT)

