"""Two desktops behind NATs of their own, the short run of the default suite:
five public test nodes and dnsmasq bootstrap in network namespaces, the
real program on each desktop (its own Xvfb, bus, keyring and tray host),
started until its sign-in window shows, both nodes on the overlay through
their routers (the tray's first line), then Quit from each tray: exit code
0 each, no sanitizer report in any log, and the captures on both routers
hold packets but none of the user names or device names; the public nodes
exit with 0. Figures: the start of the program to its sign-in window
against the engine's sample browser's start on the same desktop, and to its
tray reading READY (an upper bound for the second desktop, read after the
first).

Screenshots, the captures, the logs and figures.json go to
$LUMERK_OUTPUT_DIR/short."""

import time
import unittest

from scenario import HOST_NAMES, NETWORK_TIMEOUT, READY, USERS, Scenario, require_prerequisites, wait_for


class TwoDesktopsShortTest(unittest.TestCase):
    def test_two_desktops_behind_nats_reach_the_overlay(self):
        require_prerequisites()
        scenario = Scenario("short").start()
        try:
            scenario.start_figure()
            for d in scenario.desktops:
                scenario.shot(d, "sign-in")
            ready = {}
            for d in scenario.desktops:
                wait_for(lambda: d.tray_status() == READY, NETWORK_TIMEOUT,
                         f"desktop {d.name}: the tray's first line to read {READY!r}", interval=1)
                ready[d.name] = round(time.monotonic() - scenario.program_started[d.name], 1)
            scenario.figure("start of the program to its tray reading READY through its NAT (s)", ready)
            for d in scenario.desktops:
                d.quit_from_tray()
                self.assertEqual(scenario.exit_code(d), 0, f"desktop {d.name}")
                d.forget_driver()
        finally:
            codes = scenario.stop()
        self.assertEqual(codes, {i: 0 for i in range(len(codes))}, "the public nodes' exit codes")
        for d in scenario.desktops:
            self.assertEqual(d.sanitizer_reports(), [], f"desktop {d.name}")
        leaks = scenario.capture_leaks([*USERS, *HOST_NAMES])
        scenario.figure("captured packets", leaks["packets"])
        scenario.write_figures()
        for name, count in leaks["packets"].items():
            self.assertGreater(count, 0, f"{name} captured nothing")
        self.assertEqual(leaks["found"], {name: [] for name in leaks["found"]})


if __name__ == "__main__":
    unittest.main()
