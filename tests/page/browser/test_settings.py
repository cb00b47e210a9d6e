"""The settings window in the real engine, against the scripted bridge and the
manual clock: writing the settings into the form and Apply, the sound choices
and playback, clearing chosen history, the update controls, the Identity pane
and the looks."""

import pytest

from test_session import buddy, host, session, set_rules, tick, toasts

FULL = {"soundsEnabled": True, "alertsEnabled": True, "compactRoster": False, "muteAll": False,
        "presenceNoticesEnabled": True, "awayAutoReply": False, "shareIdleStatus": True, "idleMinutes": 15,
        "messageRetentionDays": 30, "soundIncoming": "612480-incoming-message.mp3",
        "soundOutgoing": "576233-send-it-v3.mp3", "soundBuddyOnline": "815392-join.mp3",
        "soundBuddyOffline": "350126-door.mp3", "volumeIncoming": 60, "volumeOutgoing": 40,
        "volumeBuddyOnline": 80, "volumeBuddyOffline": 100}
ROSTER = [buddy(2, "cy", "online"), buddy(3, "di", "away", alias="Dee")]
GROUPS = [{"id": "12", "name": "Weekend", "unread": 0, "muted": False}]


def settings_page(page, query="?desktop=settings", viewport=(610, 560), settings=None, load=None, **rules):
    base = host(roster=ROSTER, groups=GROUPS, **{
        "desktop_api:session": {"value": session(settings=dict(settings or FULL))},
        "desktop_close_current": {"value": None}, **rules})
    page.load(query, viewport=viewport, clock=True, rules=base, **(load or {}))
    settle(page)
    return page


def settle(page):
    page.run("for (let i = 0; i < 30; i++) await Promise.resolve();")


def form_values(page):
    """The seventeen controls as the form holds them."""
    return page.js(
        "const f = document.getElementById('settingsForm'); const out = {};"
        "for (const key of arguments[0]) { const c = f.elements.namedItem(key);"
        "  out[key] = c.type === 'checkbox' ? c.checked : c.value; } return out;", list(FULL))


def as_form(settings):
    return {k: (str(v) if not isinstance(v, bool) else v) for k, v in settings.items()}


def set_control(page, name, value):
    """Changes one control as a user does: the value, then its input and change events."""
    page.js("const c = document.getElementById('settingsForm').elements.namedItem(arguments[0]);"
            "if (c.type === 'checkbox') c.checked = arguments[1]; else c.value = arguments[1];"
            "c.dispatchEvent(new Event('input', {bubbles: true})); c.dispatchEvent(new Event('change', {bubbles: true}));",
            name, value)


def click(page, selector):
    page.js("document.querySelector(arguments[0]).click()", selector)
    settle(page)


def feedback(page):
    return page.js("const f = document.getElementById('settingsFeedback'); return [f.textContent, f.classList.contains('is-error')]")


def calls_of(page, action):
    return [c for c in page.all_calls() if c.get("action") == action or c["command"] == action]


def outputs(page):
    return page.js("return Array.from(document.querySelectorAll('[data-volume-output]'), (o) => o.textContent)")


def test_the_form_shows_the_settings_and_apply_sends_all_seventeen(page):
    stored = {**FULL, "idleMinutes": 10, "muteAll": True}
    settings_page(page, **{"desktop_api:save_settings": {"value": {"settings": stored}}})
    assert form_values(page) == as_form(FULL)
    assert outputs(page) == ["60%", "40%", "80%", "100%"]
    set_control(page, "volumeOutgoing", "25")
    assert outputs(page)[1] == "25%"
    set_control(page, "muteAll", True)
    set_control(page, "idleMinutes", "30")
    set_control(page, "soundIncoming", "none")
    click(page, "#settingsForm .settings-save")
    (call,) = calls_of(page, "save_settings")
    assert call["args"]["method"] == "POST"
    body = call["args"]["body"]
    assert list(body) == list(FULL)
    assert body == {**FULL, "volumeOutgoing": 25, "muteAll": True, "idleMinutes": 30, "soundIncoming": "none"}
    assert all(type(body[k]) is type(FULL[k]) for k in FULL), "each key keeps its type"
    # the answer is what the page takes and shows
    assert feedback(page) == ["Settings saved.", False]
    assert form_values(page) == as_form(stored)
    assert page.js("return document.getElementById('muteAllButton').textContent") == "Unmute All"
    assert page.errors() == []


def test_a_failed_save_keeps_settings_and_form_and_cancel_discards_edits(page):
    settings_page(page, **{"desktop_api:save_settings": {"error": "Could not save local settings: disk full"}})
    set_control(page, "compactRoster", True)
    set_control(page, "messageRetentionDays", "7")
    click(page, "#settingsForm .settings-save")
    assert feedback(page) == ["Could not save local settings: disk full", True]
    values = form_values(page)
    assert values["compactRoster"] is True and values["messageRetentionDays"] == "7"
    # Cancel writes the settings in, as they were before the failed save
    click(page, "#settingsCancel")
    assert form_values(page) == as_form(FULL)
    assert feedback(page) == ["", False]
    assert len(calls_of(page, "desktop_close_current")) == 1
    assert page.errors() == []


def test_a_refresh_leaves_an_unapplied_edit_in_place(page):
    settings_page(page)
    changed = {**FULL, "idleMinutes": 5, "compactRoster": True}
    set_rules(page, **{"desktop_api:session": {"value": session(settings=changed)}})
    # no edit: the next refresh writes the stored settings into the form
    tick(page, 4000)
    settle(page)
    assert form_values(page)["idleMinutes"] == "5"
    # an edit stays through later refreshes, which still bring new settings
    set_control(page, "awayAutoReply", True)
    set_rules(page, **{"desktop_api:session": {"value": session(settings={**changed, "idleMinutes": 30})}})
    tick(page, 8000)
    settle(page)
    values = form_values(page)
    assert values["awayAutoReply"] is True and values["idleMinutes"] == "5"
    # Cancel writes the refreshes' settings in, and the next refresh follows again
    click(page, "#settingsCancel")
    assert form_values(page)["idleMinutes"] == "30" and form_values(page)["awayAutoReply"] is False
    assert page.errors() == []


def test_the_buddy_list_follows_a_refresh_at_once(page):
    settings_page(page, query="", viewport=(1000, 700))
    page.js("document.getElementById('desktopSettingsButton').click()")
    set_control(page, "alertsEnabled", False)
    set_rules(page, **{"desktop_api:session": {"value": session(settings={**FULL, "compactRoster": True, "muteAll": True})}})
    tick(page, 4000)
    settle(page)
    assert page.js("const b = document.getElementById('buddyWindow');"
                   "return [b.classList.contains('compact'), b.classList.contains('mute-all-enabled'),"
                   " document.getElementById('muteAllButton').textContent]") == [True, True, "Unmute All"]
    assert form_values(page)["compactRoster"] is False, "the form itself waits while it holds an edit"
    assert page.errors() == []


def test_a_retention_change_resets_open_conversations(page):
    messages = {"value": {"messages": [{"id": 4, "isSelf": False, "senderUsername": "cy", "createdAt": "2026-12-27T10:00:00Z",
                                        "body": "hi", "format": None}], "receipts": [], "typing": False}}
    settings_page(page, query="", viewport=(1000, 700), **{
        "desktop_api:messages": messages,
        "desktop_api:save_settings": {"value": {"settings": {**FULL, "messageRetentionDays": 7}}}})
    page.js("document.querySelector('#buddyList [data-key=\"2\"]').click()")
    settle(page)
    assert [c["args"]["params"]["after"] for c in calls_of(page, "messages")] == ["0"]
    set_rules(page, **{"desktop_api:messages": {"hold": True}})
    page.js("document.getElementById('desktopSettingsButton').click()")
    set_control(page, "messageRetentionDays", "7")
    click(page, "#settingsForm .settings-save")
    assert page.js("return document.querySelectorAll('.chat-window .msg').length") == 0
    assert [c["args"]["params"]["after"] for c in calls_of(page, "messages")] == ["0", "0"]
    # the same retention again resets nothing
    page.js("const h = __pageHarness; for (const c of h.calls) if (c.outcome === 'held') h.settle(c.id, arguments[0]);",
            messages)
    settle(page)
    click(page, "#settingsForm .settings-save")
    assert len(calls_of(page, "messages")) == 2
    assert page.js("return document.querySelectorAll('.chat-window .msg').length") == 1
    assert page.errors() == []


# ---- sounds ----

def sound_options(page, key="soundIncoming"):
    return page.js("return Array.from(document.getElementById(arguments[0]).options, (o) => [o.value, o.textContent])", key)


def test_the_catalogue_fills_the_selects(page):
    settings_page(page, settings={**FULL, "soundOutgoing": "123456-buddy_signon.wav"})
    options = sound_options(page)
    assert options[0] == ["none", "None"] and len(options) == 9
    assert options[1] == ["080584-messenger.mp3", "Messenger"]
    outgoing = sound_options(page, "soundOutgoing")
    assert outgoing[-1] == ["123456-buddy_signon.wav", "Buddy Sign On (missing)"]
    assert sum(1 for value, _ in outgoing if value == "123456-buddy_signon.wav") == 1
    assert form_values(page)["soundOutgoing"] == "123456-buddy_signon.wav"
    # a refresh keeps it listed once and chosen
    tick(page, 4000)
    settle(page)
    assert sound_options(page, "soundOutgoing") == outgoing
    assert form_values(page)["soundOutgoing"] == "123456-buddy_signon.wav"
    catalogue = [c for c in page.server.requests if c.startswith("/assets/sounds/catalog.json")]
    assert catalogue, "the catalogue was read"
    assert page.errors() == []


CATALOGUE = "/assets/sounds/catalog.json"


def test_a_bad_catalogue_offers_only_none(page):
    for override in ({"status": 404}, {"body": "<html>not json</html>"}, {"body": "\ufeff{\"sounds\": {}}"}):
        settings_page(page, settings={**FULL, "soundIncoming": "none", "soundBuddyOnline": "815392-join.mp3"},
                      load={"files": {CATALOGUE: override}})
        assert sound_options(page) == [["none", "None"]], override
        assert sound_options(page, "soundBuddyOnline") == [["none", "None"], ["815392-join.mp3", "Join (missing)"]]
        assert toasts(page) == []
        assert page.errors() == []


def sent_sound(page, load=None, **settings):
    """Sends a message in the plain page under the host's `settings` (the
    full set with those changed): the sounds the page started."""
    settings_page(page, query="", viewport=(1000, 700), settings={**FULL, **settings}, load=load,
                  **{"desktop_api:send": {"value": None},
                     "desktop_api:messages": {"value": {"messages": [], "receipts": [], "typing": False}}})
    page.js("document.querySelector('#buddyList [data-key=\"2\"]').click()")
    settle(page)
    page.js("const ed = document.querySelector('.chat-window .compose-editor');"
            "ed.textContent = 'hello'; ed.dispatchEvent(new Event('input'));"
            "document.querySelector('.chat-window .send-btn').click()")
    settle(page)
    assert len(calls_of(page, "send")) == 1
    return page.harness("sounds")


# The sent message's sound: the file as a path of its own, at the outgoing
# volume (the default for one unreadable); none with sounds off, all muted,
# or no file.
PLAY_CASES = [
    ("a file", {"soundOutgoing": "350126-door.mp3"}, [{"src": "./assets/sounds/350126-door.mp3", "volume": 0.4}]),
    ("a name to escape", {"soundOutgoing": "a b#1.mp3", "volumeOutgoing": 100},
     [{"src": "./assets/sounds/a%20b%231.mp3", "volume": 1}]),
    ("sounds off", {"soundsEnabled": False}, []),
    ("all muted", {"muteAll": True}, []),
    ("none", {"soundOutgoing": "none"}, []),
    ("no file", {"soundOutgoing": None}, []),
    ("an unreadable volume", {"soundOutgoing": "350126-door.mp3", "volumeOutgoing": "loud"},
     [{"src": "./assets/sounds/350126-door.mp3", "volume": 0.75}]),
]


@pytest.mark.parametrize("settings, played", [c[1:] for c in PLAY_CASES], ids=[c[0] for c in PLAY_CASES])
def test_play_rules_paths_and_volumes(page, settings, played):
    assert sent_sound(page, **settings) == played
    assert page.errors() == []


def test_a_preview_plays_though_sounds_are_off(page):
    # a preview: forced, at the slider's unapplied position, sounds off and muted
    settings_page(page, settings={**FULL, "soundsEnabled": False, "muteAll": True})
    set_control(page, "volumeBuddyOnline", "35")
    set_control(page, "soundBuddyOnline", "704215-discovery-chime.mp3")
    click(page, ".preview-sound[data-sound-field='soundBuddyOnline']")
    assert page.harness("sounds") == [{"src": "./assets/sounds/704215-discovery-chime.mp3", "volume": 0.35}]
    assert page.errors() == []


@pytest.mark.parametrize("settings, shown", [
    ({}, ["That sound could not be played by this browser."]),
    ({"alertsEnabled": False}, []),
])
def test_a_refused_start_raises_the_unforced_notice(page, settings, shown):
    sent_sound(page, load={"audio": "refuse"}, **settings)
    settle(page)
    assert toasts(page) == shown, "suppressed like any unforced toast"
    assert page.errors() == []


def test_a_refused_preview_raises_the_unforced_notice(page):
    # forced to play while everything is muted, its refusal notice is not
    settings_page(page, settings={**FULL, "muteAll": True}, load={"audio": "refuse"})
    click(page, ".preview-sound[data-sound-field='soundBuddyOnline']")
    settle(page)
    assert toasts(page) == []
    assert page.errors() == []


def test_sent_and_arriving_messages_play_no_fallback_file(page):
    assert sent_sound(page, soundOutgoing="", soundIncoming="") == []
    assert toasts(page) == []
    assert page.errors() == []


# ---- history ----

def picker(page):
    return page.js("return Array.from(document.querySelectorAll('#historyChatPicker .history-chat-option'),"
                   " (o) => { const b = o.querySelector('input'); return [b.dataset.type, b.dataset.targetId, o.textContent, b.checked]; })")


def tick_box(page, type_, target):
    page.js("document.querySelector(`#historyChatPicker input[data-type='${arguments[0]}'][data-target-id='${arguments[1]}']`).click()",
            type_, target)


def dialog(page):
    return page.js("const d = document.querySelector('.app-confirm-dialog'); if (!d) return null;"
                   "return [d.querySelector('.app-confirm-message').textContent,"
                   " Array.from(d.querySelectorAll('button'), (b) => b.textContent)]")


def test_clearing_chosen_history(page):
    settings_page(page, **{"desktop_api:clear_chats": {"value": {"deleted": 1}}})
    click(page, "[data-settings-view='history']")
    assert picker(page) == [["dm", "2", "Buddy: cy", False], ["dm", "3", "Buddy: Dee", False],
                            ["group", "12", "Group: Weekend", False]]
    click(page, "#historySelectAllButton")
    assert [row[3] for row in picker(page)] == [True] * 3
    click(page, "#historySelectNoneButton")
    assert [row[3] for row in picker(page)] == [False] * 3
    click(page, "#historyClearSelectedButton")
    assert feedback(page) == ["Select at least one conversation to clear.", True]
    assert dialog(page) is None
    # three: the plural question; a refusal sends nothing
    click(page, "#historySelectAllButton")
    click(page, "#historyClearSelectedButton")
    assert dialog(page) == ["Clear encrypted local message history for these 3 conversations? Other participants' "
                            "local copies are not affected.", ["Cancel", "Clear History"]]
    click(page, ".app-confirm-dialog .secondary-btn")
    assert calls_of(page, "clear_chats") == []
    # one: the singular question, then the request and the result
    click(page, "#historySelectNoneButton")
    tick_box(page, "group", "12")
    click(page, "#historyClearSelectedButton")
    assert dialog(page)[0].startswith("Clear encrypted local message history for this conversation?")
    click(page, ".app-confirm-primary")
    (call,) = calls_of(page, "clear_chats")
    assert call["args"]["method"] == "POST"
    assert call["args"]["body"] == {"chats": [{"type": "group", "targetId": 12}]}
    assert feedback(page) == ["History cleared. 1 local message record removed.", False]
    set_rules(page, **{"desktop_api:clear_chats": {"value": {}}})
    click(page, "#historySelectAllButton")
    click(page, "#historyClearSelectedButton")
    click(page, ".app-confirm-primary")
    assert calls_of(page, "clear_chats")[-1]["args"]["body"]["chats"] == [
        {"type": "dm", "targetId": 2}, {"type": "dm", "targetId": 3}, {"type": "group", "targetId": 12}]
    assert feedback(page) == ["History cleared. 0 local message records removed.", False]
    set_rules(page, **{"desktop_api:clear_chats": {"error": "Could not start local history clear: busy"}})
    click(page, "#historyClearSelectedButton")
    click(page, ".app-confirm-primary")
    assert feedback(page) == ["Could not start local history clear: busy", True]
    assert page.errors() == []


def test_the_picker_keeps_ticks_of_listed_conversations(page):
    settings_page(page)
    click(page, "[data-settings-view='history']")
    tick_box(page, "dm", "3")
    tick_box(page, "dm", "2")
    set_rules(page, **{"desktop_api:roster": {"value": {"users": [buddy(3, "di", "away", alias="Dee")]}}})
    tick(page, 4000)
    settle(page)
    assert picker(page) == [["dm", "3", "Buddy: Dee", True], ["group", "12", "Group: Weekend", False]]
    set_rules(page, **{"desktop_api:roster": {"value": {"users": []}}, "desktop_api:groups": {"value": {"groups": []}}})
    tick(page, 4000)
    settle(page)
    assert page.js("return document.getElementById('historyChatPicker').textContent") == \
        "No conversations are available to clear."
    assert page.errors() == []


def test_clearing_resets_the_open_conversation(page):
    messages = {"value": {"messages": [{"id": 4, "isSelf": False, "senderUsername": "cy",
                                        "createdAt": "2026-12-27T10:00:00Z", "body": "hi", "format": None}]}}
    settings_page(page, query="", viewport=(1000, 700), **{"desktop_api:messages": messages,
                                                           "desktop_api:clear_chats": {"value": {"deleted": 3}}})
    page.js("document.querySelector('#buddyList [data-key=\"2\"]').click()")
    settle(page)
    page.js("document.getElementById('desktopSettingsButton').click()")
    click(page, "[data-settings-view='history']")
    set_rules(page, **{"desktop_api:messages": {"hold": True}})
    tick_box(page, "dm", "2")
    click(page, "#historyClearSelectedButton")
    click(page, ".app-confirm-primary")
    assert page.js("return document.querySelectorAll('.chat-window .msg').length") == 0
    assert calls_of(page, "messages")[-1]["args"]["params"]["after"] == "0"
    # the result follows the refresh that clearing runs
    page.js("const h = __pageHarness; for (const c of h.calls) if (c.outcome === 'held') h.settle(c.id, arguments[0]);",
            {"value": {"messages": []}})
    settle(page)
    assert feedback(page) == ["History cleared. 3 local message records removed.", False]
    assert page.errors() == []


# ---- updates ----

def update_controls(page):
    return page.js("const c = document.getElementById('checkUpdatesButton'), i = document.getElementById('installUpdateButton');"
                   "return [document.getElementById('updateStatus').textContent, c.disabled, i.hidden, i.disabled,"
                   " i.dataset.version ?? null, document.getElementById('appVersionGeneral').textContent]")


def held_of(page, command):
    return [c["id"] for c in page.all_calls() if c["command"] == command and c["outcome"] == "held"]


def test_check_and_install(page):
    settings_page(page, desktop_check_update={"hold": True}, desktop_install_update={"hold": True})
    assert update_controls(page) == ["Updates are checked only when requested.", False, True, False, None, "v1.0.0"]
    click(page, "#checkUpdatesButton")
    assert update_controls(page) == ["Checking for signed updates\u2026", True, True, False, None, "v1.0.0"]
    (call,) = held_of(page, "desktop_check_update")
    page.js("__pageHarness.settle(arguments[0], {value: {available: true, currentVersion: '1.0.4', version: '1.1.0'}})", call)
    settle(page)
    assert update_controls(page) == ["Version 1.1.0 is available.", False, False, False, "1.1.0", "v1.0.4"]
    click(page, "#installUpdateButton")
    assert update_controls(page)[:4] == ["Downloading and verifying signed update\u2026", False, False, True]
    (call,) = held_of(page, "desktop_install_update")
    page.js("__pageHarness.settle(arguments[0], {error: ''})", call)
    settle(page)
    assert update_controls(page)[:4] == ["Update installation failed.", False, False, False]
    click(page, "#installUpdateButton")
    (call,) = held_of(page, "desktop_install_update")
    page.js("__pageHarness.settle(arguments[0], {value: {version: '1.1.0'}})", call)
    settle(page)
    assert update_controls(page)[:4] == ["Version 1.1.0 installed. Restarting\u2026", False, False, True]
    # a check that finds nothing hides the install button; a failure shows its text
    set_rules(page, desktop_check_update={"value": {"available": False}})
    click(page, "#checkUpdatesButton")
    assert update_controls(page) == ["Tarnwick Messenger is up to date.", False, True, True, None, "v1.0.0"]
    set_rules(page, desktop_check_update={"error": "The update feed is not signed."})
    click(page, "#checkUpdatesButton")
    assert update_controls(page)[:3] == ["The update feed is not signed.", False, True]
    set_rules(page, desktop_check_update={"error": ""})
    click(page, "#checkUpdatesButton")
    assert update_controls(page)[0] == "Update check failed."
    # a chain of causes breaks beside its arrows, never inside one
    chain = ("Update check failed: the request to https://updates.example.invalid/tarnwick/linux/x86_64/latest.json "
             "failed -> the response body is larger than 256 MiB -> the download was stopped there")
    set_rules(page, desktop_check_update={"error": chain})
    click(page, "#checkUpdatesButton")
    assert update_controls(page)[0] == chain
    # at every width the line can have, each arrow stays on one line
    split = page.js("""
        const s = document.getElementById('updateStatus'), out = [];
        for (let width = 120; width <= 460; width += 2) {
          s.style.width = width + 'px';
          const walk = document.createTreeWalker(s, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode())
            for (let i = n.data.indexOf('-'); i >= 0; i = n.data.indexOf('-', i + 1)) {
              if (n.data[i + 1] !== '>') continue;
              const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 2);
              if (new Set(Array.from(r.getClientRects(), (b) => Math.round(b.top))).size > 1) out.push(width);
            }
        }
        s.style.width = '';
        return out;""")
    assert split == [], f"an arrow is split across two lines at the widths {split}"
    page.screenshot("settings-update-chain.png")
    assert page.errors() == []


# ---- identity ----

def identity_fields(page):
    return page.js("return ['identityBackupPassphrase', 'identityBackupPassphraseConfirm', 'identityBackupExport',"
                   " 'sendIdentityPairingCode', 'sendIdentityPairingStatus'].map((id) => { const e = document.getElementById(id);"
                   " return 'value' in e && e.tagName !== 'DIV' ? e.value : e.textContent; })")


def fill(page, **fields):
    page.js("for (const [id, v] of Object.entries(arguments[0])) document.getElementById(id).value = v;", fields)


def test_the_identity_pane(page):
    settings_page(page, **{
        "desktop_api:identity_export_backup": {"value": {"backup": "tkmbak1:QUJD", "username": ""}},
        "desktop_api:identity_pair_send": {"value": {"message": "", "fingerprint": ""}}})
    click(page, "[data-settings-view='identity']")
    assert page.js("return [identityCurrentName.textContent, identityCurrentFingerprint.textContent]") == ["ann", "a1b2c3"]
    # the mismatch is checked first
    fill(page, identityBackupPassphrase="short", identityBackupPassphraseConfirm="other")
    click(page, "#exportIdentityBackupButton")
    assert feedback(page) == ["Backup passphrases do not match.", True]
    fill(page, identityBackupPassphrase="abcdefghij\u00e9", identityBackupPassphraseConfirm="abcdefghij\u00e9")
    click(page, "#exportIdentityBackupButton")
    assert feedback(page) == ["Backup passphrase must be at least 12 characters.", True]
    assert calls_of(page, "identity_export_backup") == []
    # eleven characters, twelve UTF-16 units: accepted
    phrase = "abcdefghij\U0001F600"
    fill(page, identityBackupPassphrase=phrase, identityBackupPassphraseConfirm=phrase)
    click(page, "#exportIdentityBackupButton")
    (call,) = calls_of(page, "identity_export_backup")
    assert call["args"]["body"] == {"passphrase": phrase} and call["args"]["method"] == "POST"
    assert identity_fields(page)[:3] == ["", "", "tkmbak1:QUJD"]
    assert feedback(page) == ["Encrypted backup generated for ann.", False]
    assert not page.js("return exportIdentityBackupButton.disabled")
    set_rules(page, **{"desktop_api:identity_export_backup": {"error": "Could not build the backup."}})
    fill(page, identityBackupPassphrase="a long passphrase", identityBackupPassphraseConfirm="a long passphrase")
    click(page, "#exportIdentityBackupButton")
    assert feedback(page) == ["Could not build the backup.", True]
    assert identity_fields(page)[:2] == ["a long passphrase", "a long passphrase"]
    # sending to a new device
    click(page, "#sendIdentityToDeviceButton")
    assert identity_fields(page)[4] == "Paste the new device pairing code first."
    assert calls_of(page, "identity_pair_send") == []
    fill(page, sendIdentityPairingCode="  tkmpair1:XYZ \n")
    click(page, "#sendIdentityToDeviceButton")
    (call,) = calls_of(page, "identity_pair_send")
    assert call["args"]["body"] == {"pairingCode": "tkmpair1:XYZ"}
    assert identity_fields(page)[3:] == ["", "Identity sent. Fingerprint: \u2014"]
    set_rules(page, **{"desktop_api:identity_pair_send": {"error": "Device-pairing code has expired. Generate a new code on the new device."}})
    fill(page, sendIdentityPairingCode="tkmpair1:OLD")
    click(page, "#sendIdentityToDeviceButton")
    assert identity_fields(page)[3:] == ["tkmpair1:OLD", "Device-pairing code has expired. Generate a new code on the new device."]
    assert not page.js("return sendIdentityToDeviceButton.disabled")
    assert page.errors() == []


def test_a_long_backup_shows_on_one_line(page):
    # Megabytes of one unbroken word take the engine about a minute to lay
    # out wrapped, with the window frozen; on one line, a few seconds.
    backup = "tkmbak1:" + "Q" * 200000
    settings_page(page, **{"desktop_api:identity_export_backup": {"value": {"backup": backup, "username": "ann"}}})
    click(page, "[data-settings-view='identity']")
    fill(page, identityBackupPassphrase="a long passphrase", identityBackupPassphraseConfirm="a long passphrase")
    click(page, "#exportIdentityBackupButton")
    assert identity_fields(page)[2] == backup
    assert page.js("const f = document.getElementById('identityBackupExport');"
                   " return [f.scrollHeight <= f.clientHeight, f.scrollWidth > f.clientWidth]") == [True, True]


def test_sending_disables_the_button_while_it_runs(page):
    settings_page(page, **{"desktop_api:identity_pair_send": {"hold": True}})
    click(page, "[data-settings-view='identity']")
    fill(page, sendIdentityPairingCode="tkmpair1:XYZ")
    click(page, "#sendIdentityToDeviceButton")
    assert page.js("return sendIdentityToDeviceButton.disabled") is True
    assert identity_fields(page)[4] == "Encrypting identity and sending over Lumerk\u2026"
    (call,) = [c["id"] for c in calls_of(page, "identity_pair_send")]
    page.js("__pageHarness.settle(arguments[0], {value: {message: 'Encrypted identity transfer sent over Lumerk.', fingerprint: 'ff00'}})", call)
    settle(page)
    assert identity_fields(page)[4] == "Encrypted identity transfer sent over Lumerk. Fingerprint: ff00"
    assert page.js("return sendIdentityToDeviceButton.disabled") is False


# ---- the pane switch and the looks ----

def shown_pane(page):
    return page.js("return [Array.from(document.querySelectorAll('#settingsForm [data-settings-pane]')).filter((p) => !p.hidden)"
                   ".map((p) => p.dataset.settingsPane), Array.from(document.querySelectorAll('.settings-sidebar .is-active'),"
                   " (b) => b.dataset.settingsView)]")


def test_screenshots(page):
    blocked = {"value": {"users": [{"id": 9, "username": "spammer"}, {"id": 10, "username": "old-contact"}]}}
    settings_page(page, settings={**FULL, "soundBuddyOffline": "123456-buddy_signoff.wav"},
                  **{"desktop_api:blocked_users": blocked})
    assert shown_pane(page) == [["general"], ["general"]]
    assert page.js("return document.title") == "Messenger Settings"
    page.screenshot("settings-general.png")
    page.js("document.getElementById('settingsFeedback').textContent = 'x';")
    click(page, "[data-settings-view='identity']")
    assert shown_pane(page) == [["identity"], ["identity"]]
    assert feedback(page) == ["", False], "the switch clears the feedback"
    fill(page, sendIdentityPairingCode="tkmpair1:ZXhhbXBsZQ")
    page.screenshot("settings-identity.png")
    click(page, "[data-settings-view='sounds']")
    page.screenshot("settings-sounds.png")
    click(page, "[data-settings-view='history']")
    tick_box(page, "dm", "3")
    page.screenshot("settings-history.png")
    click(page, "[data-settings-view='privacy']")
    assert page.js("return Array.from(document.querySelectorAll('#blockedUsers .blocked-entry'), (e) => e.textContent)") == [
        "spammerUnblock", "old-contactUnblock"]
    page.screenshot("settings-privacy.png")
    settings_page(page, viewport=(520, 560))
    page.screenshot("settings-narrow.png")
    # the floating layout: the side bar as a column beside the pane
    settings_page(page, query="", viewport=(1000, 700))
    page.js("document.getElementById('desktopSettingsButton').click()")
    click(page, "[data-settings-view='sounds']")
    page.screenshot("settings-floating.png")
    assert page.errors() == []
