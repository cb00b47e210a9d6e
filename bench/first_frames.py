"""The first seconds of the program's buddy list as a newcomer sees them,
against the engine's sample browser showing the same page file: each on
two processors, a fresh home, no network at all (a network namespace of
loopback alone, so no bootstrap node answers), an X server with a window
manager, a session bus and an unlocked keyring. The program's environment
is a desktop session's: the engine's sandbox on, no XDG_CONFIG_HOME,
XDG_DATA_HOME or XDG_CACHE_HOME, nothing set for the engine or GTK. The
sample browser starts as it does by default (its sandbox off), with a home
of its own beside the program's on the same display and bus. The screen is read every
100 ms from each start; what counts is the first frame that is not blank
and the first frame of the real view: the settled sign-in view signed out,
the settled own area (title bar, self panel and invite row) signed in.
The first start of each in a fresh home is timed in --fresh-homes homes
of each (five by default, the two alternating), then the starts with a
warm home; signed in, each start ends with a click on the buddy
list's Settings button, timed to the Settings window's settled view.

With --profile (a folder first_frames_profile.py made: an identity with
two buddies and a group, made on a test network), a second session starts
from that identity's program folder and keyring, and its starts are timed
to the own area and on to the lists filled: the settled rows between the
own area and the footer (the Pending Requests, Buddies, Groups and Blocked
sections), beside the sample browser's starts in the same session.

Each start's home is also the account's home as the password database
names it, as in a user's session: the GL library keeps its shader cache
under that home's .cache, not $HOME's, so the run binds the start's
.cache over the account's own in a mount namespace of its own. Without
that the sample browser, whose GL code runs in its own process, found
the shaders the earlier starts had compiled in the account's cache, and
its "fresh" starts were warm ones.

With --no-sandbox the engine's sandbox is off, as in a session that sets
WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS; with --xdg the three XDG
variables name their default folders under the home.

Run as root with /usr/bin/python3 (scripts/bench first_frames builds the
release program first):

    bench/first_frames.py --program build/program/src/tarnwick-messenger [--cpus 12,13] [--runs 3]
        [--fresh-homes 5] [--profile build/first-frames-profile] [--no-sandbox] [--xdg]

It prints one line per start and the medians, and writes the frames it
judged (PNG) and figures.json to --output.
"""

from __future__ import annotations

import argparse
import ctypes
import functools
import contextlib
import http.server
import json
import os
import pwd
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "rig"))

from desktop_rig import (MINIBROWSER, ScreenWatch, Xvfb, stop_process, wait_for, write_png,  # noqa: E402
                         xwd_to_rows)

SCREEN = (800, 600)
FRAME_S = 0.1
KEYRING_PASSWORD = b"first-frames-keyring"
USER_NAME = "Newcomer"
# How long one start is watched; its last frame is the settled view.
WATCH_S = float(os.environ.get("FIRST_FRAMES_WATCH_S", "14"))
# Of the rows of the judged region, this share must equal the settled
# frame's for a frame to count as the real view.
SAME_ROWS = 0.99
# The sample browser's title bar and toolbar, above its page.
BROWSER_CHROME_ROWS = 60
# Of the buddy list's rows, the own area's share at the top, and the
# footer's rows at the bottom (its connection line changes by itself): the
# lists lie between. Their right-most columns are left out: the engine
# shows a scroll indicator there for a few seconds when the lists overflow.
OWN_AREA_SHARE = 0.3
FOOTER_ROWS = 50
SCROLL_INDICATOR_COLUMNS = 12
# The buddy list's Settings button, in its footer's row of buttons (x, y
# from the 280 x 480 window's top left).
SETTINGS_BUTTON = (119, 465)


def unshare_network() -> None:
    """This process and what it starts from now on: loopback alone, and
    mounts of their own (nothing of them is seen outside)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000 | 0x00020000) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET | CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


@contextlib.contextmanager
def account_home(home: Path):
    """While a start runs, `home`'s .cache is also the account's: the GL
    library finds its shader cache through the password database's home,
    where a user's session has its HOME."""
    account_cache = Path(pwd.getpwuid(os.getuid()).pw_dir) / ".cache"
    ours = Path(home) / ".cache"
    ours.mkdir(parents=True, exist_ok=True)
    if account_cache.resolve() == ours.resolve():
        yield
        return
    account_cache.mkdir(exist_ok=True)
    subprocess.run(["mount", "--bind", str(ours), str(account_cache)], check=True)
    try:
        yield
    finally:
        # Lazily: a process of the start may still be on its way out.
        subprocess.run(["umount", "--lazy", str(account_cache)], check=True)


class Session:
    """HOME, session bus, window manager and keyring on the X display."""

    def __init__(self, display: str, folder: Path, sandbox: bool = True, xdg: bool = False, profile=None,
                 keyring_password: bytes = KEYRING_PASSWORD):
        self.folder = folder
        self.home = folder / "home"
        self.home.mkdir(parents=True)
        self.keyring_password = keyring_password
        # A profile's data folder (the program's folder and the keyring's
        # files) becomes this home's.
        if profile is not None:
            shutil.copytree(Path(profile) / "data", self.home / ".local/share", symlinks=True)
        runtime = folder / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "DISPLAY": display,
            "XDG_RUNTIME_DIR": str(runtime),
            "GDK_BACKEND": "x11",
        }
        if xdg:
            self.env.update({"XDG_CONFIG_HOME": str(self.home / ".config"),
                             "XDG_DATA_HOME": str(self.home / ".local/share"),
                             "XDG_CACHE_HOME": str(self.home / ".cache")})
        # The sample browser's home, beside the program's.
        self.browser_home = folder / "browser-home"
        self.browser_home.mkdir()
        if not sandbox:
            self.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.procs = []

    def start(self) -> None:
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=self.env, capture_output=True, text=True, check=True).stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        self.bus_pid = int(bus[1])
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True))
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        keyring.stdin.write(self.keyring_password)
        keyring.stdin.close()
        self.procs.append(keyring)
        wait_for(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.DBus.Peer.Ping"], env=self.env, capture_output=True).returncode == 0,
            30, "the keyring on the session bus")

    def stop(self) -> None:
        for proc in reversed(self.procs):
            stop_process(proc)
        self.procs = []
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except (ProcessLookupError, AttributeError, TypeError):
            pass
        self.bus_pid = None


def rows_of(dump: bytes) -> tuple:
    """The dump's pixel rows as bytes (undecoded), with width and height."""
    f = struct.unpack(">25I", dump[:100])
    header, width, height, bytes_per_line, ncolors = f[0], f[4], f[5], f[12], f[19]
    offset = header + ncolors * 12
    return width, height, [dump[offset + y * bytes_per_line: offset + (y + 1) * bytes_per_line]
                           for y in range(height)]


def judge(frames, region_share: float, skip_top: int = 0, lists: bool = False):
    """(first frame not blank, first frame of the real view, first frame of
    the lists filled): each (seconds, index) or None. Blank: the screen as
    it was at the start. The real view: the region that changed by the end
    (its top `region_share` of rows, below the first `skip_top` rows of the
    screen) equal to the last frame's. The lists, with `lists`: the rows of
    that region below its own area and above its footer, equal to the last
    frame's, once the real view is there."""
    _, _, bare = rows_of(frames[0][1])
    _, _, last = rows_of(frames[-1][1])
    changed = [y for y in range(skip_top, len(bare)) if bare[y] != last[y]]
    if not changed:
        return None, None, None
    top, bottom = changed[0], changed[-1]
    height = bottom - top + 1
    region = range(top, top + max(1, int(height * region_share)))
    list_rows = range(top + int(height * OWN_AREA_SHARE), bottom + 1 - FOOTER_ROWS) if lists else range(0)
    # The window's right edge in the lists' rows (bytes), less the scroll
    # indicator's columns.
    keep = None
    if lists:
        bytes_per_pixel = struct.unpack(">25I", frames[0][1][:100])[11] // 8
        right = max(max(i for i in range(len(bare[y])) if bare[y][i] != last[y][i])
                    for y in list_rows if bare[y] != last[y])
        keep = right + 1 - SCROLL_INDICATOR_COLUMNS * bytes_per_pixel

    def settled(rows, part, cut=None):
        return sum(rows[y][:cut] == last[y][:cut] for y in part) >= SAME_ROWS * len(part)
    first_paint = real = filled = None
    for i, (at, dump) in enumerate(frames):
        _, _, rows = rows_of(dump)
        if first_paint is None and any(rows[y] != bare[y] for y in range(len(bare))):
            first_paint = (at, i)
        if real is None and settled(rows, region):
            real = (at, i)
        if real is not None and (not lists or settled(rows, list_rows, keep)):
            filled = (at, i) if lists else None
            break
    return first_paint, real, filled


def save_png(dump: bytes, path: Path) -> None:
    width, height, rows = xwd_to_rows(dump)
    write_png(path, width, height, rows)


def serve_frontend() -> str:
    """frontend/ over loopback HTTP, as the sample browser loads it."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    handler = functools.partial(Quiet, directory=str(ROOT / "frontend"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/index.html?desktop=roster"


def watched(name: str, frames, region_share: float, output: Path, skip_top: int = 0,
            lists: bool = False, screen=None) -> dict:
    """The figures of a watch's frames (times from its start), the judged
    frames saved."""
    first_paint, real, filled = judge(frames, region_share, skip_top, lists)
    for label, found in (("first", first_paint), ("real", real), ("lists", filled)):
        if found:
            save_png(frames[found[1]][1], output / f"{name}-{label}.png")
    save_png(frames[-1][1], output / f"{name}-settled.png")
    if lists:
        # Every frame that changed, to see the lists come.
        frames_dir = output / f"{name}-frames"
        frames_dir.mkdir(exist_ok=True)
        screen.save_changes(frames_dir, name)
    figure = {"first_frame_s": round(first_paint[0], 2) if first_paint else None,
              "real_view_s": round(real[0], 2) if real else None}
    if lists:
        figure["lists_filled_s"] = round(filled[0], 2) if filled else None
        figure["lists_after_real_view_s"] = round(filled[0] - real[0], 2) if filled and real else None
    print(f"{name}: {figure}", flush=True)
    return figure


def program_window(env: dict) -> str:
    return wait_for(lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^Tarnwick Messenger$"], env=env,
        capture_output=True, text=True).stdout.split(), 60, "the buddy list window")[0]


def settings_click(name: str, session: Session, output: Path) -> dict:
    """A click on the settled buddy list's Settings button, the Settings
    window watched from the click to its settled view, then closed."""
    window = program_window(session.env)
    screen = ScreenWatch(session.env, FRAME_S).start(WATCH_S)
    subprocess.run(["xdotool", "mousemove", "--window", window, *map(str, SETTINGS_BUTTON), "click", "1"],
                   env=session.env, check=True)
    time.sleep(WATCH_S)
    figure = watched(name, screen.stop(), 1.0, output)
    for found in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Settings"], env=session.env,
                                capture_output=True, text=True).stdout.split():
        subprocess.run(["xdotool", "windowactivate", "--sync", found, "key", "--clearmodifiers", "alt+F4"],
                       env=session.env)
    return figure


def one_start(name: str, argv, session: Session, cpus: str, region_share: float, output: Path,
              skip_top: int = 0, lists: bool = False, home=None, then=None) -> dict:
    """One start watched for WATCH_S (with `home`, that folder is its HOME);
    `then()`, if given, runs before the program is ended and its figure is
    kept under "then"."""
    env = dict(session.env, HOME=str(home)) if home else session.env
    with account_home(env["HOME"]):
        screen = ScreenWatch(env, FRAME_S).start(WATCH_S)
        proc = subprocess.Popen(["taskset", "-c", cpus, *argv], env=env, stdout=subprocess.DEVNULL,
                                stderr=open(output / f"{name}.log", "ab"), start_new_session=True)
        time.sleep(WATCH_S)
        frames = screen.stop()
        figure = watched(name, frames, region_share, output, skip_top, lists, screen)
        if then:
            figure["then"] = then()
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        except ProcessLookupError:
            pass
    return figure


def sign_up(session: Session, program: str, cpus: str, output: Path) -> None:
    """A first start, signed up through the sign-in view (the Sign Up tab,
    the name, Enter), quit once the buddy list has had time to show."""
    # The program's trace of this start, in its log.
    with account_home(session.home):
        sign_up_watched(session, program, cpus, output)


def sign_up_watched(session: Session, program: str, cpus: str, output: Path) -> None:
    proc = subprocess.Popen(["taskset", "-c", cpus, program], env=dict(session.env, TARNWICK_SHELL_TRACE="1"),
                            stdout=subprocess.DEVNULL, stderr=open(output / "sign-up.log", "ab"),
                            start_new_session=True)
    window = program_window(session.env)
    time.sleep(8)
    env = session.env
    # The Sign Up tab's middle in the 280 px wide sign-in view, then Tab
    # past the Recover tab to the sign-up form's name.
    subprocess.run(["xdotool", "mousemove", "--window", window, "140", "142", "click", "1"], env=env, check=True)
    time.sleep(1)
    subprocess.run(["xdotool", "key", "Tab", "Tab"], env=env, check=True)
    subprocess.run(["xdotool", "type", USER_NAME], env=env, check=True)
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True)
    time.sleep(8)
    save_png(ScreenWatch(env).grab(), output / "sign-up-done.png")
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(timeout=60)


def profile_keyring_password() -> bytes:
    """The password of the keyring files first_frames_profile.py copies:
    the two-desktop scenario's desktops'."""
    sys.path.insert(0, str(ROOT / "tests" / "two_desktops"))
    from desktop import KEYRING_PASSWORD as password
    return password


def uptime() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cpus", default="12,13")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--fresh-homes", type=int, default=5, help="first starts in a fresh home, of each")
    parser.add_argument("--output", default=str(ROOT / "build" / "first-frames"))
    parser.add_argument("--profile", help="a folder first_frames_profile.py made")
    parser.add_argument("--no-sandbox", action="store_true", help="the engine's sandbox off")
    parser.add_argument("--xdg", action="store_true", help="the XDG variables set to their defaults")
    parser.add_argument("--only-profile", action="store_true", help="only the starts with --profile")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("first_frames: needs root (a network namespace of its own)", file=sys.stderr)
        return 2
    output = Path(args.output)
    shutil.rmtree(output, ignore_errors=True)
    output.mkdir(parents=True)
    folder = Path(tempfile.mkdtemp(prefix="first-frames-"))
    xvfb = Xvfb(*SCREEN)
    xvfb.start()
    unshare_network()
    sandbox = not args.no_sandbox
    session = Session(xvfb.display, folder / "newcomer", sandbox, args.xdg)
    figures = {"cpus": args.cpus, "load": open("/proc/loadavg").read().split()[:3], "uptime": [uptime()],
               "sandbox": sandbox, "xdg_variables": args.xdg, "runs": {}}
    print(f"first_frames: processors {args.cpus}, sandbox {'on' if sandbox else 'off'}, XDG variables "
          f"{'set' if args.xdg else 'unset'}, {figures['uptime'][0]}", flush=True)
    runs = {"browser_fresh_home": [], "signed_out_fresh_home": [], "browser": [], "signed_out": [],
            "signed_in": [], "settings": []}
    try:
        session.start()
        page = serve_frontend()
        browser = [MINIBROWSER, page]
        program = [str(Path(args.program).resolve())]

        def browser_start(name):
            return one_start(name, browser, session, args.cpus, 1.0, output, BROWSER_CHROME_ROWS,
                             home=session.browser_home)
        # First starts, each in a fresh home (the session's own home is the
        # program's last), then with the homes warm.
        if args.only_profile:
            runs = {}
        for i in range(args.fresh_homes):
            fresh = folder / f"fresh-{i}"
            last = i == args.fresh_homes - 1
            browser_home = session.browser_home if last else fresh / "browser-home"
            browser_home.mkdir(parents=True, exist_ok=True)
            runs.setdefault("browser_fresh_home", []).append(one_start(
                f"browser-fresh-home-{i}", browser, session, args.cpus, 1.0, output, BROWSER_CHROME_ROWS,
                home=browser_home))
            if args.only_profile:
                break
            program_home = session.home if last else fresh / "home"
            program_home.mkdir(parents=True, exist_ok=True)
            runs["signed_out_fresh_home"].append(one_start(f"signed-out-fresh-home-{i}", program, session,
                                                           args.cpus, 1.0, output, home=program_home))
        if not args.only_profile:
            for i in range(args.runs):
                runs["browser"].append(browser_start(f"browser-{i}"))
                runs["signed_out"].append(one_start(f"signed-out-{i}", program, session, args.cpus, 1.0,
                                                    output))
            sign_up(session, program[0], args.cpus, output)
            for i in range(args.runs):
                start = one_start(f"signed-in-{i}", program, session, args.cpus, OWN_AREA_SHARE, output,
                                  then=lambda i=i: settings_click(f"settings-{i}", session, output))
                runs["settings"].append(start.pop("then"))
                runs["signed_in"].append(start)
        session.stop()
        if args.profile:
            # The identity with buddies and a group, in a session of its own
            # on the same display, beside the sample browser again.
            session = Session(xvfb.display, folder / "profile", sandbox, args.xdg, args.profile,
                              profile_keyring_password())
            session.start()
            runs["browser_beside_buddies"], runs["with_buddies"] = [], []
            one_start("warm-with-buddies", program, session, args.cpus, OWN_AREA_SHARE, output, lists=True)
            for i in range(args.runs):
                runs["browser_beside_buddies"].append(one_start(
                    f"browser-beside-buddies-{i}", browser, session, args.cpus, 1.0, output, BROWSER_CHROME_ROWS,
                    home=session.browser_home))
                runs["with_buddies"].append(one_start(f"with-buddies-{i}", program, session, args.cpus,
                                                      OWN_AREA_SHARE, output, lists=True))
            session.stop()
        figures["runs"] = runs
        figures["uptime"].append(uptime())

        def median(kind, key):
            values = [r[key] for r in runs[kind] if r.get(key) is not None]
            return round(statistics.median(values), 2) if values else None
        keys = ("first_frame_s", "real_view_s", "lists_filled_s", "lists_after_real_view_s")
        figures["median"] = {kind: {key: median(kind, key) for key in keys if any(key in r for r in runs[kind])}
                             for kind in runs}
        for kind, beside in (("signed_out_fresh_home", "browser_fresh_home"), ("signed_out", "browser"),
                             ("signed_in", "browser"), ("settings", "browser"),
                             ("with_buddies", "browser_beside_buddies")):
            if kind not in runs or beside not in runs:
                continue
            program_s = figures["median"][kind]["real_view_s"]
            browser_s = figures["median"][beside]["real_view_s"]
            figures["median"][kind]["ratio_to_browser"] = (round(program_s / browser_s, 2)
                                                           if program_s and browser_s else None)
        print(json.dumps(figures["median"], indent=1), flush=True)
        print(f"first_frames: {figures['uptime'][-1]}", flush=True)
        (output / "figures.json").write_text(json.dumps(figures, indent=1))
    finally:
        session.stop()
        xvfb.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
