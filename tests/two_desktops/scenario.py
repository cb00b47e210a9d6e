"""The two-desktop scenario's fixture: the network lab (five public test
nodes, dnsmasq, two desktops each behind a masquerading router, tcpdump on
both routers), a desktop on each (its own Xvfb, bus, keyring, tray host and
WebKitWebDriver), the real program on each, and what the users do, done
through the page: clicks and typing in the windows, read back from what the
windows show. The processes' exit codes and files are the only other things
read.

Run with /usr/bin/python3; needs root (the namespaces).
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from desktop import Desktop  # noqa: E402
from network_lab import LabError, NetworkLab, missing_programs, pcap_packets, wait_for  # noqa: E402
import shell_rig  # noqa: E402
from desktop_rig import MINIBROWSER, RigError  # noqa: E402
from selenium.common.exceptions import (ElementClickInterceptedException, NoSuchWindowException,  # noqa: E402
                                        WebDriverException)
from selenium.webdriver.common.by import By  # noqa: E402

PROGRAM = os.environ.get("LUMERK_PROGRAM", "")
TEST_NODE = os.environ.get("LUMERK_TEST_NODE", "")
OUTPUT = Path(os.environ.get("LUMERK_OUTPUT_DIR", "two-desktops-output"))
# Generous: two sanitized programs, five nodes and two web engines on a
# loaded two-core machine.
UI_TIMEOUT = 90.0
NETWORK_TIMEOUT = 300.0
# The tray's first line once the program's node is on the overlay with its
# private route.
READY = "Lumerk: READY \u2022 private route active"
USERS = ("alice", "bob", "carol", "dave")
# The machine names the programs see: their device names (desktops past
# these get "desktop-<d>-lab").
HOST_NAMES = ("alice-workstation-m6", "bob-notebook-m6", "carol-laptop-m7", "dave-tower-m7")

# The program's exit code, written by the wrapper WebKitWebDriver starts.
WRAPPER = """#!/bin/sh
"{program}" "$@"
code=$?
echo $code > "{exit_file}"
exit $code
"""


def require_prerequisites() -> None:
    missing = missing_programs() + shell_rig.missing_prerequisites(PROGRAM or "/nonexistent",
                                                                     "the program (LUMERK_PROGRAM)")
    if not TEST_NODE or not os.path.exists(TEST_NODE):
        missing.append("lumerk-test-node (LUMERK_TEST_NODE)")
    if missing:
        reason = "the two-desktop scenario needs " + ", ".join(missing)
        if os.environ.get("CI"):
            raise LabError(reason)
        raise unittest.SkipTest(reason)


def figure_line(name: str, value: str) -> str:
    line = f"figure: {name}: {value}"
    print(line, flush=True)
    return line


def host_name(d: int) -> str:
    return HOST_NAMES[d] if d < len(HOST_NAMES) else f"desktop-{d}-lab"


class Scenario:
    """The lab and its desktops (two behind NATs by default; desktop d is
    named "a", "b", ... and its user, where the steps sign one up, is
    USERS[d]), under `OUTPUT / run`. The figures go to figures.json there,
    the screenshots beside it."""

    def __init__(self, run: str, nat_desktops: int = 2, public_desktops: int = 0):
        self.output = OUTPUT / run
        shutil.rmtree(self.output, ignore_errors=True)
        self.output.mkdir(parents=True)
        self.lab = NetworkLab(self.output / "network", TEST_NODE, nat_desktops, public_desktops)
        self.desktops = [Desktop(chr(ord("a") + d), self.lab.desktops[d], self.output, host_name(d))
                         for d in range(len(self.lab.desktops))]
        self.figures: dict = {}
        self.program_started: dict = {}
        self.screenshots: list = []
        self.started_at = time.monotonic()

    def start(self) -> "Scenario":
        try:
            self.lab.start()
            for d in self.desktops:
                d.start()
                self._write_wrapper(d)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> dict:
        """Everything stopped; each public node's exit code."""
        for d in self.desktops:
            d.stop()
        codes = self.lab.stop()
        self.write_figures()
        return codes

    def _write_wrapper(self, desktop: Desktop) -> None:
        wrapper = desktop.home / "bin" / "tarnwick-messenger"
        wrapper.write_text(WRAPPER.format(program=PROGRAM, exit_file=self.exit_file(desktop)))
        wrapper.chmod(0o755)

    def exit_file(self, desktop: Desktop) -> Path:
        return desktop.log_dir / "exit-code"

    def exit_code(self, desktop: Desktop, timeout: float = UI_TIMEOUT):
        path = self.exit_file(desktop)
        wait_for(lambda: path.exists() and path.read_text().strip(), timeout,
                 f"desktop {desktop.name}: the program's exit code")
        return int(path.read_text().strip())

    def write_figures(self) -> None:
        (self.output / "figures.json").write_text(json.dumps(
            {"figures": self.figures, "screenshots": self.screenshots,
             "seconds": round(time.monotonic() - self.started_at, 1)}, indent=2) + "\n")

    def figure(self, name: str, value) -> None:
        self.figures[name] = value
        figure_line(name, json.dumps(value))

    # -- screenshots --

    def shot(self, desktop: Desktop, what: str) -> None:
        """The web view of the driver's window and the whole screen."""
        view = f"{desktop.name}-{what}.png"
        desktop.save_screenshot(desktop.driver, view)
        screen = f"{desktop.name}-{what}-screen.png"
        if desktop.save_screen_or_skip(screen, desktop.driver):
            self.screenshots.append(screen)
        self.screenshots.append(view)

    def failure_shots(self) -> None:
        """After a failure: each desktop's screen and its windows' views,
        and the notices its buddy list shows, for the run's folder."""
        for d in self.desktops:
            try:
                if d.driver is not None:
                    d.driver.switch_to.window(d.main_handle)
                d.save_screen_or_skip(f"failure-{d.name}-screen.png", d.driver)
                if d.driver is not None:
                    d.save_window_screenshots(d.driver, f"failure-{d.name}")
                    print(f"desktop {d.name} notices: {Page(d).toasts()}", flush=True)
            except Exception as e:  # what failed may have taken the windows
                print(f"desktop {d.name}: no failure screenshots: {e}", flush=True)

    # -- the program --

    def engine_start_seconds(self, desktop: Desktop, page: str = "") -> float:
        """The web engine's sample browser, started the same way on the same
        desktop, to its first page loaded (`page`, an address, when given):
        the reference of the program's start."""
        began = time.monotonic()
        driver = desktop.session(MINIBROWSER, ["--automation"])
        try:
            if page:
                driver.get(page)
            wait_for(lambda: driver.execute_script("return document.readyState === 'complete'"), UI_TIMEOUT,
                     "the sample browser's first page")
            return time.monotonic() - began
        finally:
            driver.quit()
            desktop.sessions.remove(driver)

    def start_program(self, desktop: Desktop, signed_in_as: str = "") -> float:
        """The program started, until its sign-in window shows (or, with
        `signed_in_as`, that or the buddy list of the session it kept); the
        seconds that took."""
        self.exit_file(desktop).unlink(missing_ok=True)
        began = time.monotonic()
        self.program_started[desktop.name] = began
        desktop.start_program_with_driver(str(desktop.home / "bin" / "tarnwick-messenger"))
        page = Page(desktop)
        if signed_in_as:
            page.wait(lambda: page.sign_in_shown() or page.signed_in_as(signed_in_as),
                      f"the sign-in window or the buddy list of {signed_in_as}")
        else:
            page.wait(page.sign_in_shown, "the sign-in window")
        return time.monotonic() - began

    def start_figure(self, page: str = "") -> None:
        """Both programs started; the start of the program to its sign-in
        window against the engine's sample browser's start (showing `page`
        when given), on each desktop."""
        ratios = {}
        for d in self.desktops:
            engine = self.engine_start_seconds(d, page)
            program = self.start_program(d)
            ratios[d.name] = {"program_s": round(program, 2), "sample_browser_s": round(engine, 2),
                              "ratio": round(program / engine, 2)}
        self.figure("start of the program to the sign-in window shown, against the sample browser's start",
                    ratios)

    def run(self, case: unittest.TestCase, steps, texts) -> None:
        """`steps(self)` on the started scenario (screenshots of each
        desktop when they fail), everything stopped, and then what every
        run must leave: the public nodes' exit codes 0, no sanitizer report
        in any desktop's log, and captures on both routers that hold
        packets but none of the user names, device names or `texts()`."""
        try:
            steps(self)
        except BaseException:
            self.failure_shots()
            raise
        finally:
            codes = self.stop()
        case.assertEqual(codes, {i: 0 for i in range(len(codes))}, "the public nodes' exit codes")
        for d in self.desktops:
            case.assertEqual(d.sanitizer_reports(), [], f"desktop {d.name}")
        leaks = self.capture_leaks([*USERS, *(d.host_name for d in self.desktops), *texts()])
        self.figure("captured packets", leaks["packets"])
        self.write_figures()
        for name, count in leaks["packets"].items():
            case.assertGreater(count, 0, f"{name} captured nothing")
        case.assertEqual(leaks["found"], {name: [] for name in leaks["found"]})

    # -- the captures --

    def capture_leaks(self, texts) -> dict:
        """Each capture's packets searched for each text (UTF-8). A text
        shorter than five bytes is searched as it would stand in a plain
        message: JSON ("bob" as "\\"bob\\""), Cap'n Proto text (its NUL and
        the zeros to the word's end) and behind a 16-bit length in either
        byte order. Three or four bytes alone, or behind a one-byte length,
        turn up by chance in the tens of megabytes of ciphertext a run
        captures (about one run in fifty). Each hit is printed with the
        bytes around it. {capture: [texts found]} and the packet counts."""
        found, counts = {}, {}
        for path in self.lab.capture_files:
            packets = pcap_packets(path)
            counts[path.name] = len(packets)
            hits = []
            for text in texts:
                raw = text.encode()
                forms = [raw] if len(raw) >= 5 else [
                    b'"' + raw + b'"', raw + bytes(8 - len(raw) % 8),
                    len(raw).to_bytes(2, "big") + raw, len(raw).to_bytes(2, "little") + raw]
                where = next(((i, packet, packet.find(f)) for i, packet in enumerate(packets)
                              for f in forms if f in packet), None)
                if where:
                    i, packet, at = where
                    print(f"{path.name}: {text!r} in packet {i} ({len(packet)} bytes) at {at}: "
                          f"{packet[max(0, at - 32):at + 32].hex()}", flush=True)
                    hits.append(text)
            found[path.name] = hits
        return {"found": found, "packets": counts}


class Page:
    """What a user sees and does in one desktop's windows: clicks and typing
    through WebDriver, and what the windows show read back (texts, whether a
    thing is displayed, a read-only field's text)."""

    def __init__(self, desktop: Desktop):
        self.desktop = desktop

    @property
    def driver(self):
        return self.desktop.driver

    def to_main(self) -> None:
        self.driver.switch_to.window(self.desktop.main_handle)

    def find(self, css: str, within=None):
        return (within or self.driver).find_element(By.CSS_SELECTOR, css)

    def find_all(self, css: str, within=None) -> list:
        return (within or self.driver).find_elements(By.CSS_SELECTOR, css)

    def text(self, element) -> str:
        """The text an element shows, as the page lays it out (WebDriver's
        own visible-text reading came back empty for the buddy list's rows
        once another window of the program had been open)."""
        return self.driver.execute_script("return arguments[0].innerText", element) or ""

    def shown(self, css: str) -> bool:
        try:
            return self.find(css).is_displayed()
        except WebDriverException:
            return False

    def wait(self, condition, what: str, timeout: float = UI_TIMEOUT):
        def safe():
            try:
                return condition()
            except WebDriverException:
                return None
        return wait_for(safe, timeout, f"desktop {self.desktop.name}: {what}", interval=0.3)

    def to_window(self, url_part: str, timeout: float = UI_TIMEOUT) -> str:
        """Switches to the window whose page address holds `url_part` once
        its page has loaded; its handle."""
        def find():
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if url_part in self.driver.current_url and self.driver.execute_script(
                        "return document.readyState === 'complete'"):
                    return handle
            return None
        return self.wait(find, f"the window of {url_part}", timeout)

    # -- the sign-in window --

    def sign_in_shown(self) -> bool:
        self.to_main()
        return self.shown("#authWindow") and self.shown("#loginForm")

    def signed_in_as(self, name: str) -> bool:
        self.to_main()
        return self.shown("#buddyWindow") and self.text(self.find("#selfUsername")) == name

    def sign_up(self, name: str) -> None:
        """Sign Up, the name typed, Create Identity; waits for the buddy list
        with the name on it."""
        self.to_main()
        self.click("#authSignUpTab")
        self.wait(lambda: self.shown("#signupForm"), "the sign-up view")
        self.find("#signupForm input[name=identifier]").send_keys(name)
        self.click("#signupForm button[type=submit]")
        self.wait(lambda: self.shown("#buddyWindow") and self.text(self.find("#selfUsername")) == name,
                  f"the buddy list of {name}")

    # -- settings --

    def open_security(self) -> str:
        """Settings, then its Security pane; the settings window's handle."""
        self.to_main()
        self.click("#desktopSettingsButton")
        handle = self.to_window("desktop=settings")
        self.click("[data-settings-view=security]")
        self.wait(lambda: self.shown("[data-settings-pane=security]"), "the Security & Diagnostics pane")
        return handle

    def copy_own_invite(self) -> str:
        """Copy Contact Invite in the open Security pane, pressed again
        every few seconds (as a user would) until the field shows the
        invite: before the node's identity is published it shows why not."""
        return self.press_until_filled("#copyContactInviteButton", "#ownContactInvite", "the own contact invite")

    def press_until_filled(self, button: str, field: str, what: str) -> str:
        """`button` pressed, and again every few seconds while `field` stays
        empty (before the node is on the overlay the window shows why);
        the field's text."""
        pressed = [0.0]

        def value():
            text = self.find(field).get_attribute("value")
            if not text and time.monotonic() - pressed[0] > 5:
                self.find(button).click()
                pressed[0] = time.monotonic()
            return text
        return self.wait(value, what, NETWORK_TIMEOUT)

    def close_settings(self, handle: str) -> None:
        """The settings window's Cancel; waits until the window is gone (it
        covers the buddy list, and a covered window's page is not drawn)."""
        self.driver.switch_to.window(handle)

        def cancel():
            try:
                self.find("#settingsCancel").click()
            except NoSuchWindowException:
                pass  # the window went while the click was answered
            except ElementClickInterceptedException:
                return False  # a notice lies over the button for a few seconds
            return True
        self.wait(cancel, "the settings window's Cancel to take the click")
        self.wait(lambda: handle not in self.driver.window_handles, "the settings window to close")
        self.to_main()

    # -- the buddy list --

    def toasts(self) -> list:
        """The notices the buddy list shows now."""
        self.to_main()
        return [self.text(t) for t in self.find_all("#toastArea .toast")]

    def toasts_in(self, handle: str) -> list:
        """The notices window `handle` shows now."""
        self.driver.switch_to.window(handle)
        return [self.text(t) for t in self.find_all("#toastArea .toast")]

    def paste_invite(self, invite: str) -> str:
        """The invite pasted into the invite box and added; the notice the
        import shows (the box empties once it is taken). Any other notice
        (the network not there yet: it lasts 4.2 s) is answered as a user
        would, Add pressed again a few seconds later while the box still
        holds the invite. The moment of the last click is kept in
        `import_clicked_at`. Without the import's notice, the failure names
        every notice seen since the first click and the program's trace of
        its import calls and their answers."""
        self.to_main()
        box = self.find("#userSearch")
        box.clear()
        box.send_keys(invite)
        began = time.monotonic()
        seen = []

        def click():
            self.click("#importContactButton")
            self.import_clicked_at = time.monotonic()
            seen.append((round(self.import_clicked_at - began, 1), "(Add pressed)"))

        def notice():
            toasts = self.toasts()
            for text in toasts:
                if text not in [t for _, t in seen]:
                    seen.append((round(time.monotonic() - began, 1), text))
            found = next((t for t in toasts if "ontact" in t), None)
            if (found is None and time.monotonic() - self.import_clicked_at > 5
                    and self.find("#userSearch").get_attribute("value")):
                click()
            return found
        click()
        try:
            return self.wait(notice, "the import's notice", NETWORK_TIMEOUT)
        except RigError as e:
            raise RigError(f"{e}; notices since the first click: {seen}; "
                           f"the program's import calls: {self.desktop.traced_calls('import_contact')}") from None

    def named_row(self, rows_css: str, name: str):
        """The buddy list's row among `rows_css` whose name shows `name`."""
        self.to_main()
        for row in self.find_all(rows_css):
            if self.text(self.find(".buddy-name", row)) == name:
                return row
        return None

    def pending_row(self, name: str):
        return self.named_row("#pendingRequestList .request-row", name)

    def accept(self, name: str) -> None:
        def click():
            row = self.pending_row(name)
            if row is not None:
                next(b for b in self.find_all("button", row) if self.text(b) == "Accept").click()
            return row is not None
        self.wait(click, f"the pending request of {name}", NETWORK_TIMEOUT)

    def buddy_row(self, name: str):
        return self.named_row("#buddyList .buddy", name)

    def buddy_online(self, name: str) -> bool:
        row = self.buddy_row(name)
        return row is not None and "online" in self.find(".row-avatar", row).get_attribute("class").split()

    # -- a conversation --

    def open_chat(self, name: str) -> str:
        """The buddy's row clicked; the conversation window's handle."""
        # The list is drawn anew every few seconds: a row found may be gone
        # by the click, which then tries again.
        def click():
            row = self.buddy_row(name)
            if row is not None:
                row.click()
            return row is not None
        self.wait(click, f"{name} in the buddy list")
        handle = self.to_window("desktop=chat")
        self.wait(lambda: self.shown(".compose-editor"), "the conversation's editor")
        return handle

    def click(self, css: str) -> None:
        """A click on the element, again while a notice lies over it (one
        shows for a few seconds)."""
        def clicked():
            try:
                self.find(css).click()
            except ElementClickInterceptedException:
                return False
            return True
        self.wait(clicked, f"a click on {css}")

    def type_and_send(self, handle: str, text: str) -> None:
        self.driver.switch_to.window(handle)
        self.click(".compose-editor")
        self.find(".compose-editor").send_keys(text)
        self.click(".send-btn")

    def transcript(self, handle: str) -> list:
        """[(from self, body text, receipt line or None)] in the window's
        order."""
        self.driver.switch_to.window(handle)
        # One reading of the whole window: row by row it takes a round trip
        # each, and a long conversation changes under it meanwhile.
        rows = self.driver.execute_script(TRANSCRIPT_SCRIPT)
        return [(mine, body, receipt) for mine, body, receipt in rows]

    def typing_shown(self, handle: str) -> str:
        """The conversation's typing line, when it shows."""
        self.driver.switch_to.window(handle)
        line = self.find(".typing-line")
        return self.text(line) if line.is_displayed() else ""

    def type_only(self, handle: str, text: str) -> None:
        """Typed into the editor, not sent."""
        self.driver.switch_to.window(handle)
        self.click(".compose-editor")
        self.find(".compose-editor").send_keys(text)

    def chat_menu(self, handle: str, label: str) -> None:
        """The conversation's menu, then its entry `label`."""
        self.driver.switch_to.window(handle)
        # The window's title bar or its toolbar holds the menu's button,
        # whichever shows in this window's mode.
        next(b for b in self.find_all(".chat-menu") if b.is_displayed()).click()
        menu = self.wait(lambda: self.find(".context-menu"), "the conversation's menu")
        next(b for b in self.find_all("button", menu) if self.text(b) == label).click()

    def alert_text(self) -> str:
        return self.wait(lambda: self.driver.switch_to.alert.text, "the message box")

    def answer_alert(self, accept: bool = True) -> None:
        alert = self.driver.switch_to.alert
        alert.accept() if accept else alert.dismiss()

    # -- the own status --

    def set_away(self, message: str) -> None:
        self.to_main()
        from selenium.webdriver.support.ui import Select
        Select(self.find("#statusSelect")).select_by_value("away")
        self.wait(lambda: self.shown("#awayMessage"), "the away editor")
        box = self.find("#awayMessage")
        box.clear()
        box.send_keys(message)
        self.click("#setAwayMessage")

    def buddy_subline(self, name: str) -> str:
        row = self.buddy_row(name)
        return self.text(self.find(".buddy-sub", row)) if row is not None else ""

    def sign_in(self, name: str) -> None:
        self.to_main()
        self.click("#authSignInTab")
        self.find("#loginForm input[name=identifier]").send_keys(name)
        self.click("#loginForm button[type=submit]")
        self.wait(lambda: self.shown("#buddyWindow") and self.text(self.find("#selfUsername")) == name,
                  f"the buddy list of {name}")

    def received(self, handle: str) -> list:
        return [body for mine, body, _ in self.transcript(handle) if not mine]

    def receipts(self, handle: str) -> dict:
        return {body: receipt for mine, body, receipt in self.transcript(handle) if mine}


TRANSCRIPT_SCRIPT = """
return [...document.querySelectorAll('.transcript .msg')].map((row) => {
  const body = row.querySelector('.msg-body');
  const receipt = row.querySelector('.msg-receipt');
  return [row.classList.contains('is-self'), body ? body.innerText : '', receipt ? receipt.innerText : null];
});
"""


def median_p90(values) -> dict:
    ordered = sorted(values)
    p90 = ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]
    return {"median_s": round(statistics.median(ordered), 3), "p90_s": round(p90, 3), "n": len(ordered)}


def befriend(scenario: Scenario, a: Page, b: Page) -> dict:
    """alice and bob sign up; alice copies her invite from Security &
    Diagnostics, bob pastes it into his invite box, alice accepts his
    request; both buddy lists show the other online. Figures: the import
    to alice's pending request, and the accept to both shown online. The
    monotonic moments of the steps: the import's click, its notice, the
    pending request shown, the accept's click, both shown online."""
    a.sign_up(USERS[0])
    b.sign_up(USERS[1])
    settings = a.open_security()
    invite = a.copy_own_invite()
    scenario.shot(a.desktop, "security")
    a.close_settings(settings)
    notice = b.paste_invite(invite)
    pasted = time.monotonic()
    if not notice.startswith("Contact request s"):
        raise AssertionError(f"the import of alice's invite at bob: {notice!r}")
    a.wait(lambda: a.pending_row(USERS[1]), f"the pending request of {USERS[1]}", NETWORK_TIMEOUT)
    pending = time.monotonic()
    # The notice says whether the import's own send went out ("sent") or
    # the request waits for a later pass ("saved ... will retry").
    scenario.figure("invite import: the click to its notice", {"s": round(pasted - b.import_clicked_at, 2),
                                                             "notice": notice})
    scenario.figure("invite import to the pending request (s)", round(pending - pasted, 2))
    a.accept(USERS[1])
    accepted = time.monotonic()
    # Within 60 s of the accept, or of the nodes' routes once they are up.
    a.wait(lambda: a.buddy_online(USERS[1]), f"{USERS[1]} online", 60)
    b.wait(lambda: b.buddy_online(USERS[0]), f"{USERS[0]} online", 60)
    online = time.monotonic()
    scenario.figure("accept to both buddy lists showing the other online (s)", round(online - accepted, 2))
    for page in (a, b):
        page.to_main()
        scenario.shot(page.desktop, "buddy-list")
    return {"import_clicked": b.import_clicked_at, "import_notice": pasted, "pending": pending,
            "accepted": accepted, "online": online}


def quit_from_trays(scenario: Scenario) -> None:
    """Quit from each desktop's tray; each program exits with 0."""
    for d in scenario.desktops:
        d.quit_from_tray()
        code = scenario.exit_code(d)
        if code != 0:
            raise AssertionError(f"desktop {d.name} exited with {code}")
        d.forget_driver()


def converse(scenario: Scenario, pages, handles, texts) -> list:
    """Each page sends its texts (typed and sent in its conversation
    window), the two in turn, each once the sender's window shows its
    previous one delivered; each text must show in the other's window, in
    order, and each sender's receipt line reach Delivered and then Read
    (the other's window is open, so it reads them). The send to delivered
    times."""
    sent_at = {}
    delivered = {}

    def note_delivered(side: int) -> None:
        for mine, body, line in pages[side].transcript(handles[side]):
            if mine and body in sent_at and body not in delivered and (line or "").startswith(("Delivered", "Read")):
                delivered[body] = time.monotonic() - sent_at[body]
    for k in range(max(len(t) for t in texts)):
        for side in (0, 1):
            if k < len(texts[side]):
                text = texts[side][k]
                pages[side].type_and_send(handles[side], text)
                sent_at[text] = time.monotonic()
                # The sender watches its receipt line before its next
                # message: the time to Delivered is the figure.
                pages[side].wait(lambda: note_delivered(side) or text in delivered,
                                 f"the receipt of {text!r} to read Delivered", NETWORK_TIMEOUT)
    for side in (0, 1):
        page, other = pages[side], pages[1 - side]
        want = list(texts[side])
        try:
            other.wait(lambda: other.received(handles[1 - side])[-len(want):] == want,
                       f"the {len(want)} messages of {USERS[side]} in order", NETWORK_TIMEOUT)
        except RigError as e:
            raise AssertionError(f"{e}; the window shows {other.transcript(handles[1 - side])}") from None

        def receipts_done():
            receipts = page.receipts(handles[side])
            return all((receipts.get(t) or "").startswith("Read") for t in want)
        page.wait(receipts_done, f"the receipts of {USERS[side]}'s messages to read Read", NETWORK_TIMEOUT)
    return [delivered[t] for side in (0, 1) for t in texts[side]]
