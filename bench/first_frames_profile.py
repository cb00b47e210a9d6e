"""The identity the first-frames bench starts with when the buddy list has
lists to fill: alice, with her buddies bob and carol and the group they
share, all made through the windows of three desktops on the two-desktop
scenario's test network (five public test nodes, each desktop behind a NAT
of its own) with a test build of the program: the three sign up, bob and
carol paste alice's invite, she accepts both, then creates the group with
them in the group-creation window. Once every program has quit from its
tray, alice's program folder and keyring (her desktop's gnome-keyring
files, which its password unlocks) are copied to --output, as data/ (her
XDG_DATA_HOME: the program's folder and keyrings/). Her window geometry
(config/) is left behind: it belongs to the lab's larger screen.

Run as root with /usr/bin/python3, LUMERK_PROGRAM naming the test build's
program and LUMERK_TEST_NODE its test node (scripts/bench first_frames
builds both and runs this):

    bench/first_frames_profile.py --output build/first-frames-profile
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "two_desktops"))

from desktop import APP_ID  # noqa: E402
from group_steps import befriend_through, pages, step  # noqa: E402
from scenario import NETWORK_TIMEOUT, USERS, Scenario, quit_from_trays, require_prerequisites  # noqa: E402

GROUP = "harbour crew"


def make_profile(output: Path) -> None:
    scenario = Scenario("first-frames-profile", nat_desktops=3).start()
    try:
        for d in scenario.desktops:
            scenario.start_program(d)
        a, b, c = pages(scenario)
        alice, bob, carol = USERS[:3]
        for page, name in zip((a, b, c), (alice, bob, carol)):
            page.sign_up(name)
        befriend_through(scenario, a, alice, [(b, bob), (c, carol)])
        step(scenario, "befriended")
        create = a.open_group_create()
        a.fill_group_create(create, GROUP, [bob, carol])
        a.submit_group_create(create)
        for page in (a, b, c):
            page.wait(lambda: page.group_listed(GROUP), f"{GROUP} in the group list", NETWORK_TIMEOUT)
        step(scenario, "group created")
        a.to_main()
        scenario.shot(a.desktop, "profile-buddy-list")
        quit_from_trays(scenario)
        home = a.desktop.home
        shutil.rmtree(output, ignore_errors=True)
        for part in (APP_ID, "keyrings"):
            shutil.copytree(home / "data" / part, output / "data" / part, symlinks=True)
    except BaseException:
        scenario.failure_shots()
        raise
    finally:
        scenario.stop()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("first_frames_profile: needs root (the test network's namespaces)", file=sys.stderr)
        return 2
    require_prerequisites()
    make_profile(Path(args.output).resolve())
    print(f"first_frames_profile: alice's profile in {args.output}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
