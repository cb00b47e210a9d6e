"""The long one-desktop cases (under the soak label):

- the signed update: a local HTTPS release server (a CA made here, the
  package the same program built as 1.0.10, signed with minisign, the
  manifest naming it for "linux-x86_64"); the General pane finds 1.0.10 and
  installs it, the program ends with 0 and starts again on its own as the
  new file, signs alice in again and reports 1.0.10 in its diagnostics; a
  second check finds it up to date; with the server stopped (it accepts
  connections and never answers) the check ends with a failure text within
  the update client's connect time-out, and works again once it answers;
- a kill -9 in the middle of a restore, at several moments of it, each on
  a fresh desktop: after the program starts again on the same home the
  identity is whole (signed in, or signed in by name, with the backup's
  name and fingerprint), or the restore, done again, succeeds.

Screenshots, the logs and figures.json go to
$LUMERK_OUTPUT_DIR/identity-update and identity-kill.
"""

import os
import time
import unittest

from network_lab import IP, wait_for
from one_desktop import (NEXT_VERSION, PASSPHRASE, RESTORE_EXISTS, IdentityPage, OneDesktopRun, file_digest,
                         require_one_desktop_prerequisites)
from release_server import ReleaseServer
from scenario import NETWORK_TIMEOUT, UI_TIMEOUT
from test_identity_and_update import USER, export_from_new_identity

PROGRAM_NEXT = os.environ.get("LUMERK_PROGRAM_NEXT", "")
# The update client's connect time-out, TLS handshake included.
CONNECT_TIMEOUT_S = 15
# The moments of a kill: right after the restore has committed the identity
# (where its keys must already be in the vault), and parts of a whole
# restore's time (measured first) after the click.
KILL_AT = ("stored", 0.0, 0.1, 0.25, 0.5)


class SignedUpdateTest(unittest.TestCase):
    def test_update_to_1_0_10_restarts_and_a_stalled_server_fails_the_check(self):
        require_one_desktop_prerequisites()
        if not os.path.exists(PROGRAM_NEXT):
            raise unittest.SkipTest("the program built as 1.0.10 (LUMERK_PROGRAM_NEXT, target "
                                    "tarnwick-messenger-1.0.10) is not built")
        run = OneDesktopRun("identity-update").start()
        server = ReleaseServer(run.output / "release", run.lab.namespace, PROGRAM_NEXT).make()
        try:
            server.start(IP)
            run.program_env = server.program_env()
            a = run.new_desktop("a", "alice-workstation-m7")
            page = IdentityPage(a)
            page.sign_up(USER)
            self.assertEqual(page.diagnostics_version(), "1.0.9")
            page.open_settings_pane("general")
            self.assertEqual(page.check_for_updates(), f"Version {NEXT_VERSION} is available.")
            run.shot(a, "update-available")
            old_pid = a.program_pid()
            page.install_update()
            began = time.monotonic()
            self.assertEqual(run.exit_code(a, NETWORK_TIMEOUT), 0)
            new_pid = wait_for(lambda: a.running() and a.program_pid() != old_pid and a.program_pid(),
                               NETWORK_TIMEOUT, "the updated program to hold the application id")
            run.figure("install to the updated program holding the application id (s)",
                       round(time.monotonic() - began, 1))
            run.extra_pids.append(new_pid)
            self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), str(run.program_copy(a)))
            self.assertEqual(file_digest(run.program_copy(a)), file_digest(server.package_file))
            a.forget_driver()

            run.attach_driver(a, new_pid)
            page.wait(lambda: page.shown("#buddyWindow") and page.text(page.find("#selfUsername")) == USER,
                      f"the updated program's buddy list of {USER}")
            self.assertEqual(page.diagnostics_version(), NEXT_VERSION)
            run.shot(a, "updated-diagnostics")
            page.open_settings_pane("general")
            self.assertEqual(page.check_for_updates(), "Tarnwick Messenger is up to date.")
            self.assertEqual(page.find("#appVersionGeneral").text, "v" + NEXT_VERSION)
            run.shot(a, "updated-up-to-date")

            server.stall()
            began = time.monotonic()
            status = page.check_for_updates(timeout=CONNECT_TIMEOUT_S + UI_TIMEOUT)
            waited = time.monotonic() - began
            run.figure("a stalled release server to the check's failure text (s)", round(waited, 1))
            self.assertTrue(status.startswith("Update check failed: "), status)
            self.assertLess(waited, CONNECT_TIMEOUT_S + UI_TIMEOUT)
            run.shot(a, "update-server-stalled")
            server.resume()
            self.assertEqual(page.check_for_updates(), "Tarnwick Messenger is up to date.")

            a.quit_from_tray()
            a.forget_driver()
        except BaseException:
            run.failure_screens()
            raise
        finally:
            server.stop()
            run.stop()
        for d in run.desktops:
            self.assertEqual(d.sanitizer_reports(), [], f"desktop {d.name}")


class KillMidRestoreTest(unittest.TestCase):
    def test_a_kill_in_the_middle_of_a_restore_leaves_no_half_identity(self):
        require_one_desktop_prerequisites()
        run = OneDesktopRun("identity-kill").start()
        outcomes = {}
        try:
            backup, fingerprint = export_from_new_identity(run, "a")

            # A whole restore, timed from the click to the buddy list.
            e = run.new_desktop("e0", "alice-restored-m7")
            page = IdentityPage(e)
            page.fill_restore(backup, PASSPHRASE)
            began = time.monotonic()
            page.click_restore()
            page.wait(lambda: page.shown("#buddyWindow"), "the restored buddy list", UI_TIMEOUT * 2)
            whole = time.monotonic() - began
            run.figure("restore from the click to the buddy list (s)", round(whole, 2))
            run.drop_desktop(e)

            for k, moment in enumerate(KILL_AT):
                e = run.new_desktop(f"e{k + 1}", "alice-restored-m7")
                page = IdentityPage(e)
                page.fill_restore(backup, PASSPHRASE)
                pid = e.program_pid()
                if moment == "stored":
                    page.click_restore()
                    run.kill_when_identity_stored(e, pid)
                    label = "right after the identity was committed"
                else:
                    page.click_restore()
                    time.sleep(whole * moment)
                    run.kill(e, pid)
                    label = f"{moment:.0%} of a restore's time after the click"
                run.restart_program(e)
                outcomes[label] = self.whole_or_restorable(run, e, backup, fingerprint)
                run.drop_desktop(e)
            run.figure("what the program shows after a kill -9 in the middle of a restore", outcomes)
        except BaseException:
            run.failure_screens()
            raise
        finally:
            run.stop()
        for d in run.desktops:
            self.assertEqual(d.sanitizer_reports(), [], f"desktop {d.name}")

    def whole_or_restorable(self, run: OneDesktopRun, e, backup: str, fingerprint: str) -> str:
        """What the restarted program shows: the identity whole, or none
        and the restore succeeds now; anything else fails the test."""
        page = IdentityPage(e)
        page.wait(lambda: page.shown("#buddyWindow") or page.sign_in_shown(), "the first window after the restart")
        if page.shown("#buddyWindow"):
            outcome = "signed in again"
        else:
            refusal = page.restore(backup, PASSPHRASE)
            if refusal == "":
                outcome = "restored after the restart"
            else:
                self.assertEqual(refusal, RESTORE_EXISTS, f"desktop {e.name}")
                page.to_main()
                self.assertEqual(page.try_sign_in(USER), "", f"desktop {e.name}: the stored identity")
                outcome = "stored, signed in by name"
        page.wait(lambda: page.text(page.find("#selfUsername")) == USER, f"the buddy list of {USER}")
        page.open_settings_pane("identity")
        self.assertEqual(page.identity_card(), (USER, fingerprint), f"desktop {e.name}: {outcome}")
        run.shot(e, "after-kill")
        return outcome


if __name__ == "__main__":
    unittest.main()
