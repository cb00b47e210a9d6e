"""A new device paired and an identity backup restored between two users,
through the windows only (label soak), on four desktops behind NATs of
their own: alice on A, bob on B, a new device F and a fresh desktop E.

- alice and bob befriend each other through A's invite, talk both ways,
  each marks the other's safety code verified, and alice makes a group
  with bob in which each writes once;
- pairing: F chooses Recover, Start Pairing and shows its code; A pastes it
  into its Identity pane and sends its identity; F signs in as alice with
  bob in its buddy list and the same fingerprint; bob's next message then
  shows in both A's and F's conversation windows; F lists the group;
- backup: A generates an encrypted backup with a passphrase of twelve
  characters; E, fresh, restores it from the sign-in window's Recover
  view: a wrong passphrase gives the restore's text and leaves E with no
  identity; the right one signs alice in with the same name, fingerprint,
  buddy, verified mark, group and readable history (the conversation and
  group windows show the earlier messages both ways); after Sign Out a
  second restore of the same backup is refused;
- the backup's figure: A quits, tarnwick-history-filler stores 10,000
  sealed messages of alice and bob into her history, A starts again; the
  export from the click to the text shown, and the restore on another
  fresh desktop from the click to the buddy list, each against the
  backup's Argon2id derivation (the same parameters) timed alone in this
  run; the restored conversation shows the last of the 10,000.

Every desktop exits 0 from its tray; no sanitizer report; the captures on
the four routers hold none of the texts, user names or device names.
Figures and screenshots (the pairing code, the sent identity, the paired
buddy list, the restore's views) go to $LUMERK_OUTPUT_DIR/pairing-backup.
"""

import ctypes
import ctypes.util
import os
import statistics
import subprocess
import time
import unittest

from desktop import Desktop
from group_steps import GroupPage, send_to_group, wait_received_in_order
from one_desktop import (PASSPHRASE, RESTORE_EXISTS, RESTORE_WRONG_PASSPHRASE, WRONG_PASSPHRASE, IdentityPage)
from scenario import NETWORK_TIMEOUT, UI_TIMEOUT, USERS, Page, Scenario, befriend, converse, require_prerequisites
import test_two_desktops_soak as m6

FILLER = os.environ.get("LUMERK_HISTORY_FILLER", "")
HISTORY_MESSAGES = 10_000
PAIRED_HOST = "alice-new-laptop-m7"
RESTORED_HOST = "alice-restored-desktop-m7"
PAIRING_SENT = "Encrypted identity transfer sent over Lumerk."
PAIRED = "Identity paired successfully over Lumerk."
VERIFIED = "This identity is verified on this device."
# The backup key's derivation: Argon2id version 0x13, two passes, 19456 KiB.
ARGON2ID_PASSES = 2
ARGON2ID_MEMORY_BYTES = 19456 * 1024
ARGON2ID13 = 2
DERIVATIONS = 7
GROUP = "Harbour crew"
GROUP_TEXTS = ("alice to the crew before the pairing", "bob to the crew before the pairing")


class UserPage(IdentityPage, GroupPage):
    """A desktop's Identity pane, sign-in window and group windows."""


def argon2id_seconds(passphrase: str, runs: int = DERIVATIONS) -> list:
    """The backup key's derivation alone, `runs` times, through the
    libsodium the program links (its Argon2id is not instrumented)."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if sodium.sodium_init() < 0:
        raise RuntimeError("libsodium did not start")
    sodium.crypto_pwhash.argtypes = [ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_ulonglong,
                                     ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_size_t, ctypes.c_int]
    key = ctypes.create_string_buffer(32)
    secret = passphrase.encode()
    times = []
    for _ in range(runs):
        salt = os.urandom(16)
        began = time.monotonic()
        if sodium.crypto_pwhash(key, 32, secret, len(secret), salt, ARGON2ID_PASSES, ARGON2ID_MEMORY_BYTES,
                                ARGON2ID13) != 0:
            raise RuntimeError("the derivation failed (out of memory?)")
        times.append(time.monotonic() - began)
    return times


class PairingAndBackupSoakTest(unittest.TestCase):
    def test_pairing_and_backup_between_two_users(self):
        require_prerequisites()
        if not FILLER or not os.path.exists(FILLER):
            raise unittest.SkipTest("tarnwick-history-filler (LUMERK_HISTORY_FILLER) is not built")
        self.texts = []
        s = Scenario("pairing-backup", nat_desktops=4)
        s.desktops[2] = Desktop("f", s.lab.desktops[2], s.output, PAIRED_HOST)
        s.desktops[3] = Desktop("e", s.lab.desktops[3], s.output, RESTORED_HOST)
        s.start().run(self, self.steps, lambda: self.texts)

    def steps(self, s: Scenario) -> None:
        a, b, f, e = (UserPage(d) for d in s.desktops)
        for page in (a, b, f, e):
            s.start_program(page.desktop)
        # The two-desktop steps close the settings window their own way.
        befriend(s, Page(a.desktop), Page(b.desktop))
        handles = [a.open_chat(USERS[1]), b.open_chat(USERS[0])]
        earlier = ([f"alice before the pairing {k}" for k in range(3)],
                   [f"bob before the pairing {k}" for k in range(3)])
        self.texts += [*earlier[0], *earlier[1]]
        converse(s, (a, b), handles, earlier)
        m6.TwoDesktopsSoakTest.safety_codes(self, s, a, b, handles)
        self.texts += GROUP_TEXTS
        create = a.open_group_create()
        a.fill_group_create(create, GROUP, [USERS[1]])
        # Create Group, then the group in both lists (the window closes
        # itself once the group is made, at times before its feedback line
        # can be read).
        a.click("#groupCreateForm button[type=submit]")
        for page in (a, b):
            page.wait(lambda: page.group_listed(GROUP), f"{GROUP} in the group list", NETWORK_TIMEOUT)
        a.wait(lambda: create not in a.driver.window_handles, "the group-creation window to close")
        groups = [a.open_group(GROUP), b.open_group(GROUP)]
        for page, window, text in zip((a, b), groups, GROUP_TEXTS):
            send_to_group(page, window, text)
        wait_received_in_order(a, groups[0], USERS[1], GROUP_TEXTS[1:])
        wait_received_in_order(b, groups[1], USERS[0], GROUP_TEXTS[:1])
        a.open_settings_pane("identity")
        _, fingerprint = a.identity_card()
        a.close_settings()

        self.pair(s, a, b, f, handles, fingerprint)
        backup = self.backup_round_trip(s, a, e, fingerprint, earlier)
        self.backup_figure(s, a, e, backup)

        b.desktop.quit_from_tray()
        self.assertEqual(s.exit_code(b.desktop), 0, "desktop b")
        b.desktop.forget_driver()

    # -- pairing --

    def pair(self, s: Scenario, a: UserPage, b: UserPage, f: UserPage, handles, fingerprint) -> None:
        """F shows a pairing code, A sends its identity to it, F is alice
        with bob as a buddy, and bob's next message shows on A and F."""
        f.open_recover()
        # Before F's node has a private route the start is refused with its
        # reason.
        pairing_code = f.press_until_filled("#startIdentityPairingButton", "#identityPairingCode", "the pairing code")
        self.assertTrue(pairing_code.startswith("tkmpair1:"), pairing_code)
        f.wait(lambda: f.text(f.find("#identityPairingStatus")).startswith("Waiting for"), "the pairing's status")
        s.shot(f.desktop, "pairing-code")

        a.open_settings_pane("identity")
        a.reach("#sendIdentityPairingCode").send_keys(pairing_code)
        began = time.monotonic()
        a.reach("#sendIdentityToDeviceButton").click()
        sent = a.wait(lambda: (text := a.text(a.find("#sendIdentityPairingStatus"))) and not text.startswith(
            "Encrypting") and text, "the pairing's answer", NETWORK_TIMEOUT)
        self.assertEqual(sent, f"{PAIRING_SENT} Fingerprint: {fingerprint}")
        s.shot(a.desktop, "pairing-sent")
        a.close_settings()

        f.wait(lambda: f.signed_in_as(USERS[0]), "alice signed in on the new device", NETWORK_TIMEOUT)
        s.figure("pairing: send to the new device signed in (s)", round(time.monotonic() - began, 2))
        f.wait(lambda: f.buddy_row(USERS[1]) is not None, "bob in the new device's buddy list")
        s.shot(f.desktop, "paired-buddy-list")
        f.wait(lambda: f.group_listed(GROUP), "the group in the new device's group list")
        f.open_settings_pane("identity")
        self.assertEqual(f.identity_card(), (USERS[0], fingerprint))
        f.close_settings()

        after = "bob writes to both of alice's devices 4417"
        self.texts.append(after)
        b.type_and_send(handles[1], after)
        a.wait(lambda: after in a.received(handles[0]), "bob's message on A", NETWORK_TIMEOUT)
        chat = f.open_chat(USERS[1])
        f.wait(lambda: after in f.received(chat), "bob's message on the new device", NETWORK_TIMEOUT)
        self.assertEqual(f.received(chat).count(after), 1)
        s.shot(f.desktop, "paired-conversation")
        f.desktop.quit_from_tray()
        self.assertEqual(s.exit_code(f.desktop), 0, "desktop f")
        f.desktop.forget_driver()

    # -- the backup between users --

    def backup_round_trip(self, s: Scenario, a: UserPage, e: UserPage, fingerprint, earlier) -> str:
        a.open_settings_pane("identity")
        backup = a.export_backup(PASSPHRASE)
        self.assertTrue(backup.startswith("tkmbak1:"), backup[:20])
        s.shot(a.desktop, "backup-exported")
        a.close_settings()

        e.fill_restore(backup, PASSPHRASE)
        s.shot(e.desktop, "restore-filled")
        self.assertEqual(e.restore(backup, WRONG_PASSPHRASE), RESTORE_WRONG_PASSPHRASE)
        s.shot(e.desktop, "restore-wrong-passphrase")
        self.assertTrue(e.shown("#authWindow") and not e.shown("#buddyWindow"))
        self.assertNotEqual(e.try_sign_in(USERS[0]), "", "a wrong passphrase left an identity behind")

        self.assertEqual(e.restore(backup, PASSPHRASE), "")
        self.assertEqual(e.text(e.find("#selfUsername")), USERS[0])
        e.open_settings_pane("identity")
        self.assertEqual(e.identity_card(), (USERS[0], fingerprint))
        s.shot(e.desktop, "restored-identity")
        e.close_settings()
        e.wait(lambda: e.buddy_row(USERS[1]) is not None, "bob in the restored buddy list")
        s.shot(e.desktop, "restored-buddy-list")
        chat = e.open_chat(USERS[1])
        shown = e.transcript(chat)
        for mine, texts in ((True, earlier[0]), (False, earlier[1])):
            self.assertEqual([body for me, body, _ in shown if me == mine and body in texts], texts,
                             "the earlier messages, in order, on their side")
        s.shot(e.desktop, "restored-conversation")
        e.chat_menu(chat, "Show Safety Code")
        self.assertIn(VERIFIED, e.alert_text())
        e.answer_alert(True)
        group = e.open_group(GROUP)
        self.assertEqual([body for body in e.bodies(group) if body in GROUP_TEXTS], list(GROUP_TEXTS))
        s.shot(e.desktop, "restored-group")

        e.to_main()
        e.sign_out()
        self.assertEqual(e.restore(backup, PASSPHRASE), RESTORE_EXISTS)
        s.shot(e.desktop, "restore-again-refused")
        self.assertEqual(e.try_sign_in(USERS[0]), "")
        e.desktop.quit_from_tray()
        self.assertEqual(s.exit_code(e.desktop), 0, "desktop e")
        e.desktop.forget_driver()
        return backup

    # -- the figure with 10,000 messages --

    def backup_figure(self, s: Scenario, a: UserPage, e: UserPage, small_backup: str) -> None:
        a.desktop.quit_from_tray()
        self.assertEqual(s.exit_code(a.desktop), 0, "desktop a")
        a.desktop.forget_driver()
        filled = subprocess.run([FILLER, str(a.desktop.home / "data" / "tarnwick.messenger" /
                                             "secure-history.sqlite3"), USERS[0], USERS[1], str(HISTORY_MESSAGES)],
                                env=a.desktop.env, capture_output=True, text=True, timeout=NETWORK_TIMEOUT * 2)
        self.assertEqual((filled.returncode, filled.stdout.strip()), (0, str(HISTORY_MESSAGES)), filled.stderr)
        s.start_program(a.desktop, signed_in_as=USERS[0])
        if a.sign_in_shown():
            a.sign_in(USERS[0])

        a.open_settings_pane("identity")
        for field in ("#identityBackupPassphrase", "#identityBackupPassphraseConfirm"):
            a.reach(field).send_keys(PASSPHRASE)
        began = time.monotonic()
        a.reach("#exportIdentityBackupButton").click()
        backup = a.wait(lambda: a.find("#identityBackupExport").get_attribute("value"), "the large backup",
                        NETWORK_TIMEOUT)
        export_s = time.monotonic() - began
        self.assertTrue(backup.startswith("tkmbak1:"))
        self.assertGreater(len(backup), len(small_backup) + HISTORY_MESSAGES * 100)
        s.shot(a.desktop, "large-backup-exported")
        a.close_settings()

        # A second fresh desktop in E's namespace.
        e2 = Desktop("e2", e.desktop.netns, s.output, RESTORED_HOST)
        s.desktops.append(e2)
        e.desktop.stop()
        e2.start()
        s._write_wrapper(e2)
        s.start_program(e2)
        page = UserPage(e2)
        page.fill_restore(backup, PASSPHRASE)
        began = time.monotonic()
        page.click_restore()
        page.wait(lambda: page.signed_in_as(USERS[0]), "the large restore's buddy list", NETWORK_TIMEOUT)
        restore_s = time.monotonic() - began
        s.shot(e2, "large-restore-signed-in")

        derive = argon2id_seconds(PASSPHRASE)
        derive_s = statistics.median(derive)
        s.figure(f"backup of alice with {HISTORY_MESSAGES} messages against the Argon2id derivation alone", {
            "export_click_to_text_s": round(export_s, 2), "restore_click_to_signed_in_s": round(restore_s, 2),
            "argon2id_median_s": round(derive_s, 4), "argon2id_runs": len(derive),
            "export_ratio": round(export_s / derive_s, 1), "restore_ratio": round(restore_s / derive_s, 1),
            "backup_characters": len(backup)})

        chat = page.open_chat(USERS[1])
        last = f"Earlier line {HISTORY_MESSAGES - 1} between alice and bob about the tide tables."
        page.wait(lambda: last in [body for _, body, _ in page.transcript(chat)], "the last filled message")
        s.shot(e2, "large-restore-conversation")
        for desktop in (e2, a.desktop):
            desktop.quit_from_tray()
            self.assertEqual(s.exit_code(desktop), 0, f"desktop {desktop.name}")
            desktop.forget_driver()


if __name__ == "__main__":
    unittest.main()
