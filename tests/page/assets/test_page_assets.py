"""The page's made assets: make-assets repeats itself byte for byte and
matches the checked-in files; the pictures, sounds and catalogue are what
the page and the shell expect."""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "rig"))
from desktop_rig import read_png  # noqa: E402

MAKE_ASSETS = REPO / "scripts" / "page_assets" / "make-assets"
ASSETS = REPO / "frontend" / "assets"
SOUNDS = ASSETS / "sounds"
ICONS = REPO / "src" / "desktop_shell" / "icons"
TOOLS = ["rsvg-convert", "sox", "lame"]

PICTURES = {
    ASSETS / "tarncat.png": (117, 87),
    ASSETS / "icon-192.png": (192, 192),
    ASSETS / "icon-512.png": (512, 512),
    ICONS / "16x16.png": (16, 16),
    ICONS / "32x32.png": (32, 32),
    ICONS / "128x128.png": (128, 128),
    ICONS / "128x128@2x.png": (256, 256),
}
CATALOGUE = [
    ("080584-messenger.mp3", "Messenger"),
    ("214907-typing.mp3", "Typing"),
    ("350126-door.mp3", "Door"),
    ("576233-send-it-v3.mp3", "S E N D I T V3"),
    ("612480-incoming-message.mp3", "Incoming Message"),
    ("704215-discovery-chime.mp3", "Discovery Chime"),
    ("815392-join.mp3", "Join"),
    ("928674-messenger-alert.mp3", "Messenger Alert"),
]


def need(programs):
    """Skips without the programs; under CI a missing one fails by name."""
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        message = "missing " + ", ".join(missing)
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)


def made_files(root: Path):
    return sorted(p.relative_to(root) for p in root.rglob("*") if p.is_file())


def test_make_assets_repeats_the_checked_in_bytes(tmp_path):
    need(TOOLS)
    first, second = tmp_path / "a", tmp_path / "b"
    for out in (first, second):
        subprocess.run([str(MAKE_ASSETS), str(out)], check=True, timeout=300)
    files = made_files(first)
    assert files == made_files(second)
    assert len(files) == 7 + 1 + len(CATALOGUE) + 2
    for rel in files:
        made = (first / rel).read_bytes()
        assert made == (second / rel).read_bytes(), f"{rel} differs between two runs"
        assert made == (REPO / rel).read_bytes(), f"{rel} differs from the checked-in file"


def test_make_assets_names_a_missing_program(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ["bash", "dirname", "mkdir", "mktemp", "rm", "cp"]:
        found = shutil.which(tool)
        if found:
            (bin_dir / tool).symlink_to(found)
    result = subprocess.run([str(MAKE_ASSETS), str(tmp_path / "out")], capture_output=True, text=True,
                            env={"PATH": str(bin_dir)}, timeout=60)
    assert result.returncode != 0
    assert "rsvg-convert is missing" in result.stderr


@pytest.mark.parametrize("path", list(PICTURES), ids=lambda p: p.name)
def test_pictures_are_rgba_at_their_sizes(path):
    width, height, colour, rows = read_png(path)
    assert (width, height) == PICTURES[path]
    assert colour == 6, "RGBA"
    # Something is drawn: not all transparent.
    assert any(row[i] for row in rows for i in range(3, len(row), 4))


def test_mascot_corners_are_transparent():
    width, height, _, rows = read_png(ASSETS / "tarncat.png")
    for x, y in [(0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1), (3, 3), (width - 4, height - 4)]:
        assert rows[y][x * 4 + 3] == 0, f"pixel {x},{y} is not transparent"


def test_icon_svg_is_the_source_drawing_without_text():
    svg = (ASSETS / "icon.svg").read_text()
    assert svg == (REPO / "scripts" / "page_assets" / "icon.svg").read_text()
    for source in (REPO / "scripts" / "page_assets").glob("*.svg"):
        assert "<text" not in source.read_text()


MP3_RATES = {0: 44100, 1: 48000, 2: 32000}
MP3_BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]


def mp3_frames(data: bytes):
    """(bit rate, sample rate, channel mode) of every MPEG-1 layer III frame;
    fails on anything between frames."""
    pos, frames = 0, []
    if data[:3] == b"ID3":
        size = data[6:10]
        pos = 10 + ((size[0] << 21) | (size[1] << 14) | (size[2] << 7) | size[3])
    while pos + 4 <= len(data):
        h = struct.unpack(">I", data[pos:pos + 4])[0]
        assert h >> 21 == 0x7FF, f"no frame sync at byte {pos}"
        assert (h >> 19) & 3 == 3 and (h >> 17) & 3 == 1, "MPEG-1 layer III"
        bitrate = MP3_BITRATES[(h >> 12) & 15]
        rate = MP3_RATES[(h >> 10) & 3]
        padding = (h >> 9) & 1
        frames.append((bitrate, rate, (h >> 6) & 3))
        pos += 144 * bitrate * 1000 // rate + padding
    assert pos == len(data), "trailing bytes after the last frame"
    return frames


def decode(path: Path) -> bytes:
    """The sound decoded by GStreamer's decodebin, as the web view plays it,
    to 16-bit mono samples at 44.1 kHz."""
    out = Path(os.environ.get("TMPDIR", "/tmp")) / f"page-assets-{os.getpid()}-{path.stem}.raw"
    try:
        subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "decodebin", "!",
                        "audioconvert", "!", "audioresample", "!",
                        "audio/x-raw,format=S16LE,channels=1,rate=44100", "!",
                        "filesink", f"location={out}"], check=True, timeout=120, capture_output=True)
        return out.read_bytes()
    finally:
        out.unlink(missing_ok=True)


@pytest.mark.parametrize("name", [f for f, _ in CATALOGUE])
def test_sound_encoding_and_decoding(name):
    path = SOUNDS / name
    frames = mp3_frames(path.read_bytes())
    assert {f[:2] for f in frames} == {(128, 44100)}, "constant 128 kbit/s at 44.1 kHz"
    assert {f[2] for f in frames} == {3}, "mono"
    need(["gst-launch-1.0"])
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "decodebin", "!", "fakesink"],
                   check=True, timeout=120, capture_output=True)
    pcm = decode(path)
    samples = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    seconds = len(samples) / 44100
    assert 0.15 <= seconds <= 2.0, f"{seconds:.3f} s"
    peak_db = 20 * math.log10(max(abs(s) for s in samples) / 32768)
    assert peak_db < -1.0, f"peak {peak_db:.2f} dBFS"
    # Short fades: both ends start and finish near silence.
    assert max(abs(s) for s in samples[:20]) < 2000 and max(abs(s) for s in samples[-20:]) < 2000


def test_catalogue():
    data = (SOUNDS / "catalog.json").read_bytes()
    assert data.startswith(b"\xef\xbb\xbf")
    lines = data.split(b"\n")
    assert lines[-1] == b""
    assert all(line.endswith(b"\r") for line in lines[:-1])
    sounds = json.loads(data[3:].decode("utf-8"))["sounds"]
    assert [(s["file"], s["label"]) for s in sounds] == CATALOGUE
    files = [s["file"] for s in sounds]
    assert files == sorted(files)
    assert all(s["label"].strip() for s in sounds)
    assert sorted(p.name for p in SOUNDS.glob("*.mp3")) == files
    assert sorted(p.name for p in SOUNDS.iterdir()) == sorted(files + ["README.txt", "catalog.json"])


def test_sound_readme():
    text = (SOUNDS / "README.txt").read_text()
    assert text.splitlines()[0] == "Tarnwick Messenger sounds"
    for extension in [".mp3", ".wav", ".ogg", ".m4a"]:
        assert extension in text
    assert "any name" in text
