"""The two-desktop soak (label soak): everything two users do in a long
conversation behind NATs of their own, through the windows only.

alice on A and bob on B sign up and befriend each other through A's invite;
typing shows on the other side; twenty messages each way (bold, a link and
an emoticon among them) show in order and reach Read; A's away status and
message show at B; A's transport proof reports VERIFIED; both safety codes
are equal and marking them verified shows on both. B is killed with kill -9;
A sends five more; B starts again and signs in: its forty earlier messages
are there and A's five arrive once each, and A sees them delivered. A blocks
B: B's next messages never show at A and are stored nowhere in A's folder;
after the unblock (and a new invite) messages flow again. B quits from its
tray: A shows B offline within 15 s; both exit 0; no sanitizer report; the
captures on both routers hold none of the texts, user names or device names.

Figures (figures.json in $LUMERK_OUTPUT_DIR/soak, each a ratio measured in
this run): the invite import to the pending request, send to delivered
against the transport proof's round trip between the same two nodes, the
program's start to its sign-in window against the sample browser's start.
Screenshots of each desktop's sign-in, buddy list, conversation, settings
and security windows beside it."""

import time
import unittest
from pathlib import Path

from scenario import (NETWORK_TIMEOUT, USERS, Page, Scenario, befriend, converse, median_p90,
                      require_prerequisites)


def plain_texts(side: str, count: int) -> list:
    return [f"{side} soak line {k:02d} about the harbour lights" for k in range(count)]


# Messages with a style: typed with the editor's toolbar (bold, link) or
# written as their code (the emoticon). Each is (what is typed, what the
# other side's window shows as text, the mark it must show).
BOLD = ("bold", "alice says this part is bold")
LINK = ("link", "bob links the harbour map")
FACE = ("face", "alice smiles :) at the pier")
LINK_URL = "https://harbour.example/map"
# The emoticon's message as its window's text: the face is drawn, not written.
FACE_TEXT = FACE[1].replace(":)", "")


class TwoDesktopsSoakTest(unittest.TestCase):
    def test_two_desktops_soak(self):
        require_prerequisites()
        self.all_texts = []
        Scenario("soak").start().run(self, self.run_soak, lambda: self.all_texts)

    # -- the steps --

    def run_soak(self, s: Scenario) -> None:
        s.start_figure()
        for d in s.desktops:
            s.shot(d, "sign-in")
        a, b = (Page(d) for d in s.desktops)
        befriend(s, a, b)
        handles = [a.open_chat(USERS[1]), b.open_chat(USERS[0])]

        # Typing shows on the other side; the typed text is then sent.
        first = "alice types this one slowly"
        a.type_only(handles[0], first)
        b.wait(lambda: b.typing_shown(handles[1]), "alice's typing line", NETWORK_TIMEOUT)
        a.click(".send-btn")
        b.wait(lambda: first in b.received(handles[1]), "alice's typed message")

        texts = (plain_texts("alice", 17), plain_texts("bob", 19))
        delivered = converse(s, (a, b), handles, texts)
        styled = self.send_styled(a, b, handles)
        earlier = ([first, *texts[0], BOLD[1], FACE_TEXT], [*texts[1], LINK[1]])
        self.all_texts += [*earlier[0], *earlier[1], FACE[1]]
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            s.shot(page.desktop, "conversation")

        proof_s = self.transport_proof(s, a)
        s.figure("send to delivered against the transport proof's round trip",
                 {**median_p90(delivered), "proof_round_trip_s": round(proof_s, 2),
                  "median_ratio": round(statistics_median(delivered) / proof_s, 2)})
        self.assertTrue(styled)

        # A's away status and message show at B.
        away = "at the lighthouse until six"
        a.set_away(away)
        b.wait(lambda: away in b.buddy_subline(USERS[0]), "alice's away message at bob", NETWORK_TIMEOUT)
        b.to_main()
        s.shot(b.desktop, "buddy-list-away")

        # B's settings and Security & Diagnostics windows, for the record.
        settings = b.open_security()
        s.shot(b.desktop, "security")
        b.click("[data-settings-view=general]")
        s.shot(b.desktop, "settings")
        b.close_settings(settings)

        self.safety_codes(s, a, b, handles)

        # (b) B killed mid-conversation; A sends five more; B comes back.
        b.desktop.kill_program()
        b.desktop.forget_driver()
        later = [f"alice while bob is gone {k}" for k in range(5)]
        self.all_texts += later
        for text in later:
            a.type_and_send(handles[0], text)
        s.start_program(b.desktop, signed_in_as=USERS[1])
        if b.sign_in_shown():
            b.sign_in(USERS[1])
        handles[1] = b.open_chat(USERS[0])
        b.wait(lambda: b.received(handles[1]).count(later[-1]) == 1, "alice's five later messages", NETWORK_TIMEOUT)
        shown = b.transcript(handles[1])
        bodies = [body for _, body, _ in shown]
        for text in [*earlier[0], *earlier[1]]:
            self.assertIn(text, bodies, "an earlier message after the restart")
        for text in later:
            self.assertEqual(bodies.count(text), 1, f"{text!r} once")
        self.assertEqual([t for t in bodies if t in later], later, "the five in order")
        a.wait(lambda: all((a.receipts(handles[0]).get(t) or "").startswith(("Delivered", "Read")) for t in later),
               "alice's five later messages delivered", NETWORK_TIMEOUT)

        self.block_and_unblock(s, a, b, handles)

        # (d) B quits from its tray: A shows B offline within 15 s.
        b.desktop.quit_from_tray()
        quit_at = time.monotonic()
        self.assertEqual(s.exit_code(b.desktop), 0, "desktop b")
        b.desktop.forget_driver()
        a.wait(lambda: not a.buddy_online(USERS[1]), "bob offline", 15 - (time.monotonic() - quit_at))
        s.figure("quit to offline at the other side (s)", round(time.monotonic() - quit_at, 2))
        a.desktop.quit_from_tray()
        self.assertEqual(s.exit_code(a.desktop), 0, "desktop a")
        a.desktop.forget_driver()

    def send_styled(self, a: Page, b: Page, handles) -> bool:
        """A bold part and an emoticon from A, a link from B; each shows
        with its mark in the other's window."""
        self.type_bold(a, handles[0], "alice says this part ", "is bold")
        b.wait(lambda: BOLD[1] in b.received(handles[1]), "alice's bold message")
        self.assertTrue(b.driver.execute_script(BOLD_SHOWN, BOLD[1]), "the bold part shows bold")
        a.type_and_send(handles[0], FACE[1])
        b.wait(lambda: FACE_TEXT in b.received(handles[1]), "alice's emoticon message")
        self.assertTrue(b.driver.execute_script(FACE_SHOWN, "alice smiles"), "the emoticon shows as a face")
        self.type_link(b, handles[1], LINK[1], LINK_URL)
        a.wait(lambda: LINK[1] in a.received(handles[0]), "bob's link message")
        self.assertEqual(a.driver.execute_script(LINK_SHOWN, LINK[1]), LINK_URL, "the link shows as a link")
        return True

    @staticmethod
    def type_bold(page: Page, handle: str, plain: str, bold: str) -> None:
        page.driver.switch_to.window(handle)
        page.click(".compose-editor")
        editor = page.find(".compose-editor")
        editor.send_keys(plain)
        page.click(".format-bold")
        editor.send_keys(bold)
        page.click(".format-bold")
        page.click(".send-btn")

    @staticmethod
    def type_link(page: Page, handle: str, text: str, url: str) -> None:
        """The text typed, its last word selected (shift and the arrows),
        the toolbar's link, the address into its prompt."""
        from selenium.webdriver.common.keys import Keys
        page.driver.switch_to.window(handle)
        page.click(".compose-editor")
        editor = page.find(".compose-editor")
        editor.send_keys(text)
        word = text.rsplit(" ", 1)[1]
        editor.send_keys(Keys.SHIFT + Keys.ARROW_LEFT * len(word))
        page.click(".format-link")
        prompt = page.wait(lambda: page.driver.switch_to.alert, "the link's prompt")
        prompt.send_keys(url)
        prompt.accept()
        page.click(".send-btn")

    def transport_proof(self, s: Scenario, a: Page) -> float:
        """A's Security pane: bob chosen, the proof run; its report's first
        line VERIFIED. The seconds from the click to the report."""
        from selenium.webdriver.support.ui import Select
        settings = a.open_security()
        s.shot(a.desktop, "settings-security")
        Select(a.find("#proofPeerSelect")).select_by_visible_text(USERS[1])
        a.click("#runSecureProofButton")
        began = time.monotonic()
        def report_shown():
            text = a.text(a.find("#secureProofResult"))
            first_line = text.split("\n")[0]
            return text if first_line not in ("", "No proof run yet.", "Running encrypted Lumerk challenge\u2026") \
                else None
        report = a.wait(report_shown, "the transport proof's report", NETWORK_TIMEOUT)
        took = time.monotonic() - began
        s.shot(a.desktop, "security-proof")
        self.assertTrue(report.split("\n")[0].endswith("ROUND TRIP VERIFIED"), report)
        self.assertIn("Challenge response received: PASS", report)
        a.click("[data-settings-view=general]")
        s.shot(a.desktop, "settings")
        a.close_settings(settings)
        return took

    def safety_codes(self, s: Scenario, a: Page, b: Page, handles) -> None:
        """Show Safety Code on both; the codes equal; each marks verified
        and then shows the identity as verified."""
        codes = []
        for page, handle, peer in ((a, handles[0], USERS[1]), (b, handles[1], USERS[0])):
            page.chat_menu(handle, "Show Safety Code")
            question = page.alert_text()
            self.assertIn("Do the codes match exactly?", question)
            codes.append(question.split("\n")[2])
            page.answer_alert(True)
            page.wait(lambda: any("verified" in t for t in page.toasts_in(handle)), f"{peer} marked verified")
        self.assertEqual(codes[0], codes[1], "both safety codes")
        self.assertTrue(codes[0])
        for page, handle in ((a, handles[0]), (b, handles[1])):
            page.chat_menu(handle, "Show Safety Code")
            self.assertIn("This identity is verified on this device.", page.alert_text())
            page.answer_alert(True)

    def block_and_unblock(self, s: Scenario, a: Page, b: Page, handles) -> None:
        """(c) A blocks B from the conversation's menu: B's next message
        never shows at A and is stored nowhere in A's folder; A unblocks B
        from the Blocked list, B adds A again from a new invite, A accepts,
        and a new message flows."""
        a.chat_menu(handles[0], "Block User")
        self.assertIn("Block bob?", a.alert_text())
        a.answer_alert(True)
        a.to_main()
        a.wait(lambda: USERS[1] in a.text(a.find("#blockedRosterList")), "bob in the Blocked list")
        blocked = "bob writes into the void 7391"
        self.all_texts.append(blocked)
        b.type_and_send(handles[1], blocked)
        # Long enough for a delivery through the overlay: the others take
        # seconds.
        time.sleep(30)
        a.to_main()
        self.assertNotIn(blocked, a.text(a.find("body")))
        stored = files_holding(a.desktop.home, blocked.encode())
        self.assertEqual(stored, [], "the blocked message stored at alice")
        # The search finds what is stored in the clear (the folder's own
        # check): alice's user name is in her files.
        self.assertNotEqual(files_holding(a.desktop.home, USERS[0].encode()), [])

        a.to_main()
        unblock = a.wait(lambda: next((btn for btn in a.find_all("#blockedRosterList button")
                                       if a.text(btn) == "Unblock"), None), "the Unblock button")
        unblock.click()
        a.wait(lambda: any("unblocked" in t for t in a.toasts()), "bob unblocked")
        after = "bob is back on the line 5512"
        self.all_texts.append(after)
        if a.buddy_row(USERS[1]) is None:
            # The block removed bob as a buddy: alice adds him again from
            # his invite, and he accepts when his side asks.
            settings = b.open_security()
            invite = b.copy_own_invite()
            b.close_settings(settings)
            a.paste_invite(invite)
            b.wait(lambda: b.pending_row(USERS[0]) or b.buddy_row(USERS[0]), "alice's request or row at bob",
                   NETWORK_TIMEOUT)
            if b.pending_row(USERS[0]) is not None:
                b.accept(USERS[0])
            a.wait(lambda: a.buddy_online(USERS[1]), f"{USERS[1]} a buddy online again", NETWORK_TIMEOUT)
        if handles[0] not in a.driver.window_handles:
            # The block closed alice's conversation window.
            handles[0] = a.open_chat(USERS[1])
        if handles[1] not in b.driver.window_handles:
            handles[1] = b.open_chat(USERS[0])
        b.type_and_send(handles[1], after)
        a.wait(lambda: after in a.received(handles[0]), "bob's message after the unblock", NETWORK_TIMEOUT)
        self.assertNotIn(blocked, a.received(handles[0]))


def statistics_median(values) -> float:
    import statistics
    return statistics.median(values)


def files_holding(folder: Path, needle: bytes) -> list:
    """The files under `folder` whose bytes hold `needle`."""
    found = []
    for path in Path(folder).rglob("*"):
        try:
            if path.is_file() and not path.is_symlink() and needle in path.read_bytes():
                found.append(str(path))
        except OSError:
            pass
    return found


# The message whose text is `arguments[0]` shows a part in a bold weight.
BOLD_SHOWN = """
const row = [...document.querySelectorAll('.transcript .msg-body')].find(e => e.innerText.includes(arguments[0].slice(-7)));
return !!row && [...row.querySelectorAll('*')].some(e => Number(getComputedStyle(e).fontWeight) >= 600);
"""
# The message starting with `arguments[0]` shows an emoticon face.
FACE_SHOWN = """
const row = [...document.querySelectorAll('.transcript .msg-body')].find(e => e.innerText.startsWith(arguments[0]));
return !!row && !!row.querySelector('.classic-emoticon svg');
"""
# The link address of the message whose text is `arguments[0]`.
LINK_SHOWN = """
const row = [...document.querySelectorAll('.transcript .msg-body')].find(e => e.innerText === arguments[0]);
const link = row && row.querySelector('a');
return link ? (link.dataset.href || link.getAttribute('href') || link.title) : null;
"""


if __name__ == "__main__":
    unittest.main()
