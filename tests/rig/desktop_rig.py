"""A desktop for tests: an X server of their own, WebKitWebDriver on a free
port, Selenium sessions of a WebKitGTK browser in it, and screenshots.

Run with /usr/bin/python3 (Debian's selenium lives there).

    with DesktopRig(width=1280, height=800) as rig:
        driver = rig.session(MINIBROWSER, ["--automation"])
        driver.get(url)
        rig.save_screenshot(driver, "page.png")    # the web view
        rig.save_screen("screen.png")              # the whole X screen

Everything the rig starts it stops again, in reverse order, when the `with`
block ends or `stop()` is called, also after a failure part-way through
`start()`.  Child processes run in their own process groups, so a browser the
driver launched goes with the driver.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request
import zlib
from pathlib import Path
from typing import Iterable, Optional

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
WEBDRIVER = "/usr/bin/WebKitWebDriver"
XVFB = "/usr/bin/Xvfb"

# Generous: a loaded machine starts a sanitized program and its web process
# slowly (over a minute seen at a load of 25 on 15 cores).
START_TIMEOUT = 120.0


class RigError(RuntimeError):
    """The rig could not start or drive one of its programs."""


def free_port(host: str = "127.0.0.1") -> int:
    """A TCP port on `host` that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(condition, timeout: float, what: str, interval: float = 0.05):
    """Polls `condition` until it returns a true value, which is returned;
    raises RigError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RigError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def _die_with_parent() -> None:
    """Runs in a child before exec: the kernel kills it when the rig's
    process dies, so a test killed by a time-out leaves no X server or
    driver behind."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop_process(proc: Optional[subprocess.Popen], grace: float = 10.0) -> None:
    """Stops a process the rig started, with its process group: TERM, then
    KILL after `grace` seconds."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=grace)


class Xvfb:
    """An X server on a display number it picks itself (-displayfd), so
    parallel rigs never race for one."""

    def __init__(self, width: int = 1280, height: int = 800, depth: int = 24,
                 log_dir: Optional[Path] = None):
        self.width, self.height, self.depth = width, height, depth
        self.log_dir = log_dir
        self.proc: Optional[subprocess.Popen] = None
        self.display: Optional[str] = None

    def start(self) -> str:
        if not os.path.exists(XVFB):
            raise RigError(f"{XVFB} is missing (package xvfb)")
        read_fd, write_fd = os.pipe()
        log = self._log("xvfb.log")
        try:
            self.proc = subprocess.Popen(
                [XVFB, "-displayfd", str(write_fd), "-screen", "0",
                 f"{self.width}x{self.height}x{self.depth}", "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_fd,), stdout=log, stderr=log,
                stdin=subprocess.DEVNULL, start_new_session=True,
                preexec_fn=_die_with_parent)
        finally:
            os.close(write_fd)
            if log is not subprocess.DEVNULL:
                log.close()
        number = b""
        deadline = time.monotonic() + START_TIMEOUT
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RigError("Xvfb did not report its display")
                chunk = pipe.read(1)
                if not chunk:
                    raise RigError("Xvfb exited before reporting its display")
                number += chunk
        self.display = ":" + number.decode().strip()
        return self.display

    def stop(self) -> None:
        stop_process(self.proc)
        self.proc = None

    def _log(self, name: str):
        if self.log_dir is None:
            return subprocess.DEVNULL
        return open(Path(self.log_dir) / name, "ab")


class WebDriverServer:
    """WebKitWebDriver listening on a free loopback port, with the rig's
    display in its environment (the browsers it launches inherit it)."""

    def __init__(self, env: dict, log_dir: Optional[Path] = None):
        self.env = env
        self.log_dir = log_dir
        self.proc: Optional[subprocess.Popen] = None
        self.port: Optional[int] = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> str:
        if not os.path.exists(WEBDRIVER):
            raise RigError(f"{WEBDRIVER} is missing (package webkit2gtk-driver)")
        for _ in range(5):
            self.port = free_port()
            log = (open(Path(self.log_dir) / "webdriver.log", "ab")
                   if self.log_dir else subprocess.DEVNULL)
            self.proc = subprocess.Popen(
                [WEBDRIVER, f"--port={self.port}", "--host=local"],
                env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                start_new_session=True, preexec_fn=_die_with_parent)
            if log is not subprocess.DEVNULL:
                log.close()
            try:
                wait_for(lambda: self.proc.poll() is not None or self._ready(),
                         START_TIMEOUT, "WebKitWebDriver to listen")
            except RigError:
                self.stop()
                raise
            if self.proc.poll() is None:
                return self.url
            # Lost the port to someone else between picking and binding.
            self.proc = None
        raise RigError("WebKitWebDriver would not start")

    def _ready(self) -> bool:
        try:
            with urllib.request.urlopen(self.url + "/status", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def stop(self) -> None:
        stop_process(self.proc)
        self.proc = None


def desktop_env(display: str, base: Optional[dict] = None,
                runtime_dir: Optional[str] = None) -> dict:
    """The environment a program needs on the rig's display: X11 only,
    software rendering, no accessibility bus, and WebKit's sandbox off (the
    tests run as root in a container, where it cannot set itself up).
    WebKit paints its layers on the processor: on the rig's software GL
    its GPU painting compiles and runs every shader through llvmpipe, which
    took a program's start and seven steps from 47.8 to 29.5 processor
    seconds for the same pixels."""
    env = dict(os.environ if base is None else base)
    for key in ("WAYLAND_DISPLAY", "XAUTHORITY"):
        env.pop(key, None)
    env.update({
        "DISPLAY": display,
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "GTK_A11Y": "none",
    })
    if runtime_dir:
        env["XDG_RUNTIME_DIR"] = runtime_dir
    return env


def webkit_session(driver_url: str, binary: str = MINIBROWSER,
                   args: Iterable[str] = ("--automation",),
                   capabilities: Optional[dict] = None):
    """A Selenium session in which WebKitWebDriver launches `binary` with
    `args` (the browser must accept automation: MiniBrowser's --automation,
    or a web view whose context allows it)."""
    from selenium import webdriver
    from selenium.webdriver import WebKitGTKOptions

    options = WebKitGTKOptions()
    options.binary_location = binary
    for a in args:
        options.add_argument(a)
    options.overlay_scrollbars_enabled = True
    for key, value in (capabilities or {}).items():
        options.set_capability(key, value)
    return webdriver.Remote(command_executor=driver_url, options=options)


def viewport(driver) -> tuple:
    """The page's viewport, innerWidth by innerHeight."""
    return tuple(driver.execute_script("return [window.innerWidth, window.innerHeight]"))


# How long the viewport must hold still beside a window of the asked size
# before what it lacks is taken for the browser's own toolbar.
VIEWPORT_SETTLE = 1.0


def set_viewport(driver, width: int, height: int, timeout: float = 30.0) -> None:
    """Sizes `driver`'s window so that the page's viewport (innerWidth by
    innerHeight) is `width` by `height`, whatever toolbar the browser has.

    The driver answers a resize once the window has its new size; the web
    view and its page follow later.  On a loaded machine a read of the
    viewport right after the answer still gives the size before (or the
    one before that, with two resizes in flight), so the viewport is
    waited for, and never taken from one read.  The window is sized again
    by what it has beyond the viewport only once the viewport has held
    still for VIEWPORT_SETTLE seconds beside a window of the asked size:
    then that is the browser's toolbar (a viewport still behind after that
    long only costs another resize, measured again).  A viewport that
    already has the size is left alone, so a caller that resizes the
    window itself waits for the page to follow.
    """
    want = (width, height)
    inner = viewport(driver)
    if inner == want:
        return
    # The toolbar this session's window was last found to have (a read of
    # the window beside the viewport now could be one a resize is still
    # changing).
    toolbar = getattr(driver, "_rig_toolbar", (0, 0))
    window = (width + toolbar[0], height + toolbar[1])
    driver.set_window_size(*window)
    deadline = time.monotonic() + timeout
    still_since, last = time.monotonic(), None
    while True:
        inner = viewport(driver)
        if inner == want:
            return
        now = time.monotonic()
        size = driver.get_window_size()
        outer = (size["width"], size["height"])
        if (inner, outer) != last:
            still_since, last = now, (inner, outer)
        if now > deadline:
            raise RigError(f"viewport stays {inner[0]}x{inner[1]} in a window of "
                           f"{outer[0]}x{outer[1]}, wanted {width}x{height}")
        toolbar = (outer[0] - inner[0], outer[1] - inner[1])
        if outer == window and now - still_since >= VIEWPORT_SETTLE and min(toolbar) >= 0:
            driver._rig_toolbar = toolbar
            window = (width + toolbar[0], height + toolbar[1])
            driver.set_window_size(*window)
            still_since, last = time.monotonic(), None
        time.sleep(0.05)


def save_screenshot(driver, path) -> Path:
    """The web view of `driver`'s current window as a PNG at `path`."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not driver.save_screenshot(str(path)):
        raise RigError(f"the driver could not take {path.name}")
    return path


def write_png(path, width: int, height: int, rgb_rows: Iterable[bytes]) -> Path:
    """Writes 8-bit RGB rows as a PNG."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + row for row in rgb_rows)
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(png)
    return path


def read_png(path):
    """Width, height, colour type and rows of an 8-bit non-interlaced RGB or
    RGBA PNG (3 or 4 bytes a pixel); no rows for any other kind."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if colour not in (2, 6) or depth != 8 or interlace:
        return width, height, colour, None
    size = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride, rows, prev = width * size, [], bytearray(width * size)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride) if kind else ():
            a = line[i - size] if i >= size else 0
            b = prev[i]
            c = prev[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, colour, rows


def xwd_to_rows(data: bytes):
    """Decodes a ZPixmap XWD dump of a 24-bit TrueColor or DirectColor screen
    (what `xwd -root` writes for an Xvfb screen; its pixels take 4 bytes, or
    3 when packed) into (width, height, RGB rows)."""
    if len(data) < 100:
        raise RigError("xwd dump too short")
    fields = struct.unpack(">25I", data[:100])
    header_size, version, fmt, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    visual_class = fields[13]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if version != 7 or fmt != 2 or bits_per_pixel not in (24, 32) or width == 0:
        raise RigError(f"xwd dump is not a 24/32-bit ZPixmap (format {fmt}, "
                       f"{bits_per_pixel} bits a pixel)")
    pixel_bytes = bits_per_pixel // 8
    offset = header_size + ncolors * 12
    if len(data) < offset + bytes_per_line * height:
        raise RigError("xwd dump is cut short")
    if (visual_class == 4 and pixel_bytes == 4 and byte_order == 0
            and (red_mask, green_mask, blue_mask) == (0xFF0000, 0xFF00, 0xFF)):
        # Xvfb's usual screen, little-endian BGRX: its channels sliced out
        # whole, many times faster than pixel by pixel.
        rows = []
        for y in range(height):
            line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
            row = bytearray(width * 3)
            row[0::3], row[1::3], row[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(row))
        return width, height, rows

    def shift(mask):
        return (mask & -mask).bit_length() - 1
    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    identity = list(range(256))
    r_lut = g_lut = b_lut = identity
    if visual_class == 5 and ncolors >= 256:
        # DirectColor: each channel's value indexes the colour map.
        entries = [struct.unpack_from(">IHHHBB", data, header_size + i * 12) for i in range(ncolors)]
        r_lut = [entries[i][1] >> 8 for i in range(256)]
        g_lut = [entries[i][2] >> 8 for i in range(256)]
        b_lut = [entries[i][3] >> 8 for i in range(256)]
    little = byte_order == 0
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start:start + width * pixel_bytes]
        row = bytearray(width * 3)
        for x in range(width):
            chunk = line[x * pixel_bytes:(x + 1) * pixel_bytes]
            p = int.from_bytes(chunk, "little" if little else "big")
            row[x * 3] = r_lut[((p & red_mask) >> rs) & 0xFF]
            row[x * 3 + 1] = g_lut[((p & green_mask) >> gs) & 0xFF]
            row[x * 3 + 2] = b_lut[((p & blue_mask) >> bs) & 0xFF]
        rows.append(bytes(row))
    return width, height, rows


class ScreenWatch:
    """The X screen of `env`'s display read every `interval` seconds, from
    `start()` until `stop()` (or `seconds`), in a thread of its own. Each
    frame is (seconds since start, the xwd dump); a screen that stays the
    same keeps one copy of its dump. The time is when the read began: xwd
    takes the screen at some moment until the read ends, which `ended[i]`
    holds for `frames[i]` (a loaded machine stretches a read to tenths of a
    second, so a frame is shown no later than its end, no earlier than the
    read before it began)."""

    def __init__(self, env: dict, interval: float = 0.1):
        self.env = env
        self.interval = interval
        self.frames: list = []
        self.ended: list = []
        self.began = 0.0
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def grab(self) -> bytes:
        return subprocess.run(["xwd", "-root", "-silent"], env=self.env, capture_output=True,
                              timeout=START_TIMEOUT, check=True).stdout

    def start(self, seconds: float = 600.0) -> "ScreenWatch":
        self.frames = []
        self.ended = []
        self._stop.clear()
        self.began = time.monotonic()
        self._thread = threading.Thread(target=self._run, args=(seconds,), daemon=True)
        self._thread.start()
        return self

    def _run(self, seconds: float) -> None:
        while not self._stop.is_set():
            at = time.monotonic() - self.began
            if at > seconds:
                return
            try:
                dump = self.grab()
            except subprocess.CalledProcessError:
                # A window that goes while it is read fails the dump:
                # the next tick reads the screen again.
                self._stop.wait(self.interval)
                continue
            if self.frames and self.frames[-1][1] == dump:
                dump = self.frames[-1][1]
            self.ended.append(time.monotonic() - self.began)
            self.frames.append((at, dump))
            self._stop.wait(max(0.0, self.interval - (time.monotonic() - self.began - at)))

    def stop(self) -> list:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        return self.frames

    def save_changes(self, folder, prefix: str) -> list:
        """Every frame that differs from the one before it as a PNG named
        by its time ("<prefix>-01.300s.png"); answers the paths."""
        paths, last = [], None
        for at, dump in self.frames:
            if dump is last:
                continue
            last = dump
            width, height, rows = xwd_to_rows(dump)
            paths.append(write_png(Path(folder) / f"{prefix}-{at:06.3f}s.png", width, height, rows))
        return paths


class DesktopRig:
    """Xvfb plus WebKitWebDriver, and the sessions made through them.

    `display`, `env` (for any program a test starts on the display) and
    `driver_url` are set once started.  `screenshot_dir` is where
    save_screenshot/save_screen put relative names (default: the
    LUMERK_SCREENSHOT_DIR environment variable, else the working folder).
    """

    def __init__(self, width: int = 1280, height: int = 800,
                 screenshot_dir=None, log_dir=None, webdriver: bool = True):
        self.width, self.height = width, height
        self.screenshot_dir = Path(screenshot_dir or os.environ.get(
            "LUMERK_SCREENSHOT_DIR", "."))
        self._own_log_dir = log_dir is None
        self.log_dir = Path(log_dir) if log_dir else None
        self.want_webdriver = webdriver
        self.xvfb: Optional[Xvfb] = None
        self.webdriver: Optional[WebDriverServer] = None
        self.sessions: list = []
        self.display: Optional[str] = None
        self.env: Optional[dict] = None
        self.driver_url: Optional[str] = None
        self._runtime_dir: Optional[str] = None

    def start(self) -> "DesktopRig":
        try:
            if self.log_dir is None:
                self.log_dir = Path(tempfile.mkdtemp(prefix="desktop-rig-"))
            self.log_dir.mkdir(parents=True, exist_ok=True)
            self._runtime_dir = tempfile.mkdtemp(prefix="desktop-rig-run-")
            os.chmod(self._runtime_dir, 0o700)
            self.xvfb = Xvfb(self.width, self.height, log_dir=self.log_dir)
            self.display = self.xvfb.start()
            self.env = desktop_env(self.display, runtime_dir=self._runtime_dir)
            if self.want_webdriver:
                self.webdriver = WebDriverServer(self.env, log_dir=self.log_dir)
                self.driver_url = self.webdriver.start()
        except BaseException:
            self.stop()
            raise
        return self

    def session(self, binary: str = MINIBROWSER,
                args: Iterable[str] = ("--automation",),
                capabilities: Optional[dict] = None):
        """A new Selenium session launching `binary` with `args`; quit with
        the rig unless the test quits it first."""
        if self.driver_url is None:
            raise RigError("the rig was started without WebKitWebDriver")
        driver = webkit_session(self.driver_url, binary, args, capabilities)
        self.sessions.append(driver)
        return driver

    def screenshot_path(self, name) -> Path:
        path = Path(name)
        return path if path.is_absolute() else self.screenshot_dir / path

    def save_screenshot(self, driver, name) -> Path:
        """The web view of `driver` as a PNG, at `name` under screenshot_dir."""
        return save_screenshot(driver, self.screenshot_path(name))

    def save_screen(self, name) -> Path:
        """The whole X screen (windows, frames, tray) as a PNG; needs xwd
        (package x11-apps)."""
        xwd = shutil.which("xwd")
        if xwd is None:
            raise RigError("xwd is missing (package x11-apps)")
        dump = subprocess.run([xwd, "-root", "-screen", "-silent"], env=self.env,
                              capture_output=True, timeout=START_TIMEOUT,
                              check=True).stdout
        width, height, rows = xwd_to_rows(dump)
        return write_png(self.screenshot_path(name), width, height, rows)

    def log_text(self) -> str:
        """What the X server and the driver wrote, for a failure message."""
        out = []
        for name in ("xvfb.log", "webdriver.log"):
            p = self.log_dir / name if self.log_dir else None
            if p and p.exists():
                out.append(f"--- {name}\n" + p.read_text(errors="replace")[-4000:])
        return "\n".join(out)

    def end_sessions(self) -> None:
        """Quits every WebDriver session, newest first (each ends the
        program it started)."""
        for driver in reversed(self.sessions):
            try:
                driver.quit()
            except Exception:
                pass
        self.sessions.clear()

    def stop(self) -> None:
        self.end_sessions()
        if self.webdriver:
            self.webdriver.stop()
            self.webdriver = None
        if self.xvfb:
            self.xvfb.stop()
            self.xvfb = None
        if self._runtime_dir:
            shutil.rmtree(self._runtime_dir, ignore_errors=True)
            self._runtime_dir = None
        if self._own_log_dir and self.log_dir:
            shutil.rmtree(self.log_dir, ignore_errors=True)
            self.log_dir = None
        self.driver_url = None

    def __enter__(self) -> "DesktopRig":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
