"""The tray icon as a desktop's tray host sees it over D-Bus (our
StatusNotifierWatcher): title, icon, item texts, the disabled item and the
separator; a changed text shows; clicks and the secondary activation run
the item callback on the main thread. And links go to the desktop's
handler, as one argument."""

import unittest

import shell_test_path  # noqa: F401
from shell_rig import START_TIMEOUT, ShellTestCase, wait_for


class TrayAndLinksTest(ShellTestCase, unittest.TestCase):
    def item(self):
        items = wait_for(lambda: self.rig.tray.items(), START_TIMEOUT, "the tray item")
        self.assertEqual(len(items), 1)
        return items[0]

    def menu(self):
        return [(e["label"], e["enabled"], e["separator"]) for e in self.rig.tray.menu(self.item())
                if e["visible"]]

    def test_a_tray_host_reads_the_icon_and_its_menu(self):
        props = self.rig.tray.properties(self.item())
        self.assertEqual(props["Id"], "tarnwick-shell-test")
        self.assertEqual(props["Title"], "Tarnwick Messenger")
        self.assertEqual(props["IconName"], "mail-message-new")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(self.menu(), [
            ("Lumerk: starting…", False, False),
            ("", True, True),
            ("Show Buddy List", True, False),
            ("Hide Buddy List", True, False),
            ("Quit", True, False),
        ])

    def test_changed_texts_and_states_show(self):
        self.call("tray_set_text", {"id": "lumerk_status", "text": "Lumerk: verbunden ✓"})
        wait_for(lambda: self.menu()[0] == ("Lumerk: verbunden ✓", False, False), START_TIMEOUT,
                 "the new status text")
        self.call("tray_set_enabled", {"id": "hide", "enabled": False})
        wait_for(lambda: self.menu()[3] == ("Hide Buddy List", False, False), START_TIMEOUT,
                 "the hide item disabled")
        self.call("tray_set_enabled", {"id": "hide", "enabled": True})
        self.call("tray_set_text", {"id": "lumerk_status", "text": "Lumerk: starting…"})
        self.assertEqual(self.invoke("tray_set_text", {"id": "nope", "text": "x"}),
                         {"error": 'no tray item "nope"', "type": "string"})

    def test_clicks_and_secondary_activation_run_on_the_main_thread(self):
        self.rig.tray.click(self.item(), "Hide Buddy List")
        self.rig.tray.click(self.item(), "Show Buddy List")
        self.rig.tray.secondary_activate(self.item())
        tray = wait_for(lambda: (lambda e: e if len(e) >= 3 else None)(self.events("tray")),
                        START_TIMEOUT, "three tray callbacks")
        self.assertEqual([(e["id"], e["main_thread"]) for e in tray[-3:]],
                         [("hide", True), ("show", True), ("show", True)])
        # A click on the disabled status item does nothing.
        self.rig.tray.click(self.item(), self.menu()[0][0])
        self.assertEqual(self.call("echo", {"value": 1}), 1)
        self.assertEqual(len(self.events("tray")), len(tray))

    def test_open_uri_hands_the_handler_one_argument(self):
        uri = "https://example.test/a%20b?q=$(touch%20x);x=1&y=`id`#frag"
        self.assertTrue(self.call("open_uri", {"uri": uri}))
        log = wait_for(lambda: self.rig.link_log.exists() and
                       self.rig.link_log.read_text().endswith("]\n") and
                       self.rig.link_log.read_text(), START_TIMEOUT, "the handler's record")
        self.assertEqual(log, f"1\n[{uri}]\n")
        self.assertFalse((self.rig.home / "x").exists())
        answer = self.invoke("open_uri", {"uri": "nohandler-scheme:thing"})
        self.assertIn("error", answer)


if __name__ == "__main__":
    unittest.main()
