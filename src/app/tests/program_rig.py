"""The real program under the shell rig (src/desktop_shell/testing): started
by WebKitWebDriver with the automation switch, driven through its page bridge
and its test commands (test builds only), its tray read by the rig's tray
host, its windows also read back from the X properties the window manager
sets.

Run with /usr/bin/python3."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = Path(os.environ.get("LUMERK_SOURCE_DIR", HERE.parents[2]))
sys.path.insert(0, str(ROOT / "src" / "desktop_shell" / "testing"))

import shell_rig  # noqa: E402
from shell_rig import START_TIMEOUT, ShellRig, _die_with_parent, stop_process, wait_for  # noqa: E402

PROGRAM = os.environ.get("LUMERK_PROGRAM", "")
APP_ID = "tarnwick.messenger"
APP_URL = "tarnwick://app/index.html"
MAIN_TITLE = "Tarnwick Messenger"
SECRET_SERVICE = "org.freedesktop.secrets"
KEYRING_PASSWORD = b"tarnwick-test-keyring-password"


_LIBC = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000
# Root may give each rig a network namespace of its own.
ISOLATED = os.geteuid() == 0
# The namespace this process started in, where every rig's X server runs.
_FIRST_NETNS = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC) if ISOLATED else -1


def _check(result: int, what: str) -> None:
    if result != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{what}: {os.strerror(errno)}")


class ProgramRig(ShellRig):
    """The shell rig with no way out of the machine. Its X server starts in
    the namespace this process started in, so it picks a display number
    that no other rig's server holds, and is reached through its socket
    file; everything after it (bus, window manager, tray host, driver, and
    the program, whose node looks for the network at every start) runs in a
    new network namespace with only loopback up. Without root the rig runs
    in the machine's namespace, and says so."""

    def start(self) -> "ProgramRig":
        if ISOLATED:
            _check(_LIBC.setns(_FIRST_NETNS, _CLONE_NEWNET), "back to the first network namespace")
        return super().start()

    def _start_bus(self) -> None:
        if ISOLATED:
            _check(_LIBC.unshare(_CLONE_NEWNET), "a network namespace of the rig's own")
            ip = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"
            subprocess.run([ip, "link", "set", "lo", "up"], check=True, capture_output=True)
        else:
            print("program rig: not root, so the program runs in the machine's network namespace",
                  file=sys.stderr)
        super()._start_bus()


def require_prerequisites() -> None:
    shell_rig.require_prerequisites(PROGRAM or "/nonexistent", "the program (LUMERK_PROGRAM)")


class ProgramTestCase(unittest.TestCase):
    """One rig for the class, with a Secret Service of its own (a
    gnome-keyring-daemon with a fresh login keyring under the rig's home,
    unlocked, on the rig's bus): the program's vault and its node's
    protected store. `start_program` / `quit_program` around the program,
    which the tests may run more than once."""

    rig: ShellRig
    keyring = None
    driver = None

    @classmethod
    def setUpClass(cls):
        require_prerequisites()
        cls.rig = cls.make_rig()
        try:
            cls.rig.start()
            cls.start_keyring()
        except BaseException:
            stop_process(cls.keyring)
            cls.rig.stop()
            raise

    @classmethod
    def make_rig(cls) -> ShellRig:
        return ProgramRig()

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.quit_program()
        stop_process(cls.keyring)
        cls.rig.stop_checked()

    @classmethod
    def start_keyring(cls):
        log = open(cls.rig.log_dir / "gnome-keyring.log", "ab")
        cls.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log, env=cls.rig.env,
            start_new_session=True, preexec_fn=_die_with_parent)
        log.close()
        cls.keyring.stdin.write(KEYRING_PASSWORD)
        cls.keyring.stdin.close()
        wait_for(lambda: cls.has_owner(SECRET_SERVICE), START_TIMEOUT, "the rig's Secret Service")

    @property
    def config_dir(self) -> Path:
        return self.rig.home / "config" / APP_ID

    @property
    def state_file(self) -> Path:
        return self.config_dir / ".window-state.json"

    @classmethod
    def start_program(cls):
        driver = cls.rig.session(PROGRAM, ["--automation"], capabilities={"browserName": APP_ID})
        driver.set_script_timeout(120)
        wait_for(lambda: driver.execute_script(
            "return !!(window.tarnwickShell && document.readyState === 'complete')"),
            START_TIMEOUT, "the buddy list's page and its bridge")
        cls.driver = driver
        cls.main_handle = driver.current_window_handle
        return driver

    @classmethod
    def tray_item(cls):
        # The rig's tray host keeps the items of programs that have ended:
        # the running program's is the one whose bus name has an owner.
        items = wait_for(lambda: [i for i in cls.rig.tray.items() if cls.has_owner(i[0])],
                         START_TIMEOUT, "the running program's tray item")
        return items[-1]

    @classmethod
    def quit_program(cls):
        """The tray's Quit, then waits until the program has gone."""
        driver, cls.driver = cls.driver, None
        try:
            cls.rig.tray.click(cls.tray_item(), "Quit")
            wait_for(lambda: not cls.running(), START_TIMEOUT, "the program to end")
        finally:
            try:
                driver.quit()
            except Exception:
                pass
            if driver in cls.rig.sessions:
                cls.rig.sessions.remove(driver)

    @classmethod
    def has_owner(cls, bus_name: str) -> bool:
        r = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", f"string:{bus_name}"],
            env=cls.rig.env, capture_output=True, text=True, timeout=START_TIMEOUT)
        return "boolean true" in r.stdout

    @classmethod
    def running(cls) -> bool:
        """Whether an instance holds the application id on the rig's bus."""
        return cls.has_owner(APP_ID)

    @classmethod
    def visible_windows(cls, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           env=cls.rig.env, capture_output=True, text=True)
        return r.stdout.split()

    def call(self, name, args=None):
        self.driver.switch_to.window(self.main_handle)
        return self.rig.call(self.driver, name, args)

    def window(self, label="main", action="state", **args):
        return self.call("test_window", {"label": label, "action": action, **args})

    def wait_window(self, label, condition, what):
        return wait_for(lambda: (lambda s: s if s and condition(s) else None)(self.window(label)),
                        START_TIMEOUT, what, interval=0.2)

    def open_chat(self, label="chat-dm-7", kind="dm", id_=7):
        # The page compacts a conversation window once (its own layout
        # step, remembered in local storage); marked done here, so the
        # window keeps the size and place the test gives it.
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script(
            f"localStorage.setItem('tarnmsg:v043-compact-geometry:chat:{kind}:{id_}', '1')")
        self.call("test_open_window", {"label": label, "title": "Conversation",
                                       "url": f"{APP_URL}?desktop=chat&kind={kind}&id={id_}"})
        return self.wait_window(label, lambda s: s["visible"], f"{label} shown")

    def wait_page(self, url_part):
        """Waits until the window whose page address holds `url_part` has
        loaded its page; returns its handle (the driver stays on it)."""
        def find():
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if url_part in self.driver.current_url and self.driver.execute_script(
                        "return document.readyState === 'complete'"):
                    return handle
            return None
        return wait_for(find, START_TIMEOUT, f"the page of {url_part}", interval=0.3)

    def x_window(self, title):
        return self.rig.window_id(title)
