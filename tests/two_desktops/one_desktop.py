"""One desktop at a time, for what needs no second user: the identity backup
through the Identity pane and the sign-in window's Recover view, a kill -9
in the middle of a restore, and the signed update from a local HTTPS
release server.

Each desktop (the two-desktop scenario's Desktop: its own Xvfb, bus,
keyring, tray host and WebKitWebDriver) runs in a network namespace of its
own that has only its loopback: these cases need no overlay, so no public
nodes are started, and nothing the program sends leaves the namespace. The
release server listens on that loopback.

Run with /usr/bin/python3; needs root (the namespaces).
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest
from pathlib import Path

from desktop import APP_ID, WEBDRIVER, Desktop, NetnsWebDriver, _zombie
from network_lab import IP, PREFIX, LabError, NetnsForwarder, missing_programs, remove_stale_namespaces, wait_for
import release_server
from scenario import OUTPUT, PROGRAM, UI_TIMEOUT, Page, Scenario
import shell_rig
from desktop_rig import START_TIMEOUT, webkit_session
from shell_rig import _die_with_parent
from selenium.common.exceptions import NoSuchWindowException

# A backup passphrase of exactly twelve characters.
PASSPHRASE = "tarn-wick-12"
WRONG_PASSPHRASE = "tarn-wick-21"
# The restore's texts the windows show.
RESTORE_WRONG_PASSPHRASE = "Identity backup could not be decrypted. Check the passphrase and backup integrity."
RESTORE_EXISTS = "That cryptographic identity already exists on this device."
UPDATE_REFUSED = "Signed update installation failed: "
SIGNATURE_FAILED = "The signature verification failed"
# What the sign-in window shows while a restore or a sign-in runs.
RESTORING = "Decrypting and restoring identity\u2026"
SIGNING_IN = "Signing in\u2026"
# The release the update cases serve.
NEXT_VERSION = "1.0.10"
# The driver of a program that an update started; the first one's port is
# 4444.
ATTACHED_WEBDRIVER_PORT = 4445


def require_one_desktop_prerequisites() -> None:
    missing = [m for m in missing_programs() if not m.startswith(("dnsmasq", "tcpdump"))]
    missing += release_server.missing_programs()
    missing += shell_rig.missing_prerequisites(PROGRAM or "/nonexistent", "the program (LUMERK_PROGRAM)")
    if missing:
        reason = "the one-desktop cases need " + ", ".join(missing)
        if os.environ.get("CI"):
            raise LabError(reason)
        raise unittest.SkipTest(reason)


class LoopbackLab:
    """One network namespace with only its loopback up; `desktops` names it
    (where the two-desktop lab names its desktops' namespaces)."""

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.namespace = f"{PREFIX}solo-{os.getpid()}"
        self.desktops = [self.namespace]
        self.capture_files: list = []
        self._made = False

    def start(self) -> "LoopbackLab":
        try:
            remove_stale_namespaces()
            for args in ([IP, "netns", "add", self.namespace], [IP, "-n", self.namespace, "link", "set", "lo", "up"]):
                done = subprocess.run(args, capture_output=True, text=True)
                if done.returncode != 0:
                    raise LabError(f"failed: {' '.join(args)}: {done.stderr}")
                self._made = True
            folder = Path("/etc/netns") / self.namespace
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> dict:
        if self._made:
            subprocess.run([IP, "netns", "delete", self.namespace], capture_output=True)
            self._made = False
        shutil.rmtree(Path("/etc/netns") / self.namespace, ignore_errors=True)
        return {}


# Exports what the program's environment needs beyond the desktop's, then
# runs the program and writes its exit code.
WRAPPER = """#!/bin/sh
{exports}"{program}" "$@"
code=$?
echo $code > "{exit_file}"
exit $code
"""


class OneDesktopRun(Scenario):
    """The two-desktop scenario's fixture over the loopback lab, with the
    desktops made one at a time (`new_desktop`). Each desktop runs its own
    copy of the program (an update replaces the copy, never the build's
    file), with `program_env` in its environment."""

    def __init__(self, run: str):
        self.output = OUTPUT / run
        shutil.rmtree(self.output, ignore_errors=True)
        self.output.mkdir(parents=True)
        self.lab = LoopbackLab(self.output / "network")
        self.desktops: list = []
        self.figures: dict = {}
        self.program_started: dict = {}
        self.screenshots: list = []
        self.started_at = time.monotonic()
        self.program_env: dict = {}
        self.extra_pids: list = []
        self.attached: list = []

    def start(self) -> "OneDesktopRun":
        try:
            self.lab.start()
        except BaseException:
            self.stop()
            raise
        return self

    def failure_screens(self) -> None:
        """The whole screen of each desktop still up, as
        "failure-<name>.png", for a run that failed."""
        for d in self.desktops:
            if d.home is not None:
                try:
                    d.save_screen(f"failure-{d.name}.png")
                except Exception:
                    pass

    def stop(self) -> dict:
        """Everything stopped, a program that an update started (which no
        driver owns) included."""
        for proc in self.attached:
            proc.stop()
        self.attached = []
        for d in self.desktops:
            try:
                if d.bus is not None and d.running():
                    self.extra_pids.append(d.program_pid())
            except (OSError, subprocess.SubprocessError, ValueError):
                pass
        for pid in self.extra_pids:
            _kill(pid)
        self.extra_pids = []
        return super().stop()

    def new_desktop(self, name: str, host_name: str) -> Desktop:
        """A fresh desktop (a new home) with its program, started until its
        sign-in window shows."""
        desktop = Desktop(name, self.lab.namespace, self.output, host_name)
        self.desktops.append(desktop)
        desktop.start()
        self._write_wrapper(desktop)
        self.start_program(desktop)
        return desktop

    def drop_desktop(self, desktop: Desktop) -> None:
        """The program quit from the tray, then the desktop stopped."""
        if desktop.driver is not None and desktop.running():
            desktop.quit_from_tray()
        desktop.forget_driver()
        desktop.stop()

    def program_copy(self, desktop: Desktop) -> Path:
        return desktop.home / "bin" / "tarnwick-messenger-program"

    def _write_wrapper(self, desktop: Desktop) -> None:
        copy = self.program_copy(desktop)
        if not copy.exists():
            try:
                os.link(PROGRAM, copy)
            except OSError:
                shutil.copy2(PROGRAM, copy)
        exports = "".join(f"export {k}='{v}'\n" for k, v in self.program_env.items())
        wrapper = desktop.home / "bin" / "tarnwick-messenger"
        wrapper.write_text(WRAPPER.format(exports=exports, program=copy, exit_file=self.exit_file(desktop)))
        wrapper.chmod(0o755)

    def restart_program(self, desktop: Desktop) -> None:
        """The program started again on the same home (after a kill), until
        its page has loaded: its first window is the sign-in window or,
        with an identity left signed in, the buddy list."""
        desktop.forget_driver()
        self.exit_file(desktop).unlink(missing_ok=True)
        desktop.start_program_with_driver(str(desktop.home / "bin" / "tarnwick-messenger"))

    def history_database(self, desktop: Desktop) -> Path:
        return desktop.home / "data" / APP_ID / "secure-history.sqlite3"

    def kill_when_identity_stored(self, desktop: Desktop, pid: int, timeout: float = UI_TIMEOUT) -> None:
        """kill -9 of the program `pid` the moment the history database
        holds a committed identity (read beside the program, which only
        reads: a read-only connection could not share the write-ahead log's
        index and would see the commit late)."""
        # One connection, asked again and again: each read sees the latest
        # commit, at a fraction of a millisecond a question.
        with contextlib.closing(sqlite3.connect(self.history_database(desktop), timeout=5)) as db:
            def stored():
                try:
                    return db.execute("SELECT COUNT(*) FROM local_identities").fetchone()[0] > 0
                except sqlite3.Error:
                    return False
            deadline = time.monotonic() + timeout
            while not stored():
                if time.monotonic() > deadline:
                    raise LabError(f"desktop {desktop.name}: no identity was stored within {timeout:.0f} s")
            os.kill(pid, signal.SIGKILL)
        self.kill(desktop, pid)

    def kill(self, desktop: Desktop, pid: int) -> None:
        """kill -9 of the program `pid`, then waits until it has gone."""
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_for(lambda: not Path(f"/proc/{pid}").exists() or _zombie(pid), START_TIMEOUT,
                 f"desktop {desktop.name}: the killed program to go")
        wait_for(lambda: not desktop.running(), START_TIMEOUT, f"desktop {desktop.name}: the bus to drop the program")

    # -- a program that an update started --

    def attach_driver(self, desktop: Desktop, pid: int):
        """A Selenium session on the running program `pid`, which no driver
        started: a second WebKitWebDriver connects to the automation port
        the program inherited from the one it replaced."""
        address = _environment(pid).get("WEBKIT_INSPECTOR_SERVER", "")
        if not address:
            raise LabError(f"program {pid} has no automation port")
        driver_proc = AttachedWebDriver(desktop, address)
        self.attached.append(driver_proc)
        driver_proc.start()
        driver = webkit_session(driver_proc.url, PROGRAM, ["--automation"],
                                capabilities={"browserName": APP_ID})
        desktop.sessions.append(driver)
        driver.set_script_timeout(120)
        desktop.driver = driver
        desktop.main_handle = driver.current_window_handle
        return driver


class AttachedWebDriver(NetnsWebDriver):
    """WebKitWebDriver in the desktop's namespace with --target: it drives
    a program that is already running, at the automation address
    `target`."""

    def __init__(self, desktop: Desktop, target: str):
        super().__init__(desktop.netns, desktop.env, desktop.log_dir)
        self.port = ATTACHED_WEBDRIVER_PORT
        self.target = target

    def start(self) -> str:
        log = open(self.log_dir / "webdriver-attached.log", "ab")
        self.proc = subprocess.Popen(
            [IP, "netns", "exec", self.netns, WEBDRIVER, f"--port={self.port}", "--host=local",
             f"--target={self.target}"],
            env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=_die_with_parent)
        log.close()
        self.forwarder = NetnsForwarder(self.netns, self.port)
        wait_for(lambda: self.proc.poll() is not None or self._ready(), START_TIMEOUT,
                 f"the attached WebKitWebDriver in {self.netns}")
        if self.proc.poll() is not None:
            raise LabError("the attached WebKitWebDriver ended: "
                           + (self.log_dir / "webdriver-attached.log").read_text(errors="replace"))
        return self.url


def _environment(pid: int) -> dict:
    env = {}
    for item in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
        if b"=" in item:
            k, v = item.split(b"=", 1)
            env[k.decode(errors="replace")] = v.decode(errors="replace")
    return env


def _kill(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    wait_for(lambda: not Path(f"/proc/{pid}").exists() or _zombie(pid), START_TIMEOUT, f"process {pid} to end")


def file_digest(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class IdentityPage(Page):
    """The Identity pane, the Recover view, the General pane's update
    buttons and the Security pane's diagnostics, as a user meets them."""

    def reach(self, css: str):
        """The element, scrolled to the middle of its scrolling pane (the
        settings panes scroll under the window's buttons)."""
        element = self.find(css)
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", element)
        return element

    # -- the settings window --

    def open_settings_pane(self, pane: str) -> str:
        """Settings (which opens the window, or shows the one open), then
        the pane `pane`; the window's handle."""
        self.to_main()
        # Page.click: a notice may lie over the button for a few seconds.
        self.click("#desktopSettingsButton")
        handle = self.to_window("desktop=settings")
        self.wait(lambda: self.find(f"[data-settings-view={pane}]").is_displayed(), "the settings window's tabs")
        self.click(f"[data-settings-view={pane}]")
        self.wait(lambda: self.shown(f"[data-settings-pane={pane}]"), f"the settings window's {pane} pane")
        return handle

    def close_settings(self) -> None:
        """The settings window's close button; waits until it has gone."""
        handle = self.to_window("desktop=settings")
        button = next(b for b in self.find_all("[data-window-action=close]") if b.is_displayed())
        try:
            button.click()
        except NoSuchWindowException:
            pass  # the window went while the click was answered
        self.wait(lambda: handle not in self.driver.window_handles, "the settings window to close")
        self.to_main()

    def settings_feedback(self) -> str:
        return self.find("#settingsFeedback").text

    def identity_card(self) -> tuple:
        """The Identity pane's name and fingerprint, once both show."""
        def both():
            name = self.find("#identityCurrentName").text
            fingerprint = self.find("#identityCurrentFingerprint").text
            return (name, fingerprint) if name not in ("", "\u2014") and fingerprint not in ("", "\u2014") else None
        return self.wait(both, "the identity card")

    def export_backup(self, passphrase: str) -> str:
        """The passphrase typed twice, Generate Encrypted Backup; the text
        the export field shows."""
        for field in ("#identityBackupPassphrase", "#identityBackupPassphraseConfirm"):
            box = self.reach(field)
            box.clear()
            box.send_keys(passphrase)
        self.reach("#exportIdentityBackupButton").click()
        return self.wait(lambda: self.find("#identityBackupExport").get_attribute("value"), "the encrypted backup",
                         UI_TIMEOUT * 2)

    # -- the sign-in window --

    def open_recover(self) -> None:
        self.to_main()
        self.find("#authRecoverTab").click()
        self.wait(lambda: self.shown("#recoverForm"), "the Recover view")

    def auth_feedback(self) -> str:
        self.to_main()
        return self.find("#authFeedback").text

    def fill_restore(self, backup: str, passphrase: str) -> None:
        """The backup pasted and the passphrase typed into the Recover
        view, not yet sent."""
        self.open_recover()
        box = self.reach("#identityBackupImport")
        box.clear()
        # The page's own paste: typing thousands of characters through the
        # driver takes minutes.
        self.driver.execute_script(
            "const box = arguments[0]; box.value = arguments[1];"
            " box.dispatchEvent(new Event('input', {bubbles: true}));", box, backup)
        field = self.reach("#identityBackupImportPassphrase")
        field.clear()
        field.send_keys(passphrase)

    def click_restore(self) -> None:
        self.reach("#importIdentityBackupButton").click()

    def restore(self, backup: str, passphrase: str) -> str:
        """Restore Identity Backup; the feedback line once the restore has
        ended (an error text, or "" with the buddy list shown)."""
        self.fill_restore(backup, passphrase)
        self.click_restore()

        def ended():
            if self.shown("#buddyWindow"):
                return "signed in"
            text = self.auth_feedback()
            return text if text and text != RESTORING else None
        outcome = self.wait(ended, "the restore to end", UI_TIMEOUT * 2)
        return "" if outcome == "signed in" else outcome

    def sign_out(self) -> None:
        self.to_main()
        self.find("#desktopLogoutButton").click()
        self.wait(self.sign_in_shown, "the sign-in window after Sign Out")

    def try_sign_in(self, name: str) -> str:
        """Sign In as `name`; "" once the buddy list shows it, else the
        window's error text."""
        self.to_main()
        self.find("#authSignInTab").click()
        box = self.find("#loginForm input[name=identifier]")
        box.clear()
        box.send_keys(name)
        self.find("#loginForm button[type=submit]").click()

        def ended():
            if self.shown("#buddyWindow") and self.text(self.find("#selfUsername")) == name:
                return "signed in"
            text = self.auth_feedback()
            return text if text and text != SIGNING_IN else None
        outcome = self.wait(ended, f"the sign-in of {name} to end")
        return "" if outcome == "signed in" else outcome

    # -- updates --

    def update_status(self) -> str:
        return self.find("#updateStatus").text

    def check_for_updates(self, timeout: float = UI_TIMEOUT) -> str:
        """Check for Updates in the open General pane; the status line once
        the check has ended."""
        self.reach("#checkUpdatesButton").click()
        return self.wait(lambda: self.find("#checkUpdatesButton").is_enabled()
                         and not self.update_status().startswith("Checking") and self.update_status(),
                         "the update check to end", timeout)

    def install_update(self) -> None:
        self.wait(lambda: self.shown("#installUpdateButton"), "the Install Update button")
        self.reach("#installUpdateButton").click()

    def diagnostics_version(self) -> str:
        """The Security pane's version line, once the diagnostics filled it."""
        self.open_settings_pane("security")
        return self.wait(lambda: self.find("#diagAppVersion").text not in ("", "\u2014", "Loading\u2026")
                         and self.find("#diagAppVersion").text, "the diagnostics' version")
