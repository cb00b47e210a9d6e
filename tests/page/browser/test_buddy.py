"""The buddy list window in the real engine, against the scripted bridge and
the manual clock: its sections, rows, menus, actions, dialogs, own panel,
the collapsible sections, and a long list that builds only the rows in
view."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from test_chat_long import FRAMES, renders_with_gaps, watch_renders
from test_session import CHATS, SETTINGS, actions, buddy, host, session, set_rules, tick, toasts

BIG_GROUP = "9007199254740991"
ROSTER = [
    buddy(1, "bob", "offline", category="Family"),
    buddy(2, "cy", "online", unread=2, category="Family", idleMinutes=12),
    buddy(3, "di", "away", alias="Dee", awayMessage="lunch", idleMinutes=5, muted=True),
    buddy(4, "ed", "online"),
]
GROUPS = [{"id": BIG_GROUP, "name": "Weekend", "role": "owner", "memberCount": 3, "unread": 1, "muted": False},
          {"id": "12", "name": "Work", "role": "member", "memberCount": 5, "unread": 0, "muted": True}]
REQUESTS = [{"id": 21, "direction": "incoming", "username": "fay", "fingerprint": "ab12-cd34-ef56-7788-99aa",
             "sent": False, "lastError": None},
            {"id": 22, "direction": "outgoing", "username": "gus", "fingerprint": "0011-2233", "sent": False,
             "lastError": "Peer unreachable."}]
BLOCKED = [{"id": 31, "username": "mal"}]


def listed(page, query="?desktop=roster", viewport=(280, 480), storage=None, keep=False, **rules):
    base = host(roster=ROSTER, groups=GROUPS, **{
        "desktop_api:contact_requests": {"value": {"users": REQUESTS}},
        "desktop_api:blocked_users": {"value": {"users": BLOCKED}}, **CHATS, **rules})
    extra = {"storage": storage} if storage else {}
    page.load(query, viewport=viewport, clock=True, rules=base, keepStorage=keep, **extra)
    return page


def open_conversation(page, list_id, key):
    """In the plain page: a click on the row opens its conversation."""
    page.js("document.querySelector(arguments[0]).click()", f'#{list_id} [data-key="{key}"]')
    page.wait("return document.querySelectorAll('.chat-window').length === 1", "the conversation")


def open_chats(page):
    return page.js("return Array.from(document.querySelectorAll('.chat-window .titlebar-title'), (t) => t.textContent)")


def texts(page, selector):
    return page.js("return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent)", selector)


def settle(page):
    page.run("for (let i = 0; i < 20; i++) await Promise.resolve();")


def test_sections_render_the_lists(page):
    listed(page)
    assert texts(page, ".section-count") == ["2", "3/4", "2", "1"]
    assert texts(page, "#pendingRequestList .buddy-name") == ["fay", "gus"]
    assert texts(page, "#pendingRequestList .buddy-sub") == ["Incoming \u2022 ab12cd...8899aa",
                                                             "Waiting to send \u2022 00112233"]
    assert texts(page, "#buddyList .buddy-category-heading") == ["Buddies (2)", "Family (2)"]
    assert texts(page, "#buddyList .buddy-name") == ["Dee", "ed", "bob", "cy"]
    assert texts(page, "#buddyList .buddy-sub")[0] == "Away \u2014 lunch \u2022 Idle 5m"
    assert texts(page, "#groupList .buddy-sub") == ["3 members \u2022 owner", "5 members"]
    assert texts(page, "#blockedRosterList .buddy-name") == ["mal"]
    page.driver.find_element(By.ID, "buddySearch").send_keys("fam")
    assert texts(page, "#buddyList .buddy-name") == ["bob", "cy"]
    assert texts(page, ".section-count")[1] == "3/4"


def test_names_go_in_as_text(page):
    listed(page, **{"desktop_api:roster": {"value": {"users": [buddy(1, "<b>x</b>", category="<i>c</i>")]}}})
    assert texts(page, "#buddyList .buddy-name") == ["<b>x</b>"]
    assert page.js("return document.querySelectorAll('#buddyList b, #buddyList i').length") == 0


def open_menu(page, row_selector, index=0):
    page.js("document.querySelectorAll(arguments[0])[arguments[1]].querySelector('.buddy-actions .mini-btn').click()",
            row_selector, index)
    return texts(page, ".context-menu button")


def choose(page, label):
    page.js("Array.from(document.querySelectorAll('.context-menu button')).find((b) => b.textContent === arguments[0])"
            ".click()", label)


def confirm_in_app(page, accept=True):
    page.wait("return document.querySelector('.app-confirm-overlay') !== null", "the confirmation")
    page.js("document.querySelector(arguments[0] ? '.app-confirm-primary' : '.app-confirm-actions .secondary-btn')"
            ".click()", accept)


ACTION_CASES = [
    # (name, start, confirm, action, body, toast)
    ("accept", "#pendingRequestList .request-row:nth-child(1) .mini-btn:nth-child(1)", None,
     "contact_accept", {"userId": 21}, "fay added to Buddies."),
    ("decline", "#pendingRequestList .request-row:nth-child(1) .mini-btn:nth-child(2)", None,
     "contact_decline", {"userId": 21}, "Contact request from fay declined."),
    ("block request", "#pendingRequestList .request-row:nth-child(1) .mini-btn:nth-child(3)", "in-page",
     "contact_block", {"userId": 21}, "fay blocked."),
    ("retry", "#pendingRequestList .request-row:nth-child(2) .mini-btn", None,
     "contact_retry", {"userId": 22}, "Contact request sent to gus."),
    ("unblock", "#blockedRosterList .mini-btn", None, "unblock_user", {"userId": 31}, "mal unblocked."),
    ("remove", "menu:#buddyList .buddy:Remove Buddy", "web", "remove_buddy", {"userId": 3}, None),
    ("block", "menu:#buddyList .buddy:Block User", "web", "block_user", {"userId": 3}, None),
    ("leave", "menu1:#groupList .group-row:Leave Group", "web", "group_leave", {"groupId": "12"}, None),
    ("delete", "menu:#groupList .group-row:Delete Group", "in-page", "group_delete", {"groupId": BIG_GROUP}, None),
]


# the conversation each action closes: list and row key, and its title
CLOSES = {"remove": ("buddyList", "3"), "block": ("buddyList", "3"), "leave": ("groupList", "12"),
          "delete": ("groupList", BIG_GROUP)}
CLOSES_TITLE = {"remove": "Dee", "block": "Dee", "leave": "Work", "delete": "Weekend"}


WEB_CONFIRMS = {
    "remove": "Remove Dee from your buddy list?",
    "block": "Block Dee? This also removes them as a buddy.",
    "leave": 'Leave group "Work"?',
}


def start(page, how):
    if how.startswith("menu"):
        kind, selector, label = how.split(":")
        open_menu(page, selector, 1 if kind == "menu1" else 0)
        choose(page, label)
    else:
        page.js("document.querySelector(arguments[0]).click()", how)


# every action succeeding and failing, and each with a confirmation refused
ACTION_RUNS = [(*case, outcome) for case in ACTION_CASES for outcome in ("ok", "refused", "failed")
               if outcome != "refused" or case[2] is not None]


@pytest.mark.parametrize("name, how, confirm, action, body, notice, outcome", ACTION_RUNS,
                         ids=[f"{r[0]}-{r[-1]}" for r in ACTION_RUNS])
def test_actions(page, name, how, confirm, action, body, notice, outcome):
    # the plain page, so that the conversation an action closes is open here
    listed(page, query="", **{f"desktop_api:{action}": {"value": {}} if outcome != "failed" else {"error": "Host said no."}})
    closes = CLOSES.get(name)
    if closes:
        open_conversation(page, *closes)
    page.js("window.confirm = ((accept) => (text) => { window.__confirmed = text; return accept; })(arguments[0])",
            outcome != "refused")
    base = len(page.all_calls())
    start(page, how)
    if confirm == "in-page":
        confirm_in_app(page, outcome != "refused")
    settle(page)
    made = page.all_calls()[base:]
    if outcome == "refused":
        assert made == []
        return
    assert [c["args"]["body"] for c in made if c.get("action") == action] == [body]
    if confirm == "web":
        assert page.js("return window.__confirmed") == WEB_CONFIRMS[name]
    refreshed = "roster" in actions(made)
    if outcome == "ok":
        assert refreshed
        if notice:
            assert toasts(page) == [notice]
        if closes:
            assert open_chats(page) == []
    else:
        assert open_chats(page) == ([] if not closes else [CLOSES_TITLE[name]])
        assert refreshed == (name == "retry")
        shown = "Contact request is still waiting: Host said no." if name == "retry" else "Host said no."
        assert toasts(page) == [shown]


def test_forced_and_ordinary_failures(page):
    quiet = session(settings={**SETTINGS, "alertsEnabled": False})
    listed(page, **{"desktop_api:contact_decline": {"error": "No."}, "desktop_api:unblock_user": {"error": "Nope.",},
                    "desktop_api:session": {"value": quiet}})
    page.js("document.querySelector('#pendingRequestList .request-row .mini-btn:nth-child(2)').click()")
    page.js("document.querySelector('#blockedRosterList .mini-btn').click()")
    settle(page)
    assert toasts(page) == ["No."]


def test_delete_group_drops_its_row_at_once(page):
    listed(page, query="", **{"desktop_api:group_delete": {"hold": True}})
    open_conversation(page, "groupList", BIG_GROUP)
    open_menu(page, "#groupList .group-row")
    choose(page, "Delete Group")
    confirm_in_app(page)
    settle(page)
    [call] = [c for c in page.calls() if c.get("action") == "group_delete"]
    set_rules(page, **{"desktop_api:groups": {"hold": True}})
    page.js("__pageHarness.settle(arguments[0], {value: {}})", call["id"])
    settle(page)
    assert texts(page, "#groupList .buddy-name") == ["Work"]
    assert open_chats(page) == []


@pytest.mark.parametrize("answer, notice", [
    ({"alreadyBuddy": True, "contact": {"username": "bob"}}, "bob is already a buddy."),
    ({"sent": True, "contact": {"username": "hal"}}, "Contact request sent to hal."),
    ({"sent": False}, "Contact request saved for contact and will retry over Lumerk."),
])
def test_invite_import(page, answer, notice):
    listed(page, **{"desktop_api:import_contact": {"value": answer}})
    page.driver.find_element(By.ID, "importContactButton").click()
    settle(page)
    assert [c for c in page.calls() if c.get("action") == "import_contact"] == []
    field = page.driver.find_element(By.ID, "userSearch")
    field.send_keys("  tkm:abc  " + Keys.ENTER)
    settle(page)
    [call] = [c for c in page.calls() if c.get("action") == "import_contact"]
    assert call["args"]["body"] == {"invite": "tkm:abc"}
    assert field.get_attribute("value") == ""
    assert toasts(page) == [notice]


def test_an_invite_import_waiting_on_the_network(page):
    # Add is disabled while the import waits; after 8 s it says why.
    listed(page, **{"desktop_api:import_contact": {"hold": True}})
    field = page.driver.find_element(By.ID, "userSearch")
    field.send_keys("tkm:abc" + Keys.ENTER)
    settle(page)
    assert page.js("return importContactButton.disabled") is True
    field.send_keys(Keys.ENTER)
    settle(page)
    [call] = [c for c in page.calls() if c.get("action") == "import_contact"]
    tick(page, 7999)
    assert toasts(page) == []
    tick(page, 1)
    assert toasts(page) == ["Still looking the invite up on Lumerk\u2026"]
    page.js("__pageHarness.settle(arguments[0], {value: {sent: true, contact: {username: 'hal'}}})", call["id"])
    settle(page)
    assert page.js("return importContactButton.disabled") is False
    assert toasts(page)[-1] == "Contact request sent to hal."
    assert field.get_attribute("value") == ""


def test_menu_stays_inside_and_one_at_a_time(page):
    listed(page)
    open_menu(page, "#buddyList .buddy", 3)
    box = page.js("const r = document.querySelector('.context-menu').getBoundingClientRect();"
                  "return [innerWidth - r.right, innerHeight - r.bottom, r.left]")
    assert box[0] >= 6 - 0.5 and box[1] >= -0.5
    open_menu(page, "#groupList .group-row")
    assert page.js("return document.querySelectorAll('.context-menu').length") == 1
    tick(page, 4000)
    assert page.js("return document.querySelectorAll('.context-menu').length") == 1
    page.driver.find_element(By.ID, "selfUsername").click()
    assert page.js("return document.querySelectorAll('.context-menu').length") == 0


def test_menu_at_the_bottom_edge(page):
    listed(page, viewport=(280, 480))
    # the last group's row scrolled to the foot of the list, its menu button
    # at the right: the menu opens inside the corner
    page.js("document.querySelector('#groupList .group-row:last-child').scrollIntoView({block: 'end'})")
    anchor = page.js("const r = document.querySelector('#groupList .group-row:last-child .buddy-actions')"
                     ".getBoundingClientRect(); return [innerWidth - r.right, innerHeight - r.bottom]")
    assert anchor[0] < 40 and anchor[1] < 60, anchor
    open_menu(page, "#groupList .group-row", len(GROUPS) - 1)
    box = page.js("const r = document.querySelector('.context-menu').getBoundingClientRect();"
                  "return [Math.round(innerWidth - r.right), Math.round(innerHeight - r.bottom)]")
    assert box == [6, 6]


def test_edit_dialog(page):
    listed(page, **{"desktop_api:contact_local_update": {"hold": True}})
    open_menu(page, "#buddyList .buddy")
    page.js("window.__edit = null;")
    choose(page, "Edit Local Alias / Category...")
    page.wait("return document.querySelector('.app-buddy-edit-dialog') !== null", "the dialog")
    assert page.js("return document.activeElement === document.querySelector('.buddy-edit-form input')") is True
    page.js("const [a, c] = document.querySelectorAll('.buddy-edit-form input'); a.value = ' D '; c.value = '  ';")
    page.driver.switch_to.active_element.send_keys(Keys.ENTER)
    settle(page)
    [call] = [c for c in page.calls() if c.get("action") == "contact_local_update"]
    assert call["args"]["body"] == {"userId": 3, "alias": "D", "category": "Buddies"}
    assert page.js("return document.querySelector('.app-buddy-edit-dialog .primary-btn').disabled") is True
    page.js("__pageHarness.settle(arguments[0], {value: {}})", call["id"])
    settle(page)
    assert page.js("return document.querySelector('.app-buddy-edit-dialog')") is None
    assert toasts(page) == ["Local buddy details updated."]


@pytest.mark.parametrize("close", ["escape", "cancel", "overlay"])
def test_edit_dialog_closes_without_saving(page, close):
    listed(page)
    open_menu(page, "#buddyList .buddy", 1)
    choose(page, "Edit Local Alias / Category...")
    page.wait("return document.querySelector('.app-buddy-edit-dialog') !== null", "the dialog")
    if close == "escape":
        page.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    elif close == "cancel":
        page.driver.find_element(By.CSS_SELECTOR, ".app-buddy-edit-dialog .secondary-btn").click()
    else:
        page.js("document.querySelector('.app-confirm-overlay').click()")
    settle(page)
    assert page.js("return document.querySelectorAll('.app-confirm-overlay').length") == 0
    assert [c for c in page.calls() if c.get("action") == "contact_local_update"] == []


def test_own_panel_appear_offline(page):
    listed(page)
    select = page.driver.find_element(By.ID, "statusSelect")
    page.js("arguments[0].value = 'away'; arguments[0].dispatchEvent(new Event('change'))", select)
    assert page.js("return document.getElementById('awayEditor').hidden") is False
    page.js("arguments[0].value = 'invisible'; arguments[0].dispatchEvent(new Event('change'))", select)
    settle(page)
    assert page.js("return [document.getElementById('awayEditor').hidden,"
                   " document.getElementById('selfPresenceDot').className]") == [True, "presence-dot invisible"]
    beats = [c for c in page.calls() if c.get("action") == "heartbeat"]
    assert beats[-1]["args"]["body"]["status"] == "invisible" and beats[-1]["args"]["body"]["awayMessage"] == ""
    lines = [c["args"]["line"] for c in page.calls() if c["command"] == "desktop_presence_debug_log"]
    assert any(line.endswith("LOCAL_ACTION status=invisible") for line in lines)


def test_sections_collapse_and_are_restored(page):
    listed(page)
    page.js("document.querySelector('[data-target=groupList]').click()")
    state = page.js("const c = document.querySelector('[data-target=groupList]');"
                    "return [document.getElementById('groupList').hidden, c.classList.contains('is-open'),"
                    " c.querySelector('.section-arrow').textContent, localStorage.getItem('tarnmsg:7:section:groupList')]")
    assert state == [True, False, "\u25B6", "collapsed"]
    # the next start of the window, for the same identity, shows it collapsed
    listed(page, keep=True)
    assert page.js("return document.getElementById('groupList').hidden") is True
    page.js("document.querySelector('[data-target=groupList]').click()")
    assert page.js("return [document.getElementById('groupList').hidden,"
                   " localStorage.getItem('tarnmsg:7:section:groupList')]") == [False, "open"]


def test_sections_with_unusable_storage_count_as_open_and_still_toggle(page):
    listed(page, storage="throw")
    sections = ("return Array.from(document.querySelectorAll('.section-toggle'),"
                " (c) => [c.dataset.target, document.getElementById(c.dataset.target).hidden,"
                " c.classList.contains('is-open')])")
    assert all(hidden is False and is_open for _, hidden, is_open in page.js(sections))
    page.js("document.querySelector('[data-target=groupList]').click()")
    assert page.js("return document.getElementById('groupList').hidden") is True
    assert page.errors() == []


def test_mute_all(page):
    listed(page, **{"desktop_api:toggle_mute_all": {"value": {"settings": {"muteAll": True}}}})
    base = len(page.all_calls())
    page.driver.find_element(By.ID, "muteAllButton").click()
    settle(page)
    made = page.all_calls()[base:]
    assert [c["args"]["body"] for c in made] == [{"muteAll": True}]
    assert page.js("const b = document.getElementById('muteAllButton');"
                   "return [b.textContent, b.classList.contains('is-active'),"
                   " document.getElementById('buddyWindow').classList.contains('mute-all-enabled')]") == [
        "Unmute All", True, True]
    assert toasts(page) == ["All notifications muted."]


def test_buddy_info(page):
    listed(page, desktop_peer_security={"value": {"fingerprint": "ab12-cd34", "verified": True}})
    open_menu(page, "#buddyList .buddy")
    choose(page, "Buddy Info...")
    page.wait("return document.querySelector('.buddy-info-grid') !== null", "the dialog")
    assert texts(page, ".buddy-info-row span, .buddy-info-row code") == [
        "Dee", "di", "Buddies", "Away \u2014 lunch \u2022 Idle 5m", "ab12-cd34", "Yes"]
    [call] = [c for c in page.calls() if c["command"] == "desktop_peer_security"]
    assert call["args"] == {"peerId": 3}


# One refresh on the manual clock with the roster answer given. Answers the
# time the refresh's own work took, from the settings it brought (the
# store's "settings" part) to the end of the lists' render (its "lists"
# part; this test's listeners come last), the time from the tick to the
# rendered list (with the harness's bridge and every promise step between),
# the rows of the buddy list it added or removed (by key: a replaced row
# once), and whether the list stands for `want` buddies (its count, and a
# row built when there are any).
MEASURE_REFRESH = """
    const [users, want] = arguments;
    if (!window.__marks) {
      const {subscribe} = await mod('state');
      window.__marks = {};
      subscribe('settings', () => { window.__marks.start = performance.now(); });
      subscribe('lists', ({refresh}) => { if (refresh) window.__marks.end = performance.now(); });
    }
    Object.assign(__pageHarness.rules, {'desktop_api:roster': {value: {users}}});
    const list = document.getElementById('buddyList');
    const touched = new Set(); let changes = 0;
    const note = (records) => { for (const r of records) { changes++;
      for (const n of [...r.addedNodes, ...r.removedNodes]) if (n.parentElement === list || r.target === list)
        touched.add(n.dataset?.key ?? 'empty');
      if (r.target !== list) touched.add(r.target.closest?.('[data-key]')?.dataset.key ?? 'text'); } };
    const observer = new MutationObserver(note);
    observer.observe(list, {childList: true, subtree: true, attributes: true, characterData: true});
    window.__marks.end = null;
    const start = performance.now();
    __pageHarness.clock.tick(4000);
    for (let i = 0; i < 500 && window.__marks.end === null; i++) await Promise.resolve();
    const wall = performance.now() - start;
    note(observer.takeRecords());
    observer.disconnect();
    const count = document.getElementById('buddiesCount').textContent.split('/')[1];
    const shown = count === String(want) && (want === 0) === (list.querySelector('.buddy') === null);
    return [window.__marks.end - window.__marks.start, wall,
            [...touched].filter((k) => k !== 'empty' && k !== 'text').length, shown];
"""


def test_a_refresh_touches_only_the_rows_that_changed(page):
    # 200 buddies in four categories, after an empty list: the full render
    # builds only the rows in view and a few more; a buddy changed in view
    # replaces its row alone, one changed out of view and nothing changed
    # touch no row.
    roster = [buddy(i, f"user{i:03d}", ["online", "away", "offline"][i % 3], category=f"Cat {i % 4}")
              for i in range(200)]
    in_view = [dict(b) for b in roster]
    in_view[0]["status"] = "away"
    out_of_view = [dict(b) for b in roster]
    out_of_view[57]["status"] = "away" if roster[57]["status"] != "away" else "online"
    listed(page, viewport=(1000, 700), **{"desktop_api:roster": {"value": {"users": []}}})
    for _ in range(2):
        *_, touched, ok = page.run(MEASURE_REFRESH, roster, 200)
        assert ok
        frame(page)
        built = page.js("return document.querySelectorAll('#buddyList > :not(.buddy-gap)').length")
        assert 10 <= built <= 30 and touched == built + page.js(
            "return document.querySelectorAll('#buddyList > .buddy-gap').length"), (touched, built)
        assert page.js("return document.querySelector('#buddyList [data-key=\"57\"]')") is None
        # the roster's page opens the settings and group windows as their
        # own: it keeps none of their pickers of the buddies
        assert page.js("return [groupMemberPicker.querySelectorAll('input').length, proofPeerSelect.options.length,"
                       " historyChatPicker.querySelectorAll('input').length]") == [0, 0, 0]
        for users, rows in ((in_view, 1), (roster, 1), (out_of_view, 0), (out_of_view, 0)):
            *_, touched, ok = page.run(MEASURE_REFRESH, users, 200)
            assert ok and touched == rows, (touched, rows)
        *_, touched, ok = page.run(MEASURE_REFRESH, [], 0)
        assert ok
    assert page.errors() == []


# ---- screenshots ----

def test_screenshots(page):
    listed(page, desktop_peer_security={"value": {"fingerprint": "ab12-cd34-ef56-7788-99aa-bbcc", "verified": False}})
    page.screenshot("buddy-list.png")
    # the footer shows whole, Mute All on one line inside the window
    footer = page.js("const b = document.getElementById('muteAllButton').getBoundingClientRect();"
                     "const w = document.getElementById('buddyWindow').getBoundingClientRect();"
                     "const f = document.querySelector('.buddy-footer');"
                     "return [b.height < 24, b.bottom <= w.bottom, f.scrollHeight <= f.clientHeight + 1]")
    assert footer == [True, True, True]
    page.js("document.getElementById('buddyWindow').classList.add('compact')")
    page.screenshot("buddy-list-compact.png")
    page.js("document.getElementById('buddyWindow').classList.remove('compact')")
    open_menu(page, "#buddyList .buddy", 1)
    page.screenshot("buddy-menu.png")
    choose(page, "Buddy Info...")
    page.wait("return document.querySelector('.buddy-info-grid') !== null", "the dialog")
    page.screenshot("buddy-info.png")
    page.js("document.querySelector('.app-info-dialog .primary-btn').click()")
    open_menu(page, "#buddyList .buddy", 0)
    choose(page, "Edit Local Alias / Category...")
    page.wait("return document.querySelector('.app-buddy-edit-dialog') !== null", "the dialog")
    page.screenshot("buddy-edit.png")
    assert page.errors() == []


# ---- a long list: only the rows in view are built ----

def long_roster(n, prefix="user", **extra):
    return [buddy(i, f"{prefix}{i:04d}", ["online", "away", "offline"][i % 3], **extra) for i in range(n)]


def long_listed(page, roster, viewport=(280, 480), query="?desktop=roster", **rules):
    listed(page, query=query, viewport=viewport, **{"desktop_api:roster": {"value": {"users": roster}}, **rules})
    frame(page)
    return page


def frame(page):
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")


# The Buddies section as its scrolling box shows it: the texts of the rows
# (a buddy's name, a heading) that the box's view meets, in order; how many
# gaps the view meets; the rows built; the list's height; the box's scroll
# offset.
SHOWN = """
const list = document.getElementById('buddyList');
const box = list.closest('.roster-scroll').getBoundingClientRect();
const meets = (n) => { const r = n.getBoundingClientRect(); return r.bottom > box.top + 0.5 && r.top < box.bottom - 0.5; };
const rows = Array.from(list.children);
return {
  names: rows.filter((n) => !n.classList.contains('buddy-gap') && meets(n))
    .map((n) => (n.querySelector('.buddy-name') || n).textContent),
  gaps: rows.filter((n) => n.classList.contains('buddy-gap') && meets(n)).length,
  built: rows.filter((n) => !n.classList.contains('buddy-gap')).length,
  height: list.getBoundingClientRect().height,
  scrollTop: list.closest('.roster-scroll').scrollTop,
};
"""


def shown(page):
    return page.js(SHOWN)


def scroll_list(page, fraction):
    """Scrolls the roster's box so that the buddy list's `fraction` is at
    the view's top (1 is as far down as it goes)."""
    page.js("const list = document.getElementById('buddyList'); const box = list.closest('.roster-scroll');"
            "box.scrollTop = arguments[0] >= 1 ? box.scrollHeight"
            " : list.offsetTop - box.offsetTop + list.offsetHeight * arguments[0];", fraction)
    frame(page)


def row_height(page):
    return page.js("return document.querySelector('#buddyList .buddy').getBoundingClientRect().height")


def expected_names(page, names, rows_height):
    """The names a full list of `names` (rows `rows_height` tall, no
    headings) shows in the box's view now."""
    top, bottom = page.js("const list = document.getElementById('buddyList');"
                          "const box = list.closest('.roster-scroll').getBoundingClientRect();"
                          "const l = list.getBoundingClientRect(); return [box.top - l.top, box.bottom - l.top]")
    return [n for i, n in enumerate(names) if (i + 1) * rows_height > top + 0.5 and i * rows_height < bottom - 0.5]


LONG = 1000
LONG_NAMES = [f"user{i:04d}" for i in range(LONG)]


@pytest.mark.parametrize("where", [0, 0.5, 1])
def test_a_long_list_builds_only_the_rows_in_view(page, where):
    long_listed(page, long_roster(LONG))
    height = row_height(page)
    scroll_list(page, where)
    got = shown(page)
    assert got["gaps"] == 0, got
    assert got["names"] == expected_names(page, LONG_NAMES, height)
    assert len(got["names"]) >= 3
    # the rows in view, four more on each side, the first and the last
    assert got["built"] <= len(got["names"]) + 10, got
    assert got["height"] == pytest.approx(LONG * height, abs=1)
    assert page.errors() == []


def test_a_one_row_list_and_the_filter(page):
    long_listed(page, long_roster(LONG))
    scroll_list(page, 0.5)
    search = page.driver.find_element(By.ID, "buddySearch")
    search.send_keys("user0777")
    frame(page)
    assert shown(page)["names"] == ["user0777"]
    assert texts(page, "#buddyList > *") == [texts(page, "#buddyList .buddy")[0]]
    search.send_keys("x")
    assert texts(page, "#buddyList") == ["No buddies match that filter."]
    search.send_keys(Keys.CONTROL, "a")
    search.send_keys(Keys.BACK_SPACE)
    frame(page)
    got = shown(page)
    assert got["gaps"] == 0 and got["names"] == expected_names(page, LONG_NAMES, row_height(page))


def focused_key(page):
    return page.js("const a = document.activeElement; const row = a && a.closest('#buddyList [data-key]');"
                   "return row ? [row.dataset.key, a === row ? 'row' : a.dataset.action] : [a && a.id, 'outside']")


def in_view(page, key):
    return page.js("const r = document.querySelector(`#buddyList [data-key=\"${arguments[0]}\"]`)"
                   ".getBoundingClientRect(); const box = document.querySelector('.roster-scroll')"
                   ".getBoundingClientRect(); return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5", key)


def test_tab_walks_the_rows_into_view_and_back(page):
    # 30 rows down from the first, each row and its menu button a stop,
    # then back up; the focus leaves the list for the groups only past its
    # last row, and comes in from the filter at the first
    roster = long_roster(LONG)
    long_listed(page, roster)
    page.js("document.querySelector('#buddyList [data-key=\"0\"]').focus()")
    chain = ActionChains(page.driver)
    for _ in range(60):
        chain.send_keys(Keys.TAB)
    chain.perform()
    assert focused_key(page) == ["30", "row"]
    scroll_settled(page)
    assert in_view(page, "30")
    got = shown(page)
    assert got["gaps"] == 0 and got["names"] == expected_names(page, LONG_NAMES, row_height(page))
    chain = ActionChains(page.driver)
    for _ in range(39):
        chain.key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT)
    chain.perform()
    assert focused_key(page) == ["10", "menu"]
    scroll_settled(page)
    assert in_view(page, "10")
    # the focused row scrolled far out of view (the wheel): it keeps the
    # focus, and Tab goes on to the next row and brings it in
    scroll_list(page, 0.5)
    assert focused_key(page) == ["10", "menu"]
    ActionChains(page.driver).send_keys(Keys.TAB).perform()
    assert focused_key(page) == ["11", "row"]
    scroll_settled(page)
    assert in_view(page, "11")
    got = shown(page)
    assert got["gaps"] == 0 and got["names"] == expected_names(page, LONG_NAMES, row_height(page))
    # from the end: the last row's menu button hands the focus to the
    # Groups caption
    scroll_list(page, 1)
    page.js("document.querySelector('#buddyList [data-key=\"999\"]').focus()")
    ActionChains(page.driver).send_keys(Keys.TAB).send_keys(Keys.TAB).perform()
    assert page.js("return document.activeElement.dataset.target") == "groupList"
    # from the filter, scrolled to the middle: the first row
    scroll_list(page, 0.5)
    page.driver.find_element(By.ID, "buddySearch").send_keys(Keys.TAB)
    assert focused_key(page) == ["0", "row"]
    scroll_settled(page)
    assert in_view(page, "0")
    assert page.errors() == []


def test_an_update_while_scrolled(page):
    # Scrolled to the middle with a row in view focused, one refresh brings
    # a buddy added above the view, one removed below it, one renamed and
    # the focused one's presence changed: the view shows the new list at
    # the same offset and the focus stays on its row.
    roster = long_roster(LONG)
    long_listed(page, roster)
    height = row_height(page)
    scroll_list(page, 0.5)
    before = shown(page)
    [focused, renamed] = [n[4:].lstrip("0") for n in before["names"][2:4]]
    page.js("document.querySelector(`#buddyList [data-key=\"${arguments[0]}\"]`).focus({preventScroll: true})", focused)
    changed = [dict(b) for b in roster if b["id"] != 900] + [buddy(5000, "aaa")]
    changed[int(focused)]["status"] = "online" if roster[int(focused)]["status"] != "online" else "away"
    changed[int(renamed)]["alias"] = f"user{int(renamed):04d} renamed"
    set_rules(page, **{"desktop_api:roster": {"value": {"users": changed}}})
    tick(page, 4000)
    frame(page)
    names = ["aaa"] + [f"user{i:04d}" + (" renamed" if i == int(renamed) else "") for i in range(LONG) if i != 900]
    got = shown(page)
    assert got["gaps"] == 0 and got["names"] == expected_names(page, names, height)
    assert got["names"] != before["names"]
    assert got["scrollTop"] == before["scrollTop"]
    assert f"user{int(renamed):04d} renamed" in got["names"]
    assert focused_key(page) == [focused, "row"]
    assert page.js("return document.activeElement.querySelector('.row-avatar').className") == \
        f"row-avatar {changed[int(focused)]['status']}"
    assert page.errors() == []


def view_is_whole(page, names):
    got = shown(page)
    assert got["gaps"] == 0, got
    assert got["names"] == expected_names(page, names, row_height(page))
    assert got["built"] <= len(got["names"]) + 10, got
    return got


def test_the_view_stays_whole_as_the_window_and_the_list_change(page):
    # scrolled to the middle: a taller window, a narrower one, the section
    # above collapsed, the compact look and back
    from desktop_rig import set_viewport
    long_listed(page, long_roster(LONG))
    scroll_list(page, 0.5)
    small = len(view_is_whole(page, LONG_NAMES)["names"])
    set_viewport(page.driver, 280, 900)
    frame(page)
    assert len(view_is_whole(page, LONG_NAMES)["names"]) > small + 8
    set_viewport(page.driver, 260, 480)
    frame(page)
    view_is_whole(page, LONG_NAMES)
    page.js("document.querySelector('[data-target=pendingRequestList]').click()")
    frame(page)
    view_is_whole(page, LONG_NAMES)
    height = row_height(page)
    page.js("document.getElementById('buddyWindow').classList.add('compact')")
    frame(page)
    assert row_height(page) < height
    got = view_is_whole(page, LONG_NAMES)
    assert got["height"] == pytest.approx(LONG * row_height(page), abs=1)
    page.js("document.getElementById('buddyWindow').classList.remove('compact')")
    frame(page)
    view_is_whole(page, LONG_NAMES)
    assert page.errors() == []


# The Buddies section as its box shows it: the rows (a name, a heading) the
# view meets, top to bottom; how far below the view's top the first one's
# top is; the box's scroll offset and how far it is from its end; how many
# gaps the view meets.
BUDDY_VIEW = """
const list = document.getElementById('buddyList'); const box = list.closest('.roster-scroll');
const top = box.getBoundingClientRect().top + box.clientTop, bottom = top + box.clientHeight;
const meets = (n) => { const r = n.getBoundingClientRect(); return r.bottom > top + 0.5 && r.top < bottom - 0.5; };
const rows = Array.from(list.children).filter((n) => !n.classList.contains('buddy-gap') && meets(n));
return {names: rows.map((n) => (n.querySelector('.buddy-name') || n).textContent),
        offset: rows.length ? Math.round(rows[0].getBoundingClientRect().top - top) : null,
        scrollTop: Math.round(box.scrollTop), endGap: Math.round(box.scrollHeight - box.scrollTop - box.clientHeight),
        gaps: Array.from(list.children).filter((n) => n.classList.contains('buddy-gap') && meets(n)).length};
"""
# Categories of ten whose headings wrap, to more lines the narrower the
# window: every heading's height changes with the width.
WRAPPED_CATEGORY = "Team {:03d} of the colleagues from the offices upstairs and the ones downstairs"


def wrapped_roster(n):
    return [buddy(i, f"user{i:04d}", ["online", "away", "offline"][i % 3], category=WRAPPED_CATEGORY.format(i // 10))
            for i in range(n)]


def wrapped_rows(n):
    """The rows' texts in order, as the section lists `wrapped_roster(n)`
    (with none, its notice)."""
    rows = [] if n else ["No buddies yet. Paste a Tarnwick contact invite above."]
    for i in range(n):
        if i % 10 == 0:
            rows.append(f"{WRAPPED_CATEGORY.format(i // 10)} ({min(10, n - i)})")
        rows.append(f"user{i:04d}")
    return rows


def buddy_resize_faults(order, before, after):
    """What is wrong with the section's view `after` a resize, for `before`."""
    names, faults = after["names"], []
    if after["gaps"]:
        faults.append(f"a gap shows in the view ({after})")
    start = order.index(names[0]) if names and names[0] in order else None
    if start is None or names != order[start:start + len(names)]:
        return faults + [f"the view shows {names[:6]}"]
    if before["offset"] is None or before["offset"] > 0:
        # the view's top shows what lies above the list: the box stays
        if after["scrollTop"] != before["scrollTop"] and after["endGap"] > 1:
            faults.append(f"the box scrolled from {before['scrollTop']} to {after['scrollTop']} px")
    elif after["endGap"] <= 1 and before["names"][0] in names:
        pass  # the end came into view: the box can scroll no further
    elif names[:1] != before["names"][:1] or abs(after["offset"] - before["offset"]) > 1:
        faults.append(f"the view showed {before['names'][0]} at its top ({before['offset']} px),"
                      f" then {names[:3]} (the first at {after['offset']} px)")
    return faults


# A buddy window's change, from its size: another size, or the compact look
# turned on or off (on with the list's refresh in the same frame, before
# the window is laid again for the new look).
BUDDY_CHANGES = [((900, 800), (260, 400)), ((260, 400), (900, 800)), ((280, 480), (260, 480)),
                 ((280, 480), "compact"), ((280, 480), "not compact"), ((280, 480), "compact with a refresh")]


def changed(page, change):
    from desktop_rig import set_viewport
    if isinstance(change, tuple):
        set_viewport(page.driver, *change)
    else:
        page.run("const buddies = await mod('buddy');"
                 "document.getElementById('buddyWindow').classList.toggle('compact', args[0] !== 'not compact');"
                 "if (args[0].endsWith('refresh')) buddies.renderRoster();", change)


def scroll_box(page, where):
    """Scrolls the section's box to its top (None) or the list's `where`."""
    if where is None:
        page.js("document.querySelector('.roster-scroll').scrollTop = 0")
        frame(page)
    else:
        scroll_list(page, where)


@pytest.mark.parametrize("start, change", BUDDY_CHANGES,
                         ids=[f"{a[0]}x{a[1]}-" + (f"{b[0]}x{b[1]}" if isinstance(b, tuple) else b.replace(" ", "-"))
                              for a, b in BUDDY_CHANGES])
def test_a_window_made_narrower_or_wider_keeps_the_row_at_the_top(page, start, change):
    # The row at the top of the view stays there (unless the end comes into
    # view, as far as the box scrolls), the box stays at its top where that
    # shows what lies above the list, and the view is whole after every
    # render: a thousand buddies in categories whose headings wrap, five,
    # and none; the box at its top, the list's top at the view's, a quarter
    # and half way down and at its end.
    from desktop_rig import set_viewport
    faults = []
    name = f"{start[0]}x{start[1]} to " + (f"{change[0]}x{change[1]}" if isinstance(change, tuple) else change)
    for count, places in ((1000, (None, 0, 0.25, 0.5, 1)), (5, (None, 0)), (0, (None,))):
        long_listed(page, wrapped_roster(count), viewport=start)
        order = wrapped_rows(count)
        for where in places:
            set_viewport(page.driver, *start)
            changed(page, "compact" if change == "not compact" else "not compact")
            frame(page)
            scroll_box(page, where)
            before = page.js(BUDDY_VIEW)
            watch_renders(page, "#buddyList", ".roster-scroll", "buddy-gap")
            changed(page, change)
            page.run(FRAMES)
            after = page.js(BUDDY_VIEW)
            place = "at the box's top" if where is None else f"scrolled to {where:.0%} of the list"
            faults += [f"{count} buddies {place}, {name}: {fault}"
                       for fault in buddy_resize_faults(order, before, after) + renders_with_gaps(page)]
        if count == 1000:
            page.screenshot(f"buddy-list-{name.replace(' ', '-')}.png")
    assert not faults, "\n".join(faults)
    assert page.errors() == []


def test_screenshots_of_short_and_long_lists(page):
    from desktop_rig import set_viewport
    listed(page, **{"desktop_api:roster": {"value": {"users": []}}})
    assert texts(page, "#buddyList") == ["No buddies yet. Paste a Tarnwick contact invite above."]
    page.screenshot("buddy-list-empty.png")
    long_listed(page, [buddy(1, "solo", "online")])
    assert shown(page)["names"] == ["solo"]
    page.screenshot("buddy-list-one.png")
    # long names and a long category, whose heading wraps to more lines
    # than the others: the view stays whole wherever it is
    long = "a-very-long-name-that-does-not-fit-" * 3
    roster = long_roster(LONG) + [buddy(5000 + i, f"{long}{i}", "away", category="Z" + "zz" * 60) for i in range(40)]
    long_listed(page, roster)
    for where, name in ((0.5, "middle"), (1, "end")):
        scroll_list(page, where)
        got = shown(page)
        assert got["gaps"] == 0 and len(got["names"]) >= 2, got
        page.screenshot(f"buddy-list-1040-{name}.png")
    assert got["names"][-1].startswith(long)
    # up to the long category's wrapped heading
    page.js("const box = document.querySelector('.roster-scroll'); box.scrollTop -= arguments[0]",
            40 * row_height(page) + 40)
    frame(page)
    got = shown(page)
    assert got["gaps"] == 0 and any(n.startswith("Zzz") for n in got["names"]), got
    page.screenshot("buddy-list-1040-category.png")
    for size, name in (((260, 480), "narrow"), ((280, 900), "tall")):
        set_viewport(page.driver, *size)
        frame(page)
        scroll_list(page, 0.5)
        got = shown(page)
        assert got["gaps"] == 0 and len(got["names"]) >= 2, got
        page.screenshot(f"buddy-list-1040-{name}.png")
    assert page.errors() == []


def test_scrolling_up_into_a_taller_row_keeps_the_view_still(page):
    # A wrapped category heading far up, counted as tall as the others until
    # it is built: scrolling up to it from far below, 60 px a step, every
    # row in view moves by 60 px a step and no more.
    tall = "Wrapped " + "w" * 150
    roster = [buddy(i, f"user{i:04d}", category="Aaa" if i < 300 else tall) for i in range(600)]
    long_listed(page, roster)
    scroll_list(page, 1)
    page.js("const list = document.getElementById('buddyList'); const box = list.closest('.roster-scroll');"
            "box.scrollTop = list.offsetTop - box.offsetTop + arguments[0]", 301 * row_height(page) + 900)
    frame(page)
    first_in_view = ("const box = document.querySelector('.roster-scroll').getBoundingClientRect();"
                     "const row = Array.from(document.querySelectorAll('#buddyList > .buddy'))"
                     ".find((n) => n.getBoundingClientRect().top >= box.top);"
                     "return [row.dataset.key, row.getBoundingClientRect().top]")
    seen_heading = False
    for _ in range(25):
        key, top = page.js(first_in_view)
        page.js("document.querySelector('.roster-scroll').scrollTop -= 60")
        frame(page)
        now = page.js("const n = document.querySelector(`#buddyList > [data-key=\"${arguments[0]}\"]`);"
                      "return n && n.getBoundingClientRect().top", key)
        if now is not None:
            assert now == pytest.approx(top + 60, abs=1), (key, top, now)
        seen_heading = seen_heading or any(n.startswith("Wrapped") for n in shown(page)["names"])
        assert shown(page)["gaps"] == 0
    assert seen_heading
    assert page.errors() == []


def scroll_settled(page):
    """Waits while the box's scroll moves (keys and the wheel scroll
    smoothly, over several frames)."""
    page.run("const box = document.querySelector('.roster-scroll'); let last = -1, still = 0;"
             "for (let i = 0; i < 200 && still < 3; i++) {"
             "  await new Promise((r) => requestAnimationFrame(r));"
             "  still = box.scrollTop === last ? still + 1 : 0; last = box.scrollTop; }")


def test_the_keys_and_the_wheel_scroll_a_whole_view(page):
    # Page Down from a focused row, End, then the wheel back up: each view
    # is whole and the focused row keeps the focus
    long_listed(page, long_roster(LONG))
    page.js("document.querySelector('#buddyList [data-key=\"0\"]').focus()")
    tops = []
    for key in (Keys.PAGE_DOWN, Keys.PAGE_DOWN, Keys.END):
        ActionChains(page.driver).send_keys(key).perform()
        scroll_settled(page)
        got = shown(page)
        assert got["gaps"] == 0 and got["names"] == expected_names(page, LONG_NAMES, row_height(page)), got
        tops.append(got["scrollTop"])
    assert 0 < tops[0] < tops[1] < tops[2]
    assert focused_key(page) == ["0", "row"]
    box = page.driver.find_element(By.CSS_SELECTOR, ".roster-scroll")
    ActionChains(page.driver).scroll_from_origin(ScrollOrigin.from_element(box), 0, -1500).perform()
    scroll_settled(page)
    got = shown(page)
    assert got["scrollTop"] < tops[2] - 1000
    assert got["gaps"] == 0 and got["names"] == expected_names(page, LONG_NAMES, row_height(page)), got
    assert page.errors() == []


def test_a_row_scrolled_to_opens_its_conversation_and_its_menu(page):
    long_listed(page, long_roster(LONG), viewport=(1000, 700), query="",
                desktop_peer_security={"value": {"fingerprint": "ab12-cd34", "verified": False}})
    scroll_list(page, 0.5)
    name = shown(page)["names"][2]
    key = str(int(name[4:]))
    page.driver.find_element(By.CSS_SELECTOR, f'#buddyList [data-key="{key}"] .buddy-name').click()
    page.wait("return document.querySelectorAll('.chat-window').length === 1", "the conversation")
    assert open_chats(page) == [name]
    page.driver.find_element(By.CSS_SELECTOR, f'#buddyList [data-key="{key}"] .buddy-actions .mini-btn').click()
    assert texts(page, ".context-menu button") == [
        "Open Chat", "Buddy Info...", "Edit Local Alias / Category...", "Remove Buddy", "Block User"]
    choose(page, "Buddy Info...")
    page.wait("return document.querySelector('.buddy-info-grid') !== null", "the dialog")
    assert texts(page, ".buddy-info-row span")[:2] == [name, name]
    assert page.errors() == []
