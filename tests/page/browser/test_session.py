"""The live cycle in the real engine, against the scripted bridge and the
manual clock: action calls, the drop to sign-in, the polling cadence, the
notices of a refresh, the heartbeat and the activity stamp, sign-out."""

import pytest
from selenium.webdriver.common.by import By

NOT_SIGNED_IN = "Secure messaging is not initialized for this account."
START = 1768469400000  # 2026-01-15 09:30 UTC, the harness clock's default

SETTINGS = {"soundsEnabled": True, "alertsEnabled": True, "muteAll": False, "presenceNoticesEnabled": True,
            "soundIncoming": "incoming.wav", "soundBuddyOnline": "buddy-online.wav",
            "soundBuddyOffline": "buddy-offline.wav"}
USER = {"id": 7, "username": "ann", "status": "online", "awayMessage": ""}
SECURE = {"ready": True, "fingerprint": "a1b2c3", "reason": None}


# Settings under which only forced notices show.
QUIET = {"alertsEnabled": False, "muteAll": True}


def quiet_signed_out():
    """The host's answer with nobody signed in and every unforced notice
    held back: alerts off, everything muted."""
    return {"desktop_api:session": {"value": session(authenticated=False, user=None, localIdentity=None,
                                                     settings={**SETTINGS, "soundsEnabled": False, **QUIET})}}


def session(**changes):
    answer = {"authenticated": True, "user": dict(USER), "localIdentity": {"id": 7, "username": "ann"},
              "settings": dict(SETTINGS), "secure": dict(SECURE),
              "network": {"line": None, "privateRouteActive": True}}
    answer.update(changes)
    return answer


def buddy(id, name, status="online", **extra):
    return {"id": id, "username": name, "status": status, "unread": 0, "muted": False, **extra}


BUDDIES = [buddy(1, "bob", "offline"), buddy(2, "cy", "online", unread=2), buddy(3, "di", "online", alias="Dee")]
GROUPS = [{"id": "12", "name": "Weekend", "unread": 0, "muted": False}]


def host(roster=BUDDIES, groups=GROUPS, **overrides):
    rules = {
        "desktop_api:session": {"value": session()},
        "desktop_api:contact_requests": {"value": {"users": []}},
        "desktop_api:roster": {"value": {"users": roster}},
        "desktop_api:groups": {"value": {"groups": groups}},
        "desktop_api:blocked_users": {"value": {"users": []}},
        "desktop_api:heartbeat": {"value": None},
        "desktop_api:logout": {"value": None},
        "desktop_presence_debug_log": {"value": None},
    }
    rules.update(overrides)
    return rules


def signed_in(page, query="?desktop=roster", viewport=(1000, 700), **rules):
    page.load(query, viewport=viewport, clock=True, rules=host(**rules))
    return page


def with_chat(page, name="cy"):
    """Opens the buddy's conversation in the plain page as a user does: a
    click on the buddy's row."""
    page.js("Array.from(document.querySelectorAll('#buddyList .buddy'))"
            ".find((r) => r.querySelector('.buddy-name').textContent === arguments[0]).click()", name)
    page.wait("return document.querySelectorAll('.chat-window').length === 1", "the conversation")
    page.run("for (let i = 0; i < 5; i++) await Promise.resolve();")


def sounds(page):
    """The sound files the page started, in order."""
    return [s["src"].rsplit("/", 1)[-1] for s in page.harness("sounds")]


def shown_names(page, list_id="buddyList"):
    return page.js("return Array.from(document.querySelectorAll(arguments[0]), (e) => e.textContent)",
                   f"#{list_id} .buddy-name")


CHATS = {"desktop_api:messages": {"value": {"messages": []}},
         "desktop_api:group_messages": {"value": {"messages": []}}}


def set_rules(page, **rules):
    page.js("Object.assign(__pageHarness.rules, arguments[0])", rules)


def tick(page, ms):
    page.js("__pageHarness.clock.tick(arguments[0])", ms)
    page.run("for (let i = 0; i < 5; i++) await Promise.resolve();")


def actions(calls):
    return [c.get("action") or c["command"] for c in calls]


def toasts(page):
    return page.js("return Array.from(document.querySelectorAll('#toastArea .toast'), (t) => t.textContent)")


REFRESH = ["contact_requests", "roster", "groups", "blocked_users", "session"]


# ---- api ----

API_CASES = [
    ("roster", "{}", {"method": "GET", "body": None, "params": {}}),
    ("messages", "{params: {peer: 12, after: 0, flag: true, gone: null, missing: undefined, text: 'x'}}",
     {"method": "GET", "body": None, "params": {"peer": "12", "after": "0", "flag": "true", "text": "x"}}),
    ("group_messages", "{params: null}", {"method": "GET", "body": None, "params": {}}),
    ("send", "{method: 'POST', body: {peerId: 7, body: 'hi', format: null}}",
     {"method": "POST", "body": {"peerId": 7, "body": "hi", "format": None}, "params": {}}),
    ("conversation_mute", "{method: 'POST', body: {type: 'group', targetId: '12', mode: 'until', until: 5}}",
     {"method": "POST", "body": {"type": "group", "targetId": "12", "mode": "until", "until": 5}, "params": {}}),
    ("logout", "{method: 'POST', body: {}}", {"method": "POST", "body": {}, "params": {}}),
]


@pytest.mark.parametrize("action, options, sent", API_CASES, ids=[c[0] for c in API_CASES])
def test_api_sends_action_method_body_and_text_params(page, action, options, sent):
    page.load("", rules={"desktop_api": {"value": {"ok": True}}})
    answer = page.run("const {api} = await mod('bridge'); return await api(arguments[0], " + options + ");",
                      action)
    assert answer == {"ok": True}
    [call] = page.calls()
    assert call["command"] == "desktop_api"
    assert call["args"] == {"action": action, **sent}


# Each action that waits on the network and what the window says once it
# has waited 8 s; the others say nothing however long they take.
GROUP_WAIT = "Still updating the group on Lumerk\u2026"
MESSAGE_WAIT = "Still sending the message over Lumerk\u2026"
WAIT_CASES = [
    ("import_contact", "Still looking the invite up on Lumerk\u2026"),
    ("contact_accept", "Still checking the contact on Lumerk and sending the answer\u2026"),
    ("contact_decline", "Still sending the answer over Lumerk\u2026"),
    ("contact_retry", "Still sending the contact request over Lumerk\u2026"),
    ("send", MESSAGE_WAIT),
    ("group_send", MESSAGE_WAIT),
    ("delete_message", "Still sending the deletion over Lumerk\u2026"),
    ("group_create", GROUP_WAIT),
    ("group_add_members", GROUP_WAIT),
    ("group_remove_member", GROUP_WAIT),
    ("group_leave", GROUP_WAIT),
    ("group_delete", GROUP_WAIT),
    ("identity_pair_start", "Still publishing the pairing code on Lumerk\u2026"),
    ("identity_pair_send", "Still sending the identity to the new device over Lumerk\u2026"),
    ("logout", "Still telling Lumerk that this device goes offline\u2026"),
    ("contact_block", None),
    ("save_settings", None),
    ("roster", None),
]


@pytest.mark.parametrize("action, sentence", WAIT_CASES, ids=[c[0] for c in WAIT_CASES])
def test_an_action_waiting_on_the_network_says_so_at_8_s_with_a_control_or_without(page, action, sentence):
    page.load("", clock=True, rules={"desktop_api:" + action: {"hold": True}})
    for control in (False, True):
        page.js("document.getElementById('toastArea').replaceChildren();"
                "window.__control = arguments[0] ? document.body.appendChild(document.createElement('button')) : null;"
                "window.__answer = null;"
                "import('/assets/js/bridge.js').then(({api}) => api(arguments[1], {method: 'POST', body: {},"
                "  control: window.__control})).then((v) => { window.__answer = v; });", control, action)
        page.wait("return __pageHarness.calls.some((c) => c.action === arguments[0] && c.outcome === 'held')",
                  f"the {action} call", action)
        [call] = [c for c in page.calls() if c.get("action") == action and c.get("outcome") == "held"]
        if control:
            assert page.js("return __control.disabled") is True, "the control waits with the call"
        tick(page, 7999)
        assert toasts(page) == [], f"{action}, control {control}: said before 8 s"
        tick(page, 1)
        assert toasts(page) == ([] if sentence is None else [sentence]), f"{action}, control {control} at 8 s"
        page.js("__pageHarness.settle(arguments[0], {value: {ok: true}})", call["id"])
        page.wait("return window.__answer !== null", f"the {action} answer")
        assert page.js("return window.__answer") == {"ok": True}
        if control:
            assert page.js("return __control.disabled") is False, "the control is given back"
    assert page.errors() == []


DROP_CASES = [
    ("roster", NOT_SIGNED_IN, True),
    ("messages", "Local encrypted message history could not be authenticated.", False),
    ("identity_sign_up", "A local identity named 'ann' already exists. Use Sign In instead.", False),
    ("session", NOT_SIGNED_IN, False),
    ("roster", "", False),
]


@pytest.mark.parametrize("action, text, drops", DROP_CASES)
def test_which_failures_drop_to_sign_in(page, action, text, drops):
    signed_in(page, query="", **CHATS)
    with_chat(page)
    set_rules(page, **{"desktop_api:" + action: {"error": text}})
    message = page.run("const {api} = await mod('bridge');"
                       "try { await api(arguments[0]); return 'resolved'; } catch (e) { return e.message; }", action)
    assert message == text  # the caller still gets the failure
    shown = page.js("return [!document.getElementById('authWindow').hidden,"
                    " !document.getElementById('buddyWindow').hidden,"
                    " document.body.classList.contains('auth-active'),"
                    " document.querySelectorAll('.chat-window').length]")
    if drops:
        assert shown == [True, False, True, 0]
        assert page.js("return __pageHarness.clock.pending()") == 0
        assert page.js("return document.getElementById('authFeedback').textContent") == ""
    else:
        assert shown == [False, True, False, 1]
        assert page.js("return __pageHarness.clock.pending()") >= 3
    assert page.errors() == []


def test_native_error_forms_in_the_page(page):
    page.load("", rules={"desktop_open_window": {"error": "Unsupported desktop window type."}})
    assert page.run("""
        const {nativeCall, nativeError} = await mod('bridge');
        const cyclic = {}; cyclic.self = cyclic;
        const err = new TypeError('kept');
        const out = [nativeError(err) === err, nativeError('plain text').message,
                     nativeError({code: 5}).message, nativeError(cyclic).message];
        try { await nativeCall('desktop_open_window', {mode: 'bogus'}); } catch (e) { out.push(e instanceof Error, e.message); }
        return out;
    """) == [True, "plain text", '{"code":5}', "Desktop operation failed.", True, "Unsupported desktop window type."]


# ---- start and cadence ----

def test_start_signed_in_heartbeat_first_refresh_then_timers(page):
    # The heartbeat is held: the first refresh and the timers do not wait for it.
    signed_in(page, **{"desktop_api:heartbeat": {"hold": True}})
    calls = [c for c in page.all_calls() if c["command"] == "desktop_api"]
    assert actions(calls) == ["session", "heartbeat"] + REFRESH
    assert calls[1]["outcome"] == "held"
    assert calls[1]["args"]["method"] == "POST"
    assert calls[1]["args"]["body"] == {"status": "online", "awayMessage": "", "lastActivityMs": START}
    assert all(c["args"]["method"] == "GET" and c["args"]["params"] == {} for c in calls[2:])
    assert page.js("return document.getElementById('selfUsername').textContent") == "ann"
    assert page.js("return document.getElementById('connectionState').textContent") == "Lumerk \u2022 E2EE"
    assert page.js("return document.getElementById('connectionState').classList.contains('is-bad')") is False
    assert page.js("return __pageHarness.clock.pending()") == 3
    assert page.js("return document.body.classList.contains('auth-active')") is False
    assert page.errors() == []


def line(page):
    return page.js("const c = connectionState; return [c.textContent, c.classList.contains('is-bad')]")


def test_the_connection_line_follows_the_network(page):
    # The host's network object: E2EE only with the private route active.
    def answer(network):
        return {"desktop_api:session": {"value": {**session(), "network": network}}}
    signed_in(page, **answer({"line": "Connecting to Lumerk\u2026", "privateRouteActive": False}))
    assert line(page) == ["Connecting to Lumerk\u2026", True]
    unreachable = "Lumerk unreachable: no bootstrap node answered"
    set_rules(page, **answer({"line": unreachable, "privateRouteActive": False}))
    tick(page, 4000)
    assert line(page) == [unreachable, True]
    set_rules(page, **answer({"line": None, "privateRouteActive": True}))
    tick(page, 4000)
    assert line(page) == ["Lumerk \u2022 E2EE", False]
    assert page.errors() == []


def test_ticks_at_4000_900_and_25000_ms(page):
    signed_in(page, query="", **CHATS)
    base = len(page.all_calls())
    tick(page, 3999)
    assert len(page.all_calls()) == base
    set_rules(page, **{"desktop_api:roster": {"value": {"users": BUDDIES + [buddy(4, "eve")]}}})
    tick(page, 1)
    assert actions(page.all_calls()[base:]) == REFRESH
    # the lists, the pickers and the history picker show the refresh
    assert sorted(shown_names(page)) == ["Dee", "bob", "cy", "eve"]
    assert page.js("return [groupMemberPicker.querySelectorAll('.group-member-option').length,"
                   " proofPeerSelect.options.length, historyChatPicker.querySelectorAll('label').length]") == [4, 3, 5]
    # No conversation open: the 900 ms tick does nothing.
    base = len(page.all_calls())
    tick(page, 900 * 3)
    assert page.all_calls()[base:] == []
    with_chat(page)
    base = len(page.all_calls())
    tick(page, 900)
    assert actions(page.all_calls()[base:]) == ["messages"]
    base = len(page.all_calls())
    tick(page, 25000 - 4000 - 3600)
    heartbeats = [c for c in page.all_calls()[base:] if c.get("action") == "heartbeat"]
    assert len(heartbeats) == 1 and "lastActivityMs" in heartbeats[0]["args"]["body"]


def nudge(page, times=1):
    page.js("for (let k = 0; k < arguments[0]; k++) window.dispatchEvent(new Event('tarnwick-nudge'))", times)


def test_a_nudge_runs_the_next_poll_at_once(page):
    # The buddy list: the full refresh, without waiting for its tick; a burst
    # of nudges while the refresh's roster answer is held costs one more
    # refresh, not one per nudge.
    signed_in(page)
    timers = page.js("return __pageHarness.clock.pending()")
    set_rules(page, **{"desktop_api:roster": {"hold": True}})
    base = len(page.all_calls())
    nudge(page, 10)
    page.wait("return __pageHarness.calls.length >= arguments[0]", "the nudged refresh", base + len(REFRESH))
    assert actions(page.all_calls()[base:]) == REFRESH
    assert page.js("return __pageHarness.clock.pending()") == timers, "the timers are left as they were"
    set_rules(page, **{"desktop_api:roster": {"value": {"users": BUDDIES}}})
    held = [c["id"] for c in page.all_calls()[base:] if c["outcome"] == "held"]
    page.js("__pageHarness.settle(arguments[0], {value: {users: arguments[1]}})", held[0], BUDDIES)
    page.wait("return __pageHarness.calls.length >= arguments[0]", "one more refresh", base + 2 * len(REFRESH))
    # Nothing came after them, on the clock's timers either (a tick short
    # of every poll's), and a nudge then runs one refresh more: the burst
    # left none waiting.
    tick(page, 100)
    nudge(page)
    page.wait("return __pageHarness.calls.length >= arguments[0]", "the next nudge's refresh", base + 3 * len(REFRESH))
    page.run("for (let i = 0; i < 5; i++) await Promise.resolve();")
    assert actions(page.all_calls()[base:]) == REFRESH * 3
    assert page.errors() == []


def test_a_nudge_with_a_conversation_open_runs_its_poll_only(page):
    # With a conversation open: the conversations' poll; during the proof, nothing.
    signed_in(page, query="", **CHATS)
    with_chat(page)
    base = len(page.all_calls())
    nudge(page)
    page.wait("return __pageHarness.calls.length > arguments[0]", "the nudged conversation poll", base)
    tick(page, 100)
    nudge(page)
    page.wait("return __pageHarness.calls.length > arguments[0] + 1", "the next nudge's poll", base)
    page.run("for (let i = 0; i < 5; i++) await Promise.resolve();")
    assert actions(page.all_calls()[base:]) == ["messages", "messages"]
    # During the proof a nudge polls nothing, on the clock's timers either.
    set_rules(page, desktop_run_secure_proof={"hold": True}, desktop_diagnostics={"value": {}})
    page.js("proofPeerSelect.value = '2'; runSecureProofButton.click()")
    page.wait("return __pageHarness.calls.some((c) => c.command === 'desktop_run_secure_proof')", "the proof")
    base = len(page.all_calls())
    nudge(page)
    tick(page, 100)
    assert page.all_calls()[base:] == []
    assert page.errors() == []


def test_nothing_runs_while_the_proof_does(page):
    signed_in(page, query="", **CHATS, desktop_run_secure_proof={"hold": True}, desktop_diagnostics={"value": {}})
    with_chat(page)
    page.js("proofPeerSelect.value = '2'; runSecureProofButton.click()")
    [proof] = [c for c in page.all_calls() if c["command"] == "desktop_run_secure_proof"]
    base = len(page.all_calls())
    tick(page, 50000)
    assert page.all_calls()[base:] == []
    page.js("__pageHarness.settle(arguments[0], {value: {}})", proof["id"])
    page.run("for (let i = 0; i < 5; i++) await Promise.resolve();")
    tick(page, 4000)
    assert {"roster", "messages"} <= set(actions(page.all_calls()[base:]))


def test_a_failed_periodic_refresh_keeps_lists_and_marks_the_line(page):
    signed_in(page)
    set_rules(page, **{"desktop_api:groups": {"error": "Could not read local groups: disk I/O error"}})
    tick(page, 4000)
    line = page.js("const l = document.getElementById('connectionState');"
                   "return [l.textContent, l.classList.contains('is-bad'), getComputedStyle(l).color]")
    assert line == ["Could not read local groups: disk I/O error", True, "rgb(141, 30, 30)"]
    assert sorted(shown_names(page)) == ["Dee", "bob", "cy"] and shown_names(page, "groupList") == ["Weekend"]
    assert page.js("return __pageHarness.clock.pending()") == 3
    # The next tick that works puts the line right again.
    set_rules(page, **{"desktop_api:groups": {"value": {"groups": []}}})
    tick(page, 4000)
    assert page.js("return document.getElementById('connectionState').textContent") == "Lumerk \u2022 E2EE"
    assert shown_names(page, "groupList") == []


def test_a_failed_first_refresh_still_polls(page):
    signed_in(page, **{"desktop_api:roster": {"error": "Could not read local roster."}})
    line = page.js("const l = document.getElementById('connectionState');"
                   "return [l.textContent, l.classList.contains('is-bad')]")
    assert line == ["Could not read local roster.", True]
    assert page.js("return __pageHarness.clock.pending()") == 3
    set_rules(page, **{"desktop_api:roster": {"value": {"users": BUDDIES}}})
    tick(page, 4000)
    assert sorted(shown_names(page)) == ["Dee", "bob", "cy"]
    assert page.errors() == []


@pytest.mark.parametrize("kind, target, listed, opened", [
    ("dm", "2", BUDDIES, ["cy"]),
    ("group", "12", BUDDIES, ["Weekend"]),
    ("dm", "9", BUDDIES, []),
])
def test_a_chat_window_opens_its_conversation_once_listed(page, kind, target, listed, opened):
    signed_in(page, query=f"?desktop=chat&kind={kind}&id={target}", **CHATS)
    titles = "return Array.from(document.querySelectorAll('.chat-window .titlebar-title'), (t) => t.textContent)"
    # The first refresh opened the window when its target was listed; an
    # open window is not opened again.
    assert page.js(titles) == opened
    tick(page, 4000)
    assert page.js(titles) == opened
    if not opened:
        set_rules(page, **{"desktop_api:roster": {"value": {"users": BUDDIES + [buddy(9, "eve")]}}})
        tick(page, 4000)
        assert page.js(titles) == ["eve"]


# ---- notices ----

def roster_with(page, *buddies, groups=GROUPS):
    set_rules(page, **{"desktop_api:roster": {"value": {"users": list(buddies)}},
                       "desktop_api:groups": {"value": {"groups": groups}}})
    tick(page, 4000)


def debug_lines(page):
    return [c["args"]["line"] for c in page.calls() if c["command"] == "desktop_presence_debug_log"]


@pytest.mark.parametrize("mode", ["roster", "", "chat", "settings"])
def test_presence_notices_only_in_the_owner(page, mode):
    query = "?desktop=" + mode + ("&kind=dm&id=5" if mode == "chat" else "")
    signed_in(page, query=query)
    assert toasts(page) == []  # the first refresh raises nothing
    roster_with(page, buddy(1, "bob", "away"), buddy(2, "cy", "away"), buddy(3, "di", "offline", alias="Dee"))
    owner = mode in ("roster", "")
    if owner:
        assert toasts(page) == ["bob signed on.", "Dee signed off."]
        assert sounds(page) == ["buddy-online.wav", "buddy-offline.wav"]
        lines = debug_lines(page)
        assert [line.split(" ", 1)[1] for line in lines] == [
            "REMOTE_OBSERVATION peer=1 previous=offline status=away device=none updated=none",
            "REMOTE_OBSERVATION peer=2 previous=online status=away device=none updated=none",
            "REMOTE_OBSERVATION peer=3 previous=online status=offline device=none updated=none",
        ]
        assert lines[0].split(" ")[0] == "2026-01-15T09:30:04.000Z"
    else:
        assert toasts(page) == [] and debug_lines(page) == []
        assert sounds(page) == []


def test_presence_notices_off_still_write_the_debug_line(page):
    signed_in(page, **{"desktop_api:session": {"value": session(settings={**SETTINGS, "presenceNoticesEnabled": False})}})
    roster_with(page, buddy(1, "bob", "online", presenceDeviceId="dev-9", presenceUpdatedAt="2026-01-15T09:29:00Z"))
    assert toasts(page) == []
    assert [line.split(" ", 1)[1] for line in debug_lines(page)] == [
        "REMOTE_OBSERVATION peer=1 previous=offline status=online device=dev-9 updated=2026-01-15T09:29:00Z"]


def test_a_stale_buddy_keeps_its_prior_presence(page):
    signed_in(page)
    roster_with(page, buddy(1, "bob", "online", presenceStale=True, awayMessage="new"), *BUDDIES[1:])
    assert toasts(page) == [] and debug_lines(page) == []
    assert page.js("return Array.from(document.querySelectorAll('#buddyList .buddy'))"
                   ".find((r) => r.querySelector('.buddy-name').textContent === 'bob')"
                   ".querySelector('.buddy-sub').textContent") == "Offline"


def test_unread_notices(page):
    signed_in(page, query="", **CHATS)
    roster_with(page, buddy(1, "bob", "offline", unread=1), buddy(2, "cy", unread=5), BUDDIES[2],
                groups=[{"id": "12", "name": "Weekend", "unread": 1, "muted": False}])
    assert toasts(page) == ["1 new message from bob.", "3 new messages from cy.", "1 new group message in Weekend."]
    assert sounds(page) == ["incoming.wav"] * 3
    # Open or muted conversations raise none, and falling counts none.
    with_chat(page, "bob")
    page.js("document.querySelector('#groupList .group-row').click()")
    page.wait("return document.querySelectorAll('.chat-window').length === 2", "the group conversation")
    roster_with(page, buddy(1, "bob", "offline", unread=4), buddy(2, "cy", unread=0),
                buddy(3, "di", "online", alias="Dee", unread=2, muted=True),
                groups=[{"id": "12", "name": "Weekend", "unread": 3, "muted": False},
                        {"id": "13", "name": "Work", "unread": 2, "muted": True}])
    assert len(toasts(page)) == 3
    # the baselines moved on: the same counts again raise nothing either
    roster_with(page, buddy(1, "bob", "offline", unread=4), buddy(2, "cy", unread=1),
                groups=[{"id": "12", "name": "Weekend", "unread": 3, "muted": False},
                        {"id": "13", "name": "Work", "unread": 2, "muted": True}])
    assert toasts(page) == ["1 new message from cy."]


def test_unread_in_a_child_window_raises_nothing(page):
    signed_in(page, query="?desktop=group-create")
    roster_with(page, buddy(2, "cy", unread=7), groups=[{"id": "12", "name": "Weekend", "unread": 4}])
    assert toasts(page) == []


# ---- heartbeat and activity ----

def test_the_owner_reports_another_windows_stamp(page):
    signed_in(page)
    tick(page, 24700)
    # Another window of the application wrote the stamp just now.
    stamp = page.js("const t = __pageHarness.clock.now() - 300;"
                    "localStorage.setItem('tarnmsg:7:lastActivityMs', String(t)); return t;")
    base = len(page.all_calls())
    tick(page, 300)
    [beat] = [c for c in page.all_calls()[base:] if c.get("action") == "heartbeat"]
    assert beat["args"]["body"]["lastActivityMs"] == stamp
    assert page.js("return __pageHarness.clock.now()") - stamp <= 750


@pytest.mark.parametrize("query", ["?desktop=chat&kind=dm&id=2", "?desktop=settings"])
def test_a_child_never_sends_its_activity(page, query):
    signed_in(page, query=query)
    tick(page, 25000)
    beats = [c["args"]["body"] for c in page.all_calls() if c.get("action") == "heartbeat"]
    assert beats == [{"status": "online", "awayMessage": ""}] * 2


def test_heartbeat_failures_user_caused_or_timed(page):
    signed_in(page, **{"desktop_api:heartbeat": {"error": "Lumerk presence could not be published."}})
    tick(page, 25000)
    assert toasts(page) == []
    page.js("document.getElementById('setAwayMessage').click()")
    page.wait("return document.querySelectorAll('#toastArea .toast').length > 0", "the notice")
    assert toasts(page) == ["Lumerk presence could not be published."]


def test_activity_stamp_is_throttled(page):
    signed_in(page)
    key = "tarnmsg:7:lastActivityMs"
    stored = lambda: int(page.js("return localStorage.getItem(arguments[0])", key))  # noqa: E731
    assert stored() == START  # showBuddy recorded it
    tick(page, 749)
    page.js("document.dispatchEvent(new MouseEvent('mousemove', {bubbles: true}))")
    assert stored() == START
    tick(page, 1)
    page.js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'a', bubbles: true}))")
    assert stored() == START + 750
    tick(page, 750)
    page.js("document.dispatchEvent(new Event('visibilitychange'))")
    assert stored() == START + 1500
    # The heartbeat of the user's next change sends the stamp; an unreadable
    # one reads as now.
    assert beat_activity(page) == START + 1500
    page.js("localStorage.setItem(arguments[0], 'garbage')", key)
    assert beat_activity(page) == page.js("return __pageHarness.clock.now()")


def beat_activity(page):
    """The activity the heartbeat of a click on the away message's Set
    button sends (a click is not one of the activity events)."""
    base = len(page.all_calls())
    page.js("document.getElementById('setAwayMessage').click()")
    page.wait("return __pageHarness.calls.slice(arguments[0]).some((c) => c.action === 'heartbeat')",
              "the heartbeat", base)
    [beat] = [c for c in page.all_calls()[base:] if c.get("action") == "heartbeat"]
    return beat["args"]["body"]["lastActivityMs"]


# ---- start, sign-out ----

def test_a_failed_session_at_load_shows_sign_in_with_the_error(page):
    page.load("?desktop=roster", rules={"desktop_api:session": {"error": "Could not open local history."}})
    assert page.js("return [document.body.classList.contains('auth-active'),"
                   " !document.getElementById('authWindow').hidden]") == [True, True]
    feedback = page.js("const f = document.getElementById('authFeedback');"
                       "return [f.textContent, f.classList.contains('is-error')]")
    assert feedback == ["Could not open local history.", True]


def test_signed_out_start_fills_the_known_identity(page):
    answer = session(authenticated=False, user=None, localIdentity={"id": 7, "username": "TheTarnwick"},
                     settings={**SETTINGS, "muteAll": True})
    page.load("?desktop=roster", rules={"desktop_api:session": {"value": answer}})
    assert page.js("return document.querySelector('#loginForm [name=identifier]').value") == "TheTarnwick"
    # The settings and secure status of the answer are in use: the buddy
    # list's Mute All and the Security pane's identity lines.
    assert page.js("return [muteAllButton.textContent, secureOwnFingerprint.textContent,"
                   " secureStatusReason.textContent]") == ["Unmute All", "a1b2c3", "Private identity is available on this device."]
    assert page.calls() == []


@pytest.mark.parametrize("error, shown", [
    ("", "Local sign out did not complete cleanly."),
    ("Lumerk offline presence could not be published.", "Lumerk offline presence could not be published."),
    (None, None),
])
def test_sign_out(page, error, shown):
    rule = {"value": None} if error is None else {"error": error}
    quiet = session(settings={**SETTINGS, "alertsEnabled": False, "muteAll": True})
    signed_in(page, **{"desktop_api:logout": rule, "desktop_api:session": {"value": quiet}})
    page.driver.find_element(By.ID, "desktopLogoutButton").click()
    page.wait("return document.body.classList.contains('auth-active')", "the sign-in view")
    [logout] = [c for c in page.calls() if c.get("action") == "logout"]
    assert (logout["args"]["method"], logout["args"]["body"]) == ("POST", {})
    assert toasts(page) == ([] if shown is None else [shown])
    assert page.js("return document.querySelectorAll('#buddyList .buddy').length") == 3  # hidden, not redrawn
    assert page.js("return !document.getElementById('authWindow').hidden") is True
    base = len(page.all_calls())
    tick(page, 30000)
    assert page.all_calls()[base:] == []


def test_a_sign_out_waiting_on_the_network(page):
    # The host publishes the offline record before it signs out: Sign Out
    # stays disabled while it waits, a second click sends nothing, and
    # after 8 s the window says why it is still signed in.
    signed_in(page, viewport=(280, 480), **{"desktop_api:logout": {"hold": True}})
    button = page.driver.find_element(By.ID, "desktopLogoutButton")
    button.click()
    page.run("for (let i = 0; i < 5; i++) await Promise.resolve();")
    assert page.js("return desktopLogoutButton.disabled") is True
    page.js("desktopLogoutButton.click()")
    [logout] = [c for c in page.calls() if c.get("action") == "logout"]
    tick(page, 7999)
    assert toasts(page) == []
    tick(page, 1)
    assert toasts(page) == ["Still telling Lumerk that this device goes offline\u2026"]
    assert page.js("return document.body.classList.contains('auth-active')") is False
    page.screenshot("roster-sign-out-waiting.png")
    page.js("__pageHarness.settle(arguments[0], {value: null})", logout["id"])
    page.wait("return document.body.classList.contains('auth-active')", "the sign-in view")
    assert page.js("return desktopLogoutButton.disabled") is False
    assert [c["id"] for c in page.calls() if c.get("action") == "logout"] == [logout["id"]]


def test_a_pasted_invite_goes_with_the_identity_that_pasted_it(page):
    signed_in(page)
    page.driver.find_element(By.ID, "userSearch").send_keys("tkm:the-last-identity's-friend")
    page.driver.find_element(By.ID, "desktopLogoutButton").click()
    page.wait("return document.body.classList.contains('auth-active')", "the sign-in view")
    # The next identity signed up here finds the box empty.
    assert page.js("return userSearch.value") == ""


def test_screenshot_roster_signed_in_frame(page):
    signed_in(page, viewport=(280, 480))
    assert page.js("return [document.getElementById('buddyWindow').getBoundingClientRect().width,"
                   " document.getElementById('authWindow').hidden]") == [280, True]
    page.screenshot("roster-signed-in-frame.png")
