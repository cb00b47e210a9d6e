"""The page's skeleton in the real engine: bridge check, window modes, shared
views, the install button and the content security policy."""

import struct
import zlib

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from conftest import SIGNED_OUT_SESSION
from test_session import CHATS, QUIET, SETTINGS, host, session, toasts

BRIDGE_ERROR = ("Tarnwick secure desktop bridge is unavailable. "
                "This trusted client cannot fall back to browser/plaintext transport.")
WINDOWS = ["authWindow", "buddyWindow", "groupCreateWindow", "settingsWindow"]
SHOWN = "return Array.from(arguments[0], (id) => document.getElementById(id).getClientRects().length > 0)"


def shown_windows(page):
    return [w for w, s in zip(WINDOWS, page.js(SHOWN, WINDOWS)) if s]


def png_size(path):
    return struct.unpack(">II", path.read_bytes()[16:24])


def test_without_the_bridge_the_page_stays_inert(page):
    page.load("?desktop=roster", bridge=False, ready=False)
    page.wait("return __pageHarness.errors.length > 0", "the start error")
    errors = page.errors()
    assert len(errors) == 1 and BRIDGE_ERROR in errors[0]
    assert page.js("return document.body.className") == ""
    assert page.js("return 'tarnwickShell' in window") is False
    # The markup shows as it is, no longer held busy.
    assert page.js("return appShell.hasAttribute('aria-busy')") is False
    assert shown_windows(page) == ["authWindow"]
    # Nothing is bound: a held install prompt does not show the button.
    page.js("const e = new Event('beforeinstallprompt', {cancelable: true});"
            "dispatchEvent(e); window.__prevented = e.defaultPrevented;")
    assert page.js("return window.__prevented") is False
    assert page.js("return document.getElementById('installButton').hidden") is True
    assert page.calls() == []


# What shows, by window and part ("titlebar" or the element's id or tag),
# leaving out what no pixel of is on screen.
VISIBLE_PARTS = """
const parts = new Set();
for (const e of document.querySelectorAll('#appShell *')) {
  if (getComputedStyle(e).visibility !== 'visible' || e.getClientRects().length === 0) continue;
  if (e.classList.contains('app-window')) continue;
  const win = e.closest('.app-window');
  parts.add((win ? win.id : 'shell') + ':' + (e.closest('.titlebar') ? 'titlebar' : e.id || e.tagName));
}
return [...new Set([...parts].map((p) => p.endsWith(':titlebar') ? p : p.split(':')[0] + ':content'))].sort();
"""


@pytest.mark.parametrize("desktop, frame", [
    ("roster", "buddyWindow"),
    ("settings", "settingsWindow"),
    ("group-create", "groupCreateWindow"),
    ("chat", None),
    ("", "buddyWindow"),
])
@pytest.mark.parametrize("signed_in", [True, False])
def test_until_the_session_is_known_only_the_frame_shows(page, desktop, frame, signed_in):
    query = "?desktop=" + desktop + ("&kind=dm&id=2" if desktop == "chat" else "")
    rules = host(**{"desktop_api:session": {"hold": True}, "desktop_diagnostics": {"value": {"appVersion": "2.3.4"}}})
    page.load(query, ready=False, rules=rules, clock=True, page={"appVersion": "2.3.4"})
    page.wait("return __pageHarness.calls.some((c) => c.action === 'session')", "the session call")
    assert page.js("return appShell.getAttribute('aria-busy')") == "true"
    # A prompt answer paints the view first: nothing shows for a second,
    # then the frame of a start kept waiting.
    assert page.js(VISIBLE_PARTS) == []
    page.js("__pageHarness.clock.tick(999)")
    assert page.js(VISIBLE_PARTS) == []
    page.js("__pageHarness.clock.tick(1)")
    assert page.js(VISIBLE_PARTS) == ([f"{frame}:titlebar"] if frame else [])
    assert page.js("return getComputedStyle(document.body).cursor") == "progress"
    # The version the shell handed the page, before any diagnostics.
    assert page.js("return [appVersionRoster.textContent, appVersionGeneral.textContent,"
                   " diagAppVersion.textContent]") == ["v2.3.4", "v2.3.4", "2.3.4"]
    # The window controls of a native window's frame work while it waits.
    if frame and desktop:
        page.js(f"document.querySelector('#{frame} .window-minimize').click()")
        page.wait("return __pageHarness.calls.some((c) => c.command === 'desktop_window_control')",
                  "the minimise call")
    [held] = [c["id"] for c in page.all_calls() if c.get("action") == "session"]
    answer = session() if signed_in else SIGNED_OUT_SESSION
    # the first refresh's own session call is answered at once
    page.js("__pageHarness.rules['desktop_api:session'] = {value: arguments[0]}", answer)
    page.js("__pageHarness.settle(arguments[0], {value: arguments[1]})", held, answer)
    page.wait("return !appShell.hasAttribute('aria-busy')", "the start's decision")
    if not signed_in:
        assert shown_windows(page) == ["authWindow"]
    elif frame:
        assert shown_windows(page) == [frame]
        assert f"{frame}:content" in page.js(VISIBLE_PARTS)
    assert page.js("return appVersionRoster.textContent") == "v2.3.4"
    assert page.errors() == []


@pytest.mark.parametrize("desktop, classes, owns", [
    ("", [], True),
    ("roster", ["desktop-shell-mode", "desktop-roster-mode"], True),
    ("chat", ["desktop-shell-mode", "desktop-chat-mode"], False),
    ("settings", ["desktop-shell-mode", "desktop-settings-mode"], False),
    ("group-create", ["desktop-shell-mode", "desktop-group-create-mode"], False),
    ("bogus", [], True),
])
def test_window_modes_signed_out(page, desktop, classes, owns):
    query = "?desktop=" + desktop + ("&kind=dm&id=7" if desktop == "chat" else "")
    page.load(query)
    body = page.js("return Array.from(document.body.classList)")
    assert sorted(c for c in body if c != "auth-active") == sorted(classes)
    assert "auth-active" in body
    params = page.run("const {state} = await mod('state');"
                      "return [state.desktopMode, state.isDesktopShell, state.ownsDesktopNotifications,"
                      "        state.desktopKind, state.desktopTargetId];")
    assert params == [desktop, bool(classes), owns,
                      "dm" if desktop == "chat" else "", "7" if desktop == "chat" else ""]
    # Signed out, every mode shows the sign-in window alone.
    assert shown_windows(page) == ["authWindow"]
    assert page.js("return document.getElementById('desktop').children.length") == 0
    controls_shown = page.js(
        "return getComputedStyle(document.querySelector('#authWindow .native-window-controls')).display")
    assert (controls_shown != "none") == bool(classes)
    assert page.js("return document.title") == "Tarnwick Messenger"


@pytest.mark.parametrize("desktop, shown, title", [
    ("", ["buddyWindow"], "Tarnwick Messenger"),
    ("roster", ["buddyWindow"], "Tarnwick Messenger"),
    ("settings", ["settingsWindow"], "Messenger Settings"),
    ("group-create", ["groupCreateWindow"], "Create Group Chat"),
    ("bogus", [], "Tarnwick Messenger"),
])
def test_signed_in_view_shows_the_modes_window(page, desktop, shown, title):
    page.load("?desktop=" + desktop, clock=True, rules=host())
    assert shown_windows(page) == shown
    assert page.js("return document.title") == title
    assert not page.js("return document.body.classList.contains('auth-active')")


# Imports an invite in the buddy list as a user does, once for each answer
# of the host (`{"value": ...}` or `{"error": ...}`): a sent request is an
# ordinary notice, a failure a forced one.
def import_invites(page, *answers):
    for answer in answers:
        page.js("__pageHarness.rules['desktop_api:import_contact'] = arguments[0];"
                "document.getElementById('userSearch').value = 'tkminv1:abc';"
                "document.getElementById('importContactButton').click()", answer)
        page.run("for (let i = 0; i < 30; i++) await Promise.resolve();")


SENT = {"value": {"sent": True, "contact": {"username": "alice"}}}
REFUSED = {"error": "That invite is not valid."}


@pytest.mark.parametrize("settings, shown", [
    ({}, ["Contact request sent to alice.", "That invite is not valid."]),
    ({"alertsEnabled": False}, ["That invite is not valid."]),
    ({"muteAll": True}, ["That invite is not valid."]),
], ids=["alerts on", "alerts off", "all muted"])
def test_toasts_filter(page, settings, shown):
    page.load("", clock=True, rules=host(**{"desktop_api:session": {"value": session(settings={**SETTINGS, **settings})}}))
    import_invites(page, SENT, REFUSED)
    assert toasts(page) == shown
    assert page.errors() == []


def test_toasts_stack_and_expire(page):
    page.load("", clock=True, rules=host())
    import_invites(page, SENT, REFUSED, {"value": {"alreadyBuddy": True, "contact": {"username": "bob"}}}, SENT)
    assert toasts(page) == ["Contact request sent to alice.", "That invite is not valid.", "bob is already a buddy.",
                            "Contact request sent to alice."]
    tops = page.js("return Array.from(document.querySelectorAll('#toastArea .toast'),"
                   " (t) => t.getBoundingClientRect().top)")
    assert tops == sorted(tops) and len(set(tops)) == 4
    page.screenshot("toasts.png")
    page.js("__pageHarness.clock.tick(4199)")
    assert len(toasts(page)) == 4
    page.js("__pageHarness.clock.tick(1)")
    assert toasts(page) == []
    assert page.errors() == []


CONFIRM_WAYS = {
    "escape": (lambda page: page.driver.switch_to.active_element.send_keys(Keys.ESCAPE), False),
    "cancel": (lambda page: page.driver.find_element(By.CSS_SELECTOR, ".app-confirm-actions .secondary-btn").click(), False),
    "overlay": (lambda page: click_overlay_outside(page), False),
    "confirm": (lambda page: page.driver.find_element(By.CSS_SELECTOR, ".app-confirm-primary").click(), True),
}


def click_overlay_outside(page):
    overlay = page.driver.find_element(By.CSS_SELECTOR, ".app-confirm-overlay")
    size = overlay.size
    ActionChains(page.driver).move_to_element_with_offset(
        overlay, -size["width"] // 2 + 6, -size["height"] // 2 + 6).click().perform()


# Deleting a group this user owns asks first, in the in-page dialog.
OWNED = [{"id": "12", "name": "Weekend", "unread": 0, "muted": False, "role": "owner"}]


def open_confirm(page):
    page.load("", clock=True, rules=host(groups=OWNED, **{"desktop_api:group_delete": {"value": None}}))
    page.js("document.querySelector('#groupList [data-action=menu]').click()")
    page.js("Array.from(document.querySelectorAll('.context-menu button'))"
            ".find((b) => b.textContent === 'Delete Group').click()")
    page.wait("return document.activeElement && document.activeElement.matches('.app-confirm-primary')",
              "focus on the confirm button")


def deletes(page):
    return [c for c in page.calls() if c.get("action") == "group_delete"]


@pytest.mark.parametrize("way", list(CONFIRM_WAYS))
def test_confirm_dialog(page, way):
    open_confirm(page)
    labels = page.js("return Array.from(document.querySelectorAll('.app-confirm-actions button'),"
                     " (b) => b.textContent)")
    assert labels == ["Cancel", "Delete Group"]
    assert page.js("return document.querySelector('.app-confirm-message').textContent") == 'Delete group "Weekend"?'
    assert page.js("const d = document.querySelector('.app-confirm-dialog');"
                   "return [d.getAttribute('role'), d.getAttribute('aria-modal'),"
                   " d.getAttribute('aria-labelledby'), document.getElementById('appConfirmTitle').textContent]"
                   ) == ["dialog", "true", "appConfirmTitle", "Confirm"]
    if way == "confirm":
        page.screenshot("confirm-dialog.png")
    act, expected = CONFIRM_WAYS[way]
    act(page)
    page.wait("return document.querySelector('.app-confirm-overlay') === null", "the dialog to settle")
    page.run("for (let i = 0; i < 30; i++) await Promise.resolve();")
    # Settles once: the key listener left with the dialog.
    page.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    page.run("for (let i = 0; i < 30; i++) await Promise.resolve();")
    assert [c["args"]["body"] for c in deletes(page)] == ([{"groupId": "12"}] if expected else [])


@pytest.mark.parametrize("way", ["close", "overlay", "escape"])
def test_info_dialog_closes(page, way):
    # the buddy list's KELP button shows its notice in the info dialog
    page.load("", clock=True, rules=host(desktop_diagnostics={"value": {"appVersion": "1.0.0"}}))
    page.js("document.getElementById('desktopKelpButton').click()")
    page.wait("return document.activeElement && document.activeElement.textContent === 'Close'",
              "focus on Close")
    assert page.js("return document.querySelector('.app-confirm-dialog').classList.contains('app-info-dialog')")
    assert page.js("return document.querySelector('.app-confirm-title').textContent") == "KELP - Coming Soon"
    shown = "return document.querySelector('.app-confirm-overlay') !== null"
    if way == "close":
        page.screenshot("info-dialog.png")
        page.driver.find_element(By.CSS_SELECTOR, ".app-confirm-actions .primary-btn").click()
    elif way == "overlay":
        # A click inside the dialog keeps it open.
        page.driver.find_element(By.CSS_SELECTOR, ".app-confirm-message").click()
        assert page.js(shown) is True
        click_overlay_outside(page)
    else:
        page.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    page.wait("return document.querySelector('.app-confirm-overlay') === null", "the info dialog to close")


def test_info_dialog_with_text_or_nothing(page):
    page.load("")
    assert page.run("""
        const {showInfoInApp} = await mod('views');
        showInfoInApp('Plain', 'Just <b>text</b>');
        const a = document.querySelector('.app-confirm-message');
        const r = [a.textContent, a.children.length];
        document.querySelector('.app-confirm-actions button').click();
        showInfoInApp('Empty');
        r.push(document.querySelector('.app-confirm-message').textContent);
        document.querySelector('.app-confirm-actions button').click();
        return r;
    """) == ["Just <b>text</b>", 0, ""]


def test_format_date_in_the_page(page):
    page.load("")
    assert page.run("""
        const {formatDate} = await mod('format');
        return [formatDate(''), formatDate('not a date'),
                formatDate('2026-01-15T09:30:00Z', 'en-US', {timeZone: 'UTC'})];
    """) == ["", "not a date", "Jan 15, 9:30 AM"]


@pytest.mark.parametrize("setup", [
    {"storage": "throw"},
    {"storageItems": {"tarnmsg:7:geometry:roster": "{not json", "tarnmsg:7:section:groupList": ""}},
])
def test_storage_failures_give_defaults(page, setup):
    # Signed in over storage that throws or holds what cannot be read: the
    # buddy list has the sheet's size and every section open, and a section
    # closed by the user is stored unless the storage throws.
    page.load("", clock=True, rules=host(), **setup)
    assert page.errors() == []
    box = page.js("const r = document.getElementById('buddyWindow').getBoundingClientRect(); return [r.width, r.height]")
    assert box == [280, 480]
    assert page.js("return Array.from(document.querySelectorAll('.section-toggle'),"
                   " (c) => document.getElementById(c.dataset.target).hidden)") == [False] * 4
    page.js("document.querySelector('.section-toggle[data-target=groupList]').click()")
    stored = page.js("try { return localStorage.getItem('tarnmsg:7:section:groupList'); } catch { return 'unreadable'; }")
    assert stored == ("unreadable" if setup.get("storage") == "throw" else "collapsed")
    assert page.errors() == []


def test_open_window_calls(page):
    # The roster window's rows and buttons open native windows; a group
    # without a name opens as "Conversation".
    page.load("?desktop=roster", clock=True, rules=host(
        roster=[{"id": 7, "username": "bob", "status": "online", "unread": 0, "muted": False}],
        groups=[{"id": "12", "name": "", "unread": 0, "muted": False}],
        desktop_open_window={"value": None}))
    for selector in ["#buddyList .buddy", "#groupList .group-row", "#desktopCreateGroupButton",
                     "#desktopSettingsButton"]:
        page.js("document.querySelector(arguments[0]).click()", selector)
    page.wait("return __pageHarness.calls.filter((c) => c.command === 'desktop_open_window').length === 4",
              "the window calls")
    assert [c["args"] for c in page.calls() if c["command"] == "desktop_open_window"] == [
        {"mode": "chat", "kind": "dm", "id": "7", "title": "bob"},
        {"mode": "chat", "kind": "group", "id": "12", "title": "Conversation"},
        {"mode": "group-create"},
        {"mode": "settings"},
    ]


def test_open_window_failure_is_a_forced_toast(page):
    # everything muted, as the host's settings say
    page.load("?desktop=roster", clock=True, rules=host(**{
        "desktop_open_window": {"error": "The window could not be opened."},
        "desktop_api:session": {"value": session(settings={**SETTINGS, **QUIET})}}))
    page.js("document.querySelector('#buddyList .buddy').click(); document.getElementById('desktopSettingsButton').click()")
    page.wait("return document.querySelectorAll('.toast').length === 2", "the notices")
    assert page.js("return Array.from(document.querySelectorAll('.toast'), (t) => t.textContent)") == [
        "The window could not be opened.", "The window could not be opened."]


@pytest.mark.parametrize("desktop, closes_native", [("settings", True), ("group-create", True), ("", False)])
def test_closing_a_child_window(page, desktop, closes_native):
    page.load("?desktop=" + desktop, clock=True, rules=host(desktop_close_current={"error": "ignored"}))
    hidden = page.run("""
        for (const id of ['desktopSettingsButton', 'settingsCancel', 'desktopCreateGroupButton', 'groupCreateClose'])
          document.getElementById(id).click();
        for (let i = 0; i < 30; i++) await Promise.resolve();
        return [settingsWindow.hidden, groupCreateWindow.hidden];
    """)
    # opening the settings also asks for the diagnostics; only the closes count here
    calls = [c["command"] for c in page.calls() if c["command"] != "desktop_diagnostics"]
    if closes_native:
        assert calls == ["desktop_close_current", "desktop_close_current"]
        assert page.errors() == []
    else:
        assert calls == [] and hidden == [True, True]


def test_install_prompt(page):
    page.load("", clock=True, rules=host())
    button = page.driver.find_element(By.ID, "installButton")
    assert not button.is_displayed()
    page.js("window.__prompts = 0; const e = new Event('beforeinstallprompt', {cancelable: true});"
            "e.prompt = () => { window.__prompts++; };"
            "e.userChoice = Promise.resolve({outcome: 'accepted'});"
            "dispatchEvent(e); window.__prevented = e.defaultPrevented;")
    assert page.js("return window.__prevented") is True
    assert button.is_displayed()
    button.click()
    page.wait("return document.getElementById('installButton').hidden", "the button to hide")
    page.js("document.getElementById('installButton').click()")
    assert page.js("return window.__prompts") == 1


def test_install_button_stays_hidden_in_the_roster_window(page):
    page.load("?desktop=roster", clock=True, rules=host())
    page.js("const e = new Event('beforeinstallprompt', {cancelable: true}); dispatchEvent(e);")
    assert page.js("return document.getElementById('installButton').hidden") is False
    assert page.js("return getComputedStyle(document.getElementById('installButton')).display") == "none"


def test_content_security_policy(page):
    page.load("")
    assert page.js("return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content") == (
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'")
    page.wait("return Array.from(document.images).every((i) => i.complete)", "the pictures")
    assert page.js("return Array.from(document.images, (i) => i.naturalWidth > 0)") == [True] * 5
    assert "Tahoma" in page.js("return getComputedStyle(document.body).fontFamily")
    assert page.harness("violations") == []
    page.js("const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
            "document.body.appendChild(s);")
    page.wait("return __pageHarness.violations.length > 0", "the violation report")
    assert page.js("return window.__inlineRan === true") is False
    assert page.harness("violations")[0]["directive"].startswith("script-src")
    assert page.js("try { window.eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }") == "EvalError"


def test_screenshots_signed_out(page):
    page.load("", viewport=(1000, 700))
    page.wait("return Array.from(document.images).every((i) => i.complete)", "the pictures")
    assert png_size(page.screenshot("plain-signed-out.png")) == (1000, 700)
    page.load("?desktop=roster", viewport=(280, 480))
    page.wait("return Array.from(document.images).every((i) => i.complete)", "the pictures")
    auth = page.js("return document.getElementById('authWindow').getBoundingClientRect().toJSON()")
    assert (auth["left"], auth["top"], auth["width"], auth["height"]) == (0, 0, 280, 480)
    assert png_size(page.screenshot("roster-signed-out.png")) == (280, 480)


def test_a_held_call_answers_when_the_test_settles_it(page):
    page.load("?desktop=roster", clock=True, rules=host(desktop_open_window={"hold": True}))
    page.js("document.getElementById('desktopSettingsButton').click()")
    page.wait("return __pageHarness.calls.length === arguments[0] + 1", "the held call", page.start_calls)
    held = page.calls()[0]
    assert held["command"] == "desktop_open_window" and held["outcome"] == "held"
    page.run("for (let i = 0; i < 10; i++) await Promise.resolve();")
    assert toasts(page) == []
    assert page.js("return __pageHarness.settle(arguments[0], {error: 'Settings are already open elsewhere.'})",
                   held["id"]) is True
    page.wait("return document.querySelectorAll('.toast').length === 1", "the call to settle")
    assert page.calls()[0]["outcome"] == "rejected"
    assert page.js("return Array.from(document.querySelectorAll('.toast'), (t) => t.textContent)") == [
        "Settings are already open elsewhere."]
    assert page.js("return __pageHarness.settle(arguments[0], {value: null})", held["id"]) is False


@pytest.mark.parametrize("target, menu_closed, palettes_closed", [
    ("body", True, True),
    ("#clicks .mini-btn", False, True),
    ("#clicks .chat-menu", False, True),
    ("#clicks .msg-menu span", False, True),
    (".context-menu", False, True),
    ("#clicks .emoticon-toggle", True, False),
    ("#clicks .emoticon-palette span", True, False),
])
def test_document_clicks_close_menus_and_palettes(page, target, menu_closed, palettes_closed):
    # signed in, with a conversation open, its emoticon palette shown and a
    # buddy's menu open
    page.load("", clock=True, rules=host(**CHATS))
    page.js("document.querySelector('#buddyList [data-key=\"2\"]').click()")
    page.wait("return document.querySelector('.chat-window .emoticon-toggle') !== null", "the conversation")
    page.js("document.querySelector('.chat-window .emoticon-toggle').click()")
    page.js("document.querySelector('#buddyList [data-key=\"3\"] .mini-btn').click()")
    assert page.js("return [document.querySelectorAll('.context-menu').length,"
                   " document.querySelector('.chat-window .emoticon-palette').hidden]") == [1, False]
    # elements of those kinds with no listeners of their own
    page.js("const box = document.createElement('div'); box.id = 'clicks';"
            "box.innerHTML = '<button class=\"mini-btn\">⋯</button><button class=\"chat-menu\">☰</button>'"
            "  + '<button class=\"msg-menu\"><span>▾</span></button>'"
            "  + '<button class=\"emoticon-toggle\">☺</button><div class=\"emoticon-palette\"><span>:)</span></div>';"
            "document.body.appendChild(box);")
    page.js("document.querySelector(arguments[0]).click()", target)
    shown = page.js("return [document.querySelectorAll('.context-menu').length,"
                    " document.querySelector('.chat-window .emoticon-palette').hidden]")
    assert shown == [0 if menu_closed else 1, palettes_closed]


def test_buttons_and_resize_reach_their_views(page):
    page.load("", clock=True, rules=host(**CHATS, **{"desktop_api:toggle_mute_all": {"value": {}}}))
    for key in ("2", "3"):
        page.js("document.querySelector(arguments[0]).click()", f'#buddyList [data-key="{key}"]')
    page.wait("return document.querySelectorAll('.chat-window').length === 2", "the conversations")
    page.js("document.getElementById('muteAllButton').click()")
    assert [c["args"]["body"] for c in page.calls() if c.get("action") == "toggle_mute_all"] == [{"muteAll": True}]
    # a resize keeps the conversation windows inside the view
    page.js("for (const w of document.querySelectorAll('.chat-window')) { w.style.left = '5000px'; }")
    set_viewport_size = page.driver.get_window_size()
    page.driver.set_window_size(set_viewport_size["width"] - 40, set_viewport_size["height"])
    page.wait("return Array.from(document.querySelectorAll('.chat-window'))"
              ".every((w) => w.getBoundingClientRect().right <= innerWidth)", "the resize")
    assert page.errors() == []


def test_whole_screen_shot(page, tmp_path):
    page.load("", viewport=(1000, 700))
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    path = page.rig.save_screen(tmp_path / "screen.png")
    width, height = png_size(path)
    assert (width, height) == (page.rig.width, page.rig.height)
    # The rig writes unfiltered RGB rows: the page's blue-grey backdrop
    # inside the window, the bare X screen outside it.
    data = path.read_bytes()
    idat = b"".join(data[i + 8:i + 8 + struct.unpack(">I", data[i:i + 4])[0]]
                    for i in [data.index(b"IDAT") - 4])
    raw = zlib.decompress(idat)

    def pixel(x, y):
        start = y * (1 + 3 * width) + 1 + 3 * x
        return tuple(raw[start:start + 3])
    r, g, b = pixel(500, 690)
    assert b > r + 20 and 100 < b < 200, (r, g, b)
    assert pixel(width - 5, height - 5) != (r, g, b)
