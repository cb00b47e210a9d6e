"""How the windows behave as a desktop user expects, in the real engine
against the scripted bridge and the manual clock: Escape and the panes of the
settings window, notices that leave every footer's buttons free, the KELP
dialog's version, the windows that close when nobody is signed in any more,
and a group window whose group this device no longer takes part in."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from test_chat import MEMBERS, answer, msg
from test_session import NOT_SIGNED_IN, buddy, host, session, set_rules, tick, toasts
from test_settings import FULL, calls_of, settle, settings_page

ROSTER = [buddy(2, "cy", "online"), buddy(3, "di", "away", alias="Dee")]
GROUP = {"id": "12", "name": "Weekend", "role": "member", "ownerUserId": 2, "memberCount": 3,
         "unread": 0, "muted": False}
DIAGNOSTICS = {"appVersion": "1.0.9", "lumerk": {}, "secure": {}, "runtime": {}}

# Each window mode at its native window's default and minimum inner size.
MODE_SIZES = [
    ("?desktop=roster", (280, 480)), ("?desktop=roster", (260, 400)),
    ("?desktop=settings", (610, 560)), ("?desktop=settings", (470, 410)),
    ("?desktop=group-create", (470, 520)), ("?desktop=group-create", (390, 400)),
    ("?desktop=chat&kind=dm&id=2", (420, 340)), ("?desktop=chat&kind=dm&id=2", (340, 280)),
    ("?desktop=chat&kind=group&id=12", (450, 380)), ("?desktop=chat&kind=group&id=12", (340, 280)),
]


def signed_in(page, query, viewport, **rules):
    base = host(roster=ROSTER, groups=[GROUP], **{
        "desktop_close_current": {"value": None}, "desktop_diagnostics": {"value": DIAGNOSTICS},
        "desktop_api:messages": answer([msg(1), msg(2, self=True)]),
        "desktop_api:group_messages": answer([msg(1)], group={**GROUP, "members": MEMBERS}),
        "desktop_api:typing": {"value": None}, **rules})
    page.load(query, viewport=viewport, clock=True, rules=base)
    settle(page)
    if "desktop=chat" in query:
        page.wait("return document.querySelectorAll('.chat-window').length === 1", "the conversation")
        settle(page)
    return page


def closes(page):
    return len(calls_of(page, "desktop_close_current"))


def press_escape(page):
    ActionChains(page.driver).send_keys(Keys.ESCAPE).perform()
    settle(page)


# ---- the settings window ----

def test_escape_is_cancel_in_the_settings_window(page):
    settings_page(page)
    page.js("const box = settingsForm.elements.namedItem('alertsEnabled'); box.click();")
    assert page.js("return settingsForm.elements.namedItem('alertsEnabled').checked") is False
    # An open dialog (clearing a conversation's history asks first) takes
    # Escape for itself; the window stays.
    page.driver.find_element(By.CSS_SELECTOR, "[data-settings-view='history']").click()
    page.js("document.querySelector('#historyChatPicker input').click(); historyClearSelectedButton.click()")
    page.wait("return document.querySelector('.app-confirm-overlay') !== null", "the dialog")
    press_escape(page)
    assert page.js("return document.querySelector('.app-confirm-overlay')") is None
    assert closes(page) == 0
    press_escape(page)
    assert closes(page) == 1
    # as Cancel: the unsaved edit is gone
    assert page.js("return settingsForm.elements.namedItem('alertsEnabled').checked") is True
    assert calls_of(page, "save_settings") == [] and calls_of(page, "clear_chats") == []


def test_escape_in_the_plain_page_closes_settings_only_from_inside(page):
    settings_page(page, query="", viewport=(1000, 700))
    page.js("document.getElementById('desktopSettingsButton').click()")
    page.driver.find_element(By.ID, "userSearch").click()
    press_escape(page)
    assert page.js("return settingsWindow.hidden") is False
    page.js("checkUpdatesButton.focus()")
    press_escape(page)
    assert page.js("return settingsWindow.hidden") is True
    assert closes(page) == 0


def test_each_settings_pane_opens_at_its_top(page):
    settings_page(page, viewport=(470, 410))
    content = "return document.querySelector('#settingsForm .settings-content')"
    for pane in ["sounds", "security", "identity", "general"]:
        page.js(content + ".scrollTop = 10000")
        assert page.js(content + ".scrollTop") > 0
        page.driver.find_element(By.CSS_SELECTOR, f"[data-settings-view='{pane}']").click()
        settle(page)
        assert page.js(content + ".scrollTop") == 0, pane


# ---- notices ----

FOOTERS = {"roster": "#buddyWindow .buddy-footer", "settings": "#settingsWindow .compact-actions",
           "group-create": "#groupCreateWindow .settings-actions", "chat": ".chat-window .compose"}
PINS = {"roster": "#buddyWindow .window-pin", "settings": "#settingsWindow .window-pin",
        "group-create": "#groupCreateWindow .window-pin", "chat": ".chat-window .window-pin"}
REFUSALS = ["Could not change always-on-top: window is gone",
            "Could not change always-on-top: the window manager refused it for this window."]


@pytest.mark.parametrize("query, viewport", MODE_SIZES)
def test_notices_sit_above_the_footer(page, query, viewport):
    signed_in(page, query, viewport)
    mode = query.split("=")[1].split("&")[0]
    shot = query.replace("?desktop=", "").replace("&kind=", "-").replace("&id=", "-")
    # two refused clicks on the window's pin, each a forced notice
    for refusal in REFUSALS:
        set_rules(page, desktop_set_always_on_top={"error": refusal})
        page.js("document.querySelector(arguments[0]).click()", PINS[mode])
        settle(page)
    assert toasts(page) == REFUSALS
    footer = page.js("return document.querySelector(arguments[0]).getBoundingClientRect().top", FOOTERS[mode])
    notices = page.js("return document.getElementById('toastArea').getBoundingClientRect()")
    assert notices["bottom"] <= footer
    assert notices["top"] >= 0
    page.screenshot(f"notices-{shot}-{viewport[0]}x{viewport[1]}.png")


def test_a_click_on_cancel_under_a_notice_is_not_lost(page):
    settings_page(page, viewport=(470, 410), **{"desktop_api:contact_invite": {"value": {"invite": "tkminv1:abc"}}})
    # the security pane's copy button raises the notice
    page.driver.find_element(By.CSS_SELECTOR, "[data-settings-view='security']").click()
    page.driver.find_element(By.ID, "copyContactInviteButton").click()
    page.wait("return document.querySelectorAll('.toast').length === 1", "the notice")
    page.driver.find_element(By.ID, "settingsCancel").click()
    settle(page)
    assert toasts(page) == ["Contact invite copied."]
    assert closes(page) == 1


# ---- KELP ----

@pytest.mark.parametrize("diagnostics, version", [
    ({"value": DIAGNOSTICS}, "v1.0.9"),
    ({"error": "Diagnostics are not ready."}, "this version"),
])
def test_the_kelp_dialog_names_the_running_version(page, diagnostics, version):
    signed_in(page, "?desktop=roster", (280, 480), desktop_diagnostics=diagnostics)
    page.driver.find_element(By.ID, "desktopKelpButton").click()
    page.wait("return document.querySelector('.kelp-coming-soon') !== null", "the KELP dialog")
    text = page.js("return document.querySelector('.kelp-coming-soon p').textContent")
    assert text.endswith(f"This button is a placeholder only in {version}.")
    assert page.js("return document.querySelector('.app-info-dialog .app-confirm-title').textContent") == \
        "KELP - Coming Soon"
    page.screenshot(f"kelp-{version.replace(' ', '-')}.png")


# ---- signing out ----

@pytest.mark.parametrize("query, viewport, closed", [
    ("?desktop=roster", (280, 480), 0),
    ("", (1000, 700), 0),
    ("?desktop=settings", (610, 560), 1),
    ("?desktop=group-create", (470, 520), 1),
    ("?desktop=chat&kind=dm&id=2", (420, 340), 1),
    ("?desktop=chat&kind=group&id=12", (450, 380), 1),
])
def test_every_window_but_the_buddy_list_closes_on_sign_out(page, query, viewport, closed):
    signed_in(page, query, viewport)
    assert closes(page) == 0
    # Another window signed out: the next refresh finds nobody signed in.
    not_signed_in = {"error": NOT_SIGNED_IN}
    set_rules(page, **{f"desktop_api:{a}": not_signed_in
                       for a in ["contact_requests", "roster", "groups", "blocked_users", "messages",
                                 "group_messages", "heartbeat"]},
              **{"desktop_api:session": {"value": session(authenticated=False, user=None)}})
    tick(page, 4000)
    settle(page)
    assert page.js("return document.body.classList.contains('auth-active')") is True
    assert closes(page) == closed
    # signed in again, a window that stayed shows the new identity's view
    if not closed:
        set_rules(page, **host(roster=ROSTER, groups=[GROUP]),
                  **{"desktop_api:identity_sign_in": {"value": {"session": session()}}})
        page.js("const f = document.getElementById('loginForm');"
                "f.elements.namedItem('identifier').value = 'ann'; f.requestSubmit();")
        page.wait("return !document.body.classList.contains('auth-active')", "the sign-in")
        assert page.js("return [authWindow.hidden, buddyWindow.hidden]") == [True, False]


@pytest.mark.parametrize("session_rule, feedback", [
    (None, ""),
    ({"error": "Could not open local history."}, "Could not open local history."),
])
def test_a_child_window_never_signed_in_stays_with_the_sign_in_view(page, session_rule, feedback):
    # opened in a race with a sign-out, or its session check failed: nothing
    # was signed out here, and the window shows why it is empty
    rules = {"desktop_close_current": {"value": None}}
    if session_rule:
        rules["desktop_api:session"] = session_rule
    page.load("?desktop=settings", viewport=(610, 560), clock=True, rules=rules)
    tick(page, 30000)
    assert closes(page) == 0
    assert page.js("return [authWindow.hidden, authFeedback.textContent]") == [False, feedback]


# ---- a group that ended ----

@pytest.mark.parametrize("refusal", ["This group is no longer active on this device.",
                                     "This identity is no longer a member of the group."])
@pytest.mark.parametrize("query, viewport", [("?desktop=chat&kind=group&id=12", (450, 380)), ("", (1000, 700))])
def test_a_group_window_says_the_group_ended_and_closes_its_composer(page, refusal, query, viewport):
    members = [{"id": 2, "username": "cy", "role": "owner"}, {"id": 7, "username": "ann", "role": "member"},
               {"id": 3, "username": "di", "role": "member"}]
    signed_in(page, query, viewport,
              **{"desktop_api:group_messages": answer([msg(1)], group={**GROUP, "members": members})})
    if not query:
        page.js("document.querySelector('#groupList .group-row').click()")
        settle(page)
    win = "document.querySelector('.group-window')"
    page.wait(f"return {win}.querySelector('.group-members-strip').textContent === 'cy (owner), ann, di'",
              "the member strip")
    set_rules(page, **{"desktop_api:group_messages": {"error": refusal}})
    tick(page, 900)
    settle(page)
    # this identity is no member of it any more
    assert page.js(f"return {win}.querySelector('.group-members-strip').textContent") == "cy (owner), di"
    assert page.js(f"return Array.from({win}.querySelectorAll('.chat-ended-line'), (l) => l.textContent)") == [refusal]
    assert page.js(f"return {win}.querySelector('.compose').getClientRects().length") == 0
    # what it showed stays; no notice repeats the line; it asks no more
    assert page.js(f"return {win}.querySelectorAll('.msg').length") == 1
    assert not any(refusal in t for t in toasts(page))
    asked = len(calls_of(page, "group_messages"))
    for _ in range(5):
        tick(page, 900)
    settle(page)
    assert len(calls_of(page, "group_messages")) == asked
    assert closes(page) == 0
    assert page.errors() == []
    if query:
        page.screenshot(f"group-ended-{viewport[0]}x{viewport[1]}-{refusal.split()[1]}.png")


# ---- errors a person can act on ----

UNREADABLE_INVITE = ("Peer Lumerk DHT record key is invalid: this is not a whole Tarnwick contact invite: it should be "
                     "tkm: followed by the code from the sender's Security pane, copied whole.")


@pytest.mark.parametrize("viewport", [(280, 480), (260, 400)])
def test_a_refused_invite_is_told_whole_in_a_notice_that_fits(page, viewport):
    signed_in(page, "?desktop=roster", viewport, **{"desktop_api:import_contact": {"error": UNREADABLE_INVITE}})
    field = page.driver.find_element(By.ID, "userSearch")
    field.send_keys("tkm:" + "x" * 200)
    page.driver.find_element(By.ID, "importContactButton").click()
    page.wait("return document.querySelectorAll('#toastArea .toast').length === 1", "the notice")
    assert toasts(page) == [UNREADABLE_INVITE]
    box = page.js("return document.querySelector('#toastArea .toast').getBoundingClientRect()")
    assert box["left"] >= 0 and box["right"] <= viewport[0]
    # the paste stays for the person to mend
    assert page.js("return userSearch.value") == "tkm:" + "x" * 200
    page.screenshot(f"invite-refused-{viewport[0]}x{viewport[1]}.png")
