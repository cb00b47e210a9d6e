"""scripts/run's session set-up (scripts/run-in-session) on a bare session:
no bus and no Secret Service, a fresh home. The program it runs asks a bus
of its own for the Secret Service and the accessibility bus, and the
terminal shows only
scripts/run's own lines and the program's: what the bus daemon, the
keyring and the accessibility bus the program asks for print goes to the
log file scripts/run names. A terminal's Ctrl-C, or a SIGTERM to the
script, stops the program alone: its helpers and the accessibility bus it
uses live on while it stops, and the prompt comes back only once it has
stopped, on the bus it ran on, and with nothing left writing to the
terminal."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "run-in-session"
# The program: asks for the Secret Service's default collection and for the
# accessibility bus (which the bus starts for it), as the desktop program
# does, and says what it found.
PROGRAM = r"""
alias=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.ReadAlias string:default)
case "$alias" in *'object path "/"'*) echo "program: no default keyring" ;; *) echo "program: keyring unlocked" ;; esac
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress > /dev/null 2>&1 || true
echo "program: done"
"""
# What other programs print in such a session.
CHATTER = ("dbus-daemon", "Failed to set fd limit", "Replacing daemon", "GNOME_KEYRING_CONTROL=", "Activating service")


@pytest.mark.skipif(not all(shutil.which(p) for p in ("dbus-daemon", "setsid", "gnome-keyring-daemon", "dbus-send")),
                    reason="needs dbus-daemon, setsid, dbus-send and gnome-keyring-daemon")
def test_a_bare_session_prints_only_its_own_lines():
    with tempfile.TemporaryDirectory(prefix="run-in-session-") as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        result = subprocess.run([str(SCRIPT), "/bin/sh", "-c", PROGRAM], env=env, capture_output=True, text=True,
                                timeout=120, stdin=subprocess.DEVNULL)
        terminal = result.stdout + result.stderr
        assert result.returncode == 0, terminal
        log = Path(home) / ".local" / "state" / "tarnwick.messenger" / "session-services.log"
        lines = terminal.splitlines()
        # Its own lines begin "scripts/run: " or are indented under one.
        others = [l for l in lines if not l.startswith(("scripts/run: ", "  ", "program: "))]
        assert others == [], terminal
        for chatter in CHATTER:
            assert chatter not in terminal, terminal
        assert lines[-1] == "program: done", terminal
        # The log file is named in the terminal and holds what the others said.
        assert f"  The session's other programs write to {log}." in lines, terminal
        text = log.read_text()
        for chatter in ("dbus-daemon", "GNOME_KEYRING_CONTROL="):
            assert chatter in text, text
        assert re.search(r"org\.a11y\.Bus", text), text


# The program as it stops on Ctrl-C or SIGTERM: the stop takes a while and
# uses the session's bus and keyring, the accessibility bus and a helper of
# its own, as the desktop program's Quit does with its web processes.
STOPPING_PROGRAM = r"""
a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress)
a11y=$(echo $a11y)
sleep 600 &
helper=$!
stop() {
  sleep 1
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default > /dev/null; then
    echo "program: keyring answered while stopping"
  fi
  if dbus-send --bus="$a11y" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.Peer.Ping > /dev/null; then
    echo "program: accessibility bus answered while stopping"
  fi
  kill -0 $helper && echo "program: its helper ran until it stopped"
  kill $helper
  echo "program: stopped"
  exit 0
}
trap stop INT TERM
echo "program: running $$"
while :; do sleep 0.1; done
"""


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.mark.skipif(not all(shutil.which(p) for p in ("dbus-daemon", "setsid", "gnome-keyring-daemon", "dbus-send")),
                    reason="needs dbus-daemon, setsid, dbus-send and gnome-keyring-daemon")
@pytest.mark.parametrize("signalled", ["Ctrl-C", "SIGTERM"])
def test_a_stop_signal_gives_the_prompt_back_once_the_program_alone_has_stopped(signalled):
    with tempfile.TemporaryDirectory(prefix="run-in-session-") as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        # Its own process group, as a terminal's foreground job has.
        run = subprocess.Popen([str(SCRIPT), "/bin/sh", "-c", STOPPING_PROGRAM], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, process_group=0)
        try:
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(l.rstrip("\n") for l in run.stdout), daemon=True)
            reader.start()
            deadline = time.monotonic() + 60
            while not any(l.startswith("program: running") for l in list(lines)):
                assert run.poll() is None and time.monotonic() < deadline, f"the program did not start: {lines}"
                time.sleep(0.05)
            program = int(next(l for l in list(lines) if l.startswith("program: running")).split()[-1])
            if signalled == "Ctrl-C":  # SIGINT to every process of the foreground group
                os.killpg(run.pid, signal.SIGINT)
            else:  # to the script alone, as a session's end or `kill` sends it
                run.send_signal(signal.SIGTERM)
            code = run.wait(timeout=20)
            # When the prompt comes back, the program has ended and nothing
            # of the session holds the terminal any more.
            assert not alive(program), f"the prompt came back with {code} while the program was still stopping"
            reader.join(timeout=10)
            assert not reader.is_alive(), f"a process kept the terminal after the prompt came back: {lines}"
            assert code == 0, lines
            assert lines[-4:] == ["program: keyring answered while stopping",
                                  "program: accessibility bus answered while stopping",
                                  "program: its helper ran until it stopped", "program: stopped"], lines
            others = [l for l in lines if not l.startswith(("scripts/run: ", "  ", "program: "))]
            assert others == [], lines
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
