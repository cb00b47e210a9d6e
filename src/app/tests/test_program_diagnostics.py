"""The diagnostics command and the presence debug log, called from the page
in the real program: the diagnostics object with nobody signed in, and three
windows appending 200 lines each at once, every line whole and each window's
lines in their order."""

import os
import re
import stat
import time
import unittest

from program_rig import APP_URL, START_TIMEOUT, ProgramTestCase, wait_for


class ProgramDiagnosticsTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    @property
    def log_file(self):
        return self.rig.home / "state" / "Tarnwick Messenger" / "presence-debug.log"

    def invoke(self, name, args):
        self.driver.switch_to.window(self.main_handle)
        return self.rig.invoke(self.driver, name, args)

    def diagnostics(self, args):
        answer = self.invoke("desktop_diagnostics", args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def test_diagnostics_with_nobody_signed_in(self):
        d = self.diagnostics({})
        # The members' order is the host's answer text's (checked in the
        # table's own tests); the bridge's transfer into the page keeps the
        # members, not their order.
        self.assertEqual(set(d), {"appVersion", "lumerk", "secure", "runtime", "logFile"})
        self.assertEqual(d["appVersion"], "1.0.9")
        # The program's log file, under the user's state folder.
        self.assertEqual(d["logFile"], str(self.rig.home / "state" / "tarnwick.messenger" / "tarnwick-messenger.log"))
        self.assertEqual(d["runtime"], {"centralServerDependency": False, "networkPlane": "Lumerk only"})
        self.assertLessEqual({"status", "publicInternetReady", "privateRouteActive", "listenerPort"}, set(d["lumerk"]))
        self.assertEqual(len(d["lumerk"]), 24)
        self.assertEqual(set(d["secure"]), {
            "ready", "decryptFailures", "authenticatedDecrypts", "proofsPassed", "lastRouteRegisteredAt",
            "lastRendezvousPublishedAt", "ownRendezvousRecordKey", "lastRouteDiscoverySource",
            "cachedRendezvousRecords"})
        self.assertIs(d["secure"]["ready"], False)
        # Arguments are not read: extra members change nothing.
        self.assertEqual(set(self.diagnostics({"x": 1})), set(d))

    def test_three_windows_log_at_once(self):
        self.assertEqual(self.invoke("desktop_presence_debug_log", {"line": 5})["error"],
                         "invalid args `line` for command `desktop_presence_debug_log`: "
                         "expected a string, found an integer")
        self.assertEqual(self.invoke("desktop_presence_debug_log", {"line": "first"}), {"ok": None})
        self.assertEqual(self.log_file.read_text(encoding="utf-8"), "first\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.log_file).st_mode), 0o600)

        handles = {"main": self.main_handle}
        for label, id_ in (("chat-dm-7", 7), ("chat-dm-8", 8)):
            self.call("test_open_window", {"label": label, "title": "Conversation",
                                           "url": f"{APP_URL}?desktop=chat&kind=dm&id={id_}"})
            self.wait_window(label, lambda s: s["visible"], f"{label} shown")
            handles[label] = self.wait_page(f"id={id_}")
        # Each page starts its 200 calls at the same moment, none waiting for
        # the one before; every line carries a line break of its own.
        start = int(time.time() * 1000) + 3000
        for label, handle in handles.items():
            self.driver.switch_to.window(handle)
            self.driver.execute_script("""
                const [label, start] = arguments;
                window.logAnswers = [];
                setTimeout(() => {
                  for (let i = 0; i < 200; i++) {
                    window.tarnwickShell.core.invoke('desktop_presence_debug_log',
                        {line: label + ' ' + i + ' REMOTE_OBSERVATION peer=7\\r\\nstatus=online ☃'})
                      .then((v) => window.logAnswers.push(v), (e) => window.logAnswers.push(String(e)));
                  }
                }, Math.max(0, start - Date.now()));""", label, start)
        for label, handle in handles.items():
            self.driver.switch_to.window(handle)
            wait_for(lambda: self.driver.execute_script("return window.logAnswers.length") == 200,
                     START_TIMEOUT, f"the answers in {label}")
            self.assertEqual(self.driver.execute_script("return window.logAnswers"), [None] * 200)

        lines = self.log_file.read_text(encoding="utf-8").split("\n")
        self.assertEqual(lines[0], "first")
        self.assertEqual(lines[-1], "")
        lines = lines[1:-1]
        self.assertEqual(len(lines), 600)
        pattern = re.compile(r"^(main|chat-dm-7|chat-dm-8) (\d+) REMOTE_OBSERVATION peer=7\\r\\nstatus=online ☃$")
        seen = {label: [] for label in handles}
        for line in lines:
            m = pattern.match(line)
            self.assertIsNotNone(m, line)
            seen[m.group(1)].append(int(m.group(2)))
        for label, numbers in seen.items():
            self.assertEqual(numbers, list(range(200)), label)
        self.driver.switch_to.window(self.main_handle)
        for label in ("chat-dm-7", "chat-dm-8"):
            self.window(label, "close")
            wait_for(lambda: self.window(label) is None, START_TIMEOUT, f"{label} closed")


if __name__ == "__main__":
    unittest.main()
