"""Fixtures of the page tests: one X server, one driver session of the bare
web-view window (a new one after a crash of the web view) and one harness
server for the whole run; each test loads the page afresh with its own
harness set-up."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest
from selenium.common.exceptions import WebDriverException

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
sys.path.insert(0, str(REPO / "tests" / "rig"))
sys.path.insert(0, str(HERE.parent / "harness"))

from desktop_rig import DesktopRig, set_viewport, wait_for  # noqa: E402
from page_server import PageServer  # noqa: E402

WEBVIEW_WINDOW = HERE.parent / "harness" / "webview-window"
SCREENSHOTS = Path(os.environ.get("LUMERK_SCREENSHOT_DIR", REPO / "build" / "page-screenshots"))
TIMEOUT = 30.0

# The session answer of a host with nobody signed in; every load gets it
# unless the test's rules answer `session` themselves.
SIGNED_OUT_SESSION = {
    "authenticated": False, "user": None, "localIdentity": None,
    "settings": {"soundsEnabled": False, "alertsEnabled": True, "muteAll": False,
                 "presenceNoticesEnabled": True},
    "secure": {"ready": False, "fingerprint": None,
               "reason": "Create or open the local identity to initialize secure messaging."},
}


@pytest.fixture(scope="session")
def rig():
    with DesktopRig(width=1400, height=1000, screenshot_dir=SCREENSHOTS) as rig:
        yield rig


@pytest.fixture(scope="session")
def server():
    server = PageServer().start()
    yield server
    server.stop()


class Browser:
    """The driver session of the web-view window, kept across tests and
    started again when the web view it drives has crashed or hung: the
    test that met the crash fails, the ones after it get a live window."""

    def __init__(self, rig):
        self.rig = rig
        self.driver = None

    def live(self):
        if self.driver is not None:
            try:
                self.driver.execute_script("return 1")
                return self.driver
            except WebDriverException:
                try:
                    self.driver.quit()
                except Exception:  # noqa: BLE001 - the session is gone either way
                    pass
                self.driver = None
        self.driver = self.rig.session(binary=str(WEBVIEW_WINDOW), args=["--automation"],
                                       capabilities={"browserName": "page-harness"})
        self.driver.set_script_timeout(TIMEOUT)
        return self.driver


@pytest.fixture(scope="session")
def browser(rig):
    return Browser(rig)


@pytest.fixture
def driver(browser):
    return browser.live()


class Page:
    """One page load under the harness, and the helpers the tests use on it."""

    def __init__(self, driver, server, rig):
        self.driver, self.server, self.rig = driver, server, rig
        self.start_calls = 0

    def load(self, query: str = "", viewport=(1000, 700), ready: bool = True, **config):
        """Loads the page; with `ready` waits until its start has settled:
        signed out, or the session answered and the first refresh done."""
        rules = dict(config.get("rules") or {})
        rules.setdefault("desktop_api:session", {"value": SIGNED_OUT_SESSION})
        config["rules"] = rules
        self.server.configure(**config)
        self.driver.get("about:blank")
        set_viewport(self.driver, *viewport)
        self.driver.get(self.server.url("index.html" + query))
        wait_for(lambda: self.ready_state() == "complete", TIMEOUT, "the page to load")
        if ready:
            wait_for(lambda: self.js(
                "return document.body.classList.contains('auth-active') || __pageHarness.errors.length > 0"
                " || __pageHarness.calls.some((c) => c.action === 'roster' && c.outcome !== 'pending')"),
                TIMEOUT, "the page script to start")
            self.run("await new Promise((r) => setTimeout(r, 0));" if not config.get("clock") else "")
            assert self.errors() == []
        self.start_calls = len(self.harness("calls")) if ready else 0
        return self

    def js(self, script: str, *args):
        return self.driver.execute_script(script, *args)

    def ready_state(self):
        """The document's ready state; none while the web view cannot give
        it (a script run as the new document takes over: its result is
        lost, "Could not parse script result", and the next read gives it)."""
        try:
            return self.js("return document.readyState")
        except WebDriverException as e:
            if "Could not parse script result" in str(e):
                return None
            raise

    def run(self, body: str, *args):
        """Runs async `body` in the page; `mod(name)` imports the page module
        /assets/js/<name>.js (the very instance the page runs); `args` holds
        the arguments. Answers what `body` returns, raises what it throws."""
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, -1);"
            "const mod = (name) => import('/assets/js/' + name + '.js');"
            "(async () => {" + body + "})().then("
            "  (v) => done({ok: v === undefined ? null : v}),"
            "  (e) => done({err: String(e && e.message || e)}));", *args)
        if "err" in result:
            raise AssertionError("page script failed: " + result["err"])
        return result["ok"]

    def harness(self, member: str):
        return json.loads(self.js(f"return JSON.stringify(__pageHarness.{member})"))

    def calls(self):
        """The host calls made since the page's start settled."""
        return self.harness("calls")[self.start_calls:]

    def all_calls(self):
        return self.harness("calls")

    def errors(self):
        return self.harness("errors")

    def wait(self, script: str, what: str, *args):
        return wait_for(lambda: self.js(script, *args), TIMEOUT, what)

    def screenshot(self, name: str):
        # A shot taken right after a change can show the frame before it:
        # let two frames pass first.
        self.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        path = self.rig.save_screenshot(self.driver, name)
        assert path.stat().st_size > 0
        return path


@pytest.fixture
def page(driver, server, rig):
    return Page(driver, server, rig)
