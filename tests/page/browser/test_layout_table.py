"""Every window whole in every state it can be in, in the real engine: each
window mode at its native window's minimum, default and a large size, each
holding what it can hold (nothing; 200 transcript rows; 100 KB in the
editor; both; the longest names; a notice showing; the busiest lists). In
every cell each control in sight lies wholly inside the window, the engine's
hit test at its centre finds the control itself or a child of it, and
neither the document nor the window's content scrolls as a page.

One page load per window and contents; the sizes are cells of that load."""

import pytest

from test_chat import answer, msg
from test_session import buddy, host, session
from test_settings import FULL, settle
from test_text_fits import rules as long_rules

SIZES = {
    "roster": [(260, 400), (280, 480), (900, 800)],
    "dm": [(340, 280), (420, 340), (900, 800)],
    "group": [(340, 280), (450, 380), (900, 800)],
    "settings": [(470, 410), (610, 560), (1000, 800)],
}
PANES = ["general", "identity", "sounds", "history", "privacy", "security"]

# About forty words in four lines, as the offline invite notice has.
NOTICE = ("Contact request saved for Wolfeschlegelsteinhausenbergerdorff. They are offline right now, so the "
          "request waits on this device and goes out by itself the next time both of you are online; you can "
          "close the window in the meantime, nothing is lost and you will get a notice once they accept it.")
EDITOR_TEXT = ("x" * 79 + "\n") * 1280  # 100 KB
SHORT_GROUP = {"id": "12", "name": "Weekend", "role": "owner", "memberCount": 3, "unread": 0, "muted": False}
SHORT_MEMBERS = [{"id": 7, "username": "ann", "role": "owner", "bootstrapPending": False},
                 {"id": 2, "username": "cy", "role": "member", "bootstrapPending": False}]


def rows(n):
    return [msg(i, self=i % 3 == 0, body=f"message {i} " + "word " * (i % 17)) for i in range(1, n + 1)]


def short_rules(messages=(), roster=None, groups=None, requests=(), blocked=(), **extra):
    return host(roster=roster if roster is not None else [buddy(2, "cy"), buddy(3, "di", "away", alias="Dee")],
                groups=groups if groups is not None else [SHORT_GROUP], **{
                    "desktop_api:session": {"value": session(settings=dict(FULL))},
                    "desktop_api:contact_requests": {"value": {"users": list(requests)}},
                    "desktop_api:blocked_users": {"value": {"users": list(blocked)}},
                    "desktop_api:messages": answer(messages),
                    "desktop_api:group_messages": answer(messages, group={**SHORT_GROUP, "ownerUserId": 7,
                                                                          "members": SHORT_MEMBERS}),
                    "desktop_api:typing": {"value": None},
                    "desktop_api:contact_invite": {"value": {"invite": "tkm:LMK0:" + "q" * 43}},
                    "desktop_diagnostics": {"value": {"appVersion": "1.0.9", "lumerk": {}, "secure": {}}},
                    "desktop_close_current": {"value": None}, **extra})


def busiest_rules():
    """As many of each as a busy identity has: every section of the buddy
    list, the history pane's picker and the privacy pane's list long."""
    roster = [buddy(100 + i, f"buddy{i}", ["online", "away", "offline"][i % 3], unread=i % 4,
                    category=["Friends", "Work", "Family"][i % 3]) for i in range(150)]
    groups = [{**SHORT_GROUP, "id": str(500 + i), "name": f"Group {i}", "unread": i % 2} for i in range(40)]
    requests = [{"id": 700 + i, "direction": ["incoming", "outgoing"][i % 2], "username": f"asker{i}",
                 "fingerprint": "ab12" * 16, "sent": False, "lastError": None} for i in range(30)]
    blocked = [{"id": 900 + i, "username": f"blocked{i}"} for i in range(30)]
    return short_rules(roster=roster, groups=groups, requests=requests, blocked=blocked)


# The faults of one cell: each control in sight (not scrolled out of a
# scrolling box) that lies outside the window, is cut by a box that does not
# scroll, or that the hit test at its centre does not find; a document or a
# window content that can scroll as a page; a composer out of shape.
FAULTS = """
const win = arguments[0];
const edge = win.getBoundingClientRect();
const out = [];
const name = (e) => {
  let n = e.tagName + (e.id ? '#' + e.id : '');
  if (typeof e.className === 'string' && e.className.trim()) n += '.' + e.className.trim().split(/\\s+/).join('.');
  const text = (e.getAttribute('aria-label') || e.title || e.textContent || e.value || '').trim().slice(0, 24);
  return text ? n + ' "' + text + '"' : n;
};
const CONTROLS = 'button, input, select, textarea, a[href], [contenteditable="true"], .buddy, .group-row';
const inside = (box, clip) => box.left >= clip.left - 0.5 && box.right <= clip.right + 0.5
  && box.top >= clip.top - 0.5 && box.bottom <= clip.bottom + 0.5;
const scrolls = (s) => ['auto', 'scroll'].includes(s.overflowX) || ['auto', 'scroll'].includes(s.overflowY);
for (const e of win.querySelectorAll(CONTROLS)) {
  if (e.getClientRects().length === 0) continue;
  const style = getComputedStyle(e);
  if (style.visibility !== 'visible' || e.type === 'hidden') continue;
  const box = e.getBoundingClientRect();
  if (box.width < 1 || box.height < 1) continue;
  let hidden = false, fault = null;
  for (let a = e.parentElement; a && a !== win; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const r = a.getBoundingClientRect();
    const clip = {left: r.left + a.clientLeft, top: r.top + a.clientTop,
                  right: r.left + a.clientLeft + a.clientWidth, bottom: r.top + a.clientTop + a.clientHeight};
    if (inside(box, clip)) continue;
    if (scrolls(s)) { hidden = true; break; }  // scrolled (partly) out of sight: a user scrolls to it
    fault = 'is cut by ' + name(a);
    break;
  }
  if (hidden) continue;
  if (!fault && !inside(box, {left: 0, top: 0, right: innerWidth, bottom: innerHeight})) fault = 'lies outside the viewport';
  if (!fault && !inside(box, edge)) fault = 'lies outside the window';
  if (!fault) {
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const hit = document.elementFromPoint(x, y);
    if (!hit || (hit !== e && !e.contains(hit))) fault = 'is covered at its centre by ' + (hit ? name(hit) : 'nothing');
  }
  if (fault) out.push(name(e) + ' ' + fault);
}
const page = document.scrollingElement;
if (page.scrollTop !== 0 || page.scrollLeft !== 0) out.push('the document is scrolled');
if (page.scrollHeight > innerHeight + 1) out.push('the document scrolls (' + page.scrollHeight + ' px in ' + innerHeight + ')');
for (let a = win; a; a = a.parentElement) {
  if (a.scrollTop !== 0) out.push(name(a) + ' is scrolled by ' + a.scrollTop + ' px');
}
if (win.scrollHeight > win.clientHeight + 1) out.push('the window content overflows it (' + win.scrollHeight + ' px in ' + win.clientHeight + ')');
const editor = win.querySelector('.compose-editor');
if (editor) {
  const line = parseFloat(getComputedStyle(editor).lineHeight) || 16;
  if (editor.clientHeight < line) out.push('the editor is less than one line (' + editor.clientHeight + ' px)');
  if (editor.getBoundingClientRect().height > 140.5) out.push('the editor is over 140 px');
  const compose = win.querySelector('.compose').getBoundingClientRect();
  for (const part of win.querySelectorAll('.compose-toolbar, .compose-editor, .send-btn')) {
    if (!inside(part.getBoundingClientRect(), compose)) out.push(name(part) + ' spills out of the composer');
  }
}
return out;
"""

FRAMES = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"


class Table:
    """The faults of one window's cells, each named by window, cell and control."""

    def __init__(self, page, window):
        self.page, self.window, self.faults, self.cells = page, window, [], 0

    def check(self, selector, contents, sizes, shot=None):
        from desktop_rig import set_viewport
        for width, height in sizes:
            set_viewport(self.page.driver, width, height)
            settle(self.page)
            self.page.run(FRAMES)
            element = self.page.driver.find_element("css selector", selector)
            cell = f"{self.window} · {width}x{height} · {contents}"
            self.cells += 1
            self.faults += [f"{cell}: {fault}" for fault in self.page.js(FAULTS, element)]
            if shot:
                self.page.screenshot(f"layout-{shot}-{width}x{height}.png")

    def assert_whole(self):
        assert self.cells > 0
        assert not self.faults, f"{len(self.faults)} faults:\n" + "\n".join(self.faults[:60])


def load(page, query, viewport, rules):
    page.load(query, viewport=viewport, clock=True, rules=rules)
    settle(page)


def notice(page):
    page.run("(await mod('views')).toast(args[0], true);", NOTICE)


def test_the_sign_in_view(page):
    table = Table(page, "sign-in view")
    sizes = SIZES["roster"]
    for contents in ["empty", "recovery", "long names", "notice"]:
        load(page, "?desktop=roster", sizes[1], {})
        if contents == "recovery":
            page.js("authRecoverTab.click()")
        if contents == "long names":
            page.js("loginForm.elements.namedItem('identifier').value = arguments[0]", "W" * 48)
        if contents == "notice":
            notice(page)
        table.check("#authWindow", contents, sizes)
    table.assert_whole()


def test_the_buddy_list(page):
    table = Table(page, "buddy list")
    sizes = SIZES["roster"]
    for contents, rules in [("empty", short_rules(roster=[], groups=[])), ("long names", long_rules()),
                            ("notice", short_rules()), ("busiest list", busiest_rules())]:
        load(page, "?desktop=roster", sizes[1], rules)
        if contents == "notice":
            notice(page)
        table.check("#buddyWindow", contents, sizes, shot="roster-busiest" if contents == "busiest list" else None)
    table.assert_whole()


def fill_editor(page):
    page.js("const e = document.querySelector('.chat-window .compose-editor'); e.focus(); e.textContent = arguments[0];"
            "e.dispatchEvent(new InputEvent('input', {bubbles: true}));", EDITOR_TEXT)


CHAT_CONTENTS = [
    ("empty", lambda: short_rules(), False),
    ("200 rows", lambda: short_rules(rows(200)), False),
    ("100 KB in the editor", lambda: short_rules(), True),
    ("200 rows and 100 KB", lambda: short_rules(rows(200)), True),
    ("long names", lambda: long_rules(), False),
    ("notice", lambda: short_rules(rows(25)), False),
]


@pytest.mark.parametrize("kind, target, window", [("dm", 2, "conversation"), ("group", 12, "group conversation")])
def test_the_conversations(page, kind, target, window):
    table = Table(page, window)
    sizes = SIZES[kind]
    for contents, rules, editor in CHAT_CONTENTS:
        load(page, f"?desktop=chat&kind={kind}&id={target}", sizes[1], rules())
        page.wait("return document.querySelector('.chat-window .compose-editor') !== null", "the conversation")
        if "rows" in contents:
            page.wait("return document.querySelectorAll('.chat-window .msg').length === 200", "the rows")
        if editor:
            fill_editor(page)
        if contents == "notice":
            notice(page)
        shot = f"{kind}-" + contents.replace(" ", "-") if "rows" in contents or editor else None
        table.check(".chat-window", contents, sizes, shot=shot)
        # A click in the editor and on Send leaves the window where it is.
        page.js("const w = document.querySelector('.chat-window');"
                "w.querySelector('.compose-editor').focus(); w.querySelector('.send-btn').focus();")
        table.check(".chat-window", contents + ", the editor and Send focused", sizes[:1])
    table.assert_whole()


@pytest.mark.parametrize("pane", PANES)
def test_the_settings_panes(page, pane):
    table = Table(page, f"settings {pane}")
    sizes = SIZES["settings"]
    for contents, rules in [("empty", short_rules()), ("long names", long_rules()),
                            ("notice", short_rules()), ("busiest list", busiest_rules())]:
        load(page, "?desktop=settings", sizes[1], rules)
        page.js(f"document.querySelector(\"[data-settings-view='{pane}']\").click()")
        settle(page)
        if contents == "notice":
            notice(page)
        table.check("#settingsWindow", contents, sizes)
    table.assert_whole()

