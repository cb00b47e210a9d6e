"""Window chrome and in-page geometry in the real engine: the always-on-top
pin, the window controls and title-bar drag, the one-time compact geometry,
and in the plain page stored geometry, stacking, clamping and dragging."""

import json

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from test_session import CHATS, host, quiet_signed_out, toasts, with_chat

PIN_KEY = "tarnmsg:v044:always-on-top:"
COMPACT_KEY = "tarnmsg:v043-compact-geometry:"
CHROME_RULES = {"desktop_set_always_on_top": {"value": True}, "desktop_window_control": {"value": None},
                "desktop_apply_v043_geometry": {"value": None}}


def commands(calls, name):
    return [c["args"] for c in calls if c["command"] == name]


def pins(page):
    return page.js("return Array.from(document.querySelectorAll('.window-pin'), (p) => ["
                   " p.parentElement.firstElementChild === p, p.classList.contains('is-active'),"
                   " p.getAttribute('aria-pressed'), p.title, p.getAttribute('aria-label'), p.textContent])")


def stored(page, key):
    return page.js("return localStorage.getItem(arguments[0])", key)


# ---- the pin ----

def test_a_stored_pin_is_applied_at_binding(page):
    page.load("?desktop=settings", storageItems={PIN_KEY + "settings": "1"}, rules=dict(CHROME_RULES))
    # Every title bar of the page has its own pin, from the one key.
    assert pins(page) == [[True, True, "true", "Always on Top: On", "Always on Top", "\U0001F4CC"]] * 4
    assert commands(page.all_calls(), "desktop_set_always_on_top") == [{"enabled": True}] * 4
    page.js("document.querySelector('#settingsWindow .window-pin').click()")
    page.wait("return __pageHarness.calls.filter((c) => c.outcome !== 'pending').length === __pageHarness.calls.length",
              "the pin call")
    assert commands(page.calls(), "desktop_set_always_on_top") == [{"enabled": False}]
    assert commands(page.calls(), "desktop_window_control") == []  # the click did not reach the title bar


@pytest.mark.parametrize("answer, stored_after, active", [
    ({"value": False}, "0", False),
    ({"value": True}, "1", True),
    ({"error": "Could not change always-on-top: window is gone"}, None, False),
])
def test_a_pin_click_stores_what_the_host_answered(page, answer, stored_after, active):
    # everything muted, as the host's settings say
    page.load("?desktop=chat&kind=dm&id=12", rules={**CHROME_RULES, **quiet_signed_out()})
    key = PIN_KEY + "chat:dm:12"
    assert stored(page, key) is None and pins(page)[0][1:4] == [False, "false", "Always on Top: Off"]
    page.js("__pageHarness.rules.desktop_set_always_on_top = arguments[0];", answer)
    page.js("document.querySelector('#authWindow .window-pin').click()")
    page.wait("return __pageHarness.calls.every((c) => c.outcome !== 'pending')", "the pin call")
    assert commands(page.calls(), "desktop_set_always_on_top") == [{"enabled": True}]
    assert stored(page, key) == stored_after
    assert page.js("const p = document.querySelector('#authWindow .window-pin');"
                   "return [p.classList.contains('is-active'), p.getAttribute('aria-pressed')]") == [
        active, "true" if active else "false"]
    if "error" in answer:
        assert toasts(page) == [answer["error"]]  # forced: shown though everything is muted
    else:
        assert toasts(page) == []


def test_a_conversation_window_gets_a_pin_of_its_own(page):
    page.load("?desktop=chat&kind=dm&id=2", clock=True, rules=host(**CHROME_RULES, **CHATS))
    page.wait("return document.querySelectorAll('.chat-window').length === 1", "the conversation")
    # One pin in each title bar, the conversation's bound with the others'.
    assert page.js("return Array.from(document.querySelectorAll('.titlebar'),"
                   " (t) => t.querySelectorAll('.window-pin').length)") == [1] * 5
    assert commands(page.all_calls(), "desktop_set_always_on_top") == [{"enabled": False}] * 5
    page.js("document.querySelector('.chat-window .window-pin').click()")
    page.wait("return __pageHarness.calls.every((c) => c.outcome !== 'pending')", "the pin call")
    assert commands(page.calls(), "desktop_set_always_on_top") == [{"enabled": True}]
    assert page.js("return Array.from(document.querySelectorAll('.window-pin'), (p) => p.getAttribute('aria-pressed'))"
                   ) == ["false"] * 4 + ["true"]
    assert commands(page.calls(), "desktop_window_control") == []


@pytest.mark.parametrize("setup", [{"storage": "throw"}, {"storageItems": {PIN_KEY + "roster": "yes"}}])
def test_unusable_pin_storage_reads_as_off(page, setup):
    page.load("?desktop=roster", rules=dict(CHROME_RULES), **setup)
    assert {tuple(p[1:4]) for p in pins(page)} == {(False, "false", "Always on Top: Off")}
    assert commands(page.all_calls(), "desktop_set_always_on_top") == [{"enabled": False}] * 4
    assert page.errors() == []


# ---- controls and dragging ----

def press(page, selector, button=0):
    page.js("document.querySelector(arguments[0]).dispatchEvent("
            "new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: arguments[1]}))", selector, button)


def test_controls_and_title_bar_drag(page):
    page.load("?desktop=roster", rules=dict(CHROME_RULES))
    for action in ["minimize", "maximize", "close"]:
        page.driver.find_element(By.CSS_SELECTOR, f"#authWindow [data-window-action={action}]").click()
    press(page, "#authWindow .titlebar-title")
    press(page, "#authWindow .titlebar-logo")
    press(page, "#authWindow .titlebar-title", button=2)
    press(page, "#authWindow .window-minimize")
    page.js("const i = document.createElement('input'); document.querySelector('#authWindow .titlebar').append(i);")
    press(page, "#authWindow .titlebar input")
    page.wait("return __pageHarness.calls.every((c) => c.outcome !== 'pending')", "the calls")
    assert commands(page.calls(), "desktop_window_control") == [
        {"action": "minimize"}, {"action": "maximize"}, {"action": "close"}, {"action": "drag"}, {"action": "drag"}]


def test_a_control_that_hid_its_window_is_not_drawn_hovered_when_it_is_back(page):
    # The × hides the window under the pointer; the engine keeps the
    # pointer's last place until it moves in the window again.
    page.load("?desktop=roster", rules=dict(CHROME_RULES))
    close = page.driver.find_element(By.CSS_SELECTOR, "#authWindow .window-close")
    title = page.driver.find_element(By.CSS_SELECTOR, "#authWindow .titlebar-title")
    drawn = "return getComputedStyle(document.querySelector(arguments[0])).backgroundImage"
    plain = page.js(drawn, "#authWindow .window-minimize")
    ActionChains(page.driver).move_to_element(close).perform()
    hovered = page.js(drawn, "#authWindow .window-close")
    assert hovered != plain and "246, 214, 223" in hovered, hovered
    ActionChains(page.driver).click(close).perform()
    page.wait("return __pageHarness.calls.some((c) => c.command === 'desktop_window_control')", "the close")
    assert page.js(drawn, "#authWindow .window-close") == plain
    page.screenshot("chrome-close-after-hide.png")
    # A pointer that comes back over it is shown again.
    ActionChains(page.driver).move_to_element(title).move_to_element(close).perform()
    assert page.js(drawn, "#authWindow .window-close") == hovered


def test_control_failures_toast_drag_failures_do_not(page):
    page.load("?desktop=settings", rules={"desktop_window_control": {"error": "The window is not available."}})
    press(page, "#authWindow .titlebar-title")
    page.driver.find_element(By.CSS_SELECTOR, "#authWindow .window-close").click()
    page.wait("return document.querySelectorAll('.toast').length > 0", "the toast")
    assert toasts(page) == ["The window is not available."]
    assert len(commands(page.calls(), "desktop_window_control")) == 2
    assert page.errors() == []


def test_the_plain_page_binds_no_control(page):
    page.load("", rules=dict(CHROME_RULES))
    page.js("for (const b of document.querySelectorAll('[data-window-action]')) b.click();")
    press(page, "#authWindow .titlebar-title")
    assert page.all_calls()[1:] == []
    assert page.js("return document.querySelectorAll('.window-pin, [data-native-control-bound]').length") == 0


# ---- compact geometry ----

@pytest.mark.parametrize("query, key", [
    ("?desktop=roster", COMPACT_KEY + "roster:main"),
    ("?desktop=chat&kind=group&id=12", COMPACT_KEY + "chat:group:12"),
])
def test_compact_geometry_is_asked_until_it_succeeds(page, query, key):
    mode = query.split("=")[1].split("&")[0]
    page.load(query, rules={"desktop_apply_v043_geometry": {"error": "no window"}})
    assert commands(page.all_calls(), "desktop_apply_v043_geometry") == [{"mode": mode}]
    assert stored(page, key) is None
    page.load(query, keepStorage=True, rules=dict(CHROME_RULES))
    assert commands(page.all_calls(), "desktop_apply_v043_geometry") == [{"mode": mode}]
    page.wait("return localStorage.getItem(arguments[0]) === '1'", "the mark", key)
    page.load(query, keepStorage=True, rules=dict(CHROME_RULES))
    assert commands(page.all_calls(), "desktop_apply_v043_geometry") == []


@pytest.mark.parametrize("query, setup", [
    ("?desktop=settings", {}), ("?desktop=group-create", {}), ("", {}), ("?desktop=bogus", {}),
    ("?desktop=roster", {"storage": "throw"}),
])
def test_compact_geometry_never_asked(page, query, setup):
    page.load(query, rules=dict(CHROME_RULES), **setup)
    assert commands(page.all_calls(), "desktop_apply_v043_geometry") == []


# ---- in-page geometry ----

def plain(page, viewport=(1000, 700), rules=None, **config):
    page.load("", viewport=viewport, clock=True, rules=rules or host(), **config)
    return page


def geometry(page, key):
    text = stored(page, "tarnmsg:7:geometry:" + key)
    return None if text is None else json.loads(text)


def rect(page, element_id):
    return page.js("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                   "return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]",
                   element_id)


def frames(page):
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")


def test_settings_geometry_is_watched_dragged_and_saved(page):
    plain(page)
    page.js("document.getElementById('desktopSettingsButton').click()")
    page.wait("return localStorage.getItem('tarnmsg:7:geometry:settings') !== null", "the first size notice")
    assert geometry(page, "settings") == {"width": 470, "height": 410, "left": 265, "top": 145}
    z_before = page.js("return Number(document.getElementById('settingsWindow').style.zIndex)")
    title = page.driver.find_element(By.CSS_SELECTOR, "#settingsWindow .titlebar-title")
    ActionChains(page.driver).click_and_hold(title).move_by_offset(-150, 60).move_by_offset(-10, 0) \
        .release().perform()
    assert rect(page, "settingsWindow") == [105, 205, 470, 410]
    assert geometry(page, "settings") == {"width": 470, "height": 410, "left": 105, "top": 205}
    assert page.js("return Number(document.getElementById('settingsWindow').style.zIndex)") == z_before + 1
    # A drag past the edge stays inside with the margin.
    ActionChains(page.driver).click_and_hold(title).move_by_offset(-330, -210).release().perform()
    assert rect(page, "settingsWindow")[:2] == [4, 4]
    # A resize notification saves; closing saves too.
    page.js("document.getElementById('settingsWindow').style.width = '520px'")
    page.wait("return JSON.parse(localStorage.getItem('tarnmsg:7:geometry:settings')).width === 520", "the resize")
    page.js("document.getElementById('settingsCancel').click()")
    assert geometry(page, "settings") == {"width": 520, "height": 410, "left": 4, "top": 4}
    # Signed out, nothing is stored: a size change of the window (shown
    # here for it) saves nothing.
    page.js("document.getElementById('desktopLogoutButton').click()")
    page.wait("return document.body.classList.contains('auth-active')", "the sign-out")
    page.js("const w = document.getElementById('settingsWindow'); w.hidden = false; w.style.width = '600px';")
    frames(page)
    frames(page)
    assert geometry(page, "settings")["width"] == 520


def test_restore_with_and_without_position(page):
    seeds = {"tarnmsg:7:geometry:settings": json.dumps({"width": 5000, "height": 100, "left": 900, "top": 30}),
             "tarnmsg:7:geometry:roster": json.dumps({"width": 320, "height": 450, "left": 500, "top": 500}),
             "tarnmsg:7:geometry:group-create": json.dumps({"width": "wide", "height": 380, "left": 40, "top": 50})}
    plain(page, storageItems=seeds)
    assert rect(page, "buddyWindow") == [12, 12, 320, 450]
    page.js("document.getElementById('desktopSettingsButton').click()")
    frames(page)
    # 5000 wide restores as 984, 100 high as 220 (the sheet's minimum then
    # holds it at 330); at left 900 it does not fit, and the clamp moves it.
    assert rect(page, "settingsWindow") == [12, 30, 984, 330]
    page.js("document.getElementById('desktopCreateGroupButton').click()")
    frames(page)
    assert rect(page, "groupCreateWindow") == [40, 50, 460, 380]


@pytest.mark.parametrize("setup", [
    {"storage": "throw"},
    {"storageItems": {"tarnmsg:7:geometry:settings": "{not json", "tarnmsg:7:geometry:group-create": "[1, 2]",
                      "tarnmsg:7:geometry:roster": "320"}},
])
def test_unusable_geometry_storage(page, setup):
    plain(page, **setup)
    # The buddy window kept the sheet's size at sign-in.
    assert rect(page, "buddyWindow") == [12, 12, 280, 480]
    # Each window opens with the sheet's size and place, nothing restored.
    page.js("document.getElementById('desktopSettingsButton').click()")
    frames(page)
    assert rect(page, "settingsWindow") == [265, 145, 470, 410]
    page.js("document.getElementById('desktopCreateGroupButton').click()")
    frames(page)
    assert page.js("return ['settingsWindow', 'groupCreateWindow'].map((id) => {"
                   " const s = document.getElementById(id).style; return [s.width, s.height, s.left, s.top]; })"
                   ) == [["", "", "", ""]] * 2
    assert page.errors() == []


def test_a_narrow_viewport_neither_drags_nor_stores(page):
    seeds = {"tarnmsg:7:geometry:settings": json.dumps({"width": 500, "height": 400, "left": 30, "top": 40})}
    plain(page, viewport=(760, 600), storageItems=seeds)
    page.js("document.getElementById('desktopSettingsButton').click()")
    frames(page)
    assert rect(page, "settingsWindow") == [0, 0, 760, 600]
    assert page.js("return document.getElementById('settingsWindow').style.width") == ""
    title = page.driver.find_element(By.CSS_SELECTOR, "#settingsWindow .titlebar-title")
    ActionChains(page.driver).click_and_hold(title).move_by_offset(100, 100).release().perform()
    assert rect(page, "settingsWindow") == [0, 0, 760, 600]
    page.js("document.getElementById('settingsCancel').click()")
    assert geometry(page, "settings") == {"width": 500, "height": 400, "left": 30, "top": 40}
    page.js("document.getElementById('desktopSettingsButton').click()")
    frames(page)
    page.screenshot("plain-narrow.png")


def test_z_order_and_the_viewport_resize_clamp(page):
    plain(page, rules=host(**CHATS))
    z = "return ['settingsWindow', 'groupCreateWindow'].map((id) => document.getElementById(id).style.zIndex)"
    page.js("document.getElementById('desktopSettingsButton').click()")
    page.js("document.getElementById('desktopCreateGroupButton').click()")
    assert page.js(z) == ["41", "42"]
    page.js("document.getElementById('settingsCancel').click(); document.getElementById('groupCreateClose').click()")
    with_chat(page)
    page.js("const chat = document.querySelector('.chat-window'); chat.id = 'chatProbe';"
            "chat.style.cssText += 'left: 700px; top: 500px; width: 280px; height: 180px;';")
    # the conversation came up above them, and a press in it keeps it there
    assert page.js("return document.getElementById('chatProbe').style.zIndex") == "43"
    page.js("document.getElementById('chatProbe').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))")
    assert page.js("return document.getElementById('chatProbe').style.zIndex") == "44"
    size = page.driver.get_window_size()
    page.driver.set_window_size(size["width"] - 200, size["height"] - 150)
    page.wait("return innerWidth < 900 &&"
              " document.getElementById('chatProbe').getBoundingClientRect().bottom <= innerHeight - 4", "the clamp")
    left, top, width, height = rect(page, "chatProbe")
    vw, vh = page.js("return [innerWidth, innerHeight]")
    assert (left, top) == (vw - width - 4, vh - height - 4)


# ---- screenshots ----

def test_screenshot_settings_titlebar_pin(page):
    rules = host(**CHROME_RULES)
    page.load("?desktop=settings", viewport=(610, 560), clock=True, rules=rules,
              storageItems={PIN_KEY + "settings": "1"})
    assert page.js("return !document.getElementById('settingsWindow').hidden")
    # On a loaded machine the window can still have its floating size for a
    # moment after the page settled.
    page.wait("const r = document.getElementById('settingsWindow').getBoundingClientRect();"
              " return r.width === 610 && r.height === 560", "the settings window to fill the view")
    assert rect(page, "settingsWindow") == [0, 0, 610, 560]
    assert pins(page)[-1][1] is True
    page.screenshot("settings-titlebar-pin.png")


def test_screenshot_plain_floating_stack(page):
    # Settings stored off to the right, so the stack shows both frames.
    plain(page, storageItems={"tarnmsg:7:geometry:settings": json.dumps(
        {"width": 470, "height": 410, "left": 440, "top": 40})})
    page.js("document.getElementById('desktopSettingsButton').click();"
            "document.getElementById('desktopCreateGroupButton').click()")
    top = page.js("const r = document.getElementById('groupCreateWindow').getBoundingClientRect();"
                  "return document.elementFromPoint(r.left + 40, r.top + 60).closest('.app-window').id")
    assert top == "groupCreateWindow"
    page.screenshot("plain-floating-stack.png")
