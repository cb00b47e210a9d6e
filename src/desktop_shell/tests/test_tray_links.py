"""The tray icon as a desktop's tray host sees it over D-Bus (our
StatusNotifierWatcher): title, icon, item texts, the disabled item and the
separator; a changed text shows; clicks and the secondary activation run
the item callback on the main thread. And links go to the desktop's
handler, as one argument. An indicator that missed a tray host already
on the bus is made again."""

import os
import unittest

import shell_test_path  # noqa: F401
from shell_rig import START_TIMEOUT, ShellRig, ShellTestCase, wait_for

LATE_INDICATOR_BUS = os.environ.get("LUMERK_LATE_INDICATOR_BUS", "")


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



class LateIndicatorBusRig(ShellRig):
    """The program's indicator library gets its session bus only after it
    has seen the tray host's name (see late_indicator_bus.c)."""

    def _start_tray_and_driver(self):
        self.env["LD_PRELOAD"] = LATE_INDICATOR_BUS
        self.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        super()._start_tray_and_driver()


@unittest.skipUnless(LATE_INDICATOR_BUS, "LUMERK_LATE_INDICATOR_BUS names no preload")
class TrayHostSeenBeforeTheBusTest(ShellTestCase, unittest.TestCase):
    rig_type = LateIndicatorBusRig

    def test_an_indicator_that_missed_the_tray_host_is_made_again(self):
        items = wait_for(lambda: self.rig.tray.items(), START_TIMEOUT, "the tray item")
        # The library did miss the host: its watcher proxy was asked for
        # with no connection.
        self.assertIn("g_dbus_proxy_new: assertion",
                      (self.rig.log_dir / "webdriver.log").read_text(errors="replace"))
        self.assertEqual(self.rig.tray.properties(items[-1])["Id"], "tarnwick-shell-test")
        self.rig.tray.click(items[-1], "Hide Buddy List")
        wait_for(lambda: [e for e in self.events("tray") if e["id"] == "hide"], START_TIMEOUT,
                 "the click's callback")


if __name__ == "__main__":
    unittest.main()
