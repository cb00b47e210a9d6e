"""A long conversation in the real engine, against the scripted bridge and the
manual clock, its history served by pages of 300 as the host serves it:
opening at the newest, scrolling it through, new rows while scrolled up and
at the bottom, receipts of rows out of view, a selection across rows, a
delete and the window made narrower or wider; the screenshots of the
bottom, the middle and the top."""

import pytest

from test_chat import GROUP, MEMBERS, opened, rows, settle, sounds, tick

# The page's own history of `count` messages, served as the host serves it:
# the messages after `after` in ascending id, at most 300, with the
# receipts of the newest 300 own messages, newest first. Every third
# message is the user's own; bodies run from one line to four. Kept in
# `__pageHarness.history` (the messages) and `.receipts` (by id), which a
# test may change. Answers `action` ("messages" or "group_messages"), each
# answer with the members of `extra`; a call of it held before is answered.
HISTORY = """
const [count, firstUnread, action = 'messages', extra = {}] = arguments;
const pad = (n) => String(n).padStart(2, '0');
const messages = [];
for (let id = 1; id <= count; id++) {
  const self = id % 3 === 0;
  const day = 1 + Math.floor(id / 400) % 28, minute = id % 60;
  messages.push({id, isSelf: self, senderUsername: self ? 'ann' : 'cy',
                 createdAt: `2026-11-${pad(day)}T10:${pad(minute)}:00Z`,
                 body: `message ${id}` + ' and more'.repeat((id * 7) % 4 * 9), format: null});
}
__pageHarness.history = messages;
__pageHarness.receipts = new Map();
const page = (after) => {
  const h = __pageHarness.history;
  let low = 0, high = h.length;
  while (low < high) { const mid = (low + high) >> 1; if (h[mid].id > after) high = mid; else low = mid + 1; }
  return h.slice(low, low + 300);
};
const receipts = () => {
  const own = [];
  for (let i = __pageHarness.history.length - 1; i >= 0 && own.length < 300; i--) {
    const m = __pageHarness.history[i];
    if (m.isSelf) own.push({id: m.id, ...(__pageHarness.receipts.get(m.id) ?? {})});
  }
  return own;
};
const rule = {answer: (args) => {
  const after = Number(args.params.after);
  const first = after === 0 && firstUnread ? {firstUnreadId: firstUnread, unreadBefore: count - firstUnread + 1} : {};
  return {messages: page(after), receipts: receipts(), typing: false,
          mute: {muted: false, forever: false, mutedUntil: null}, ...first, ...extra};
}};
__pageHarness.rules['desktop_api:' + action] = rule;
for (const call of __pageHarness.calls) {
  if (call.action === action && call.outcome === 'held') __pageHarness.settle(call.id, {value: rule.answer(call.args)});
}
"""

TRANSCRIPT = "document.querySelector('.chat-window .transcript')"
BOTTOM_GAP = f"const t = {TRANSCRIPT}; return t.scrollHeight - t.scrollTop - t.clientHeight;"
BUILT = f"return {TRANSCRIPT}.querySelectorAll('.msg, .unread-divider').length"
# The message rows in view, top to bottom.
IN_VIEW = f"""
const t = {TRANSCRIPT}; const v = t.getBoundingClientRect();
return Array.from(t.querySelectorAll('.msg')).filter((r) => {{
  const b = r.getBoundingClientRect(); return b.bottom > v.top + 1 && b.top < v.bottom - 1; }})
  .map((r) => Number(r.dataset.messageId));
"""
# The first message row in view and its top, in the window's pixels.
TOP_ROW = f"""
const t = {TRANSCRIPT}; const v = t.getBoundingClientRect();
const r = Array.from(t.querySelectorAll('.msg')).find((r) => r.getBoundingClientRect().bottom > v.top + 1);
return [Number(r.dataset.messageId), Math.round(r.getBoundingClientRect().top)];
"""


def scroll_to(page, fraction):
    """Scrolls the transcript to `fraction` of its height, as a user's drag
    of its bar would, and lets the rows be laid."""
    page.js(f"const t = {TRANSCRIPT}; t.scrollTop = (t.scrollHeight - t.clientHeight) * arguments[0];"
            "t.dispatchEvent(new Event('scroll'));", fraction)
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")


# Lets the page take every page of the history the harness answers: done
# when the list is no longer busy and shows a row.
ARRIVED = """
const list = () => document.querySelector('.chat-window .transcript-rows');
for (let i = 0; i < 200000; i++) {
  const l = list();
  if (l && !l.hasAttribute('aria-busy') && l.querySelector('.msg')) return true;
  await Promise.resolve();
}
return false;
"""


def arrived(page):
    assert page.run(ARRIVED), "the history did not arrive"


def long_chat(page, count, first_unread=0, viewport=(1000, 700), query=""):
    opened(page, query=query, viewport=viewport, kind=None)
    page.js(HISTORY, count, first_unread)
    if query:
        tick(page, 4000)
        settle(page)
        page.wait("return document.querySelector('.chat-window .msg') !== null", "the conversation")
    else:
        page.js("document.querySelector('#buddyList [data-key=\"2\"]').click()")
    arrived(page)
    return page


def fetched(page):
    return [int(c["args"]["params"]["after"]) for c in page.all_calls() if c.get("action") == "messages"]


def test_a_long_history_opens_at_its_newest_and_scrolls_through_once_in_order(page):
    # 1,200 messages: five pages asked one after another with no tick of
    # the poll between them, the newest in view at once, a few rows built;
    # scrolled from the newest to the oldest and back, every message shows
    # once and in order, the unread divider before the first unread one.
    long_chat(page, 1200, first_unread=250)
    assert fetched(page) == [0, 300, 600, 900, 1200]
    assert page.js(BOTTOM_GAP) <= 1
    assert page.js(IN_VIEW)[-1] == 1200
    assert page.js(BUILT) < 60, "the transcript builds rows out of view"
    label = page.js(f"return {TRANSCRIPT}.querySelector('[role=list]').getAttribute('aria-label')")
    assert label == "1,200 messages"
    expected = list(range(1, 250)) + ["divider:951 unread messages"] + list(range(250, 1201))
    assert rows(page, up=True) == expected
    assert rows(page) == expected
    assert page.js(BUILT) < 60
    gaps = page.js(f"return Array.from({TRANSCRIPT}.querySelectorAll('.transcript-gap'),"
                   " (g) => g.getAttribute('aria-hidden'))")
    assert gaps and set(gaps) == {"true"}
    # each built row says where it stands among all 1,201 (the divider one of them)
    places = page.js(f"return Array.from({TRANSCRIPT}.querySelectorAll('[role=listitem]'), (r) =>"
                     " [r.dataset.messageId ?? 'divider', r.getAttribute('aria-posinset'), r.getAttribute('aria-setsize')])")
    assert places[0] == ["1", "1", "1201"] and places[-1] == ["1200", "1201", "1201"]
    assert all(s == "1201" and (m == "divider" or int(p) == int(m) + (int(m) >= 250)) for m, p, s in places)
    assert page.errors() == []


def add_message(page, id, self=False):
    page.js("__pageHarness.history.push({id: arguments[0], isSelf: arguments[1], senderUsername: 'cy',"
            " createdAt: '2026-12-27T10:00:00Z', body: 'new ' + arguments[0], format: null})", id, self)
    tick(page, 900)
    settle(page)


def test_new_rows_leave_a_view_scrolled_up_still_and_are_followed_at_the_bottom(page):
    long_chat(page, 1500)
    scroll_to(page, 0.5)
    before = page.js(TOP_ROW)
    add_message(page, 1501)
    add_message(page, 1502)
    assert page.js(TOP_ROW) == before, "the view scrolled up moved for new rows"
    page.js(f"const t = {TRANSCRIPT}; t.scrollTop = t.scrollHeight; t.dispatchEvent(new Event('scroll'));")
    add_message(page, 1503)
    assert page.js(BOTTOM_GAP) <= 1, "the view at the bottom did not follow"
    assert page.js(IN_VIEW)[-1] == 1503
    sizes = page.js(f"return Array.from({TRANSCRIPT}.querySelectorAll('[role=listitem]'),"
                    " (r) => r.getAttribute('aria-setsize'))")
    assert set(sizes) == {"1503"}
    assert page.errors() == []


def test_history_pages_still_arriving_sound_nothing_and_a_new_message_sounds_once(page):
    long_chat(page, 700)
    assert sounds(page) == []
    add_message(page, 701)
    assert sounds(page) == ["incoming.wav"]
    assert page.errors() == []


def test_a_receipt_of_a_row_out_of_view_shows_when_it_is_scrolled_to(page):
    # Own message 1203 is among the newest 300 own ones, whose receipts
    # every answer carries, and far above the view.
    long_chat(page, 2100)
    line = f"return {TRANSCRIPT}.querySelector('.msg-receipt[data-receipt-id=\"1203\"]')?.textContent ?? null"
    assert page.js(line) is None
    page.js("__pageHarness.receipts.set(1203, {readAt: 'x'}); __pageHarness.receipts.set(2100, {deliveredAt: 'x'})")
    tick(page, 900)
    settle(page)
    assert page.js(f"return {TRANSCRIPT}.querySelector('.msg-receipt[data-receipt-id=\"2100\"]').textContent") \
        == "Delivered"
    # up to the row (from the middle, down): its line reads as the answer said
    scroll_to(page, 0.5)
    for _ in range(5000):
        if page.js(line) is not None:
            break
        page.js(f"const t = {TRANSCRIPT}; t.scrollTop += t.clientHeight / 2; t.dispatchEvent(new Event('scroll'));")
    assert page.js(line) == "Read"
    assert page.js(f"return {TRANSCRIPT}.querySelector('.msg-receipt[data-receipt-id=\"1203\"]')"
                   ".classList.contains('is-read')") is True
    assert page.errors() == []


SELECT = f"""
const t = {TRANSCRIPT}; const v = t.getBoundingClientRect();
const shown = Array.from(t.querySelectorAll('.msg')).filter((r) => {{
  const b = r.getBoundingClientRect(); return b.top > v.top && b.bottom < v.bottom; }});
const [from, to] = [shown[0], shown[shown.length - 1]];
const range = document.createRange();
range.setStart(from.querySelector('.msg-body').firstChild, 0);
range.setEnd(to.querySelector('.msg-body').firstChild, 7);
document.getSelection().removeAllRanges();
document.getSelection().addRange(range);
return [Number(from.dataset.messageId), Number(to.dataset.messageId), document.getSelection().toString()];
"""


def test_a_selection_across_rows_in_view_stays_through_refreshes_and_a_scroll(page):
    # Selected from the first row wholly in view to the last one: a receipt
    # for a selected row, an idle refresh, a message arriving while scrolled
    # up and scrolls away and back leave what is selected, and so what a
    # copy takes.
    long_chat(page, 1200)
    scroll_to(page, 0.6)
    first, last, text = page.js(SELECT)
    assert last > first and f"message {first}" in text and text.endswith("message")
    own = next(i for i in range(first, last + 1) if i % 3 == 0)
    page.js("__pageHarness.receipts.set(arguments[0], {readAt: 'x'})", own)
    tick(page, 900)
    settle(page)
    add_message(page, 1201)
    # a scroll far enough that the selected rows leave the view and its
    # margins, and back
    for delta in (120, 1500, -1500, -240, 120):
        page.js(f"const t = {TRANSCRIPT}; t.scrollTop += arguments[0]; t.dispatchEvent(new Event('scroll'));", delta)
    # the receipt line within the selection reads anew; nothing else changed
    at = text.index("Sent", text.index(f"message {own}"))
    assert page.js("return document.getSelection().toString()") == text[:at] + "Read" + text[at + 4:]
    text = text[:at] + "Read" + text[at + 4:]
    assert page.errors() == []


def test_a_delete_in_a_long_conversation_brings_the_newest_back_at_once(page):
    long_chat(page, 3000)
    calls = len(fetched(page))
    page.js("window.confirm = () => true;"
            "__pageHarness.rules['desktop_api:delete_message'] = {answer: (args) => {"
            "  __pageHarness.history = __pageHarness.history.filter((m) => m.id !== args.body.messageId);"
            "  return null; }};")
    page.js(f"{TRANSCRIPT}.querySelector('.msg[data-message-id=\"2997\"] .msg-menu').click();"
            "Array.from(document.querySelectorAll('.context-menu button'))"
            ".find((b) => b.textContent === 'Delete Message').click()")
    settle(page)
    arrived(page)
    # the whole history again, page after page with no tick between, then
    # the full refresh's own ask of the open conversation
    assert fetched(page)[calls:] == [0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2700, 3000]
    assert page.js(BOTTOM_GAP) <= 1
    shown = page.js(IN_VIEW)
    assert shown[-1] == 3000 and 2997 not in shown and 2996 in shown
    assert page.js(BUILT) < 60
    assert page.errors() == []


@pytest.mark.parametrize("where", [("bottom", 1.0), ("middle", 0.5), ("top", 0.0)])
def test_screenshots_of_ten_thousand_messages(page, where):
    name, fraction = where
    long_chat(page, 10000, query="?desktop=chat&kind=dm&id=2", viewport=(420, 340))
    assert page.js(IN_VIEW)[-1] == 10000
    scroll_to(page, fraction)
    shown = page.js(IN_VIEW)
    assert shown and shown == list(range(shown[0], shown[-1] + 1))
    if name == "top":
        assert shown[0] == 1
    page.screenshot(f"chat-10000-{name}.png")
    assert page.errors() == []


# What the transcript's view shows: the messages it meets, top to bottom;
# how far below the view's top the first one's top is; how far the view is
# from the bottom; how many gaps it meets.
VIEW = f"""
const t = {TRANSCRIPT}; const top = t.getBoundingClientRect().top + t.clientTop;
const meets = (n) => {{
  const b = n.getBoundingClientRect(); return b.bottom > top + 1 && b.top < top + t.clientHeight - 1; }};
const shown = Array.from(t.querySelectorAll('.msg')).filter(meets);
return {{ids: shown.map((r) => Number(r.dataset.messageId)),
         offset: shown.length ? Math.round(shown[0].getBoundingClientRect().top - top) : null,
         bottomGap: Math.round(t.scrollHeight - t.scrollTop - t.clientHeight),
         gaps: Array.from(t.querySelectorAll('.transcript-gap')).filter(meets).length}};
"""
FRAMES = ("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame("
          "() => requestAnimationFrame(r))));")

# The conversation windows resized: which, from and to.
RESIZES = [("group", (450, 380), (340, 280)), ("dm", (900, 800), (340, 280)), ("dm", (340, 280), (900, 800)),
           ("dm", (420, 340), (420, 260))]
# Where the view is before: a fraction of the way down, or pixels above the
# bottom. Within 60 px of it the transcript follows the bottom.
PLACES = [("at the bottom", ("up", 0)), ("30 px above the bottom", ("up", 30)),
          ("100 px above the bottom", ("up", 100)), ("in the middle", ("down", 0.5)), ("at the top", ("down", 0.0))]
HISTORIES = [(10000, PLACES), (6, [PLACES[0], PLACES[4]]), (0, [PLACES[0]])]


# Watches the renders of a row window from now on: after each one that
# changes the list (a mutation's callback runs before the frame is
# painted), whether a gap meets the box's view.
WATCH_RENDERS = """
const [list, box, gapClass] = [document.querySelector(arguments[0]), document.querySelector(arguments[1]), arguments[2]];
const gapInView = () => {
  const top = box.getBoundingClientRect().top + box.clientTop, bottom = top + box.clientHeight;
  return Array.from(list.getElementsByClassName(gapClass)).some((n) => {
    const r = n.getBoundingClientRect(); return r.bottom > top + 0.5 && r.top < bottom - 0.5; });
};
window.__renderWatch?.disconnect();
window.__renders = [];
window.__renderWatch = new MutationObserver(() => window.__renders.push(gapInView()));
window.__renderWatch.observe(list, {childList: true, attributes: true, subtree: true});
"""


def watch_renders(page, list_selector, box_selector, gap_class):
    page.js(WATCH_RENDERS, list_selector, box_selector, gap_class)


def renders_with_gaps(page):
    """The renders watched since `watch_renders` that left a gap in view,
    as a fault (or none); the watch ends."""
    seen = page.js("window.__renderWatch.disconnect(); return window.__renders;")
    return [f"{sum(seen)} of {len(seen)} renders left a gap in the view"] if any(seen) else []


def place(page, where):
    how, amount = where
    page.js(f"const t = {TRANSCRIPT}; t.scrollTop = arguments[0] === 'up'"
            " ? t.scrollHeight - t.clientHeight - arguments[1] : (t.scrollHeight - t.clientHeight) * arguments[1];"
            "t.dispatchEvent(new Event('scroll'));", how, amount)
    page.run(FRAMES)


def resize_faults(count, before, after):
    """What is wrong with the view `after` a resize, for the one `before`."""
    ids, faults = after["ids"], []
    if after["gaps"]:
        faults.append(f"a gap shows in the view ({after})")
    if not ids:
        return faults + [f"no message in view ({after})"] if count else faults
    if ids != list(range(ids[0], ids[0] + len(ids))):
        faults.append(f"the view shows messages {ids[:8]}")
    if before["bottomGap"] <= 60:
        if ids[-1] != count or after["bottomGap"] > 1:
            faults.append(f"the newest (message {count}) left the view: it shows messages {ids[0]}..{ids[-1]},"
                          f" {after['bottomGap']} px above the bottom")
    elif after["bottomGap"] <= 1 and before["ids"][0] in ids:
        pass  # the end came into view: the box can scroll no further
    elif ids[0] != before["ids"][0] or abs(after["offset"] - before["offset"]) > 1:
        faults.append(f"the view showed message {before['ids'][0]} at its top ({before['offset']} px),"
                      f" then messages {ids[:4]} (the first at {after['offset']} px)")
    return faults


@pytest.mark.parametrize("kind, start, end", RESIZES, ids=[f"{k}-{a[0]}x{a[1]}-{b[0]}x{b[1]}" for k, a, b in RESIZES])
def test_a_window_made_narrower_or_wider_keeps_its_place(page, kind, start, end):
    # At the bottom (or within 60 px of it) the newest stays in view at the
    # bottom; scrolled up, the message at the view's top stays there (unless
    # the end comes into view, as far as the box scrolls); the view shows
    # consecutive messages and no gap, after every render: a long history,
    # a short one and none, wherever the view is.
    from desktop_rig import set_viewport
    faults = []
    for count, places in HISTORIES:
        if kind == "group":
            query = f"?desktop=chat&kind=group&id={GROUP['id']}"
            opened(page, query=query, viewport=start, kind=None)
            page.js(HISTORY, count, 0, "group_messages", {"group": {**GROUP, "members": MEMBERS}})
        else:
            opened(page, query="?desktop=chat&kind=dm&id=2", viewport=start, kind=None)
            page.js(HISTORY, count, 0)
        tick(page, 4000)
        settle(page)
        page.wait(f"return {TRANSCRIPT}?.querySelector('[role=list]')?.getAttribute('aria-label')"
                  " === arguments[0]", "the history", f"{count:,} message{'' if count == 1 else 's'}")
        for name, where in places:
            set_viewport(page.driver, *start)
            page.run(FRAMES)
            place(page, where)
            before = page.js(VIEW)
            watch_renders(page, ".chat-window .transcript-rows", ".chat-window .transcript", "transcript-gap")
            set_viewport(page.driver, *end)
            page.run(FRAMES)
            after = page.js(VIEW)
            faults += [f"{count:,} messages {name}, {start[0]}x{start[1]} to {end[0]}x{end[1]}: {fault}"
                       for fault in resize_faults(count, before, after) + renders_with_gaps(page)]
            if count == 10000 and name in ("at the bottom", "in the middle"):
                page.screenshot(f"chat-resized-{kind}-{end[0]}x{end[1]}-{name.split()[-1]}.png")
    assert not faults, "\n".join(faults)
    assert page.errors() == []
