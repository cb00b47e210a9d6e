"""One desktop of the two-desktop scenario: the shell rig's desktop (an X
server of its own, openbox, a private session bus, the tray host, a home of
its own) with a gnome-keyring of its own for the program's vault, where the
program and WebKitWebDriver run in the desktop's network namespace (behind
its router). The X server, the bus (a socket file, so that it is reached
from every namespace), the window manager and the tray host run in this
process's namespace; the driver is reached through a forwarded port.

With `display` given, the desktop uses that X display (the user's) instead
of an X server and window manager of its own, and the program is started
directly, without a driver: what `try_two_desktops.py` does.

Run with /usr/bin/python3.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("LUMERK_SOURCE_DIR", HERE.parents[1]))
sys.path.insert(0, str(ROOT / "tests" / "rig"))
sys.path.insert(0, str(ROOT / "src" / "desktop_shell" / "testing"))

from desktop_rig import START_TIMEOUT, WebDriverServer, Xvfb, desktop_env, wait_for  # noqa: E402
from shell_rig import ShellRig, _die_with_parent, stop_process  # noqa: E402

from network_lab import IP, BOOTSTRAP_NAME, LabError, NetnsForwarder  # noqa: E402

APP_ID = "tarnwick.messenger"
SECRET_SERVICE = "org.freedesktop.secrets"
KEYRING_PASSWORD = b"tarnwick-test-keyring-password"
WEBDRIVER = "/usr/bin/WebKitWebDriver"
# Inside the desktop's namespace nothing else listens.
WEBDRIVER_PORT = 4444


class NetnsWebDriver(WebDriverServer):
    """WebKitWebDriver in a network namespace, reached through a forwarder
    on this process's loopback."""

    def __init__(self, netns: str, env: dict, log_dir: Path):
        super().__init__(env, log_dir)
        self.netns = netns
        self.port = WEBDRIVER_PORT
        self.forwarder: Optional[NetnsForwarder] = None

    @property
    def url(self) -> str:
        return self.forwarder.url

    def start(self) -> str:
        log = open(self.log_dir / "webdriver.log", "ab")
        self.proc = subprocess.Popen(
            [IP, "netns", "exec", self.netns, WEBDRIVER, f"--port={WEBDRIVER_PORT}", "--host=local"],
            env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=_die_with_parent)
        log.close()
        self.forwarder = NetnsForwarder(self.netns, WEBDRIVER_PORT)
        wait_for(lambda: self.proc.poll() is not None or self._ready(), START_TIMEOUT,
                 "WebKitWebDriver in the desktop's namespace")
        if self.proc.poll() is not None:
            raise LabError("WebKitWebDriver ended: " + (self.log_dir / "webdriver.log").read_text())
        return self.url

    def stop(self) -> None:
        super().stop()
        if self.forwarder:
            self.forwarder.stop()
            self.forwarder = None


class Desktop(ShellRig):
    """`name` labels its files; `netns` is the desktop's namespace; its logs
    and screenshots go under `output`; `host_name` is the machine name the
    program sees (its device name)."""

    def __init__(self, name: str, netns: str, output: Path, host_name: str, display: Optional[str] = None):
        output = Path(output)
        super().__init__(1280, 800, screenshot_dir=output, log_dir=output / f"desktop-{name}")
        self.name = name
        self.netns = netns
        self.host_name = host_name
        self.user_display = display
        self.keyring: Optional[subprocess.Popen] = None
        self.program: Optional[subprocess.Popen] = None
        self.driver = None

    # -- life --

    def start(self) -> "Desktop":
        try:
            self.log_dir.mkdir(parents=True, exist_ok=True)
            self._runtime_dir = tempfile.mkdtemp(prefix=f"two-desktops-{self.name}-run-")
            os.chmod(self._runtime_dir, 0o700)
            if self.user_display is None:
                self.xvfb = Xvfb(self.width, self.height, log_dir=self.log_dir)
                self.display = self.xvfb.start()
            else:
                self.display = self.user_display
            self.env = desktop_env(self.display, runtime_dir=self._runtime_dir)
            if self.user_display is not None and os.environ.get("XAUTHORITY"):
                self.env["XAUTHORITY"] = os.environ["XAUTHORITY"]
            self._make_home()
            self.env.update({
                "TARNWICK_TEST_BOOTSTRAP": BOOTSTRAP_NAME,
                "HOSTNAME": self.host_name,
                "LUMERK_LOG": os.environ.get("LUMERK_PROGRAM_LOG", "info"),
                # The shell's trace (set-up, page files, each page call and
                # its answer) in the program's log, for a step that waits
                # in vain.
                "TARNWICK_SHELL_TRACE": "1",
            })
            self._start_bus()
            if self.user_display is None:
                self._start_openbox()
            from tray_host import TrayHost
            self.tray = TrayHost(self.bus_address)
            self.tray.start()
            self._start_keyring()
            if self.user_display is None:
                self.want_webdriver = True
                self.webdriver = NetnsWebDriver(self.netns, self.env, self.log_dir)
                self.driver_url = self.webdriver.start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_bus(self) -> None:
        """A session bus on a socket file (an abstract socket would belong
        to one network namespace)."""
        address = f"unix:path={self.home}/bus"
        log = open(self.log_dir / "dbus.log", "ab")
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={address}"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.env, start_new_session=True,
            preexec_fn=_die_with_parent)
        log.close()
        self.bus_address = address
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        wait_for(lambda: (self.home / "bus").exists(), START_TIMEOUT, "the desktop's session bus")

    def _start_keyring(self) -> None:
        log = open(self.log_dir / "gnome-keyring.log", "ab")
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log, env=self.env,
            start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        self.keyring.stdin.write(KEYRING_PASSWORD)
        self.keyring.stdin.close()
        wait_for(lambda: self.has_owner(SECRET_SERVICE), START_TIMEOUT, "the desktop's Secret Service")

    def stop(self) -> None:
        if self.program is not None and self.program.poll() is None:
            stop_process(self.program)
        stop_process(self.keyring)
        self.keyring = None
        # The logs stay in the output folder.
        self._own_log_dir = False
        super().stop()

    # -- the bus --

    def has_owner(self, bus_name: str) -> bool:
        r = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", f"string:{bus_name}"],
            env=self.env, capture_output=True, text=True, timeout=START_TIMEOUT)
        return "boolean true" in r.stdout

    def running(self) -> bool:
        """Whether an instance holds the application id on the desktop's bus."""
        return self.has_owner(APP_ID)

    def program_pid(self) -> int:
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{APP_ID}"],
            env=self.env, capture_output=True, text=True, check=True, timeout=START_TIMEOUT).stdout
        return int(out.split()[-1])

    # -- the program --

    def start_program_with_driver(self, program: str):
        """The program started by WebKitWebDriver with the automation switch;
        its Selenium session, once the buddy list's page has loaded."""
        driver = self.session(program, ["--automation"], capabilities={"browserName": APP_ID})
        driver.set_script_timeout(120)
        wait_for(lambda: driver.execute_script("return document.readyState === 'complete'"), START_TIMEOUT,
                 f"desktop {self.name}: the buddy list's page")
        self.driver = driver
        self.main_handle = driver.current_window_handle
        return driver

    def start_program_directly(self, program: str, args=()) -> subprocess.Popen:
        """The program in the desktop's namespace, with no driver."""
        log = open(self.log_dir / "program.log", "ab")
        self.program = subprocess.Popen([IP, "netns", "exec", self.netns, program, *args], env=self.env,
                                        stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                        start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        return self.program

    def tray_item(self):
        """The running program's tray item (the tray host keeps the items of
        programs that have ended)."""
        items = wait_for(lambda: [i for i in self.tray.items() if self.has_owner(i[0])], START_TIMEOUT,
                         f"desktop {self.name}: the running program's tray item")
        return items[-1]

    def tray_status(self) -> str:
        """The tray menu's first line (the network's status)."""
        menu = self.tray.menu(self.tray_item())
        return menu[0]["label"] if menu else ""

    def forget_driver(self) -> None:
        """Ends the Selenium session (the program is gone or going)."""
        driver, self.driver = self.driver, None
        if driver is None:
            return
        try:
            driver.quit()
        except Exception:
            pass
        if driver in self.sessions:
            self.sessions.remove(driver)

    def quit_from_tray(self, timeout: float = 120) -> None:
        """The tray's Quit, then waits until the program has let go of its
        application id."""
        self.tray.click(self.tray_item(), "Quit")
        wait_for(lambda: not self.running(), timeout, f"desktop {self.name}: the program to end")

    def kill_program(self) -> int:
        """kill -9 of the program (its web processes go with it); its pid."""
        pid = self.program_pid()
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: not Path(f"/proc/{pid}").exists() or _zombie(pid), START_TIMEOUT,
                 f"desktop {self.name}: the killed program to go")
        wait_for(lambda: not self.running(), START_TIMEOUT, f"desktop {self.name}: the bus to drop the program")
        return pid

    def traced_calls(self, action: str) -> list:
        """The lines of the shell's trace in the program's log (webdriver.log,
        which holds its standard error) for each page call of `action` and
        its answer."""
        path = self.log_dir / "webdriver.log"
        lines = path.read_text(errors="replace").splitlines() if path.exists() else []
        ids = {line.split()[4] for line in lines if line.startswith("trace ") and f" desktop_api {action} " in line}
        return [line for line in lines if line.startswith("trace ") and len(line.split()) > 4
                and line.split()[3] in ("call", "answer") and line.split()[4] in ids]


def _zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def copy_screens(desktops, prefix: str) -> None:
    """The whole screen of each desktop as "<prefix>-<name>.png"."""
    for d in desktops:
        d.save_screen_or_skip(f"{prefix}-{d.name}.png", d.driver)
