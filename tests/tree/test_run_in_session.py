"""scripts/run's session set-up (scripts/run-in-session) on a bare session:
no bus and no Secret Service, a fresh home. The program it runs asks a bus
of its own for the Secret Service and the accessibility bus, and the
terminal shows only
scripts/run's own lines and the program's: what the bus daemon, the
keyring and the accessibility bus the program asks for print goes to the
log file scripts/run names."""
import os
import re
import shutil
import subprocess
import tempfile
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


@pytest.mark.skipif(not all(shutil.which(p) for p in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send")),
                    reason="needs dbus-run-session, dbus-send and gnome-keyring-daemon")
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
