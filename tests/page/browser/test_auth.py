"""The sign-in window in the real engine, against the scripted bridge and the
manual clock: its tabs, signing in and up, pairing onto this device, restoring
a backup and copying the pairing code."""

import pytest
from selenium.webdriver.common.by import By

from test_session import host, session, set_rules, tick, toasts

SIGNED_OUT = session(authenticated=False, user=None, localIdentity=None)
PAIRED_USER = {"id": 9, "username": "ann", "status": "online", "awayMessage": ""}
SIGNED_IN_SESSION = session()


def signed_out(page, query="?desktop=roster", viewport=(1000, 700), **rules):
    page.load(query, viewport=viewport, clock=True,
              rules=host(**{"desktop_api:session": {"value": SIGNED_OUT}, **rules}))
    return page


def feedback(page):
    return page.js("const f = document.getElementById('authFeedback');"
                   "return [f.textContent, f.classList.contains('is-error')]")


def shown_view(page):
    return page.js(
        "const ids = ['loginForm', 'signupForm', 'recoverForm'];"
        "const tabs = ['authSignInTab', 'authSignUpTab', 'authRecoverTab'];"
        "return [ids.filter((id) => !document.getElementById(id).hidden),"
        " tabs.filter((id) => document.getElementById(id).classList.contains('is-active'))]")


def field(page, form):
    return page.driver.find_element(By.CSS_SELECTOR, f"#{form} [name=identifier]")


def submit(page, form):
    page.driver.find_element(By.CSS_SELECTOR, f"#{form} button[type=submit]").click()


def value(page, id):
    return page.js("return document.getElementById(arguments[0]).value", id)


def status(page):
    return page.js("return document.getElementById('identityPairingStatus').textContent")


def settle_all(page):
    page.run("for (let i = 0; i < 10; i++) await Promise.resolve();")


def calls_of(page, action):
    return [c for c in page.calls() if c.get("action") == action]


def signed_in_now(page):
    return page.js("return [document.body.classList.contains('auth-active'),"
                   " document.getElementById('authWindow').hidden,"
                   " document.getElementById('buddyWindow').hidden]") == [False, True, False]


# ---- tabs ----

def test_tabs_show_one_view_clear_feedback_and_keep_fields(page):
    signed_out(page)
    assert shown_view(page) == [["loginForm"], ["authSignInTab"]]
    field(page, "loginForm").send_keys("ann")
    page.js("document.getElementById('identityBackupImport').value = 'tkmbak1:abc';"
            "document.getElementById('authFeedback').textContent = 'old';")
    for tab, form in [("authSignUpTab", "signupForm"), ("authRecoverTab", "recoverForm"),
                      ("authSignInTab", "loginForm")]:
        page.driver.find_element(By.ID, tab).click()
        assert shown_view(page) == [[form], [tab]]
        assert feedback(page) == ["", False]
        page.js("document.getElementById('authFeedback').textContent = 'old';")
    assert field(page, "loginForm").get_attribute("value") == "ann"
    assert value(page, "identityBackupImport") == "tkmbak1:abc"


def test_recover_scrolls_back_to_its_top(page):
    signed_out(page, viewport=(280, 480))
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.run("await new Promise((r) => requestAnimationFrame(r));")
    page.js("document.getElementById('recoverForm').scrollTop = 200;")
    assert page.js("return document.getElementById('recoverForm').scrollTop") > 0
    page.driver.find_element(By.ID, "authSignInTab").click()
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    assert page.js("return document.getElementById('recoverForm').scrollTop") == 0


@pytest.mark.parametrize("tab, form", [("authSignUpTab", "signupForm"), ("authRecoverTab", "recoverForm"),
                                       ("authSignInTab", "loginForm")])
def test_a_tab_picks_the_view(page, tab, form):
    signed_out(page)
    assert shown_view(page)[0] == ["loginForm"]
    page.driver.find_element(By.ID, tab).click()
    assert shown_view(page)[0] == [form]


def sign_in_by_form(page):
    """Signs in as ann through the sign-in form, as a user does."""
    set_rules(page, **{"desktop_api:session": {"value": SIGNED_IN_SESSION}})
    field(page, "loginForm").send_keys("ann")
    submit(page, "loginForm")
    page.wait("return !document.body.classList.contains('auth-active')", "the session entry")
    settle_all(page)


def test_a_sign_out_shows_the_sign_in_view(page):
    signed_out(page, **{"desktop_api:identity_sign_in": {"value": {"session": SIGNED_IN_SESSION}},
                        "desktop_api:logout": {"value": None}})
    page.driver.find_element(By.ID, "authSignUpTab").click()
    page.driver.find_element(By.ID, "authSignInTab").click()
    sign_in_by_form(page)
    page.js("document.getElementById('desktopLogoutButton').click()")
    page.wait("return document.body.classList.contains('auth-active')", "the sign-out")
    assert shown_view(page) == [["loginForm"], ["authSignInTab"]]


# ---- sign in and sign up ----

SUBMITS = [("loginForm", "identity_sign_in", "Signing in\u2026"),
           ("signupForm", "identity_sign_up", "Creating local identity\u2026")]


@pytest.mark.parametrize("form, action, progress", SUBMITS, ids=["sign-in", "sign-up"])
def test_submit_success_enters_the_session(page, form, action, progress):
    signed_out(page, **{f"desktop_api:{action}": {"hold": True}})
    if form == "signupForm":
        page.driver.find_element(By.ID, "authSignUpTab").click()
    field(page, form).send_keys("  ann  ")
    submit(page, form)
    page.wait(f"return __pageHarness.calls.some((c) => c.action === '{action}')", "the identity call")
    assert feedback(page) == [progress, False]
    [call] = calls_of(page, action)
    assert (call["args"]["method"], call["args"]["body"]) == ("POST", {"displayName": "ann"})
    set_rules(page, **{"desktop_api:session": {"value": SIGNED_IN_SESSION}})
    page.js("__pageHarness.settle(arguments[0], {value: {session: arguments[1]}})", call["id"], SIGNED_IN_SESSION)
    page.wait("return !document.body.classList.contains('auth-active')", "the session entry")
    settle_all(page)
    assert signed_in_now(page)
    assert field(page, form).get_attribute("value") == ""
    assert feedback(page) == ["", False]
    assert page.js("return document.getElementById('selfUsername').textContent") == "ann"


@pytest.mark.parametrize("form, action, progress", SUBMITS, ids=["sign-in", "sign-up"])
def test_submit_failure_shows_the_host_text_and_keeps_the_field(page, form, action, progress):
    refusal = ("No local identity named ann exists. Use Sign Up to create it." if form == "loginForm"
               else "A local identity named ann already exists. Use Sign In instead.")
    signed_out(page, **{f"desktop_api:{action}": {"error": refusal}})
    if form == "signupForm":
        page.driver.find_element(By.ID, "authSignUpTab").click()
    field(page, form).send_keys("ann")
    submit(page, form)
    page.wait("return document.getElementById('authFeedback').classList.contains('is-error')", "the refusal")
    assert feedback(page) == [refusal, True]
    assert field(page, form).get_attribute("value") == "ann"
    assert shown_view(page)[0] == [form]
    assert page.js("return document.body.classList.contains('auth-active')") is True


def test_name_limit_and_spaces_only(page):
    refusal = "Display name must be between 1 and 48 characters."
    signed_out(page, **{"desktop_api:identity_sign_in": {"error": refusal}})
    name = field(page, "loginForm")
    name.send_keys("x" * 49)
    assert name.get_attribute("value") == "x" * 48
    page.js("arguments[0].value = '   '", name)
    submit(page, "loginForm")
    page.wait("return document.getElementById('authFeedback').classList.contains('is-error')", "the refusal")
    [call] = calls_of(page, "identity_sign_in")
    assert call["args"]["body"] == {"displayName": ""}
    assert feedback(page) == [refusal, True]


def test_an_empty_name_is_stopped_by_the_form_check(page):
    signed_out(page)
    page.driver.find_element(By.CSS_SELECTOR, "#loginForm button[type=submit]").click()
    settle_all(page)
    assert calls_of(page, "identity_sign_in") == []


def test_local_identity_name_fills_the_sign_in_field(page):
    page.load("?desktop=roster", clock=True, rules=host(**{"desktop_api:session": {"value": session(
        authenticated=False, user=None, localIdentity={"id": 7, "username": "Ann Local"})}}))
    assert field(page, "loginForm").get_attribute("value") == "Ann Local"
    assert field(page, "signupForm").get_attribute("value") == ""


# ---- pairing ----

def start_pairing(page, expires=600, code="tkmpair1:first"):
    set_rules(page, **{"desktop_api:identity_pair_start": {"value": {"pairingCode": code, "expiresInSeconds": expires}}})
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.driver.find_element(By.ID, "startIdentityPairingButton").click()
    settle_all(page)


def pair_polls(page):
    return len(calls_of(page, "identity_pair_status"))


@pytest.mark.parametrize("expires, minutes", [(600, 10), (None, 10), (0, 10), (150, 3)])
def test_start_pairing_shows_code_and_expiry(page, expires, minutes):
    signed_out(page, **{"desktop_api:identity_pair_status": {"hold": True}})
    start_pairing(page, expires)
    assert value(page, "identityPairingCode") == "tkmpair1:first"
    assert status(page) == f"Waiting for transfer. Code expires in {minutes} minutes."
    [start] = calls_of(page, "identity_pair_start")
    assert (start["args"]["method"], start["args"]["body"]) == ("POST", {})
    assert pair_polls(page) == 1
    [poll] = calls_of(page, "identity_pair_status")
    assert (poll["args"]["method"], poll["args"]["body"]) == ("GET", None)


def test_pairing_polls_every_second_and_shows_each_answer(page):
    signed_out(page, **{"desktop_api:identity_pair_status": {"value": {"message": "", "active": True}}})
    start_pairing(page)
    assert status(page) == "Waiting for identity transfer\u2026"
    assert pair_polls(page) == 1
    tick(page, 999)
    assert pair_polls(page) == 1
    tick(page, 1)
    assert pair_polls(page) == 2
    expired = "Pairing code expired. Start pairing again to generate a new one."
    set_rules(page, **{"desktop_api:identity_pair_status": {"value": {"message": expired, "pairingCode": ""}}})
    tick(page, 1000)
    assert status(page) == expired
    assert value(page, "identityPairingCode") == "tkmpair1:first"
    set_rules(page, **{"desktop_api:identity_pair_status": {"value": {"active": False, "pairingCode": "tkmpair1:new"}}})
    tick(page, 1000)
    assert (status(page), value(page, "identityPairingCode")) == ("", "tkmpair1:new")
    set_rules(page, **{"desktop_api:identity_pair_status": {"error": "Lumerk pairing is unavailable."}})
    tick(page, 1000)
    assert status(page) == "Lumerk pairing is unavailable."
    tick(page, 2000)
    assert pair_polls(page) == 7
    assert page.errors() == []


def test_start_twice_leaves_one_poll_and_a_failed_start_keeps_it(page):
    signed_out(page, **{"desktop_api:identity_pair_status": {"value": {"active": True}}})
    start_pairing(page)
    start_pairing(page, code="tkmpair1:second")
    assert value(page, "identityPairingCode") == "tkmpair1:second"
    base = pair_polls(page)
    tick(page, 3000)
    assert pair_polls(page) == base + 3
    set_rules(page, **{"desktop_api:identity_pair_start": {"error": "Pairing could not start."}})
    page.driver.find_element(By.ID, "startIdentityPairingButton").click()
    settle_all(page)
    assert status(page) == "Pairing could not start."
    assert page.js("return document.getElementById('startIdentityPairingButton').disabled") is False
    base = pair_polls(page)
    tick(page, 2000)
    assert pair_polls(page) == base + 2


def test_a_failed_first_start_starts_no_poll(page):
    refusal = "Sign out before pairing an identity onto this device."
    signed_out(page, **{"desktop_api:identity_pair_start": {"error": refusal}})
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.driver.find_element(By.ID, "startIdentityPairingButton").click()
    settle_all(page)
    assert status(page) == refusal
    tick(page, 5000)
    assert pair_polls(page) == 0


def test_start_pairing_is_disabled_while_its_call_runs(page):
    signed_out(page, **{"desktop_api:identity_pair_start": {"hold": True},
                        "desktop_api:identity_pair_status": {"value": {"active": True}}})
    page.driver.find_element(By.ID, "authRecoverTab").click()
    button = page.driver.find_element(By.ID, "startIdentityPairingButton")
    button.click()
    settle_all(page)
    assert button.get_attribute("disabled") is not None
    [call] = calls_of(page, "identity_pair_start")
    page.js("__pageHarness.settle(arguments[0], {value: {pairingCode: 'tkmpair1:x'}})", call["id"])
    settle_all(page)
    assert button.get_attribute("disabled") is None


def test_completed_without_a_session_polls_on_then_completion_enters(page):
    signed_out(page, **{"desktop_api:identity_pair_status": {"value": {"completed": True,
                                                                        "session": {"authenticated": False}}}})
    start_pairing(page)
    tick(page, 2000)
    assert pair_polls(page) == 3
    assert page.js("return document.body.classList.contains('auth-active')") is True
    paired = session(user=dict(PAIRED_USER))
    set_rules(page, **{"desktop_api:session": {"value": paired},
                       "desktop_api:identity_pair_status": {"value": {"completed": True, "username": "",
                                                                     "message": "Identity received.",
                                                                     "session": paired}}})
    tick(page, 1000)
    page.wait("return !document.body.classList.contains('auth-active')", "the session entry")
    settle_all(page)
    assert signed_in_now(page)
    assert toasts(page) == ["Paired identity ann."]
    # one heartbeat of the pairing and the one of the polling start
    assert len(calls_of(page, "heartbeat")) == 2
    base = pair_polls(page)
    tick(page, 5000)
    assert pair_polls(page) == base


def test_completion_toasts_the_answer_name(page):
    paired = session(user=dict(PAIRED_USER))
    signed_out(page, **{"desktop_api:identity_pair_status": {"value": {"completed": True, "username": "Ann Paired",
                                                                        "session": paired}}})
    set_rules(page, **{"desktop_api:session": {"value": paired}})
    start_pairing(page)
    page.wait("return !document.body.classList.contains('auth-active')", "the session entry")
    settle_all(page)
    assert toasts(page) == ["Paired identity Ann Paired."]


def test_signing_in_another_way_stops_the_pairing_poll(page):
    signed_out(page, **{"desktop_api:identity_pair_status": {"value": {"active": True}},
                        "desktop_api:identity_sign_in": {"value": {"session": SIGNED_IN_SESSION}}})
    start_pairing(page)
    page.driver.find_element(By.ID, "authSignInTab").click()
    sign_in_by_form(page)
    base = pair_polls(page)
    tick(page, 5000)
    assert pair_polls(page) == base


# ---- restore ----

def fill_restore(page, backup, passphrase):
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.js("document.getElementById('identityBackupImport').value = arguments[0];"
            "document.getElementById('identityBackupImportPassphrase').value = arguments[1];", backup, passphrase)
    # Clicked from the page: a click by position could miss the button while
    # the pairing status above it was still changing the form's layout.
    page.js("document.getElementById('importIdentityBackupButton').click()")
    settle_all(page)


@pytest.mark.parametrize("backup, passphrase", [("", "long passphrase"), ("tkmbak1:abc", ""), ("  \n ", "x")])
def test_restore_needs_backup_and_passphrase(page, backup, passphrase):
    signed_out(page)
    fill_restore(page, backup, passphrase)
    assert feedback(page) == ["Paste the encrypted backup and enter its passphrase.", True]
    assert page.calls() == []


def test_restore_success_empties_both_and_enters(page):
    signed_out(page, **{"desktop_api:identity_import_backup": {"value": {"session": SIGNED_IN_SESSION}}})
    set_rules(page, **{"desktop_api:session": {"value": SIGNED_IN_SESSION}})
    fill_restore(page, "  tkmbak1:abc\n", " pass phrase ")
    page.wait("return !document.body.classList.contains('auth-active')", "the session entry")
    settle_all(page)
    [call] = calls_of(page, "identity_import_backup")
    assert (call["args"]["method"], call["args"]["body"]) == (
        "POST", {"backup": "tkmbak1:abc", "passphrase": " pass phrase "})
    assert (value(page, "identityBackupImport"), value(page, "identityBackupImportPassphrase")) == ("", "")
    assert signed_in_now(page)
    assert feedback(page) == ["", False]
    assert len(calls_of(page, "heartbeat")) == 2


def test_a_long_backup_pasted_stays_on_one_line(page):
    # The backup of a long history is megabytes of one unbroken word: laid
    # out wrapped, the engine takes about a minute over it, with the window
    # frozen; on one line, a few seconds.
    signed_out(page)
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.js("document.getElementById('identityBackupImport').value = 'tkmbak1:' + 'A'.repeat(200000);")
    assert page.js("const f = document.getElementById('identityBackupImport');"
                   " return [f.scrollHeight <= f.clientHeight, f.scrollWidth > f.clientWidth]") == [True, True]


@pytest.mark.parametrize("refusal", ["Identity-backup passphrase must be at least 12 characters.",
                                     "Backup authentication failed: wrong passphrase or damaged backup."])
def test_restore_failure_keeps_both(page, refusal):
    signed_out(page, **{"desktop_api:identity_import_backup": {"error": refusal}})
    fill_restore(page, "tkmbak1:abc", "short pass")
    page.wait("return document.getElementById('authFeedback').classList.contains('is-error')", "the refusal")
    assert feedback(page) == [refusal, True]
    assert (value(page, "identityBackupImport"), value(page, "identityBackupImportPassphrase")) == (
        "tkmbak1:abc", "short pass")
    assert shown_view(page)[0] == ["recoverForm"]


# ---- copy ----

STUB_CLIPBOARD = """
    window.__copied = {clipboard: [], commands: []};
    const refuse = arguments[0];
    Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {
      writeText: (text) => refuse ? Promise.reject(new DOMException('refused', 'NotAllowedError'))
                                  : (window.__copied.clipboard.push(text), Promise.resolve())}});
    const original = document.execCommand.bind(document);
    document.execCommand = (name, ...rest) => {
      window.__copied.commands.push([name, window.getSelection().toString() ||
        (document.activeElement && document.activeElement.value.slice(
          document.activeElement.selectionStart, document.activeElement.selectionEnd))]);
      return name === 'copy' ? true : original(name, ...rest);
    };
"""


@pytest.mark.parametrize("refuse", [False, True], ids=["clipboard", "fallback"])
def test_copy_pairing_code(page, refuse):
    signed_out(page)
    page.js(STUB_CLIPBOARD, refuse)
    page.driver.find_element(By.ID, "authRecoverTab").click()
    page.driver.find_element(By.ID, "copyIdentityPairingCodeButton").click()
    settle_all(page)
    assert page.js("return window.__copied") == {"clipboard": [], "commands": []}
    assert toasts(page) == []
    page.js("document.getElementById('identityPairingCode').value = 'tkmpair1:code'")
    page.driver.find_element(By.ID, "copyIdentityPairingCodeButton").click()
    settle_all(page)
    copied = page.js("return window.__copied")
    if refuse:
        assert copied == {"clipboard": [], "commands": [["copy", "tkmpair1:code"]]}
    else:
        assert copied == {"clipboard": ["tkmpair1:code"], "commands": []}
    assert toasts(page) == ["Pairing code copied."]


# ---- screenshots ----

LAYOUTS = [("?desktop=roster", (280, 480)), ("", (1000, 700))]


@pytest.mark.parametrize("query, viewport", LAYOUTS, ids=["roster", "plain"])
def test_screenshots(page, query, viewport):
    suffix = "" if query else "-plain"
    refusal = "A local identity named ann already exists. Use Sign In instead."
    signed_out(page, query, viewport, **{
        "desktop_api:identity_sign_up": {"error": refusal},
        "desktop_api:identity_pair_status": {"value": {
            "active": True, "message": "Waiting for an existing device to send the identity over Lumerk\u2026"}},
        "desktop_api:identity_import_backup": {"error": "Backup authentication failed: wrong passphrase or damaged backup."},
    })
    field(page, "loginForm").send_keys("TheTarnwick")
    page.screenshot(f"signin{suffix}.png")
    page.driver.find_element(By.ID, "authSignUpTab").click()
    field(page, "signupForm").send_keys("ann")
    submit(page, "signupForm")
    page.wait("return document.getElementById('authFeedback').classList.contains('is-error')", "the refusal")
    page.screenshot(f"signup-refused{suffix}.png")
    start_pairing(page, code="tkmpair1:" + "Qm9vdHN0cmFwUGFpcmluZ0NvZGUtZXhhbXBsZQ" * 3)
    page.screenshot(f"recover-pairing-waiting{suffix}.png")
    page.js("document.getElementById('recoverForm').scrollTop = 10000")
    fill_restore(page, "tkmbak1:" + "ZW5jcnlwdGVkLWJhY2t1cA" * 6, "wrong passphrase")
    page.wait("return document.getElementById('authFeedback').classList.contains('is-error')", "the refusal")
    page.js("document.getElementById('recoverForm').scrollTop = 10000")
    page.screenshot(f"recover-restore-error{suffix}.png")
    assert page.errors() == []


@pytest.mark.parametrize("query, viewport", LAYOUTS, ids=["roster", "plain"])
def test_the_title_is_whole_beside_the_pin(page, query, viewport):
    signed_out(page, query, viewport)
    title = page.js("const t = document.querySelector('#authWindow .titlebar-title');"
                    "const shown = t.getBoundingClientRect().width;"
                    "const probe = t.cloneNode(true); probe.style.cssText = 'position: absolute; flex: none';"
                    "t.parentNode.appendChild(probe); const whole = probe.getBoundingClientRect().width;"
                    "probe.remove();"
                    "return [whole <= shown + 0.01, t.textContent,"
                    " Boolean(document.querySelector('#authWindow .window-pin')) || !arguments[0]]", query)
    assert title == [True, "Tarnwick Messenger", True]


@pytest.mark.parametrize("query, viewport", LAYOUTS + [("", (1000, 500))], ids=["roster", "plain", "plain-short"])
def test_recover_keeps_the_feedback_in_sight(page, query, viewport):
    signed_out(page, query, viewport)
    page.driver.find_element(By.ID, "authRecoverTab").click()
    box = page.js("const r = document.getElementById('authFeedback').getBoundingClientRect();"
                  "const f = document.getElementById('recoverForm');"
                  "return [r.bottom <= innerHeight, f.scrollHeight > f.clientHeight]")
    assert box == [True, True]


def test_a_missing_secret_service_is_named_at_once(page):
    cause = "No Secret Service is running or unlocked in this session: the Secret Service has no default keyring"
    signed_out(page, **{"desktop_api:session": {"value": {**SIGNED_OUT, "secretServiceMissing": cause}}})
    assert feedback(page) == [cause, True]
    # Without the member nothing is shown.
    signed_out(page)
    assert feedback(page) == ["", False]


def test_the_missing_secret_service_text_goes_once_one_has_come(page):
    cause = "No Secret Service is running or unlocked in this session: the Secret Service has no default keyring"
    signed_out(page, **{"desktop_api:session": {"value": {**SIGNED_OUT, "secretServiceMissing": cause}}})
    assert feedback(page) == [cause, True]
    # Still missing: the page asks again and keeps the text.
    tick(page, 2100)
    assert feedback(page) == [cause, True]
    # The keyring came and the node started: the text goes by itself.
    set_rules(page, **{"desktop_api:session": {"value": SIGNED_OUT}})
    tick(page, 2100)
    assert feedback(page) == ["", False]
    # and nothing asks any more.
    asked = len(calls_of(page, "session"))
    tick(page, 10000)
    assert len(calls_of(page, "session")) == asked


# ---- the missing Secret Service ----

NO_SECRET_SERVICE = ("No Secret Service is running or unlocked in this session: no program provides one. Start a "
                     "keyring, and the program finds it without a restart")


@pytest.mark.parametrize("viewport", [(280, 480), (260, 400)])
def test_the_sign_in_form_stays_in_place_when_the_missing_service_text_goes(page, viewport):
    missing = session(authenticated=False, user=None, localIdentity=None, secretServiceMissing=NO_SECRET_SERVICE)
    signed_out(page, viewport=viewport, **{"desktop_api:session": {"value": missing}})
    page.wait("return authFeedback.textContent !== ''", "the missing service's text")
    # the window's name reads whole beside its four controls
    title = page.js("const t = document.querySelector('#authWindow .titlebar-title');"
                    "return [t.textContent, t.scrollWidth, t.clientWidth];")
    assert title[0] == "Tarnwick Messenger" and title[1] <= title[2], f"the title is cut: {title}"
    place = "return Array.from(document.querySelectorAll('#loginForm input, #loginForm button'), (e) => e.getBoundingClientRect().top)"
    with_text = page.js(place)
    page.screenshot(f"auth-no-secret-service-{viewport[0]}x{viewport[1]}.png")
    set_rules(page, **{"desktop_api:session": {"value": SIGNED_OUT}})
    tick(page, 2000)
    settle_all(page)
    page.wait("return authFeedback.textContent === ''", "the text gone")
    assert page.js(place) == with_text
    page.screenshot(f"auth-secret-service-came-{viewport[0]}x{viewport[1]}.png")
