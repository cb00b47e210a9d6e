"""The settings window in the real engine, against the scripted bridge and the
manual clock: writing the settings into the form and Apply, the sound choices
and playback, clearing chosen history, the update controls, the Identity pane
and the looks."""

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


def test_smoke(page):
    settings_page(page)
    page.screenshot("smoke.png")
    assert page.errors() == []
