"""A long run (label soak): the program idle with three windows open (the
buddy list and two conversations) and an identity signed in, its node
running with no way out of the machine. Over 60 s it reports the CPU time
the program and its web engine's processes used, as a share of one core
(the idle figure), and fails only when the program kept a core busy."""

import os
import subprocess
import time
import unittest
from pathlib import Path

from program_rig import ProgramTestCase

SECONDS = float(os.environ.get("LUMERK_IDLE_SECONDS", "60"))
TICKS = os.sysconf("SC_CLK_TCK")


def process_tree(root):
    """`root` and every process below it."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(pid):
    """User and system time of `pid` and of its children that ended."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        name = Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None, 0.0
    utime, stime, cutime, cstime = (int(f) for f in fields[11:15])
    return name, (utime + stime + cutime + cstime) / TICKS


def tree_cpu(root):
    """{pid: (name, seconds)} over the tree below `root`."""
    out = {}
    for pid in process_tree(root):
        name, seconds = cpu_seconds(pid)
        if name is not None:
            out[pid] = (name, seconds)
    return out


class ProgramIdleCpuTest(ProgramTestCase):
    def program_pid(self):
        """The process that owns the application id on the rig's bus."""
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:tarnwick.messenger"],
            env=self.rig.env, capture_output=True, text=True, check=True).stdout
        return int(out.split()[-1])

    def test_idle_with_three_windows_and_a_signed_in_identity(self):
        self.start_program()
        self.assertIs(self.call("test_sign_up", {"name": "Idle"})["ready"], True)
        for id_ in (7, 8):
            self.open_chat(f"chat-dm-{id_}", "dm", id_)
            self.wait_page(f"id={id_}")
        self.driver.switch_to.window(self.main_handle)
        self.tray_item()
        pid = self.program_pid()
        time.sleep(5)  # the pages' first loads and layouts are done

        before, start = tree_cpu(pid), time.monotonic()
        time.sleep(SECONDS)
        after, elapsed = tree_cpu(pid), time.monotonic() - start

        def used(pids):
            return sum(after[p][1] - before.get(p, (None, 0.0))[1] for p in pids)
        program = used([pid])
        engine = used([p for p in after if p != pid])
        share = lambda seconds: 100.0 * seconds / elapsed  # noqa: E731
        names = sorted({after[p][0] for p in after if p != pid})
        print(f"\nidle CPU over {elapsed:.0f} s, three windows open, signed in: program "
              f"{share(program):.1f} % of one core, its other processes ({', '.join(names)}) "
              f"{share(engine):.1f} %, together {share(program + engine):.1f} %", flush=True)
        self.assertEqual(len([w for w in ("main", "chat-dm-7", "chat-dm-8") if self.window(w)]), 3)
        self.assertLess(share(program + engine), 100.0)


if __name__ == "__main__":
    unittest.main()
