"""The browser the shell rig has WebKitWebDriver start: runs the program
given after the record directory, with the driver's arguments, and writes
the program's exit code (negative: the signal that ended it) to
"program-<pid>.exit" there when it ends (and, as it starts, its own
process id and the command to "program-<pid>.started"), so the rig can check every
program it started, also one that a user's close ended before its session
did. The program's standard error is the driver's, where the rig reads
sanitizer reports. A signal the driver sends goes on to the program; if
this process is killed, the kernel kills the program with it.

    exit_recorder.py RECORD_DIR PROGRAM [ARG...]"""

import ctypes
import os
import signal
import subprocess
import sys
from pathlib import Path

PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def main() -> int:
    record_dir, program, *args = sys.argv[1:]
    child = subprocess.Popen([program, *args], preexec_fn=_die_with_parent)
    record = Path(record_dir) / f"program-{child.pid}"
    Path(f"{record}.started").write_text(f"{os.getpid()} " + " ".join([program, *args]) + "\n")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: child.send_signal(number))
    code = child.wait()
    written = Path(f"{record}.exit.part")
    written.write_text(f"{code}\n")
    written.rename(f"{record}.exit")
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
