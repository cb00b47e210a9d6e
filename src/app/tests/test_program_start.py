"""The program's window-state file and its start's failures: sizes,
positions and maximized states come back by window label after a restart; a
bad file gives the default places and is replaced at the next save; without
a display the program says so and ends with 1 before it touches anything; a
setup error is reported with the program's frame; the last identity is
signed in again unless the user signed out, and one whose key is missing
from the vault is refused with a line on standard error while the start goes
on."""

import contextlib
import json
import os
import sqlite3
import subprocess
import tempfile
import unittest
from pathlib import Path

from program_rig import (APP_ID, MAIN_TITLE, PROGRAM, START_TIMEOUT, ProgramTestCase,
                         require_prerequisites, wait_for)

NO_DISPLAY = ("Tarnwick Messenger needs a graphical session: no display could be opened "
              "(DISPLAY or WAYLAND_DISPLAY).")
ENTRY = '"width":330,"height":500,"x":100,"y":90,"maximized":false'


class WindowStateFileTest(ProgramTestCase):
    def tearDown(self):
        if type(self).driver is not None:
            type(self).quit_program()

    def saved(self):
        try:
            return json.loads(self.state_file.read_text())
        except (OSError, ValueError, RecursionError):
            return None

    def wait_saved(self, condition, what):
        return wait_for(lambda: (lambda s: s if s is not None and condition(s) else None)(self.saved()),
                        START_TIMEOUT, what, interval=0.2)

    def test_sizes_positions_and_maximized_come_back_by_label(self):
        self.start_program()
        self.window("main", "set_size", width=330, height=500)
        self.window("main", "move", x=100, y=90)
        self.open_chat()
        self.window("chat-dm-7", "set_size", width=500, height=400)
        self.window("chat-dm-7", "move", x=640, y=220)
        saved = self.wait_saved(
            lambda s: s.get("main", {}).get("width") == 330 and s.get("main", {}).get("x") == 100
            and s.get("chat-dm-7", {}).get("x") == 640, "both windows saved")
        self.assertEqual(saved["chat-dm-7"], {"width": 500, "height": 400, "x": 640, "y": 220,
                                              "maximized": False})
        self.quit_program()

        self.start_program()
        main = self.wait_window("main", lambda s: s["visible"], "main shown")
        self.assertEqual((main["width"], main["height"], main["x"], main["y"]), (330, 500, 100, 90))
        chat = self.open_chat()
        self.assertEqual((chat["width"], chat["height"], chat["x"], chat["y"]), (500, 400, 640, 220))
        self.wait_page("desktop=chat")
        self.rig.save_screen_or_skip("program-restored-screen.png", self.driver)
        self.window("chat-dm-7", "maximize")
        self.wait_window("chat-dm-7", lambda s: s["maximized"], "chat maximized")
        self.wait_saved(lambda s: s.get("chat-dm-7", {}).get("maximized") is True,
                        "the maximized state saved")
        # A window closed keeps its state for the next time it opens.
        self.window("chat-dm-7", "close")
        wait_for(lambda: self.window("chat-dm-7") is None, START_TIMEOUT, "chat closed")
        self.quit_program()

        self.start_program()
        chat = self.open_chat()
        self.wait_window("chat-dm-7", lambda s: s["maximized"], "chat maximized again")
        self.window("chat-dm-7", "unmaximize")
        chat = self.wait_window("chat-dm-7", lambda s: not s["maximized"] and s["width"] == 500,
                                "chat back to its own size")
        self.assertEqual((chat["width"], chat["height"]), (500, 400))

    def test_a_position_off_every_monitor_is_centred_at_the_saved_size(self):
        self.config_dir.mkdir(parents=True, exist_ok=True)
        self.state_file.write_text(
            '{"main":{"width":300,"height":500,"x":5000,"y":-4000,"maximized":false}}')
        self.start_program()
        main = self.wait_window("main", lambda s: s["visible"], "main shown")
        self.assertEqual((main["width"], main["height"]), (300, 500))
        self.assertEqual((main["x"], main["y"]), ((1280 - 300) // 2, (800 - 500) // 2))

    def test_a_bad_file_gives_the_defaults_and_is_replaced(self):
        cases = {
            "not JSON": "window state",
            "a label twice": '{"main":{' + ENTRY + '},"main":{' + ENTRY + '}}',
            "a negative size": '{"main":{' + ENTRY.replace('"width":330', '"width":-330') + '}}',
            "a huge size": '{"main":{' + ENTRY.replace('"height":500', '"height":99999999999') + '}}',
            "a text for a number": '{"main":{' + ENTRY.replace('"x":100', '"x":"100"') + '}}',
            "1 MiB of nesting": "[" * (1 << 19) + "]" * (1 << 19),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.config_dir.mkdir(parents=True, exist_ok=True)
                self.state_file.write_text(text)
                self.start_program()
                main = self.wait_window("main", lambda s: s["visible"], "main shown")
                self.assertEqual((main["width"], main["height"], main["x"], main["y"]),
                                 (280, 480, (1280 - 280) // 2, (800 - 480) // 2))
                self.window("main", "move", x=120, y=70)
                self.wait_saved(lambda s: s.get("main", {}).get("x") == 120, "the file replaced")
                self.quit_program()

    def test_a_setup_error_is_reported_with_exit_code_1(self):
        # The history database cannot be opened where a folder stands, nor
        # the web engine start under a file; the shell's window and tray
        # icon fail where the test build is told to fail them (the tray's
        # after the network task has started).
        for data_home, forced, cause in (
                ("db-blocked", None, "Could not open encrypted local message database"),
                ("engine-blocked", None, "could not start the web engine"),
                ("data", "window", "window creation failed (forced by LUMERK_TEST_SHELL_FAILURE)"),
                ("data", "tray", "tray creation failed (forced by LUMERK_TEST_SHELL_FAILURE)")):
            with self.subTest(cause=cause):
                self.start_failure(data_home, forced, cause)

    def start_failure(self, data_home, forced, cause):
        data = Path(self.rig.home) / data_home
        if data_home == "db-blocked":
            (data / APP_ID / "secure-history.sqlite3").mkdir(parents=True)
        elif data_home == "engine-blocked":
            data.write_text("")
        env = dict(self.rig.env, XDG_DATA_HOME=str(data))
        if forced:
            env["LUMERK_TEST_SHELL_FAILURE"] = forced
        done = subprocess.run([PROGRAM], env=env, capture_output=True, timeout=START_TIMEOUT)
        err = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 1, err[-2000:])
        # One frame, the cause's own text after it.
        frame = "error while running Tarnwick Messenger: "
        line = next((l for l in err.splitlines() if l.startswith(frame)), None)
        self.assertIsNotNone(line, err)
        self.assertIn(cause, line)
        self.assertEqual(err.count(frame), 1, err)
        self.assertFalse(self.running())
        # Nothing is left shown: no window of the program, no tray item of
        # this start.
        self.assertFalse(self.visible_windows(MAIN_TITLE))
        self.assertFalse([i for i in self.rig.tray.items() if self.has_owner(i[0])])


class IdentityAtStartTest(ProgramTestCase):
    """The last identity at the start, with the vault on the rig's keyring:
    each test signs up an identity of its own in the program, quits, changes
    what the next start finds, and starts the program again."""

    def tearDown(self):
        if type(self).driver is not None:
            type(self).quit_program()

    @property
    def database(self):
        return self.rig.home / "data" / APP_ID / "secure-history.sqlite3"

    def meta(self, key, value=None):
        with contextlib.closing(sqlite3.connect(self.database)) as db, db:
            if value is not None:
                db.execute("INSERT OR REPLACE INTO local_meta(key, value) VALUES(?, ?)", (key, value))
            row = db.execute("SELECT value FROM local_meta WHERE key = ?", (key,)).fetchone()
        return row and row[0]

    def vault(self):
        """Every item of the program's vault, whole (attributes, secret,
        times), in a fixed order."""
        r = subprocess.run(["secret-tool", "search", "--all", "--unlock", "application", APP_ID],
                           env=self.rig.env, capture_output=True, timeout=START_TIMEOUT, check=True)
        attributes = r.stderr.split(b"attribute.application = ")[1:]
        items = r.stdout.split(b"\n[/")
        self.assertEqual(len(attributes), len(items))
        return sorted(a + b"".join(i.split(b"\n", 1)[1:]) for a, i in zip(attributes, items))

    def signed_up(self, name):
        """A new identity, signed in, then the program quit; its user id."""
        self.start_program()
        self.assertIs(self.call("test_sign_up", {"name": name})["ready"], True)
        type(self).quit_program()
        user = self.meta("active_user_id")
        self.assertIsNotNone(user)
        return user

    def secure_status(self):
        self.start_program()
        self.tray_item()
        return self.call("desktop_secure_status")

    def program_log(self):
        """What the programs the driver started wrote to standard error."""
        return (self.rig.log_dir / "webdriver.log").read_text(errors="replace")

    def test_signed_out_with_an_active_identity_nobody_is_signed_in(self):
        user = self.signed_up("Ada")
        # As recorded, the identity is signed in again at the start.
        status = self.secure_status()
        self.assertIs(status["ready"], True, status)
        type(self).quit_program()
        self.meta("signed_out", "1")
        status = self.secure_status()
        self.assertIs(status["ready"], False, status)
        self.assertIsNone(status["fingerprint"])
        self.assertEqual(self.meta("active_user_id"), user)
        self.assertEqual(self.meta("signed_out"), "1")

    def test_a_missing_identity_key_is_refused_and_the_start_goes_on(self):
        user = self.signed_up("Bob")
        subprocess.run(["secret-tool", "clear", "application", APP_ID, "service",
                        "tarnwick.messenger.e2ee.identity", "key", f"user-{user}"],
                       env=self.rig.env, check=True, timeout=START_TIMEOUT)
        vault = self.vault()
        self.assertFalse([i for i in vault if b"e2ee.identity" in i and f"user-{user}".encode() in i])
        logged = len(self.program_log())
        status = self.secure_status()
        # The buddy list and the tray are up, nobody is signed in.
        self.assertTrue(self.window()["visible"])
        self.assertIs(status["ready"], False, status)
        type(self).quit_program()
        lines = [l for l in self.program_log()[logged:].splitlines() if l.startswith("[Secure] ")]
        self.assertEqual(lines, [
            "[Secure] local identity activation pending: This local Messenger identity is missing its "
            "protected private key. Refusing to generate a replacement identity automatically."])
        # No key was made for it, nothing else written.
        self.assertEqual(self.vault(), vault)
        self.assertEqual(self.meta("active_user_id"), user)


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_it_says_so_and_creates_nothing(self):
        require_prerequisites()
        for display in ({}, {"DISPLAY": ":9876"}, {"WAYLAND_DISPLAY": "wayland-nothing"}):
            with self.subTest(display=display), tempfile.TemporaryDirectory() as home:
                env = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                           XDG_RUNTIME_DIR=home, **display)
                done = subprocess.run([PROGRAM], env=env, capture_output=True,
                                      timeout=START_TIMEOUT)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.decode(errors="replace").strip(), NO_DISPLAY)
                self.assertFalse(Path(home, "data").exists())
                self.assertFalse(Path(home, "config", APP_ID).exists())


if __name__ == "__main__":
    unittest.main()
