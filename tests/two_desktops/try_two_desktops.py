"""Try it on one machine: the two-desktop scenario's small network (five
public test nodes, dnsmasq bootstrap, two desktops each behind a
masquerading router of its own, in network namespaces with no way out of
the machine) and the program twice on the user's display, one for each
desktop, each with its own home, session bus, keyring and tray host.

    try_two_desktops.py PROGRAM TEST_NODE

Started by scripts/try-two-desktops (as root, with the user's DISPLAY and
XAUTHORITY). Enter "a" or "b" to show that desktop's buddy list again (its
tray is this script's own); "q", end of input or Ctrl-C quits both programs
from their trays, stops the nodes and removes the namespaces. The logs and
the routers' captures stay in the folder it names.

Run with /usr/bin/python3.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from desktop import Desktop  # noqa: E402
from network_lab import NetworkLab, missing_programs  # noqa: E402

NAMES = ("a", "b")


def say(text: str) -> None:
    print(text, flush=True)


def show(desktops, choice: str) -> None:
    """Shows desktop `choice`'s buddy list (its tray's Show Buddy List),
    then each network status (its tray's first line)."""
    for desktop in desktops:
        if desktop.name == choice:
            if desktop.running():
                desktop.tray.click(desktop.tray_item(), "Show Buddy List")
            else:
                say(f"desktop {choice}'s program has ended")
    for desktop in desktops:
        say(f"{desktop.name}: {desktop.tray_status() if desktop.running() else 'ended'}")


def main() -> int:
    if len(sys.argv) != 3:
        say(__doc__)
        return 2
    program, test_node = (os.path.abspath(p) for p in sys.argv[1:])
    missing = missing_programs()
    for path in (program, test_node):
        if not os.path.exists(path):
            missing.append(path)
    display = os.environ.get("DISPLAY", "")
    if not display:
        missing.append("an X display (DISPLAY; on Wayland, its X server's)")
    if missing:
        say("try_two_desktops: missing " + ", ".join(missing))
        return 1
    folder = Path(tempfile.mkdtemp(prefix="tarnwick-two-desktops-"))
    say(f"Logs and captures: {folder}")
    lab = NetworkLab(folder / "network", test_node)
    desktops = []
    try:
        say("Starting five public nodes, dnsmasq and two NAT routers…")
        began = time.monotonic()
        lab.start()
        say(f"The public nodes are published ({time.monotonic() - began:.0f} s).")
        for d, name in enumerate(NAMES):
            desktop = Desktop(name, lab.desktops[d], folder, f"desktop-{name}", display=display)
            desktops.append(desktop)
            desktop.start()
            desktop.start_program_directly(program)
        for desktop in desktops:
            desktop.tray_item()
        say("Two Tarnwick Messenger windows are open, one for desktop a and one for b (the second may\n"
            "cover the first: move it), each behind its own NAT. Sign up on each; on a, open Settings >\n"
            "Security & Diagnostics and copy the contact invite; paste it into b's invite box and press\n"
            "Add; accept the request on a. Their nodes need a minute or two to reach the overlay.\n"
            "Enter a or b to show that buddy list again, q (or Ctrl-C) to stop.")
        while True:
            line = sys.stdin.readline()
            if not line or line.strip() == "q":
                break
            try:
                show(desktops, line.strip())
            except Exception as e:  # a stuck tray or bus ends nothing
                say(f"not answered: {e}")
    except KeyboardInterrupt:
        pass
    finally:
        say("Stopping…")
        for desktop in desktops:
            try:
                if desktop.running():
                    desktop.quit_from_tray(timeout=60)
            except Exception as e:  # the stop goes on
                say(f"desktop {desktop.name}: {e}")
        for desktop in desktops:
            if desktop.program is not None:
                try:
                    code = desktop.program.wait(30)
                    say(f"desktop {desktop.name}: the program exited with {code}")
                except Exception:
                    pass
            desktop.stop()
        lab.stop()
        say(f"Stopped. Logs and captures: {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
