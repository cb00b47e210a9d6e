"""Group creation and the group members dialog in the real engine, against the
scripted bridge and the manual clock: the checklist, the creation call and
the close after it, the members list for the owner and for a member, adding
and removing members, and the looks."""

import pytest

from test_chat import answer
from test_session import SETTINGS, buddy, host, session, set_rules, tick, toasts
from test_settings import calls_of, settle

ROSTER = [buddy(2, "cy", "online"), buddy(3, "di", "away", alias="Dee"), buddy(4, "eve", "offline")]
GROUP = {"id": "12", "name": "Weekend", "role": "owner", "ownerUserId": 7, "memberCount": 3, "unread": 0, "muted": False}
MEMBERS = [{"id": 7, "username": "ann", "role": "owner", "bootstrapPending": False},
           {"id": 2, "username": "cy", "role": "member", "bootstrapPending": False},
           {"id": 3, "username": "di", "role": "member", "bootstrapPending": True}]


# ---- group creation ----

def create_page(page, query="?desktop=group-create", viewport=(470, 520), roster=ROSTER, **rules):
    page.load(query, viewport=viewport, clock=True, rules=host(roster=roster, groups=[], **{
        "desktop_close_current": {"value": None}, "desktop_api:group_create": {"value": {"group": GROUP}}, **rules}))
    settle(page)
    return page


def picker(page):
    return page.js("return Array.from(groupMemberPicker.children, (r) => r.classList.contains('empty-state') ? ['empty', r.textContent]"
                   " : [r.querySelector('input').value, r.textContent, r.title, r.querySelector('input').checked])")


def tick_boxes(page, *values):
    for value in values:
        page.js("groupMemberPicker.querySelector(`input[value='${arguments[0]}']`).click()", value)


def set_name(page, name):
    page.js("groupCreateForm.elements.namedItem('name').value = arguments[0]", name)


def submit(page):
    page.js("groupCreateForm.querySelector('button[type=submit]').click()")
    settle(page)


def feedback(page):
    return page.js("const f = groupCreateFeedback; return [f.textContent, f.classList.contains('is-error')]")


def form_state(page):
    return page.js("return [groupCreateForm.elements.namedItem('name').value,"
                   " Array.from(groupMemberPicker.querySelectorAll('input:checked'), (b) => b.value)]")


def test_the_checklist(page):
    create_page(page, roster=[])
    assert picker(page) == [["empty", "Add at least one buddy before creating a group chat."]]
    set_rules(page, **{"desktop_api:roster": {"value": {"users": ROSTER}}})
    tick(page, 4000)
    settle(page)
    assert picker(page) == [["2", "cy", "", False], ["3", "Dee", "Tarnwick identity: di", False], ["4", "eve", "", False]]
    # a rebuild keeps the ticks of the buddies still listed
    tick_boxes(page, "2", "4")
    set_rules(page, **{"desktop_api:roster": {"value": {"users": [ROSTER[1], ROSTER[0]]}}})
    tick(page, 4000)
    settle(page)
    assert picker(page) == [["3", "Dee", "Tarnwick identity: di", False], ["2", "cy", "", True]]
    assert page.js("return groupCreateForm.elements.namedItem('name').maxLength") == 64
    assert page.errors() == []


@pytest.mark.parametrize("query", ["?desktop=group-create", ""])
def test_the_window_opens_with_its_name_taking_the_keys(page, query):
    create_page(page, query=query, viewport=(470, 520) if query else (1000, 700))
    if not query:
        # the plain page's in-page window, from the buddy list's button
        page.js("desktopCreateGroupButton.click()")
    focused = page.js("const a = document.activeElement; return a === groupCreateForm.elements.namedItem('name')"
                      " ? 'the name' : a.tagName + (a.id ? '#' + a.id : '')")
    assert focused == "the name", f"the group creation window opens with {focused} focused"
    page.driver.switch_to.active_element.send_keys("Trip")
    assert form_state(page) == ["Trip", []]


def test_creating_sends_the_ticked_ids_and_turns_a_second_submit_away(page):
    create_page(page, **{"desktop_api:group_create": {"hold": True}})
    set_name(page, "  Weekend  ")
    tick_boxes(page, "4", "2")
    submit(page)
    (call,) = calls_of(page, "group_create")
    assert call["args"]["method"] == "POST"
    assert call["args"]["body"] == {"name": "Weekend", "memberIds": [2, 4]}, "numbers, in checklist order"
    assert page.js("return groupCreateForm.querySelector('button[type=submit]').disabled") is True
    page.js("groupCreateForm.requestSubmit()")
    settle(page)
    assert len(calls_of(page, "group_create")) == 1
    page.js("__pageHarness.settle(arguments[0], {value: {group: {id: '13'}, pendingBootstrapCount: 1}})", call["id"])
    settle(page)
    assert feedback(page) == ["Group created. 1 member is waiting for delivery.", False]
    assert form_state(page) == ["", []]
    assert page.js("return groupCreateForm.querySelector('button[type=submit]').disabled") is False
    # the close comes 350 ms later, through the host in this mode
    tick(page, 349)
    assert calls_of(page, "desktop_close_current") == []
    tick(page, 1)
    assert len(calls_of(page, "desktop_close_current")) == 1
    assert feedback(page) == ["", False]
    assert page.errors() == []


@pytest.mark.parametrize("pending, text", [
    (None, "Group created."), (0, "Group created."), (3, "Group created. 3 members are waiting for delivery.")])
def test_the_created_texts_and_the_in_page_close(page, pending, text):
    reply = {"group": GROUP} if pending is None else {"group": GROUP, "pendingBootstrapCount": pending}
    create_page(page, query="", viewport=(1000, 700), **{"desktop_api:group_create": {"value": reply}})
    page.js("document.getElementById('desktopCreateGroupButton').click()")
    set_name(page, "Weekend")
    tick_boxes(page, "3")
    refreshes = len(calls_of(page, "roster"))
    submit(page)
    assert feedback(page) == [text, False]
    assert len(calls_of(page, "roster")) == refreshes + 1, "one full refresh after a success"
    assert page.js("return groupCreateWindow.hidden") is False
    tick(page, 350)
    assert page.js("return groupCreateWindow.hidden") is True
    assert calls_of(page, "desktop_close_current") == []
    assert page.errors() == []


def test_a_failure_keeps_name_and_ticks(page):
    create_page(page, **{"desktop_api:group_create": {"error": "Select between 1 and 20 buddies for the group."}})
    set_name(page, "Weekend")
    tick_boxes(page, "3")
    submit(page)
    assert feedback(page) == ["Select between 1 and 20 buddies for the group.", True]
    assert form_state(page) == ["Weekend", ["3"]]
    assert page.js("return groupCreateForm.querySelector('button[type=submit]').disabled") is False
    tick(page, 1000)
    assert calls_of(page, "desktop_close_current") == []
    assert page.errors() == []


# ---- the members dialog ----

def chat_page(page, group=GROUP, members=MEMBERS, roster=ROSTER, viewport=(450, 380), **rules):
    listed = {k: v for k, v in group.items()}
    page.load("?desktop=chat&kind=group&id=12", viewport=viewport, clock=True, rules=host(roster=roster, groups=[listed], **{
        "desktop_api:group_messages": answer(group={**group, "members": members}),
        "desktop_api:typing": {"value": None}, "desktop_close_current": {"value": None},
        "desktop_api:group_add_members": {"value": {"added": 2, "pendingBootstrapCount": 1}},
        "desktop_api:group_remove_member": {"value": {"removed": True}}, **rules}))
    settle(page)
    assert page.js("return document.querySelectorAll('.chat-window').length") == 1
    return page


def open_members(page):
    menu_entry(page, "Members...")
    page.wait("return document.querySelector('.group-members-content .empty-state')?.textContent"
              " !== 'Loading members...'", "the members")


def member_rows(page):
    return page.js("return Array.from(document.querySelectorAll('.group-member-manage-row'), (r) => {"
                   " const n = r.querySelector('.group-member-manage-name');"
                   " return [n.textContent, n.title, Array.from(r.querySelectorAll('button'), (b) => b.textContent)]; })")


def dialog_parts(page):
    return page.js("const d = document.querySelector('.group-members-dialog'); if (!d) return null;"
                   "return {label: d.getAttribute('aria-label'), title: d.querySelector('.group-members-dialog-head strong').textContent,"
                   " toggle: !!d.querySelector('.group-add-buddies-toggle'), inWindow: !!d.closest('.chat-window'),"
                   " empty: Array.from(d.querySelectorAll('.group-members-content > .empty-state'), (e) => e.textContent)}")


def test_the_owner_sees_remove_and_the_add_controls(page):
    chat_page(page)
    open_members(page)
    assert dialog_parts(page) == {"label": "Group members", "title": "Members", "toggle": True, "inWindow": True, "empty": []}
    assert member_rows(page) == [
        ["ann (owner)", "", []],
        ["cy", "", ["Remove"]],
        ["di (pending)", "Waiting for this buddy to become reachable so the group can be delivered.", ["Remove"]]]
    (load,) = [c for c in calls_of(page, "group_messages") if c["args"]["params"]["after"] == "0"][-1:]
    assert load["args"]["params"]["group"] == "12"
    # the add pane: hidden at first, offering the buddies not yet members
    assert page.js("return document.querySelector('.group-add-buddies-pane').hidden") is True
    page.js("document.querySelector('.group-add-buddies-toggle').click()")
    assert page.js("return [document.querySelector('.group-add-buddies-pane').hidden,"
                   " document.querySelector('.group-add-buddies-toggle').textContent]") == [False, "Hide Add Buddies"]
    assert page.js("return Array.from(document.querySelectorAll('.group-existing-member-picker .group-member-option'), (o) => o.textContent)") == ["eve"]
    page.js("document.querySelector('.group-add-buddies-toggle').click()")
    assert page.js("return document.querySelector('.group-add-buddies-toggle').textContent") == "+ Add Buddies"
    # closing by the button and by the overlay
    page.js("document.querySelector('.group-members-close').click()")
    assert dialog_parts(page) is None
    open_members(page)
    open_members(page)
    assert page.js("return document.querySelectorAll('.group-members-overlay').length") == 1
    page.js("document.querySelector('.group-members-overlay').click()")
    assert dialog_parts(page) is None
    assert page.errors() == []


def test_owner_by_id_and_a_plain_member(page):
    chat_page(page, group={**GROUP, "role": "member", "ownerUserId": 7})
    open_members(page)
    assert [r[2] for r in member_rows(page)] == [[], ["Remove"], ["Remove"]]
    assert dialog_parts(page)["toggle"] is True
    owner = [{**MEMBERS[1], "role": "owner"}, {**MEMBERS[0], "role": "member"}, MEMBERS[2]]
    chat_page(page, group={**GROUP, "role": "member", "ownerUserId": 2}, members=owner)
    open_members(page)
    assert member_rows(page) == [["cy (owner)", "", []], ["ann", "", []],
                                 ["di (pending)", "Waiting for this buddy to become reachable so the group can be delivered.", []]]
    assert dialog_parts(page)["toggle"] is False
    assert page.js("return document.querySelectorAll('.group-members-dialog button').length") == 1, "the close button alone"
    assert page.errors() == []


def test_adding_members(page):
    roster = ROSTER + [buddy(5, "fay", "online")]
    # everything muted, as the host's settings say
    chat_page(page, roster=roster, **{"desktop_api:session": {"value": session(settings={**SETTINGS, "muteAll": True})}})
    open_members(page)
    page.js("document.querySelector('.group-add-buddies-toggle').click()")
    # nothing ticked: a notice that shows although everything is muted, and no call
    page.js("document.querySelector('.group-add-selected').click()")
    settle(page)
    assert calls_of(page, "group_add_members") == []
    assert toasts(page) == ["Select at least one buddy to add."]
    # unmuted elsewhere: the next refresh brings the host's settings
    set_rules(page, **{"desktop_api:session": {"value": session(settings={**SETTINGS, "muteAll": False})}})
    tick(page, 4000)
    settle(page)
    page.js("for (const b of document.querySelectorAll('.group-existing-member-picker input')) b.click();"
            "document.querySelector('.group-add-selected').click()")
    settle(page)
    (call,) = calls_of(page, "group_add_members")
    assert call["args"]["method"] == "POST" and call["args"]["body"] == {"groupId": "12", "memberIds": [4, 5]}
    assert toasts(page)[-1] == "2 buddies added to Weekend. 1 waiting for delivery."
    # rendered again from a fresh answer, the pane hidden again
    assert page.js("return document.querySelector('.group-add-buddies-pane').hidden") is True
    # without `added` the ticked buddies count
    for reply, ticks, notice in [({"added": 1}, 1, "1 buddy added to Weekend."), ({}, 2, "2 buddies added to Weekend.")]:
        set_rules(page, **{"desktop_api:group_add_members": {"value": reply}})
        page.js("const boxes = document.querySelectorAll('.group-existing-member-picker input');"
                "for (let i = 0; i < arguments[0]; i++) boxes[i].click();"
                "document.querySelector('.group-add-selected').click()", ticks)
        settle(page)
        assert toasts(page)[-1] == notice
    set_rules(page, **{"desktop_api:group_add_members": {"error": "Groups can contain at most 21 members."}})
    page.js("document.querySelector('.group-existing-member-picker input').click();"
            "document.querySelector('.group-add-selected').click()")
    settle(page)
    assert toasts(page)[-1] == "Groups can contain at most 21 members."
    assert page.js("return [document.querySelector('.group-add-selected').disabled,"
                   " document.querySelector('.group-existing-member-picker input').checked]") == [False, True]
    assert page.errors() == []


def test_everyone_a_member_and_a_loading_failure(page):
    chat_page(page, roster=ROSTER[:2])
    open_members(page)
    assert page.js("return document.querySelector('.group-add-buddies-pane').textContent") == "No additional buddies are available to add."
    set_rules(page, **{"desktop_api:group_messages": {"error": "Group not found."}})
    open_members(page)
    assert dialog_parts(page)["empty"] == ["Group not found."]
    assert page.errors() == []


def test_removing_a_member(page):
    chat_page(page)
    open_members(page)
    page.js("document.querySelectorAll('.group-member-manage-row')[1].querySelector('button').click()")
    settle(page)
    assert page.js("return document.querySelector('.app-confirm-message').textContent") == 'Remove cy from "Weekend"?'
    assert page.js("return document.querySelector('.app-confirm-primary').textContent") == "Remove Group Member"
    page.js("document.querySelector('.app-confirm-dialog .secondary-btn').click()")
    settle(page)
    assert calls_of(page, "group_remove_member") == []
    set_rules(page, **{"desktop_api:group_messages": answer(group={**GROUP, "members": [MEMBERS[0], MEMBERS[2]]})})
    page.js("document.querySelectorAll('.group-member-manage-row')[1].querySelector('button').click()")
    settle(page)
    page.js("document.querySelector('.app-confirm-primary').click()")
    settle(page)
    (call,) = calls_of(page, "group_remove_member")
    assert call["args"]["body"] == {"groupId": "12", "userId": 2}
    assert toasts(page)[-1] == "cy removed from Weekend."
    assert [r[0] for r in member_rows(page)] == ["ann (owner)", "di (pending)"]
    set_rules(page, **{"desktop_api:group_remove_member": {"error": "Only the group owner can remove members."}})
    page.js("document.querySelectorAll('.group-member-manage-row')[1].querySelector('button').click()")
    settle(page)
    page.js("document.querySelector('.app-confirm-primary').click()")
    settle(page)
    assert toasts(page)[-1] == "Only the group owner can remove members."
    assert [r[0] for r in member_rows(page)] == ["ann (owner)", "di (pending)"]
    assert page.errors() == []


def test_screenshots(page):
    create_page(page)
    page.js("groupCreateForm.elements.namedItem('name').value = 'Weekend'")
    tick_boxes(page, "3")
    page.screenshot("group-create.png")
    chat_page(page, roster=ROSTER + [buddy(5, "fay", "online")])
    open_members(page)
    page.js("document.querySelector('.group-add-buddies-toggle').click()")
    page.screenshot("group-members-owner.png")
    chat_page(page, group={**GROUP, "role": "member", "ownerUserId": 2},
              members=[{**MEMBERS[1], "role": "owner"}, {**MEMBERS[0], "role": "member"}, MEMBERS[2]])
    open_members(page)
    page.screenshot("group-members-member.png")
    assert page.errors() == []


def menu_entry(page, label):
    page.js("document.querySelector('.chat-window .titlebar .chat-menu').click()")
    page.js("Array.from(document.querySelectorAll('.context-menu button')).find((b) => b.textContent === arguments[0]).click()", label)
    settle(page)


def test_the_conversation_menus_open_the_dialogs(page):
    chat_page(page, **{"desktop_group_security": {"value": {"members": []}}, "desktop_api:messages": answer(),
                       "desktop_peer_security": {"value": {"username": "cy", "verified": True, "safetyCode": "1"}}})
    page.js("window.__boxes = []; window.alert = (m) => window.__boxes.push(m);")
    menu_entry(page, "Members...")
    assert dialog_parts(page)["title"] == "Members"
    page.js("document.querySelector('.group-members-close').click()")
    menu_entry(page, "Group Safety Codes")
    assert [c["args"] for c in calls_of(page, "desktop_group_security")] == [{"groupId": "12"}]
    assert page.js("return window.__boxes") == ["No other group member Safety Codes are available. Verification is optional."]
    # a buddy's conversation window
    rules = page.server.config["rules"]
    page.load("?desktop=chat&kind=dm&id=2", viewport=(450, 380), clock=True, rules=rules)
    settle(page)
    page.js("window.__boxes = []; window.alert = (m) => window.__boxes.push(m);")
    menu_entry(page, "Show Safety Code")
    assert [c["args"] for c in calls_of(page, "desktop_peer_security")] == [{"peerId": 2}]
    assert len(page.js("return window.__boxes")) == 1
    assert page.errors() == []
