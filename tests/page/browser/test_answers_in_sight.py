"""An action's answer shows where the user is looking: scrolled into sight
beside its control in a window too low for the whole view, the window
itself and its document never scrolled (the document given room below the
window, so that a scroll of it would show); and a notice stays until it can be read, a quarter
second a word and never less than 4.2 s."""

import pytest
from selenium.webdriver.common.by import By

from test_auth import SIGNED_OUT, calls_of, settle_all
from test_session import host, session, tick, toasts
from test_settings import FULL

# Whether the element lies wholly in sight: inside every box around it that
# clips, found by the hit test at its centre; and whether the document and
# the window are where they were.
IN_SIGHT = """
const e = document.getElementById(arguments[0]);
const win = e.closest('.app-window');
if (document.scrollingElement.scrollTop !== 0 || win.scrollTop !== 0) return 'the page scrolled';
const box = e.getBoundingClientRect();
for (let a = e.parentElement; a; a = a.parentElement) {
  const s = getComputedStyle(a);
  if (s.overflowY === 'visible') continue;
  const r = a.getBoundingClientRect();
  if (box.top < r.top + a.clientTop - 0.5 || box.bottom > r.top + a.clientTop + a.clientHeight + 0.5)
    return 'cut by ' + a.tagName + '.' + a.className + ' (' + [box.top, box.bottom, r.top, r.bottom, a.scrollTop, a.scrollHeight] + ')';
}
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
if (hit !== e && !e.contains(hit)) return 'covered by ' + (hit ? hit.tagName + '.' + hit.className : 'nothing');
return 'in sight';
"""

SIGNED_IN = {"desktop_api:session": {"value": session(settings=dict(FULL))}}
PAIRING = {"desktop_api:session": {"value": SIGNED_OUT},
           "desktop_api:identity_pair_start": {"value": {"pairingCode": "tkmpair1:first", "expiresInSeconds": 600}},
           "desktop_api:identity_pair_status": {"hold": True}}
CASES = [
    # window, query, viewport, rules, steps before, the action's button, its answer
    ("Start Pairing", "?desktop=roster", (280, 480), PAIRING,
     ["#authRecoverTab"], "startIdentityPairingButton", "identityPairingStatus"),
    ("Start Pairing, minimum", "?desktop=roster", (260, 400), PAIRING,
     ["#authRecoverTab"], "startIdentityPairingButton", "identityPairingStatus"),
    ("Send to device", "?desktop=settings", (470, 410),
     {**SIGNED_IN, "desktop_api:identity_pair_send": {"error": "Pairing code not found or expired."}},
     ["[data-settings-view='identity']"], "sendIdentityToDeviceButton", "sendIdentityPairingStatus"),
    ("Export backup", "?desktop=settings", (470, 410),
     {**SIGNED_IN, "desktop_api:identity_export_backup": {"value": {"backup": "tkmbackup1:" + "b" * 600}}},
     ["[data-settings-view='identity']"], "exportIdentityBackupButton", "identityBackupExport"),
]


@pytest.mark.parametrize("what, query, viewport, rules, steps, button, answer", CASES, ids=[c[0] for c in CASES])
def test_an_answer_shows_beside_its_control(page, what, query, viewport, rules, steps, button, answer):
    page.load(query, viewport=viewport, clock=True, rules=host(**rules))
    # Room below the window: a document that could scroll, as an engine
    # scrolls one to bring a node into sight.
    page.js("const room = document.createElement('div'); room.style.height = '2000px'; document.body.append(room)")
    assert page.js("return document.scrollingElement.scrollHeight > innerHeight + 1000"), "the document cannot scroll"
    for step in steps:
        page.driver.find_element(By.CSS_SELECTOR, step).click()
    settle_all(page)
    # a view shown begins at its top on its next frame
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    if button == "sendIdentityToDeviceButton":
        page.driver.find_element(By.ID, "sendIdentityPairingCode").send_keys("tkmpair1:gone")
    if button == "exportIdentityBackupButton":
        for field in ("identityBackupPassphrase", "identityBackupPassphraseConfirm"):
            page.driver.find_element(By.ID, field).send_keys("a long enough passphrase")
    # The control brought into sight as a user scrolls to it; its answer
    # lies below it, out of sight.
    page.js("document.getElementById(arguments[0]).scrollIntoView({block: 'end'});"
            "document.scrollingElement.scrollTop = 0; document.querySelector('.app-window:not([hidden])').scrollTop = 0",
            button)
    assert page.js(IN_SIGHT, button) == "in sight"
    page.driver.find_element(By.ID, button).click()
    page.wait("return !document.getElementById(arguments[0]).disabled", "the answer", button)
    settle_all(page)
    page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    assert calls_of(page, {"startIdentityPairingButton": "identity_pair_start",
                           "sendIdentityToDeviceButton": "identity_pair_send",
                           "exportIdentityBackupButton": "identity_export_backup"}[button])
    page.screenshot(f"answer-in-sight-{button}.png")
    seen = page.js(IN_SIGHT, answer)
    assert seen == "in sight", f"{what}: its answer #{answer} is not in sight: {seen}"
    seen = page.js(IN_SIGHT, button)
    assert seen == "in sight", f"{what}: the button left sight: {seen}"


def words(n):
    return " ".join(["word"] * n)


@pytest.mark.parametrize("count, stays_ms", [(3, 4200), (16, 4200), (17, 4250), (40, 10000)])
def test_a_notice_stays_a_quarter_second_a_word(page, count, stays_ms):
    page.load("?desktop=roster", clock=True, rules=host())
    page.run("(await mod('views')).toast(args[0]);", words(count))
    tick(page, stays_ms - 1)
    assert toasts(page) == [words(count)], f"{count} words: gone before {stays_ms} ms"
    tick(page, 1)
    assert toasts(page) == [], f"{count} words: still there after {stays_ms} ms"

