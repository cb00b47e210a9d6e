"""Text that fits, in the real engine: every text a user or a peer chose
(names as long as the forms allow, a 200-character word, 41 emoji, an away
message of one long word, group names, message bodies, invites) wraps, or
ends in an ellipsis with the whole text in a tooltip, in each window mode at
its native window's default and minimum size; the buddy list's buttons
share one row down to its minimum width."""

import pytest
from selenium.webdriver.common.by import By

from test_chat import answer
from test_session import buddy, host, session, set_rules
from test_settings import FULL, settle

NAME = "Wolfeschlegelsteinhausenbergerdorff_Maximilian_W"  # 48, the sign-up limit
WORD = "Rindfleischetikettierungsueberwachungsaufgaben" * 4 + "Ende!!"  # 190 letters
WORD = (WORD + "x" * 200)[:200]
EMOJI = "\U0001F600\U0001F389\U0001F680\U0001F31F\U0001F9E1" * 8 + "\U0001F44D"  # 41
AWAY = ("Gone" + "o" * 156)[:160]  # the away field's limit, one word
GROUP_NAME = ("Arbeitsgruppe" + "Z" * 64)[:64]  # the group form's limit
INVITE = "tkm:" + "LMK0:" + "q" * 43 + "x" * 400

ROSTER = [
    buddy(2, NAME, "away", awayMessage=AWAY, unread=3, category=NAME),
    buddy(3, EMOJI, "online", alias=EMOJI),
    buddy(4, "cy", "online", alias=NAME, idleMinutes=12),
]
GROUPS = [{"id": "12", "name": GROUP_NAME, "role": "owner", "memberCount": 3, "unread": 2, "muted": True},
          {"id": "13", "name": EMOJI, "role": "member", "memberCount": 40, "unread": 0, "muted": False}]
REQUESTS = [{"id": 21, "direction": "incoming", "username": NAME, "fingerprint": "ab12" * 16,
             "sent": False, "lastError": None},
            {"id": 22, "direction": "outgoing", "username": EMOJI, "fingerprint": "0011" * 16,
             "sent": False, "lastError": WORD}]
BLOCKED = [{"id": 31, "username": NAME}, {"id": 32, "username": EMOJI}]
MEMBERS = [{"id": 7, "username": NAME, "role": "owner", "bootstrapPending": False},
           {"id": 2, "username": EMOJI, "role": "member", "bootstrapPending": True},
           {"id": 3, "username": WORD[:48], "role": "member", "bootstrapPending": False}]


def msg(id, body, self=False, sender=NAME):
    return {"id": id, "isSelf": self, "senderUsername": sender, "createdAt": "2026-12-27T10:%02d:00Z" % id,
            "body": body, "format": None}


MESSAGES = [msg(1, WORD), msg(2, EMOJI, self=True), msg(3, NAME + " " + WORD[:120], sender=EMOJI)]
USER = {"id": 7, "username": NAME, "status": "away", "awayMessage": AWAY}


def rules(**extra):
    return host(roster=ROSTER, groups=GROUPS, **{
        "desktop_api:session": {"value": session(user=dict(USER), settings=dict(FULL),
                                                 secure={"ready": True, "fingerprint": "f1e2" * 16, "reason": None})},
        "desktop_api:contact_requests": {"value": {"users": REQUESTS}},
        "desktop_api:blocked_users": {"value": {"users": BLOCKED}},
        "desktop_api:contact_invite": {"value": {"invite": INVITE}},
        "desktop_api:messages": answer(MESSAGES, typing=True),
        "desktop_api:group_messages": answer(MESSAGES, typingUsers=[NAME, EMOJI],
                                             group={**GROUPS[0], "ownerUserId": 7, "members": MEMBERS}),
        "desktop_api:typing": {"value": None},
        "desktop_diagnostics": {"value": {"appVersion": "1.0.9", "lumerk": {"status": WORD}, "secure": {}}},
        "desktop_peer_security": {"value": {"fingerprint": "9a8b" * 16, "safetyCode": "12345 " * 12,
                                            "verified": False}},
        "desktop_close_current": {"value": None}, **extra})


# What does not fit: each rendered element of the window holding text of
# its own that runs past the window or is cut by a box around it, and each
# element cut inside its own box without an ellipsis and the whole text in
# its tooltip. Form fields count as text of their own.
MISFITS = """
const win = arguments[0];
const edge = win.getBoundingClientRect();
const out = [];
const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\\s+/).join('.') : '');
const ownText = (e) => Array.from(e.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
const field = (e) => ['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON'].includes(e.tagName);
for (const e of win.querySelectorAll('*')) {
  if (e.getClientRects().length === 0) continue;
  const text = ownText(e);
  if (!text && !field(e)) continue;
  const box = e.getBoundingClientRect();
  if (box.width === 0) continue;
  if (box.right > edge.right + 1 || box.left < edge.left - 1) { out.push(name(e) + ' runs past the window'); continue; }
  for (let a = e.parentElement; a && a !== win; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.overflowX === 'visible') continue;
    const clip = a.getBoundingClientRect();
    if (box.right > clip.right + 1) { out.push(name(e) + ' is cut by ' + name(a)); break; }
  }
  const style = getComputedStyle(e);
  if (style.display.startsWith('inline') && !field(e) && style.display !== 'inline-block' && style.display !== 'inline-flex') continue;
  if (e.tagName === 'TEXTAREA' || e.tagName === 'INPUT' || e.tagName === 'SELECT') continue;
  const cutSideways = e.scrollWidth > e.clientWidth + 1 && style.overflowX !== 'auto' && style.overflowX !== 'scroll';
  const cutBelow = e.scrollHeight > e.clientHeight + 1 && style.overflowY === 'hidden';
  if (cutSideways || cutBelow) {
    e.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));  // a tooltip is set as the pointer comes
    const tip = e.closest('[title]');
    const whole = e.textContent.trim();
    if (style.textOverflow !== 'ellipsis') out.push(name(e) + ' is cut without an ellipsis');
    else if (!tip || !tip.title.includes(whole)) out.push(name(e) + ' ends in an ellipsis without the whole text in its tooltip');
  }
  if (style.overflowX === 'auto' || style.overflowX === 'scroll') {
    if (e.scrollWidth > e.clientWidth + 1 && e.tagName !== 'PRE') out.push(name(e) + ' scrolls sideways');
  }
}
if (document.scrollingElement.scrollWidth > innerWidth + 1) out.push('the page scrolls sideways');
return out;
"""


def fits(page, selector):
    win = page.driver.find_element(By.CSS_SELECTOR, selector)
    found = page.js(MISFITS, win)
    assert not found, selector + ": " + "; ".join(found)


def load(page, query, viewport):
    page.load(query, viewport=viewport, clock=True, rules=rules())
    settle(page)
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")


SIZES = {"roster": [(280, 480), (260, 400)], "settings": [(610, 560), (470, 410)],
         "group-create": [(470, 520), (390, 400)], "dm": [(420, 340), (340, 280)], "group": [(450, 380), (340, 280)]}


@pytest.mark.parametrize("viewport", SIZES["roster"])
def test_the_buddy_list(page, viewport):
    load(page, "?desktop=roster", viewport)
    fits(page, "#buddyWindow")
    # the window's name reads whole beside its four controls
    title = page.js("const t = document.querySelector('#buddyWindow .titlebar-title');"
                    "return [t.textContent, t.scrollWidth, t.clientWidth];")
    assert title[0] == "Tarnwick Messenger" and title[1] <= title[2], f"the title is cut: {title}"
    page.screenshot(f"fit-roster-{viewport[0]}x{viewport[1]}.png")
    # the footer's buttons share one row, muted or not
    set_rules(page, **{"desktop_api:toggle_mute_all": {"value": {}}})
    for muted in [False, True]:
        if muted:
            page.js("document.getElementById('muteAllButton').click()")
            page.wait("return muteAllButton.textContent === 'Unmute All'", "Mute All")
        tops = page.js("return Array.from(document.querySelectorAll('.buddy-footer button'))"
                       ".filter((b) => b.getClientRects().length).map((b) => Math.round(b.getBoundingClientRect().top))")
        assert len(tops) == 5 and len(set(tops)) == 1
        fits(page, ".buddy-footer")
    page.screenshot(f"fit-roster-muted-{viewport[0]}x{viewport[1]}.png")
    page.js("document.getElementById('muteAllButton').click()")
    page.wait("return muteAllButton.textContent === 'Mute All'", "Mute All")
    page.js("document.querySelector('.roster-scroll').scrollTop = 10000")
    fits(page, "#buddyWindow")
    page.screenshot(f"fit-roster-{viewport[0]}x{viewport[1]}-scrolled.png")


def test_the_buddy_list_compact_and_its_dialogs(page):
    load(page, "?desktop=roster", (260, 400))
    page.js("buddyWindow.classList.add('compact')")
    fits(page, "#buddyWindow")
    page.screenshot("fit-roster-compact-260x400.png")
    page.js("document.querySelector('#buddyList .buddy .mini-btn').click()")
    page.wait("return document.querySelector('.context-menu') !== null", "the buddy menu")
    fits(page, ".context-menu")
    page.screenshot("fit-roster-menu-260x400.png")
    page.js("Array.from(document.querySelectorAll('.context-menu button'))"
            ".find((b) => b.textContent === 'Buddy Info...').click()")
    page.wait("return document.querySelector('.app-confirm-dialog') !== null", "the buddy dialog")
    fits(page, ".app-confirm-dialog")
    page.screenshot("fit-roster-dialog-260x400.png")


@pytest.mark.parametrize("kind, target", [("dm", 2), ("dm", 3), ("group", 12)])
@pytest.mark.parametrize("size", [0, 1])
def test_a_conversation(page, kind, target, size):
    viewport = SIZES[kind][size]
    load(page, f"?desktop=chat&kind={kind}&id={target}", viewport)
    page.wait("return document.querySelectorAll('.chat-window .msg').length === 3", "the messages")
    fits(page, ".chat-window")
    page.screenshot(f"fit-chat-{kind}-{target}-{viewport[0]}x{viewport[1]}.png")


@pytest.mark.parametrize("viewport", SIZES["settings"])
@pytest.mark.parametrize("pane", ["general", "identity", "history", "privacy", "security"])
def test_the_settings_window(page, viewport, pane):
    load(page, "?desktop=settings", viewport)
    page.driver.find_element(By.CSS_SELECTOR, f"[data-settings-view='{pane}']").click()
    settle(page)
    if pane == "security":
        page.wait("return ownContactInvite.value !== ''", "the invite")
    fits(page, "#settingsWindow")
    page.js("document.querySelector('#settingsForm .settings-content').scrollTop = 10000")
    fits(page, "#settingsWindow")
    page.screenshot(f"fit-settings-{pane}-{viewport[0]}x{viewport[1]}.png")


@pytest.mark.parametrize("viewport", SIZES["group-create"])
def test_the_group_creation_window(page, viewport):
    load(page, "?desktop=group-create", viewport)
    page.js("groupCreateForm.elements.namedItem('name').value = arguments[0]", GROUP_NAME)
    fits(page, "#groupCreateWindow")
    page.screenshot(f"fit-group-create-{viewport[0]}x{viewport[1]}.png")


def test_the_plain_page(page):
    load(page, "", (1000, 700))
    page.js("document.querySelector('#buddyList .buddy').click();"
            "document.querySelector('#groupList .group-row').click();"
            "document.getElementById('desktopSettingsButton').click()")
    settle(page)
    page.wait("return document.querySelectorAll('.chat-window .msg').length === 6", "the messages")
    for selector in ["#buddyWindow", ".chat-window", ".group-window", "#settingsWindow"]:
        fits(page, selector)
    page.screenshot("fit-plain-page.png")
