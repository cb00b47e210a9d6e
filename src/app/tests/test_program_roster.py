"""The buddy list's polled reads reach one computation end to end: ten
`roster` calls made at one moment from three windows (the buddy list and
two conversations) of a signed-in program get identical answers."""

import base64
import contextlib
import json
import sqlite3
import time
import unittest

from program_rig import APP_ID, START_TIMEOUT, ProgramTestCase, wait_for

# Each window starts its calls at one agreed moment and keeps the answers,
# each as the JSON text the page holds.
SCHEDULE = """
    const at = arguments[0], count = arguments[1];
    window.__rosterAnswers = null;
    setTimeout(() => {
      const calls = [];
      for (let i = 0; i < count; i++) {
        calls.push(window.tarnwickShell.core.invoke('desktop_api', {action: 'roster', method: 'GET'}).then(
          (value) => JSON.stringify(value), (error) => 'rejected: ' + JSON.stringify(error)));
      }
      Promise.all(calls).then((answers) => { window.__rosterAnswers = answers; });
    }, Math.max(0, at - Date.now()));"""


class ProgramRosterTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_program()

    @property
    def database(self):
        return self.rig.home / "data" / APP_ID / "secure-history.sqlite3"

    def test_ten_concurrent_roster_calls_from_three_windows_answer_alike(self):
        self.assertIs(self.call("test_sign_up", {"name": "Ada"})["ready"], True)
        key = base64.b64encode(bytes([0x11] * 32)).decode()
        with contextlib.closing(sqlite3.connect(self.database, timeout=30)) as db, db:
            account = int(db.execute("SELECT value FROM local_meta WHERE key = 'active_user_id'").fetchone()[0])
            db.execute("INSERT INTO local_contacts(account_user_id, peer_user_id, username, public_key, blocked,"
                       " added_at, updated_at) VALUES(?, 42, 'Bob', ?, 0, '2020-01-01T00:00:00Z',"
                       " '2020-01-01T00:00:00Z')", (account, key))

        handles = [self.main_handle]
        for label, id_ in (("chat-dm-7", 7), ("chat-dm-8", 8)):
            self.open_chat(label=label, id_=id_)
            handles.append(self.wait_page(f"kind=dm&id={id_}"))
        at = int(time.time() * 1000) + 5000
        for handle, count in zip(handles, (4, 3, 3)):
            self.driver.switch_to.window(handle)
            self.driver.execute_script(SCHEDULE, at, count)
        answers = []
        for handle in handles:
            self.driver.switch_to.window(handle)
            answers += wait_for(lambda: self.driver.execute_script("return window.__rosterAnswers"),
                                START_TIMEOUT * 2, "the window's roster answers", interval=0.3)
        self.driver.switch_to.window(self.main_handle)

        self.assertEqual(len(answers), 10)
        self.assertFalse([a for a in answers if a.startswith("rejected")], answers)
        # The page's objects come out of the bridge with their members in an
        # order of its own: compared member by member, in key order.
        canonical = [json.dumps(json.loads(a), sort_keys=True) for a in answers]
        self.assertEqual(set(canonical), {canonical[0]}, answers)
        users = json.loads(answers[0])["users"]
        self.assertEqual([(u["id"], u["username"]) for u in users], [(42, "Bob")])
        self.rig.save_screenshot(self.driver, "program-roster-signed-in.png")


if __name__ == "__main__":
    unittest.main()
