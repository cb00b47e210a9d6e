"""The conversation windows in the real engine, against the scripted bridge and
the manual clock: paging, the unread divider, receipts, one fetch per window,
sending, typing reports, refresh failures, the window modes and the looks."""

import pytest

from test_session import SETTINGS, buddy, host, session, set_rules, sounds, tick, toasts

ROSTER = [buddy(2, "cy", "online"), buddy(3, "di", "online", alias="Dee")]
GROUP = {"id": "12", "name": "Weekend", "role": "owner", "memberCount": 3, "unread": 0, "muted": False}
MEMBERS = [{"id": 1, "username": "ann", "role": "owner"}, {"id": 2, "username": "cy", "role": "member"},
           {"id": 3, "username": "di", "role": "member"}]


def msg(id, self=False, body=None, **extra):
    return {"id": id, "isSelf": self, "senderUsername": "ann" if self else "cy",
            "createdAt": "2026-12-27T10:%02d:00Z" % (id % 60), "body": body or f"message {id}", "format": None, **extra}


def answer(messages=(), **extra):
    return {"value": {"messages": list(messages), "receipts": [], "typing": False,
                      "mute": {"muted": False, "forever": False, "mutedUntil": None}, **extra}}


def opened(page, query="", viewport=(1000, 700), kind="dm", target=2, **rules):
    base = host(roster=ROSTER, groups=[GROUP], **{
        "desktop_api:messages": answer(), "desktop_api:group_messages": answer(group={**GROUP, "members": MEMBERS}),
        "desktop_api:typing": {"value": None}, **rules})
    page.load(query, viewport=viewport, clock=True, rules=base)
    if kind:
        open_chat(page, kind, target)
    return page


def open_chat(page, kind, target):
    """A click on the buddy's or group's row."""
    page.js("document.querySelector(arguments[0]).click()",
            f'#{"buddyList" if kind == "dm" else "groupList"} [data-key="{target}"]')
    settle(page)


def chat_window(key="dm:2"):
    """Script that finds the conversation window of `key` by its title."""
    titles = {"dm:2": "cy", "dm:3": "Dee", "group:12": "Weekend"}
    return ("Array.from(document.querySelectorAll('.chat-window'))"
            f".find((w) => w.querySelector('.titlebar-title').textContent === '{titles[key]}')")


def chat_menu(page, label, key="dm:2"):
    """Opens the conversation's menu and chooses `label`."""
    page.js(f"{chat_window(key)}.querySelector('.titlebar .chat-menu').click()")
    page.js("Array.from(document.querySelectorAll('.context-menu button'))"
            ".find((b) => b.textContent === arguments[0]).click()", label)
    settle(page)


def settle(page):
    page.run("for (let i = 0; i < 30; i++) await Promise.resolve();")


# The rows a user sees scrolling the transcript through, half a view at a
# time, from the top (or from the bottom, `up`): each row the first time it
# comes into view, in the order met. A row built twice, one missing from
# the view or one out of order shows in the list.
SCROLL_THROUGH = """
const [t, up] = arguments;
const label = (r) => r.classList.contains('unread-divider') ? 'divider:' + r.textContent : Number(r.dataset.messageId);
const inView = () => { const v = t.getBoundingClientRect();
  return Array.from(t.querySelectorAll('.msg, .unread-divider')).filter((r) => {
    const b = r.getBoundingClientRect(); return b.height > 0 && b.bottom > v.top + 1 && b.top < v.bottom - 1; }); };
const seen = []; let before = new Set();
const step = Math.max(10, t.clientHeight / 2);
const look = () => { const now = inView(); if (up) now.reverse();
  for (const r of now) if (!before.has(r)) seen.push(label(r)); before = new Set(now); };
const moveTo = (y) => { t.scrollTop = y; t.dispatchEvent(new Event('scroll')); };
moveTo(up ? t.scrollHeight : 0);
look();
for (let i = 0; i < 100000; i++) {
  const last = t.scrollTop;
  moveTo(up ? last - step : last + step);
  if (t.scrollTop === last) break;
  look();
}
return up ? seen.reverse() : seen;
"""


def rows(page, key="dm:2", up=False):
    return page.js(f"return (function () {{ {SCROLL_THROUGH} }}).apply(null, [{chat_window(key)}.querySelector('.transcript'), arguments[0]])", up)


def history_calls(page, action="messages"):
    return [c for c in page.all_calls() if c.get("action") == action]


def held(page, action="messages"):
    return [c["id"] for c in page.all_calls() if c.get("action") == action and c["outcome"] == "held"]


def settle_call(page, id, outcome):
    page.js("__pageHarness.settle(arguments[0], arguments[1])", id, outcome)
    settle(page)


def refresh(page):
    """The open conversations' poll: one tick of 900 ms."""
    tick(page, 900)
    settle(page)


def test_paging_700_messages_and_the_divider(page):
    opened(page, kind=None, **{"desktop_api:messages": {"hold": True}})
    open_chat(page, "dm", 2)
    # a full page asks for the next at once, with no tick of the poll
    pages = [list(range(1, 301)), list(range(301, 601)), list(range(601, 701))]
    for i, ids in enumerate(pages):
        waiting = held(page)
        assert len(waiting) == 1, f"page {i + 1} was not asked for at once: {waiting}"
        (call,) = waiting
        extra = {"firstUnreadId": 298, "unreadBefore": 3} if i == 0 else {"firstUnreadId": 650, "unreadBefore": 3}
        settle_call(page, call, answer([msg(n) for n in ids], **extra))
    sent = [c["args"]["params"]["after"] for c in history_calls(page)]
    assert sent == ["0", "300", "600"]
    shown = rows(page)
    assert shown[:297] == list(range(1, 298)) and shown[297] == "divider:3 unread messages"
    assert [r for r in shown if isinstance(r, int)] == list(range(1, 701))
    assert sum(1 for r in shown if isinstance(r, str)) == 1
    assert page.errors() == []


def test_receipts_in_place_and_unknown_ids_skipped(page):
    first = answer([msg(1, True), msg(2, True, deliveredAt="x"), msg(3)], firstUnreadId=3, unreadBefore=1)
    opened(page, **{"desktop_api:messages": first})
    assert rows(page) == [1, 2, "divider:1 unread message", 3]
    set_rules(page, **{"desktop_api:messages": answer(receipts=[{"id": 1, "readAt": "x"}, {"id": 99, "readAt": "x"}])})
    refresh(page)
    lines = page.js("return Array.from(document.querySelectorAll('.msg-receipt'),"
                    " (r) => [r.dataset.receiptId, r.textContent, r.classList.contains('is-read')])")
    assert lines == [["1", "Read", True], ["2", "Delivered", False]]
    assert page.errors() == []


# Every change the page's document takes from here on, each as
# [type, the target's class or node name, the attribute]; read and cleared
# by IDLE_CHANGES_READ.
WATCH_IDLE_CHANGES = """
window.__idleChanges = [];
new MutationObserver((records) => {
  for (const r of records) {
    const target = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    window.__idleChanges.push([r.type, String(target?.className || target?.nodeName), r.attributeName]);
  }
}).observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
"""
IDLE_CHANGES_READ = "const seen = window.__idleChanges; window.__idleChanges = []; return seen;"


@pytest.mark.parametrize("query,kind,target", [("", "dm", 2), ("?desktop=chat&kind=dm&id=2", None, None),
                                               ("", "group", "12"), ("?desktop=roster", None, None)])
def test_an_idle_poll_writes_nothing_into_the_page(page, query, kind, target):
    # A conversation with a receipt, in the buddy window and in a chat
    # window of its own, and the buddy list's window alone; then polls
    # whose answers say what is shown: the engine is given nothing to lay
    # out or paint again.
    steady = answer([msg(1, True, deliveredAt="x"), msg(2)], receipts=[{"id": 1, "readAt": "x"}])
    group = {"group": {**GROUP, "members": MEMBERS}}
    opened(page, query, kind=kind, target=target, **{"desktop_api:messages": steady,
                                                     "desktop_api:group_messages": {**steady, **group}})
    settle(page)
    again = answer(receipts=[{"id": 1, "readAt": "x"}])
    set_rules(page, **{"desktop_api:messages": again, "desktop_api:group_messages": {**again, **group}})
    refresh(page)
    page.js(WATCH_IDLE_CHANGES)
    for _ in range(5):
        refresh(page)
    tick(page, 4000)
    settle(page)
    assert page.js(IDLE_CHANGES_READ) == []
    assert page.errors() == []


def test_one_fetch_per_window_and_a_reset_during_a_fetch(page):
    opened(page)
    set_rules(page, **{"desktop_api:messages": {"hold": True}, "desktop_api:clear_chat": {"value": None}})
    refresh(page)
    before = len(history_calls(page))
    refresh(page)  # asks nothing while one is in flight
    assert len(history_calls(page)) == before
    # clearing resets the transcript while that fetch is out
    page.js("window.confirm = () => true;")
    chat_menu(page, "Clear Chat")
    assert rows(page) == []
    (call,) = held(page)
    settle_call(page, call, answer([msg(5), msg(6)]))
    assert rows(page) == [5, 6]
    assert page.errors() == []


@pytest.mark.parametrize("ask", ["nudge", "send"])
def test_an_ask_while_the_poll_fetches_fetches_again_when_it_answers(page, ask):
    # A nudge (the message was stored after the poll's fetch left) or a
    # send's own refresh that comes while the poll's fetch is out is
    # fetched once more as soon as that fetch answers, not at the next tick;
    # still one fetch at a time, and one more for a burst of asks.
    opened(page, **{"desktop_api:send": {"value": None}})
    set_rules(page, **{"desktop_api:messages": {"hold": True}})
    refresh(page)
    (call,) = held(page)
    before = len(history_calls(page))
    if ask == "nudge":
        page.js("for (let k = 0; k < 3; k++) window.dispatchEvent(new Event('tarnwick-nudge'))")
    else:
        send_text(page, "hi")
    settle(page)
    assert len(history_calls(page)) == before
    set_rules(page, **{"desktop_api:messages": answer([msg(7, self=ask == "send")])})
    settle_call(page, call, answer())
    assert rows(page) == [7]
    assert len(history_calls(page)) == before + 1
    assert page.errors() == []


def typing_calls(page):
    return [(c["args"]["body"]["active"]) for c in page.all_calls() if c.get("action") == "typing"]


def test_typing_reports_on_the_manual_clock(page):
    opened(page)
    page.run(f"const ed = {chat_window()}.querySelector('.compose-editor');"
             "for (let t = 0; t <= 5000; t += 100) { ed.textContent = 'x'.repeat(t / 100 + 1);"
             "  ed.dispatchEvent(new Event('input')); __pageHarness.clock.tick(100); }")
    assert typing_calls(page) == [True, True, True, True]
    tick(page, 2800)
    assert typing_calls(page) == [True, True, True, True, False]
    # emptying sends false at once
    page.run(f"const ed = {chat_window()}.querySelector('.compose-editor');"
             "__pageHarness.clock.tick(2000); ed.textContent = 'y'; ed.dispatchEvent(new Event('input'));"
             "ed.textContent = ''; ed.dispatchEvent(new Event('input'));")
    assert typing_calls(page)[-2:] == [True, False]
    assert page.errors() == []


def type_text(page, text, key="dm:2"):
    page.js(f"const ed = {chat_window(key)}.querySelector('.compose-editor');"
            "ed.textContent = arguments[0]; ed.dispatchEvent(new Event('input'));", text)


def send_text(page, text, key="dm:2"):
    type_text(page, text, key)
    page.js(f"{chat_window(key)}.querySelector('.send-btn').click()")
    settle(page)


def test_sending(page):
    sounded = session(settings={**SETTINGS, "soundOutgoing": "outgoing.wav"})
    opened(page, **{"desktop_api:send": {"value": None}, "desktop_api:session": {"value": sounded}})
    send_text(page, "  \n ")
    assert [c for c in page.all_calls() if c.get("action") == "send"] == []
    send_text(page, " hello ")
    (call,) = [c for c in page.all_calls() if c.get("action") == "send"]
    assert call["args"]["body"] == {"peerId": 2, "body": "hello", "format": None}
    assert sounds(page) == ["outgoing.wav"]
    assert page.js("return document.querySelector('.chat-window .compose-editor').textContent") == ""
    set_rules(page, **{"desktop_api:send": {"error": "Message is too long."}})
    send_text(page, "long")
    assert page.js("return document.querySelector('.chat-window .compose-editor').textContent") == "long"
    assert "Message is too long." in toasts(page)
    assert sounds(page) == ["outgoing.wav"]


def test_text_typed_while_a_send_is_on_its_way_stays_for_the_next(page):
    editor_text = "return document.querySelector('.chat-window .compose-editor').textContent"
    opened(page, **{"desktop_api:send": {"hold": True}})
    # Sent: the editor empties at once, and the next text typed before the
    # answer is neither sent with it nor wiped by it.
    send_text(page, "first")
    assert page.js(editor_text) == ""
    type_text(page, "second")
    (first,) = held(page, "send")
    settle_call(page, first, {"value": None})
    assert page.js(editor_text) == "second"
    # A failed send puts its text back into an empty editor, and leaves
    # newer text alone.
    send_text(page, "third")
    (third,) = [i for i in held(page, "send") if i != first]
    settle_call(page, third, {"error": "Lumerk is not ready."})
    assert page.js(editor_text) == "third"
    send_text(page, "fourth")
    type_text(page, "fifth")
    (fourth,) = [i for i in held(page, "send") if i not in (first, third)]
    settle_call(page, fourth, {"error": "Lumerk is not ready."})
    assert page.js(editor_text) == "fifth"
    bodies = [c["args"]["body"]["body"] for c in page.all_calls() if c.get("action") == "send"]
    assert bodies == ["first", "third", "fourth"]
    assert page.errors() == []


def test_refresh_failures(page):
    opened(page)
    set_rules(page, **{"desktop_api:messages": {"error": "This group is no longer active on this device."}})
    refresh(page)
    refresh(page)
    shown = [t for t in toasts(page) if t.startswith("Secure chat history error")]
    assert shown == ["Secure chat history error: This group is no longer active on this device."]
    set_rules(page, **{"desktop_api:messages": {"error": "Conversation not found."}})
    refresh(page)
    settle(page)
    assert page.js("return document.querySelectorAll('.chat-window').length") == 0
    assert not any("not found" in t for t in toasts(page))


def test_roster_mode_asks_the_host(page):
    opened(page, query="?desktop=roster", viewport=(300, 600), kind=None,
           desktop_open_window={"value": None})
    open_chat(page, "dm", 3)
    (call,) = [c for c in page.all_calls() if c["command"] == "desktop_open_window"]
    assert call["args"] == {"mode": "chat", "kind": "dm", "id": "3", "title": "Dee"}
    assert page.js("return document.querySelectorAll('.chat-window').length") == 0


def test_clear_and_delete(page):
    opened(page, **{"desktop_api:messages": answer([msg(1, True), msg(2)]),
                    "desktop_api:clear_chat": {"value": None}, "desktop_api:delete_message": {"value": None}})
    page.js("window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return window.__answer; };"
            "window.__answer = false;")
    chat_menu(page, "Clear Chat")
    assert [c for c in page.all_calls() if c.get("action") == "clear_chat"] == []
    page.js("window.__answer = true;")
    set_rules(page, **{"desktop_api:messages": answer([])})
    chat_menu(page, "Clear Chat")
    assert page.js("return window.__asked") == ["Clear chat history in cy? This only clears it from your account."] * 2
    assert rows(page) == []
    assert "Chat cleared." in toasts(page)
    set_rules(page, **{"desktop_api:messages": answer([msg(3, True)])})
    refresh(page)
    page.js("document.querySelector('.msg[data-message-id=\"3\"] .msg-menu').click();"
            "Array.from(document.querySelectorAll('.context-menu button'))"
            ".find((b) => b.textContent === 'Delete Message').click()")
    settle(page)
    (call,) = [c for c in page.all_calls() if c.get("action") == "delete_message"]
    assert call["args"]["body"] == {"type": "dm", "targetId": 2, "messageId": 3}


def test_screenshots(page):
    receipts = [msg(1, True, body="Hi there :)", readAt="x"), msg(2, body="Hello!"), msg(3, True, body="See you soon")]
    opened(page, query="?desktop=chat&kind=dm&id=2", viewport=(420, 340), kind=None,
           **{"desktop_api:messages": answer(receipts, typing=True)})
    # the conversation page opens its own window at its first refresh
    page.wait("return document.querySelectorAll('.chat-window .msg').length === 3", "the conversation")
    page.screenshot("chat-dm.png")
    assert page.js("return document.title") == "cy - Tarnwick Messenger"
    opened(page, query="?desktop=chat&kind=group&id=12", viewport=(450, 380), kind=None,
           **{"desktop_api:group_messages": answer(
               [msg(1), msg(2, True, recipientCount=2, deliveredCount=1)], typingUsers=["cy", "di"],
               group={**GROUP, "members": MEMBERS})})
    page.wait("return document.querySelectorAll('.chat-window .msg').length === 2", "the conversation")
    assert page.js("return document.querySelector('.group-members-strip').textContent") == "ann (owner), cy, di"
    page.screenshot("chat-group.png")
    opened(page, kind=None, **{"desktop_api:messages": answer(
        [msg(1, True, readAt="x"), msg(2, True, deliveredAt="x"), msg(3), msg(4)], firstUnreadId=3, unreadBefore=2)})
    open_chat(page, "dm", 2)
    page.screenshot("chat-divider-receipts.png")
    open_chat(page, "dm", 3)
    open_chat(page, "group", "12")
    assert page.js("return document.querySelectorAll('.chat-window').length") == 3
    page.screenshot("plain-three-chats.png")
    page.js(f"{chat_window('dm:3')}.querySelector('.chat-close').click()")
    assert page.js("return document.querySelectorAll('.chat-window').length") == 2
    opened(page, viewport=(700, 500))
    page.screenshot("chat-narrow.png")
    assert page.errors() == []


def test_reveal_scroll_and_mute(page):
    many = [msg(n, body="line\\n" * 3) for n in range(1, 41)]
    opened(page, **{"desktop_api:messages": answer(many)})
    page.js(f"window.__win = {chat_window()};")
    open_chat(page, "dm", 2)
    assert page.js("return document.querySelectorAll('.chat-window').length === 1"
                   " && document.querySelector('.chat-window') === window.__win")
    bottom = "const t = document.querySelector('.transcript'); return t.scrollHeight - t.scrollTop - t.clientHeight;"
    assert page.js(bottom) <= 1
    # within 60 px it follows new rows
    page.js("const t = document.querySelector('.transcript'); t.scrollTop = t.scrollHeight - t.clientHeight - 40;")
    set_rules(page, **{"desktop_api:messages": answer([msg(41)])})
    refresh(page)
    assert page.js(bottom) <= 1
    # farther up it stays
    page.js("document.querySelector('.transcript').scrollTop = 100;")
    set_rules(page, **{"desktop_api:messages": answer([msg(42)])})
    refresh(page)
    assert page.js("return document.querySelector('.transcript').scrollTop") == 100
    # mute: the request, the indicators, the list entry and the notice
    set_rules(page, **{"desktop_api:conversation_mute": {"value": {"mute": {"muted": True, "forever": True,
                                                                             "mutedUntil": None}}}})
    chat_menu(page, "Mute Until I Turn It Back On")
    (call,) = [c for c in page.all_calls() if c.get("action") == "conversation_mute"]
    assert call["args"]["body"] == {"type": "dm", "targetId": 2, "mode": "forever"}
    marks = page.js("return Array.from(document.querySelectorAll('.chat-window .chat-mute-indicator'),"
                    " (m) => [m.hidden, m.title])")
    assert marks == [[False, "Muted until you turn notifications back on."]] * 2
    assert page.js("return document.querySelector('#buddyList [data-key=\"2\"] .muted-mark') !== null") is True
    assert "Conversation notifications muted." in toasts(page)
    page.js(f"{chat_window()}.querySelector('.titlebar .chat-menu').click()")
    labels = page.js("return Array.from(document.querySelectorAll('.context-menu button'), (b) => b.textContent)")
    assert [label for label in labels if "ute" in label] == ["Unmute Notifications"]
    page.js("document.body.click()")
    # typing stops at once on blur
    page.js(f"const ed = {chat_window()}.querySelector('.compose-editor');"
            "ed.textContent = 'x'; ed.dispatchEvent(new Event('input')); ed.dispatchEvent(new Event('blur'));")
    assert typing_calls(page) == [True, False]
    assert page.errors() == []


def test_a_refresh_error_shows_again_after_a_success(page):
    opened(page)
    failing = {"desktop_api:messages": {"error": "Local encrypted message history could not be authenticated."}}
    notice = "Secure chat history error: Local encrypted message history could not be authenticated."
    set_rules(page, **failing)
    refresh(page)
    refresh(page)
    assert [t for t in toasts(page) if t == notice] == [notice]
    set_rules(page, **{"desktop_api:messages": answer([msg(1)])})
    refresh(page)
    set_rules(page, **failing)
    refresh(page)
    refresh(page)
    assert [t for t in toasts(page) if t == notice] == [notice, notice]
    assert page.errors() == []


def test_not_found_in_chat_mode_closes_the_window_once(page):
    opened(page, query="?desktop=chat&kind=dm&id=2", viewport=(420, 340), kind=None,
           desktop_close_current={"value": None})
    page.wait("return document.querySelectorAll('.chat-window').length === 1", "the conversation")
    set_rules(page, **{"desktop_api:messages": {"error": "Conversation not found."}})
    tick(page, 900)
    settle(page)
    assert page.js("return document.querySelectorAll('.chat-window').length") == 0
    closes = [c for c in page.all_calls() if c["command"] == "desktop_close_current"]
    assert len(closes) == 1
    fetched = len(history_calls(page))
    # the roster still lists the buddy: later refreshes neither reopen the
    # window nor ask for its history again
    for _ in range(5):
        tick(page, 4000)
        settle(page)
    assert page.js("return document.querySelectorAll('.chat-window').length") == 0
    assert len(history_calls(page)) == fetched
    assert len([c for c in page.all_calls() if c["command"] == "desktop_close_current"]) == 1
    assert not any("not found" in t for t in toasts(page))
    assert page.errors() == []
