"""Every window whole in every state it can be in, in the real engine: each
window mode at its native window's minimum, default and a large size, each
holding what it can hold (nothing; 200 transcript rows; 100 KB in the
editor; both; the longest names; a notice showing; the busiest lists). In
every cell each control in sight lies wholly inside the window, the engine's
hit test at its centre finds the control itself or a child of it, and
neither the document nor the window's content scrolls as a page. Each
control and each label in sight (an element with text of its own) is seen
as a user sees it: its text is not cut by its own box (unless it ends in an
ellipsis with the whole text in its tooltip), it is visible (its
visibility, and its opacity with its ancestors'), and its text stands out
from what is behind it by the contrast ratio of the accessibility
guidelines: 4.5:1, 3:1 for large text (24 px, or 18.66 px bold); a disabled
control is exempt.

One page load per window and contents; the sizes are cells of that load."""

import pytest

from test_chat import answer, msg
from test_chat_long import HISTORY, arrived
from test_session import buddy, host, session
from test_settings import FULL, settle
from test_text_fits import rules as long_rules

SIZES = {
    "roster": [(260, 400), (280, 480), (900, 800)],
    "dm": [(340, 280), (420, 340), (900, 800)],
    "group": [(340, 280), (450, 380), (900, 800)],
    "settings": [(470, 410), (610, 560), (1000, 800)],
    "group-create": [(390, 400), (470, 520), (900, 800)],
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
# scroll, or that the hit test at its centre does not find; each control or
# label in sight whose text is cut, that cannot be seen, or whose text is
# too faint against what is behind it; a document or a window content that
# can scroll as a page; a composer out of shape. A message's menu button
# shows only while its message is hovered or it has the focus.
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
const SHOWN_ON_HOVER = '.msg-menu';
const ownText = (e) => Array.from(e.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
const FIELDS = ['INPUT', 'TEXTAREA', 'SELECT'];
// An rgb() or rgba() colour as [r, g, b, a], null for anything else.
const colour = (text) => {
  const m = /^rgba?\\(([\\d.]+),\\s*([\\d.]+),\\s*([\\d.]+)(?:,\\s*([\\d.]+))?\\)$/.exec(text.trim());
  return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
};
const over = (top, below) => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat([1]);
};
// A gradient's colour at the share `at` of its length (its stops as
// rgb()/rgba() with optional percentages).
const gradientAt = (text, at) => {
  const stops = [];
  const re = /(rgba?\\([^)]*\\))(?:\\s+([\\d.]+)%)?/g;
  for (let m; (m = re.exec(text));) stops.push({c: colour(m[1]), at: m[2] === undefined ? null : m[2] / 100});
  if (stops.length === 0 || stops.some((s) => !s.c)) return null;
  stops.forEach((s, i) => { if (s.at === null) s.at = stops.length === 1 ? 0 : i / (stops.length - 1); });
  if (at <= stops[0].at) return stops[0].c;
  for (let i = 1; i < stops.length; i++) {
    if (at <= stops[i].at) {
      const f = (at - stops[i - 1].at) / Math.max(stops[i].at - stops[i - 1].at, 1e-6);
      return [0, 1, 2, 3].map((k) => stops[i - 1].c[k] + (stops[i].c[k] - stops[i - 1].c[k]) * f);
    }
  }
  return stops[stops.length - 1].c;
};
// What is behind the text of `e` at its middle: the backgrounds of it and
// its ancestors down to the first opaque one, over the white canvas; null
// where an image lies behind it.
const backdrop = (e, cx, cy) => {
  const layers = [];
  for (let a = e; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    const r = a.getBoundingClientRect();
    const images = s.backgroundImage === 'none' ? [] : s.backgroundImage.split(/,(?![^(]*\\))(?=\\s*(?:linear|radial|url|repeating))/);
    const sizes = s.backgroundSize.split(',');
    const own = [];
    for (const [i, image] of images.entries()) {
      // a small image in a corner (a select's arrow) is not behind the text
      if (!['auto', 'auto auto', '100% 100%', 'cover'].includes((sizes[i] ?? sizes[0]).trim())) continue;
      if (!/^\\s*(linear|radial)-gradient/.test(image)) return null;
      let at = 0.5;
      const sideways = /^\\s*linear-gradient\\((90deg|to right)/.test(image);
      if (/^\\s*radial/.test(image)) at = 1;
      else if (sideways) at = (cx - r.left) / Math.max(r.width, 1);
      else if (/^\\s*linear-gradient\\((rgb|180deg|to bottom)/.test(image)) at = (cy - r.top) / Math.max(r.height, 1);
      const c = gradientAt(image, Math.min(1, Math.max(0, at)));
      if (!c) return null;
      own.push(c);
    }
    const bg = colour(s.backgroundColor);
    if (bg && bg[3] > 0) own.push(bg);
    layers.push(...own);
    if (own.some((c) => c[3] >= 1)) break;
  }
  let behind = [255, 255, 255, 1];
  for (let i = layers.length - 1; i >= 0; i--) behind = over(layers[i], behind);
  return behind;
};
const luminance = (c) => {
  const [r, g, b] = [0, 1, 2].map((i) => { const v = c[i] / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const rgb = (c) => 'rgb(' + c.slice(0, 3).map(Math.round).join(', ') + ')';
// What a user sees of `e`'s own text and of `e` itself.
const seen = (e, style, box) => {
  const faults = [];
  if (style.visibility !== 'visible') return ['is not visible (visibility: ' + style.visibility + ')'];
  let opacity = 1;
  for (let a = e; a; a = a.parentElement) opacity *= parseFloat(getComputedStyle(a).opacity);
  if (opacity < 0.5 && !e.matches(SHOWN_ON_HOVER)) faults.push('is not visible (opacity ' + opacity.toFixed(2) + ')');
  const field = FIELDS.includes(e.tagName);
  const text = field ? (e.tagName === 'SELECT' ? (e.selectedOptions[0]?.textContent ?? '') : e.value) : ownText(e);
  if (!text.replace(/[\\p{Extended_Pictographic}\\uFE0F\\u200D\\s]/gu, '')) return faults;
  const block = !style.display.startsWith('inline') || ['inline-block', 'inline-flex', 'inline-grid'].includes(style.display);
  if (block && !field) {
    const sideways = e.scrollWidth > e.clientWidth + 1 && !['auto', 'scroll'].includes(style.overflowX);
    const below = e.scrollHeight > e.clientHeight + 1 && ['hidden', 'clip'].includes(style.overflowY);
    let ellipsis = false;
    if ((sideways || below) && (style.textOverflow === 'ellipsis' || style.webkitLineClamp !== 'none')) {
      e.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));  // a tooltip is set as the pointer comes
      const tip = e.closest('[title]');
      ellipsis = !!tip && tip.title.includes(e.textContent.trim());
    }
    if ((sideways || below) && !ellipsis) {
      faults.push('has its text cut (' + (sideways ? e.scrollWidth + ' px wide in ' + e.clientWidth : e.scrollHeight + ' px high in ' + e.clientHeight) + ')');
    }
  }
  if (e.matches(':disabled') || e.closest('[aria-disabled="true"], fieldset:disabled')) return faults;
  const ink = colour(style.color);
  const behind = backdrop(e, box.left + box.width / 2, box.top + box.height / 2);
  if (!ink || !behind) return faults;
  // a control shown on hover is read as it shows then
  const shown = over([ink[0], ink[1], ink[2], ink[3] * (e.matches(SHOWN_ON_HOVER) ? 1 : opacity)], behind);
  const [l1, l2] = [luminance(shown), luminance(behind)].sort((a, b) => b - a);
  const ratio = (l1 + 0.05) / (l2 + 0.05);
  const size = parseFloat(style.fontSize);
  const large = size >= 24 || (size >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
  const least = large ? 3 : 4.5;
  if (ratio < least) {
    faults.push('has text ' + rgb(shown) + ' on ' + rgb(behind) + ': contrast ' + ratio.toFixed(2) + ':1, under ' + least + ':1');
  }
  return faults;
};
const labels = Array.from(win.querySelectorAll('*')).filter((e) => !e.matches(CONTROLS) && ownText(e));
for (const e of [...win.querySelectorAll(CONTROLS), ...labels]) {
  if (e.getClientRects().length === 0) continue;
  const control = e.matches(CONTROLS);
  const style = getComputedStyle(e);
  if (e.type === 'hidden') continue;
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
  for (const seenFault of seen(e, style, box)) out.push(name(e) + ' ' + seenFault);
  if (!control) continue;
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
    # served in pages of 300 as the host serves them
    ("10,000 rows", lambda: short_rules(**{"desktop_api:messages": {"hold": True},
                                          "desktop_api:group_messages": {"hold": True}}), False),
]


@pytest.mark.parametrize("kind, target, window", [("dm", 2, "conversation"), ("group", 12, "group conversation")])
def test_the_conversations(page, kind, target, window):
    table = Table(page, window)
    sizes = SIZES[kind]
    for contents, rules, editor in CHAT_CONTENTS:
        load(page, f"?desktop=chat&kind={kind}&id={target}", sizes[1], rules())
        if contents == "10,000 rows":
            group = {"group": {**SHORT_GROUP, "ownerUserId": 7, "members": SHORT_MEMBERS}} if kind == "group" else {}
            page.js(HISTORY, 10000, 0, "group_messages" if kind == "group" else "messages", group)
            arrived(page)
        page.wait("return document.querySelector('.chat-window .compose-editor') !== null", "the conversation")
        if contents == "10,000 rows":
            page.wait("return document.querySelector('.chat-window .transcript-rows')?.getAttribute('aria-label')"
                      " === '10,000 messages'", "the rows")
        elif "rows" in contents:
            page.wait("return document.querySelector('.chat-window .transcript-rows')?.getAttribute('aria-label')"
                      " === '200 messages'", "the rows")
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



def test_the_group_creation_window(page):
    table = Table(page, "group creation")
    sizes = SIZES["group-create"]
    for contents, rules in [("empty", short_rules(roster=[])), ("long names", long_rules()),
                            ("notice", short_rules()), ("busiest list", busiest_rules())]:
        load(page, "?desktop=group-create", sizes[1], rules)
        if contents == "long names":
            page.js("groupCreateForm.elements.namedItem('name').value = arguments[0]", "W" * 64)
        if contents == "notice":
            notice(page)
        table.check("#groupCreateWindow", contents, sizes,
                    shot="group-create-busiest" if contents == "busiest list" else None)
    table.assert_whole()
