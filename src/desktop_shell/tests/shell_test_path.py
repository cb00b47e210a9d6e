"""Puts the shell's test support (src/desktop_shell/testing) on the path."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "testing"))
