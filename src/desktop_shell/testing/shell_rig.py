"""The desktop of the shell tests: the base rig's X server, plus what only
the desktop program needs: a private session bus (the single instance, the
tray), openbox (a window manager: maximize, minimum size, keep-above), the
tray host (a StatusNotifierWatcher of ours, tray_host.py), a home of its own
(website data, settings) and a link handler, a .desktop file whose program
writes its arguments to a file. WebKitWebDriver starts last, so the program
it launches inherits all of it.

Run with /usr/bin/python3.

    with ShellRig() as rig:
        driver = rig.launch()              # desktop_shell_test_app --automation
        rig.invoke(driver, "echo", {"value": 1})
"""

from __future__ import annotations

import contextlib
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("LUMERK_SOURCE_DIR", HERE.parents[2]))
sys.path.insert(0, str(ROOT / "tests" / "rig"))

from desktop_rig import (DesktopRig, RigError, START_TIMEOUT, WebDriverServer,  # noqa: E402
                         _die_with_parent, stop_process, wait_for, write_png)

TEST_APP = os.environ.get("LUMERK_SHELL_TEST_APP", "")
# The test program's application id, which WebDriver sees as the browser's
# name.
TEST_APP_ID = "tarnwick.messenger.shelltest"
APP_URL = "tarnwick://app/index.html"
# What a sanitizer writes when it stops or warns a program.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error: |WARNING: ThreadSanitizer")

# One call of the page bridge from the driver: resolves to
# {"ok": value} or {"error": text}.
INVOKE_SCRIPT = """
const [name, args, done] = arguments;
window.tarnwickShell.core.invoke(name, args).then(
  (value) => done({ok: value === undefined ? null : value}),
  (error) => done({error: error, type: typeof error}));
"""


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def sandbox_works() -> bool:
    """Whether bubblewrap can make the namespaces the engine's sandbox uses."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        return False
    try:
        return subprocess.run(
            [bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
             "--unshare-all", "--die-with-parent", "/bin/true"],
            capture_output=True, timeout=START_TIMEOUT).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def decode_xwd(data: bytes, only_row: Optional[int] = None):
    """(width, height, RGB rows) of a ZPixmap xwd dump of 24 or 32 bits a
    pixel (Xvfb gives either), TrueColor or DirectColor (whose channel
    values go through the dump's colour map)."""
    f = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order = f[0], f[4], f[5], f[7]
    bits_per_pixel, bytes_per_line, visual_class = f[11], f[12], f[13]
    masks, ncolors = f[14:17], f[19]
    step = bits_per_pixel // 8
    if f[2] != 2 or step not in (3, 4) or bytes_per_line < width * step:
        raise RigError("xwd dump is not a ZPixmap of 24 or 32 bits a pixel")
    colours = []
    for i in range(ncolors):
        _pixel, r, g, b = struct.unpack_from(">IHHH", data, header_size + i * 12)
        colours.append((r >> 8, g >> 8, b >> 8))
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    direct = visual_class == 5 and ncolors >= 256
    order = "little" if byte_order == 0 else "big"
    offset = header_size + ncolors * 12
    rows = []
    for y in range(height) if only_row is None else [only_row]:
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        pixels = [int.from_bytes(line[i:i + step], order) for i in range(0, width * step, step)]
        row = bytearray(width * 3)
        for c in range(3):
            values = [((p & masks[c]) >> shifts[c]) & 0xFF for p in pixels]
            if direct:
                values = [colours[v][c] for v in values]
            row[c::3] = bytes(values)
        rows.append(bytes(row))
    return width, height, rows


class ShellRig(DesktopRig):
    def __init__(self, width: int = 1280, height: int = 800, **kwargs):
        super().__init__(width, height, webdriver=False, **kwargs)
        self.home: Optional[Path] = None
        self.link_log: Optional[Path] = None
        self.bus: Optional[subprocess.Popen] = None
        self.bus_address: Optional[str] = None
        self.openbox: Optional[subprocess.Popen] = None
        self.tray = None

    def start(self) -> "ShellRig":
        super().start()
        try:
            self._make_home()
            self._start_bus()
            self._start_openbox()
            self._start_tray_and_driver()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_tray_and_driver(self) -> None:
        from tray_host import TrayHost
        self.tray = TrayHost(self.bus_address)
        self.tray.start()
        self.want_webdriver = True
        self.webdriver = WebDriverServer(self.env, log_dir=self.log_dir)
        self.driver_url = self.webdriver.start()

    def _make_home(self) -> None:
        self.home = Path(tempfile.mkdtemp(prefix="shell-rig-home-"))
        for d in ("data", "config", "cache", "state", "bin", "exits"):
            (self.home / d).mkdir()
        self.link_log = self.home / "links.log"
        handler = self.home / "bin" / "link-handler"
        handler.write_text(
            "#!/bin/sh\n"
            f"out='{self.link_log}'\n"
            "printf '%s\\n' \"$#\" >> \"$out\"\n"
            "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n")
        handler.chmod(0o755)
        apps = self.home / "data" / "applications"
        apps.mkdir()
        (apps / "shell-test-links.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Shell test links\n"
            f"Exec={handler} %u\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
        (self.home / "config" / "mimeapps.list").write_text(
            "[Default Applications]\n"
            "x-scheme-handler/http=shell-test-links.desktop\n"
            "x-scheme-handler/https=shell-test-links.desktop\n"
            "x-scheme-handler/mailto=shell-test-links.desktop\n")
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.home / "data"),
            "XDG_CONFIG_HOME": str(self.home / "config"),
            "XDG_CACHE_HOME": str(self.home / "cache"),
            "XDG_STATE_HOME": str(self.home / "state"),
            "XDG_DATA_DIRS": f"{self.home / 'data'}:/usr/share",
            "XDG_CURRENT_DESKTOP": "shelltest",
            # GTK and WebKit keep memory at exit that the leak checker of the
            # sanitized test build would report as leaks.
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
        })
        # desktop_env turns the engine's sandbox off; the program runs with it
        # whenever bubblewrap can set one up here, as a user's would.
        if sandbox_works():
            self.env.pop("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", None)
        else:
            print("shell rig: the web engine's sandbox cannot start here (bubblewrap fails"
                  + (" as root" if os.geteuid() == 0 else "") + "); it is off for these tests",
                  file=sys.stderr)

    def _start_bus(self) -> None:
        read_fd, write_fd = os.pipe()
        log = open(self.log_dir / "dbus.log", "ab")
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--print-address={write_fd}"],
            pass_fds=(write_fd,), stdout=log, stderr=log, stdin=subprocess.DEVNULL,
            env=self.env, start_new_session=True, preexec_fn=_die_with_parent)
        os.close(write_fd)
        log.close()
        with os.fdopen(read_fd, "rb") as pipe:
            line = pipe.readline().decode().strip()
        if not line:
            raise RigError("dbus-daemon did not report its address")
        self.bus_address = line
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line

    def _start_openbox(self) -> None:
        log = open(self.log_dir / "openbox.log", "ab")
        self.openbox = subprocess.Popen(
            ["openbox", "--sm-disable"], stdout=log, stderr=log,
            stdin=subprocess.DEVNULL, env=self.env, start_new_session=True,
            preexec_fn=_die_with_parent)
        log.close()
        # Up when it has claimed the screen's window manager selection.
        wait_for(lambda: self._wm_running(), START_TIMEOUT, "openbox to manage the screen")

    def _wm_running(self) -> bool:
        if self.openbox.poll() is not None:
            raise RigError("openbox exited:\n" + (self.log_dir / "openbox.log").read_text())
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                           capture_output=True, text=True)
        return "window id" in r.stdout

    # -- the program --

    def session(self, binary: str, args=("--automation",), capabilities=None):
        """A session whose program is started through the exit recorder, so
        that its exit code is read however it ends."""
        recorder = self.home / "bin" / f"recorded-{len(list((self.home / 'bin').glob('recorded-*')))}"
        recorder.write_text("#!/bin/sh\n"
                            f"exec {shlex.quote(sys.executable)} {shlex.quote(str(HERE / 'exit_recorder.py'))} "
                            f"{shlex.quote(str(self.home / 'exits'))} {shlex.quote(binary)} \"$@\"\n")
        recorder.chmod(0o755)
        return super().session(str(recorder), args, capabilities)

    def program_exits(self, timeout: float = START_TIMEOUT) -> list:
        """(command, exit code) of each program the rig's sessions started,
        once each has ended (None: it did not end in `timeout` seconds, or
        was killed with its recorder, so nothing was written)."""
        exits = self.home / "exits" if self.home else None
        if exits is None or not exits.exists():
            return []
        out = []
        deadline = time.monotonic() + timeout
        for started in sorted(exits.glob("program-*.started"), key=lambda p: p.stat().st_mtime_ns):
            ended = exits / (started.name[:-len(".started")] + ".exit")
            recorder_pid, command = started.read_text().rstrip("\n").split(" ", 1)
            while not ended.exists() and time.monotonic() < deadline and _alive(int(recorder_pid)):
                time.sleep(0.05)
            out.append((command, int(ended.read_text()) if ended.exists() else None))
        return out

    def launch(self, extra_args=()):
        """A session in which WebKitWebDriver starts the test program."""
        if not TEST_APP:
            raise RigError("LUMERK_SHELL_TEST_APP names no program")
        driver = self.session(TEST_APP, ["--automation", *extra_args],
                              capabilities={"browserName": TEST_APP_ID})
        driver.set_script_timeout(120)
        wait_for(lambda: driver.execute_script(
            "return !!(window.tarnwickShell && document.readyState === 'complete')"),
            START_TIMEOUT, "the test page and its bridge")
        return driver

    @contextlib.contextmanager
    def program(self, extra_args=()):
        """The test program for a `with` block, quit at its end."""
        driver = self.launch(extra_args)
        try:
            yield driver
        finally:
            self.quit_program(driver)

    def invoke(self, driver, name: str, args: Optional[dict] = None):
        """Calls a command through the page bridge; returns {"ok": value} or
        {"error": text, "type": ...}."""
        return driver.execute_async_script(INVOKE_SCRIPT, name, args or {})

    def call(self, driver, name: str, args: Optional[dict] = None):
        """Like invoke, but the value itself; a rejection fails."""
        answer = self.invoke(driver, name, args)
        if "ok" not in answer:
            raise AssertionError(f"{name} was rejected: {answer}")
        return answer["ok"]

    def quit_program(self, driver) -> None:
        """Ends the program the way a user does (the tray's Quit) and the
        session with it."""
        try:
            self.invoke(driver, "quit", {"code": 0})
        except Exception:
            pass
        try:
            driver.quit()
        except Exception:
            pass
        if driver in self.sessions:
            self.sessions.remove(driver)

    def xdotool(self, *args) -> str:
        return subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True,
                              capture_output=True, text=True, timeout=START_TIMEOUT).stdout

    def close_by_window_manager(self, xid: str, done, what: str, before_key=None,
                                press_timeout: float = 20.0) -> None:
        """The user's close of window `xid` through the window manager
        (openbox: Alt+F4), until `done()` holds. On a loaded machine a key
        sent while openbox is still settling the focus it just gave can go
        unseen: like a user, it is pressed again (the window activated
        first, so the key reaches it and no other). `before_key`, if given,
        runs after each activation (say, to wait for the program to see its
        focus)."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            self.xdotool("windowactivate", "--sync", xid)
            if before_key:
                before_key()
            self.xdotool("key", "--clearmodifiers", "alt+F4")
            try:
                wait_for(done, press_timeout, what)
                return
            except RigError:
                if time.monotonic() > deadline:
                    raise RigError(f"timed out after {START_TIMEOUT:.0f} s of Alt+F4 waiting for {what}") from None

    def window_id(self, title: str) -> str:
        """The X window of the program whose title is `title`."""
        out = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--name", f"^{title}$"], env=self.env,
            capture_output=True, text=True).stdout.split(), START_TIMEOUT, f"window {title}")
        return out[-1]

    def xprop(self, window: str, prop: str) -> str:
        return subprocess.run(["xprop", "-id", window, prop], env=self.env,
                              capture_output=True, text=True, timeout=START_TIMEOUT).stdout

    def _screen_dump(self) -> bytes:
        """xwd's dump of the root window. It fails now and then while a
        window changes under it; it is tried again."""
        def dump():
            r = subprocess.run(["xwd", "-root", "-silent"], env=self.env,
                               capture_output=True, timeout=START_TIMEOUT)
            return r.stdout if r.returncode == 0 and r.stdout else None
        return wait_for(dump, START_TIMEOUT, "a dump of the screen", interval=0.2)

    def save_whole_screen(self, name) -> Path:
        """The whole X screen (frames, every window) as a PNG."""
        width, height, rows = decode_xwd(self._screen_dump())
        return write_png(self.screenshot_path(name), width, height, rows)

    def screen_pixel(self, x: int, y: int) -> tuple:
        """The colour (r, g, b) the X screen shows at (x, y)."""
        _w, _h, rows = decode_xwd(self._screen_dump(), only_row=y)
        return tuple(rows[0][x * 3:x * 3 + 3])

    def save_window_screenshots(self, driver, prefix: str) -> list:
        """Each window's web view as "<prefix>-<label>.png" for the milestone
        runs (the label is the page address's query, or "page"); the driver
        ends on the window it was on."""
        current = driver.current_window_handle
        saved = []
        for handle in driver.window_handles:
            driver.switch_to.window(handle)
            query = driver.current_url.partition("?")[2] or "page"
            label = "".join(ch if ch.isalnum() else "-" for ch in query)[:48]
            saved.append(self.save_screenshot(driver, f"{prefix}-{label}.png"))
        driver.switch_to.window(current)
        return saved

    def _sanitized_logs(self):
        """(log name, its lines, the index of its first sanitizer line) of
        each log of the rig's programs that a sanitizer wrote in (the
        driver's log holds the standard error of each program it starts)."""
        for path in sorted(self.log_dir.glob("*.log")) if self.log_dir else []:
            lines = path.read_text(errors="replace").splitlines()
            first = next((i for i, line in enumerate(lines) if SANITIZER_REPORT.search(line)), None)
            if first is not None:
                yield path.name, lines, first

    def sanitizer_reports(self) -> list:
        """Every log line of the rig's programs that a sanitizer wrote."""
        return [f"{name}: {line}" for name, lines, first in self._sanitized_logs()
                for line in lines[first:] if SANITIZER_REPORT.search(line)]

    def stop_checked(self) -> None:
        """Stops the rig, then fails when a program its sessions started
        exited with a code other than 0, or a sanitizer stopped or warned
        any program it ran, with each log's text from its first report on
        (a program that crashed as it quit is otherwise only gone, as a quit
        program is)."""
        self.end_sessions()
        failed = [f"{command} exited {code}" for command, code in self.program_exits() if code not in (0, None)]
        shown = [f"--- {name}\n" + "\n".join(lines[first:])[:30000] for name, lines, first in self._sanitized_logs()]
        self.stop()
        if failed:
            raise AssertionError("a program of the rig did not exit 0:\n" + "\n".join(failed)
                                 + ("\n" + "\n".join(shown) if shown else ""))
        if shown:
            raise AssertionError("a sanitizer stopped or warned a program of the rig:\n" + "\n".join(shown))

    def stop(self) -> None:
        super().stop()
        if self.tray:
            self.tray.stop()
            self.tray = None
        stop_process(self.openbox)
        self.openbox = None
        stop_process(self.bus)
        self.bus = None
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = None


PROGRAMS = ["Xvfb", "openbox", "dbus-daemon", "WebKitWebDriver", "xdotool", "xprop", "xwd"]


def require_prerequisites(program: str = "",
                          what: str = "the test program (LUMERK_SHELL_TEST_APP)") -> None:
    """Skips the tests when something they need is missing, or fails them
    with the reason under CI. `program` (the shell's test program by
    default) is the program they drive; `what` names it."""
    import unittest
    missing = missing_prerequisites(program or TEST_APP, what)
    if missing:
        reason = "the shell tests need " + ", ".join(missing)
        if os.environ.get("CI"):
            raise RigError(reason)
        raise unittest.SkipTest(reason)


def missing_prerequisites(program: str = "",
                          what: str = "the test program (LUMERK_SHELL_TEST_APP)") -> list:
    """What the shell tests need and this machine lacks."""
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    program = program or TEST_APP
    if not program or not os.path.exists(program):
        missing.append(what)
    return missing


class ShellTestCase:
    """Mixin for unittest.TestCase classes: one rig and one running program
    for the class (`cls.rig`, `cls.driver`), the driver's window switched
    back to "main" before each test."""

    rig: ShellRig
    driver = None
    rig_type = ShellRig

    @classmethod
    def setUpClass(cls):
        require_prerequisites()
        cls.rig = cls.rig_type()
        try:
            cls.rig.start()
            cls.driver = cls.rig.launch()
            cls.main_handle = cls.driver.current_window_handle
        except BaseException:
            logs = cls.rig.log_text() if cls.rig.log_dir else ""
            cls.rig.stop()
            raise RigError(f"the shell rig did not start\n{logs}")

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.rig.quit_program(cls.driver)
        cls.rig.stop_checked()

    def setUp(self):
        self.driver.switch_to.window(self.main_handle)

    def call(self, name, args=None):
        return self.rig.call(self.driver, name, args)

    def invoke(self, name, args=None):
        return self.rig.invoke(self.driver, name, args)

    def state(self, label="main"):
        return self.call("window", {"label": label, "action": "state"})

    def wait_state(self, label, condition, what, timeout=START_TIMEOUT):
        return wait_for(lambda: (lambda s: s if condition(s) else None)(self.state(label)),
                        timeout, what, interval=0.2)

    def events(self, kind=None):
        return [e for e in self.call("events") if kind is None or e["event"] == kind]

    def switch_to_page(self, url_part):
        """Switches the driver to the window whose page address holds
        `url_part`; returns its handle."""
        def find():
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if url_part in self.driver.current_url:
                    return handle
            return None
        return wait_for(find, START_TIMEOUT, f"a window showing {url_part}", interval=0.3)


def _save_screen_or_skip(self, name, driver=None):
    """The whole screen as a PNG for the milestone runs, after `driver`'s
    page has painted two frames; a failure to take it is reported, never
    fatal."""
    try:
        if driver is not None:
            driver.execute_async_script(
                "const done = arguments[0];"
                "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)));")
        return self.save_whole_screen(name)
    except Exception as e:  # the shot is for people, not a check
        print(f"shell rig: no screen shot {name}: {e}", file=sys.stderr)
        return None


ShellRig.save_screen_or_skip = _save_screen_or_skip
