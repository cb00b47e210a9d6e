"""The identity backup and a refused update through the windows, the short
run of the default suite, one desktop at a time in a namespace of its own
(no overlay is needed):

- desktop a signs up "alice" and generates an encrypted backup in the
  Identity pane with a passphrase of twelve characters, then quits;
- desktop e, fresh, restores it from the sign-in window's Recover view: a
  wrong passphrase gives the restore's text and leaves e with no identity
  (signing in as alice is refused); the right one signs alice in with the
  name and fingerprint a showed; after Sign Out a second restore of the
  same backup is refused with its text;
- on e a local HTTPS release server offers 1.0.10 whose package has one
  byte changed after signing: the General pane finds 1.0.10, Install
  Update is refused with the signature's text, and the same program (same
  process, same file, version 1.0.9 in its diagnostics) runs on.

Screenshots, the logs and figures.json go to $LUMERK_OUTPUT_DIR/identity.
"""

import unittest

from one_desktop import (NEXT_VERSION, PASSPHRASE, RESTORE_EXISTS, RESTORE_WRONG_PASSPHRASE, SIGNATURE_FAILED,
                         UPDATE_REFUSED, WRONG_PASSPHRASE, IdentityPage, OneDesktopRun, file_digest,
                         require_one_desktop_prerequisites)
from release_server import ReleaseServer
from network_lab import IP
from scenario import PROGRAM

USER = "alice"


def export_from_new_identity(run: OneDesktopRun, name: str) -> tuple:
    """Desktop `name` signs up alice and exports her backup; (backup,
    fingerprint shown). The desktop is stopped afterwards."""
    a = run.new_desktop(name, "alice-workstation-m7")
    page = IdentityPage(a)
    page.sign_up(USER)
    page.open_settings_pane("identity")
    shown_name, fingerprint = page.identity_card()
    assert shown_name == USER, shown_name
    backup = page.export_backup(PASSPHRASE)
    feedback = page.settings_feedback()
    assert feedback == f"Encrypted backup generated for {USER}.", feedback
    run.shot(a, "identity-export")
    run.drop_desktop(a)
    return backup, fingerprint


class IdentityBackupAndRefusedUpdateTest(unittest.TestCase):
    def test_backup_round_trip_and_a_tampered_update(self):
        require_one_desktop_prerequisites()
        run = OneDesktopRun("identity").start()
        server = None
        try:
            backup, fingerprint = export_from_new_identity(run, "a")
            self.assertTrue(backup.startswith("tkmbak1:"), backup[:20])

            server = ReleaseServer(run.output / "release", run.lab.namespace, PROGRAM).make()
            server.tamper()
            run.program_env = server.program_env()
            e = run.new_desktop("e", "alice-restored-m7")
            page = IdentityPage(e)
            run.shot(e, "sign-in")

            self.assertEqual(page.restore(backup, WRONG_PASSPHRASE), RESTORE_WRONG_PASSPHRASE)
            run.shot(e, "restore-wrong-passphrase")
            self.assertTrue(page.shown("#authWindow") and not page.shown("#buddyWindow"))
            refused = page.try_sign_in(USER)
            self.assertNotEqual(refused, "", "a wrong passphrase left an identity behind")

            self.assertEqual(page.restore(backup, PASSPHRASE), "")
            self.assertEqual(page.text(page.find("#selfUsername")), USER)
            page.open_settings_pane("identity")
            self.assertEqual(page.identity_card(), (USER, fingerprint))
            run.shot(e, "identity-restored")

            page.close_settings()
            page.sign_out()
            self.assertEqual(page.restore(backup, PASSPHRASE), RESTORE_EXISTS)
            run.shot(e, "restore-again-refused")
            self.assertEqual(page.try_sign_in(USER), "")

            # The tampered release.
            pid = e.program_pid()
            program_file = run.program_copy(e)
            before = file_digest(program_file)
            server.start(IP)
            page.open_settings_pane("general")
            self.assertEqual(page.check_for_updates(), f"Version {NEXT_VERSION} is available.")
            page.install_update()
            status = page.wait(lambda: page.update_status().startswith(UPDATE_REFUSED) and page.update_status(),
                               "the install to be refused")
            self.assertIn(SIGNATURE_FAILED, status)
            self.assertTrue(page.find("#installUpdateButton").is_enabled())
            run.shot(e, "update-refused")
            self.assertEqual(e.program_pid(), pid)
            self.assertEqual(file_digest(program_file), before)
            self.assertEqual(page.diagnostics_version(), "1.0.9")
            self.assertEqual(server.requests(), ["/downloads/messenger/latest.json"] * 2
                             + ["/downloads/messenger/tarnwick-messenger-linux-x86_64"])
            run.drop_desktop(e)
        except BaseException:
            run.failure_screens()
            raise
        finally:
            if server is not None:
                server.stop()
            run.stop()
        for d in run.desktops:
            self.assertEqual(d.sanitizer_reports(), [], f"desktop {d.name}")


if __name__ == "__main__":
    unittest.main()
