"""The security views in the real engine, against the scripted bridge and the
manual clock: the secure status rows, the evidence grid, the secure transport
proof, the safety-code dialogs and the Security pane's looks."""

import pytest

from test_session import CHATS, buddy, session, set_rules, tick, toasts
from test_settings import FULL, calls_of, click, settle, settings_page

HEX64 = "0123456789abcdef" * 4
DIAGNOSTICS = {
    "appVersion": "1.2.3",
    "lumerk": {"listenerPort": 40123, "startupError": "", "publicInternetReady": True, "privateRouteActive": True,
               "privateRouteFingerprint": "rt-55aa19c0", "dhtReads": 12, "dhtWrites": 4, "dhtFailures": 0,
               "txAppMessages": 9, "txFailures": 3, "rxAppMessages": 7, "lastTxPayloadSha256": HEX64,
               "lastRxPayloadSha256": "f" * 64},
    "secure": {"ownRendezvousRecordKey": "k" * 40, "lastRendezvousPublishedAt": "2026-12-28 03:00:00",
               "lastRouteDiscoverySource": "dht", "cachedRendezvousRecords": 2, "authenticatedDecrypts": 30,
               "deliveredRecipients": 28, "pendingDeliveries": 1, "failedDeliveries": 0},
    "runtime": {"centralServerDependency": False},
}
PASSING = {
    "ok": True, "result": "LUMERK DHT DISCOVERY + E2EE ROUND TRIP VERIFIED", "peerUsername": "cy",
    "centralServerDependency": False, "routeDiscoverySource": "dht", "dhtRendezvousRecordsUsed": 1,
    "dhtLookupObserved": True, "dhtReadsDuringProof": 2, "routeCount": 1, "lumerkTxObserved": True,
    "lumerkTxAppMessagesDuringProof": 1, "lumerkRxObserved": True, "lumerkRxAppMessagesDuringProof": 1,
    "responseReceived": True, "ciphertextMatch": True, "txCiphertextSha256": HEX64,
    "peerReceivedCiphertextSha256": HEX64, "plaintextMatch": True, "txPlaintextSha256": "e" * 64,
    "peerDecryptedPlaintextSha256": "e" * 64,
}
ROSTER = [buddy(1, "bob", "offline"), buddy(2, "cy", "online"), buddy(3, "di", "away", alias="Dee")]

# The web view's message and yes/no boxes, recorded; each yes/no box takes
# the next answer of the list.
STUB_BOXES = """
    window.__boxes = []; window.__answers = arguments[0];
    window.alert = (m) => { window.__boxes.push(['message', m]); };
    window.confirm = (m) => { window.__boxes.push(['yes/no', m]); return window.__answers.shift() === true; };
"""


def security_page(page, roster=ROSTER, diagnostics=DIAGNOSTICS, **rules):
    base = {"desktop_api:roster": {"value": {"users": roster}},
            "desktop_api:contact_invite": {"value": {"invite": "tkminv1:cnZrZXk"}},
            "desktop_diagnostics": {"value": diagnostics}, **rules}
    return settings_page(page, **base)


def cells(page, *ids):
    return page.js("return arguments[0].map((id) => document.getElementById(id).textContent)", list(ids))


def proof_options(page):
    return page.js("return Array.from(proofPeerSelect.options, (o) => [o.value, o.textContent])")


def proof_result(page):
    return page.js("return secureProofResult.textContent")


@pytest.mark.parametrize("secure, fingerprint, reason, line", [
    (None, "Unavailable", ["Private identity is available on this device.", False],
     ["Connected \u2022 secure transport initializing", True]),
    ({"ready": True, "fingerprint": "a1b2c3d4", "reason": None}, "a1b2c3d4",
     ["Private identity is available on this device.", False], ["Lumerk \u2022 E2EE", False]),
    ({"ready": False, "fingerprint": None, "reason": "Secure messaging is locked."}, "Unavailable",
     ["Secure messaging is locked.", True], ["Lumerk \u2022 secure identity locked", True]),
])
def test_the_secure_status_rows_and_the_connection_line(page, secure, fingerprint, reason, line):
    answer = session()
    if secure is None:
        del answer["secure"]
    else:
        answer["secure"] = secure
    security_page(page, query="", viewport=(1000, 700), **{"desktop_api:session": {"value": answer}})
    assert page.js("return secureOwnFingerprint.textContent") == fingerprint
    assert page.js("const r = secureStatusReason; return [r.textContent, r.classList.contains('is-error')]") == reason
    state = page.js("const c = connectionState; return [c.textContent, c.classList.contains('is-bad'), getComputedStyle(c).color]")
    assert state[:2] == line
    if line[1]:
        assert state[2] == "rgb(141, 30, 30)"
    assert page.errors() == []


def test_the_evidence_grid_fills_and_a_failure_touches_one_row(page):
    security_page(page)
    # a window's start after sign-in already asked for the diagnostics
    assert len(calls_of(page, "desktop_diagnostics")) == 1
    assert cells(page, "appVersionGeneral", "appVersionRoster", "diagAppVersion", "diagLumerkPort", "diagLumerkState",
                 "diagRoute", "diagDhtRecord", "diagTx", "diagDhtRw", "diagLastTxHash", "diagCentralDependency") == [
        "v1.2.3", "v1.2.3", "1.2.3", "40123", "Lumerk online", "rt-55aa19c0", "k" * 32 + "\u2026", "9 (3 failed)",
        "12 / 4", "0123456789ab\u202689abcdef", "NONE"]
    # choosing the pane refreshes the evidence and the own invite
    click(page, "[data-settings-view='security']")
    assert len(calls_of(page, "desktop_diagnostics")) == 2
    assert page.js("return ownContactInvite.value") == "tkminv1:cnZrZXk"
    set_rules(page, **{"desktop_diagnostics": {"error": "diagnostics are switched off"},
                       "desktop_api:contact_invite": {"error": "Lumerk rendezvous record is not published yet."}})
    click(page, "#refreshDiagnosticsButton")
    assert len(calls_of(page, "desktop_diagnostics")) == 3
    assert cells(page, "diagLumerkState", "diagTx", "diagAppVersion") == [
        "Diagnostics unavailable: diagnostics are switched off", "9 (3 failed)", "1.2.3"]
    # the invite box shows an invite failure as its placeholder
    click(page, "[data-settings-view='general']")
    click(page, "[data-settings-view='security']")
    assert page.js("return [ownContactInvite.value, ownContactInvite.placeholder]") == [
        "", "Lumerk rendezvous record is not published yet."]
    # no timer refreshes the evidence
    tick(page, 60000)
    settle(page)
    assert len(calls_of(page, "desktop_diagnostics")) == 4
    assert page.errors() == []


def test_the_invite_box_says_why_and_fills_itself(page):
    unpublished = ("Lumerk identity directory is not published yet. Wait for Lumerk to become ready, "
                   "then try again.")
    security_page(page, **{"desktop_api:contact_invite": {"error": unpublished}})
    click(page, "[data-settings-view='security']")
    assert page.js("return [ownContactInvite.value, ownContactInvite.placeholder]") == ["", unpublished]
    # A click before there is an invite says why instead of doing nothing.
    click(page, "#copyContactInviteButton")
    settle(page)
    assert unpublished in toasts(page)
    # Once the directory is published the box fills itself.
    set_rules(page, **{"desktop_api:contact_invite": {"value": {"invite": "tkminv1:cnZrZXk"}}})
    tick(page, 3000)
    settle(page)
    assert page.js("return ownContactInvite.value") == "tkminv1:cnZrZXk"
    assert page.errors() == []


def test_the_state_row_and_the_invite_box_follow_the_networks_state(page):
    # The session answer's network object, as the host gives it in each state.
    def network(line, status, route=False):
        return {"desktop_api:session": {"value": {**session(settings=dict(FULL)),
                                                  "network": {"line": line, "privateRouteActive": route,
                                                              "status": status}}}}
    unreachable = "Lumerk unreachable: no bootstrap node answered"
    waiting = "Lumerk identity directory is not published yet. Lumerk is connecting to the network; the invite " \
              "appears here once it is ready."
    gone = ("Lumerk identity directory is not published yet. Lumerk unreachable: no bootstrap node answered. The "
            "invite appears here once Lumerk reaches the network.")
    # The diagnostics, read when the pane is chosen, carry the same state.
    discovering = {**DIAGNOSTICS, "lumerk": {**DIAGNOSTICS["lumerk"], "publicInternetReady": False,
                                             "privateRouteActive": False,
                                             "status": "Lumerk: attached \u2022 discovering network\u2026"}}
    security_page(page, diagnostics=discovering,
                  **network("Connecting to Lumerk\u2026", "Lumerk: attached \u2022 discovering network\u2026"),
                  **{"desktop_api:contact_invite": {"error": waiting}})
    click(page, "[data-settings-view='security']")
    settle(page)
    assert cells(page, "diagLumerkState") == ["Lumerk: attached \u2022 discovering network\u2026"]
    assert page.js("return ownContactInvite.placeholder") == waiting
    # The state changes: the next poll (a nudge, or the 4 s timer) shows it
    # in the row and asks the invite box's reason again.
    assert cells(page, "diagRoute") == ["INACTIVE"]
    set_rules(page, **network(unreachable, unreachable), **{"desktop_api:contact_invite": {"error": gone}},
              desktop_diagnostics={"value": {**discovering, "lumerk": {**discovering["lumerk"], "status": unreachable}}})
    page.js("window.dispatchEvent(new Event('tarnwick-nudge'))")
    settle(page)
    assert cells(page, "diagLumerkState") == [unreachable]
    assert page.js("return [ownContactInvite.value, ownContactInvite.placeholder]") == ["", gone]
    # Ready: the grid's route row, read again with the state, says the same as
    # the state row beside it.
    ready = "Lumerk: READY \u2022 private route active"
    set_rules(page, **network(None, ready, True),
              **{"desktop_api:contact_invite": {"value": {"invite": "tkminv1:cnZrZXk"}}},
              desktop_diagnostics={"value": {**DIAGNOSTICS, "lumerk": {**DIAGNOSTICS["lumerk"], "status": ready}}})
    tick(page, 4000)
    settle(page)
    assert cells(page, "diagLumerkState") == [ready]
    assert cells(page, "diagRoute") == ["rt-55aa19c0"]
    assert page.js("return ownContactInvite.value") == "tkminv1:cnZrZXk"
    assert page.errors() == []


def test_the_proof_buddy_choice(page):
    security_page(page)
    assert proof_options(page) == [["2", "cy"], ["3", "di"]]
    page.js("proofPeerSelect.value = '3'")
    # a roster refresh keeps the chosen buddy while it is listed
    set_rules(page, **{"desktop_api:roster": {"value": {"users": [buddy(2, "cy"), buddy(3, "di", "online"), buddy(4, "eve")]}}})
    tick(page, 4000)
    settle(page)
    assert proof_options(page) == [["2", "cy"], ["3", "di"], ["4", "eve"]]
    assert page.js("return proofPeerSelect.value") == "3"
    # every buddy offline: all of them, marked
    set_rules(page, **{"desktop_api:roster": {"value": {"users": [buddy(1, "bob", "offline"), buddy(2, "cy", "offline")]}}})
    tick(page, 4000)
    settle(page)
    assert proof_options(page) == [["1", "bob (offline)"], ["2", "cy (offline)"]]
    assert page.errors() == []


def test_no_buddy_means_no_proof(page):
    security_page(page, roster=[])
    assert proof_options(page) == []
    click(page, "#runSecureProofButton")
    assert proof_result(page) == "Choose a buddy first."
    assert calls_of(page, "desktop_run_secure_proof") == []
    assert page.errors() == []


def test_while_the_proof_runs_nothing_else_polls(page):
    security_page(page, **{"desktop_run_secure_proof": {"hold": True}})
    page.js("proofPeerSelect.value = '3'")
    click(page, "#runSecureProofButton")
    (call,) = calls_of(page, "desktop_run_secure_proof")
    assert call["args"] == {"peerId": 3}
    assert page.js("return [runSecureProofButton.disabled, secureProofResult.textContent]") == [
        True, "Running encrypted Lumerk challenge\u2026"]
    base = len(page.all_calls())
    tick(page, 50000)
    settle(page)
    assert page.all_calls()[base:] == [], "no refresh, chat poll or heartbeat"
    diagnostics = len(calls_of(page, "desktop_diagnostics"))
    page.js("__pageHarness.settle(arguments[0], {value: arguments[1]})", call["id"], PASSING)
    settle(page)
    lines = proof_result(page).split("\n")
    assert len(lines) == 17 and lines[0] == "LUMERK DHT DISCOVERY + E2EE ROUND TRIP VERIFIED" and lines[1] == "Peer: cy"
    assert lines[11] == "  TX:   " + HEX64, "hashes print whole"
    assert page.js("return runSecureProofButton.disabled") is False
    assert len(calls_of(page, "desktop_diagnostics")) == diagnostics + 1
    base = len(page.all_calls())
    tick(page, 4000)
    settle(page)
    assert "roster" in [c.get("action") for c in page.all_calls()[base:]], "polling goes on"
    # a failure: the two-line report, and the same clean-up
    set_rules(page, **{"desktop_run_secure_proof": {"error": "No live Lumerk route for that buddy."}})
    click(page, "#runSecureProofButton")
    assert proof_result(page) == "SECURE TRANSPORT PROOF FAILED\nNo live Lumerk route for that buddy."
    assert page.js("return runSecureProofButton.disabled") is False
    assert len(calls_of(page, "desktop_diagnostics")) == diagnostics + 2
    assert page.errors() == []


# ---- safety codes ----

def boxes(page):
    return page.js("return window.__boxes")


# Opens the conversation of a row of the buddy list (`list`: its id) and
# chooses `item` in the conversation window's menu, as a user does; then
# lets the dialogs that follow run to their end.
CONVERSATION_MENU = """
    const [list, key, item] = arguments;
    const row = document.querySelector(`#${list} [data-key="${key}"]`);
    const title = row.querySelector('.buddy-name').textContent;
    row.click();
    const win = Array.from(document.querySelectorAll('.chat-window'))
      .find((w) => w.querySelector('.titlebar-title').textContent === title);
    win.querySelector('.titlebar .chat-menu').click();
    Array.from(document.querySelectorAll('.context-menu button')).find((b) => b.textContent === item).click();
"""


def from_conversation_menu(page, list_id, key, item, answers):
    page.js(STUB_BOXES, list(answers))
    page.js(CONVERSATION_MENU, list_id, key, item)
    page.wait("return __pageHarness.calls.every((c) => c.outcome !== 'pending')", "the dialog's calls")
    settle(page)


def show_peer(page, id, *answers):
    from_conversation_menu(page, "buddyList", id, "Show Safety Code", answers)


def show_group(page, *answers):
    from_conversation_menu(page, "groupList", "12", "Group Safety Codes", answers)


PEER = {"peerId": 2, "username": "cy", "verified": False, "safetyCode": "12345 67890 13579", "fingerprint": "ab"}


def test_a_buddys_safety_code(page):
    security_page(page, query="", viewport=(1000, 700), **CHATS, **{
        "desktop_api:session": {"value": session(settings={**FULL, "muteAll": True})},
        "desktop_peer_security": {"value": {**PEER, "verified": True}},
        "desktop_verify_peer": {"value": {**PEER, "verified": True}}})
    # verified already: one message box with the mark, nothing asked
    show_peer(page, 2)
    (box,) = boxes(page)
    assert box[0] == "message" and box[1].startswith("cy safety code:\n\n12345 67890 13579\n\n")
    assert box[1].endswith("\n\n\u2713 This identity is verified on this device.")
    assert calls_of(page, "desktop_peer_security")[0]["args"] == {"peerId": 2}
    assert calls_of(page, "desktop_verify_peer") == []
    set_rules(page, **{"desktop_peer_security": {"value": PEER}})
    # no: nothing happens
    show_peer(page, 2, False)
    (box,) = boxes(page)
    assert box[0] == "yes/no" and box[1].endswith("\n\nDo the codes match exactly?")
    assert calls_of(page, "desktop_verify_peer") == [] and toasts(page) == []
    # yes: the verify call and a notice that shows although everything is muted
    show_peer(page, 2, True)
    assert [c["args"] for c in calls_of(page, "desktop_verify_peer")] == [{"peerId": 2}]
    assert toasts(page) == ["cy verified for end-to-end encrypted messages."]
    set_rules(page, **{"desktop_peer_security": {"error": "That contact is not present in the local trust store."}})
    show_peer(page, 3)
    assert boxes(page) == []
    assert toasts(page)[-1] == "That contact is not present in the local trust store."
    assert page.errors() == []


def test_a_groups_safety_codes(page):
    members = [{"id": 4, "username": "eve", "verified": False, "missingIdentity": True},
               {"id": 5, "username": "fay", "verified": True, "safetyCode": "111", "fingerprint": "aa"},
               {"id": 6, "peerId": 16, "username": "gil", "verified": False, "safetyCode": "222", "fingerprint": "bb"},
               {"id": 8, "username": "hal", "verified": False, "safetyCode": "333", "fingerprint": "cc"}]
    security_page(page, query="", viewport=(1000, 700), **CHATS, **{
        "desktop_api:session": {"value": session(settings={**FULL, "alertsEnabled": False})},
        "desktop_group_security": {"value": {"members": members}},
        "desktop_verify_group_member": {"value": {"verified": True}}})
    show_group(page, True, False)
    seen = boxes(page)
    assert [kind for kind, _ in seen] == ["message", "yes/no", "yes/no"], "the verified member is skipped"
    assert seen[0][1] == "eve: secure identity is not available yet. They must sign in with the secure desktop client first."
    assert seen[1][1].startswith("gil safety code:\n\n222\n\n") and seen[2][1].startswith("hal safety code:")
    (verify,) = calls_of(page, "desktop_verify_group_member")
    assert verify["args"] == {"groupId": "12", "peerId": 16}
    assert [c["args"] for c in calls_of(page, "desktop_group_security")] == [{"groupId": "12"}] * 2
    # the host still answers with the old flags: three open, plural
    assert toasts(page) == ["3 group member identities are not manually verified (optional)."]
    set_rules(page, **{"desktop_group_security": {"value": {"members": [members[1], members[0]]}}})
    show_group(page)
    assert toasts(page)[-1] == "1 group member identity is not manually verified (optional)."
    set_rules(page, **{"desktop_group_security": {"value": {"members": [members[1]]}}})
    show_group(page)
    assert boxes(page) == []
    assert toasts(page)[-1] == "All available group identities are manually verified."
    set_rules(page, **{"desktop_group_security": {"value": {"members": "none"}}})
    show_group(page)
    assert boxes(page) == [["message", "No other group member Safety Codes are available. Verification is optional."]]
    # a failure ends the walk with a notice
    set_rules(page, **{"desktop_group_security": {"value": {"members": members}},
                       "desktop_verify_group_member": {"error": "Invalid group ID."}})
    before = len(calls_of(page, "desktop_group_security"))
    show_group(page, True, True)
    assert len(boxes(page)) == 2, "no box after the failure"
    assert len(calls_of(page, "desktop_group_security")) == before + 1
    assert toasts(page)[-1] == "Invalid group ID."
    assert page.errors() == []


def test_screenshot_after_a_proof(page):
    security_page(page, **{"desktop_run_secure_proof": {"value": PASSING}})
    click(page, "[data-settings-view='security']")
    page.js("proofPeerSelect.value = '2'")
    click(page, "#runSecureProofButton")
    assert proof_result(page).startswith("LUMERK DHT DISCOVERY")
    page.js("const r = secureProofResult; r.scrollIntoView({block: 'end'});")
    page.screenshot("settings-security.png")
    page.js("document.querySelector('.settings-content').scrollTop = 0;")
    page.screenshot("settings-security-top.png")
    # the floating layout: the grid in two columns
    security_page(page, query="", viewport=(1000, 700))
    page.js("document.getElementById('desktopSettingsButton').click()")
    click(page, "[data-settings-view='security']")
    page.js("document.getElementById('diagLumerkState').scrollIntoView({block: 'start'});")
    page.screenshot("settings-security-floating.png")
    assert page.errors() == []
