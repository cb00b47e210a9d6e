"""The page's element ids and form field names, each looked up in the window
mode that shows it, inside the window (and settings pane) that holds it: a
renamed or moved element fails here, as it would for anything that drives
the page by its ids."""

import pytest

from test_session import host, session

# id -> where it lives: the static window and, in the settings window, the pane.
TOP = ["appShell", "authWindow", "buddyWindow", "groupCreateWindow", "settingsWindow", "desktop", "toastArea"]
AUTH = ["authSignInTab", "authSignUpTab", "authRecoverTab", "loginForm", "signupForm", "recoverForm",
        "startIdentityPairingButton", "identityPairingCode", "copyIdentityPairingCodeButton", "identityPairingStatus",
        "identityBackupImport", "identityBackupImportPassphrase", "importIdentityBackupButton", "authFeedback"]
BUDDY = ["selfUsername", "selfPresenceDot", "statusSelect", "awayEditor", "awayMessage", "setAwayMessage",
         "awayCurrent", "userSearch", "importContactButton", "pendingCount", "pendingRequestList", "buddiesCount",
         "buddySearch", "buddyList", "groupBadge", "groupList", "blockedCount", "blockedRosterList",
         "connectionState", "appVersionRoster", "desktopKelpButton", "desktopCreateGroupButton",
         "desktopSettingsButton", "desktopLogoutButton", "muteAllButton", "installButton"]
GROUP_CREATE = ["groupCreateClose", "groupCreateForm", "groupMemberPicker", "groupCreateFeedback"]
SETTINGS = ["settingsClose", "settingsForm", "settingsFeedback", "settingsCancel"]
PANES = {
    "general": ["appVersionGeneral", "checkUpdatesButton", "installUpdateButton", "updateStatus"],
    "identity": ["identityCurrentName", "identityCurrentFingerprint", "sendIdentityPairingCode",
                 "sendIdentityToDeviceButton", "sendIdentityPairingStatus", "identityBackupPassphrase",
                 "identityBackupPassphraseConfirm", "exportIdentityBackupButton", "identityBackupExport",
                 "copyIdentityBackupButton"],
    "sounds": ["soundIncoming", "soundOutgoing", "soundBuddyOnline", "soundBuddyOffline"],
    "history": ["messageRetentionDays", "historySelectAllButton", "historySelectNoneButton", "historyChatPicker",
                "historyClearSelectedButton"],
    "privacy": ["blockedUsers"],
    "security": ["secureOwnFingerprint", "secureStatusReason", "ownContactInvite", "copyContactInviteButton",
                 "diagAppVersion", "diagLumerkPort", "diagLumerkStartupError", "diagPeerRouteError",
                 "diagLumerkState", "diagRoute", "diagDhtRecord", "diagDhtPublished", "diagRouteDiscovery",
                 "diagDhtRw", "diagDhtFailures", "diagDhtCached", "diagRegistration", "diagTx", "diagRx",
                 "diagDecrypts", "diagDecryptFailures", "diagAcks", "diagPending", "diagRetries", "diagQuarantine",
                 "diagLastTxHash", "diagLastRxHash", "diagCentralDependency", "diagLogFile", "refreshDiagnosticsButton",
                 "proofPeerSelect", "runSecureProofButton", "secureProofResult"],
}
# form -> field names; settings fields by pane
FIELDS = {
    "loginForm": ["identifier"], "signupForm": ["identifier"], "groupCreateForm": ["name"],
}
SETTINGS_FIELDS = {
    "general": ["alertsEnabled", "compactRoster", "muteAll", "presenceNoticesEnabled", "awayAutoReply",
                "shareIdleStatus", "idleMinutes"],
    "sounds": ["soundsEnabled", "soundIncoming", "soundOutgoing", "soundBuddyOnline", "soundBuddyOffline",
               "volumeIncoming", "volumeOutgoing", "volumeBuddyOnline", "volumeBuddyOffline"],
    "history": ["messageRetentionDays"],
}

# What each lookup answers: whether the element exists, the id of the static
# window holding it, its settings pane, and whether its window is shown.
LOOKUP = """
const [id, name, form] = arguments;
const e = name ? document.getElementById(form)?.elements.namedItem(name) : document.getElementById(id);
if (!e || e.nodeType !== 1) return null;
const win = e.closest('.app-window');
const pane = e.closest('[data-settings-pane]');
return [win ? win.id : null, pane ? pane.dataset.settingsPane : null,
        win ? win.getClientRects().length > 0 : e.getClientRects().length > 0];
"""


def load(page, mode, signed_in):
    rules = host(**{"desktop_diagnostics": {"value": {}}, "desktop_close_current": {"value": None}})
    if not signed_in:
        rules["desktop_api:session"] = {"value": session(authenticated=False, user=None)}
    page.load(mode and "?desktop=" + mode, viewport=(1000, 700), clock=True, rules=rules)


def where(page, id=None, name=None, form=None):
    return page.js(LOOKUP, id, name, form)


def test_every_id_is_unique_and_listed(page):
    load(page, "roster", False)
    ids = page.js("return Array.from(document.querySelectorAll('[id]'), (e) => e.id)")
    listed = TOP + AUTH + BUDDY + GROUP_CREATE + SETTINGS + [i for pane in PANES.values() for i in pane]
    assert len(ids) == len(set(ids))
    assert sorted(ids) == sorted(listed)


@pytest.mark.parametrize("mode", ["roster", "settings", "group-create", ""])
def test_the_sign_in_window_signed_out(page, mode):
    load(page, mode, False)
    assert [(i, where(page, i)) for i in AUTH] == [(i, ["authWindow", None, True]) for i in AUTH]
    for form, names in FIELDS.items():
        if form in AUTH:
            assert [where(page, name=n, form=form) for n in names] == [["authWindow", None, True]] * len(names)
    for i in TOP:
        assert where(page, i) is not None, i


@pytest.mark.parametrize("mode, window, ids", [
    ("roster", "buddyWindow", BUDDY),
    ("", "buddyWindow", BUDDY),
    ("group-create", "groupCreateWindow", GROUP_CREATE),
    ("settings", "settingsWindow", SETTINGS),
])
def test_each_window_signed_in(page, mode, window, ids):
    load(page, mode, True)
    assert [(i, where(page, i)) for i in ids] == [(i, [window, None, True]) for i in ids]
    if window == "groupCreateWindow":
        assert where(page, name="name", form="groupCreateForm") == [window, None, True]


@pytest.mark.parametrize("pane", list(PANES))
def test_each_settings_pane(page, pane):
    load(page, "settings", True)
    assert [(i, where(page, i)) for i in PANES[pane]] == [(i, ["settingsWindow", pane, True]) for i in PANES[pane]]
    for name in SETTINGS_FIELDS.get(pane, []):
        assert where(page, name=name, form="settingsForm") == ["settingsWindow", pane, True], name
