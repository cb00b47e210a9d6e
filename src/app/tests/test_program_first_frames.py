"""The first frames of each window mode, signed out and signed in: from the
program's start (or the window's opening) the page is read as often as the
driver answers and the screen every 100 ms (its frames saved), and what
the page shows is never a wrong view: no sign-in card for a signed-in
user, no signed-in window for a signed-out one, the program's version and
no "E2EE" (the rig has no network, so no private route) from the first
frame that shows the buddy list on. Input given the moment a view shows
is served: the sign-up typed into the first sign-in view, an invite
pasted into the first buddy list, Settings clicked at once. Keys typed
from the moment the window is mapped all arrive.

The program runs as in a user's desktop session: a fresh home, the
engine's sandbox on, no XDG base-directory variables and none of the
rig's settings for the engine, GTK or the GL library; the second start
finds the home warm."""

import base64
import contextlib
import os
import sqlite3
import subprocess
import threading
import time
import unittest

from selenium.common.exceptions import WebDriverException

import sys

from program_rig import APP_ID, MAIN_TITLE, PROGRAM, START_TIMEOUT, ProgramRig, ProgramTestCase, wait_for
from desktop_rig import RigError, ScreenWatch, xwd_to_rows  # noqa: I100 (on the path program_rig sets)
from shell_rig import sandbox_works

# What the page shows now; null while the driver cannot read it (the
# document is being replaced).
SNAPSHOT = """
const seen = (selector) => {
  const e = document.querySelector(selector);
  return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
};
const text = (id) => document.getElementById(id)?.textContent ?? null;
const nav = performance.getEntriesByType('navigation')[0];
return {
  since: nav && nav.domContentLoadedEventStart > 0 ? (performance.now() - nav.domContentLoadedEventStart) / 1000 : null,
  signIn: seen('#authWindow .auth-tabs'),
  buddy: seen('#buddyWindow .self-panel'),
  settings: seen('#settingsWindow .settings-layout'),
  group: seen('#groupCreateWindow .group-create-form'),
  frame: seen('.app-window.loading-frame .titlebar'),
  self: text('selfUsername'), version: text('appVersionRoster'), general: text('appVersionGeneral'),
  line: text('connectionState'),
};
"""
VIEWS = ("signIn", "buddy", "settings", "group")
# The busy frame shows a second after the page's start (its module scripts
# run just before its content is loaded), never sooner.
BUSY_FRAME_AFTER_S = 0.95
# What a desktop session does not set, and the rig does for its other tests.
RIG_ONLY = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "NO_AT_BRIDGE", "GTK_A11Y",
            "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")


# The screen is read this often while a window starts, and after a launch
# this long after the page first shows its view.
FRAME_INTERVAL = 0.05
SETTLE_AFTER_LAUNCH = 3.0
# A painted frame shows more colours than this (an unpainted window and the
# bare chrome before the view show one each, on the black root).
PAINTED_COLOURS = 8
# An early frame is unlike the settled view when more than this share of the
# window's pixels differ from it (the connection line's own changes stay
# well under it).
UNLIKE_SHARE = 0.03


def frame_rows(dump):
    return xwd_to_rows(dump)[2]


def painted(rows) -> bool:
    colours = set()
    for row in rows[::4]:
        for i in range(0, len(row), 12):
            colours.add(row[i:i + 3])
        if len(colours) > PAINTED_COLOURS:
            return True
    return False


def window_pixels(rows) -> int:
    """How many pixels of the frame the windows take (all but the black root)."""
    return sum(sum(1 for i in range(0, len(row), 3) if row[i:i + 3] != b"\0\0\0") for row in rows if row.strip(b"\0"))


def unlike_share(rows, settled, window: int) -> float:
    """The share of the settled frame's `window` pixels that `rows` shows
    otherwise."""
    differing = 0
    for row, other in zip(rows, settled):
        if row != other:
            differing += sum(1 for i in range(0, len(row), 3) if row[i:i + 3] != other[i:i + 3])
    return differing / max(window, 1)


def early_frames(frames):
    """(the time of the first painted frame, [(time, share) of each painted
    frame before the settled one, the last, that is unlike it])."""
    settled = frame_rows(frames[-1][1])
    window = window_pixels(settled)
    first, unlike, last = None, [], None
    for at, dump in frames[:-1]:
        if dump is last:
            continue
        last = dump
        rows = frame_rows(dump)
        if not painted(rows):
            continue
        if first is None:
            first = at
        share = unlike_share(rows, settled, window)
        if share > UNLIKE_SHARE:
            unlike.append((at, round(share, 3)))
    return (first if first is not None else frames[-1][0]), unlike


class UserSessionRig(ProgramRig):
    """The program's rig with the program's environment a desktop session's."""

    def _make_home(self) -> None:
        super()._make_home()
        for name in RIG_ONLY:
            self.env.pop(name, None)


class UserSessionTestCase(ProgramTestCase):
    @classmethod
    def make_rig(cls):
        if not sandbox_works():
            reason = "the engine's sandbox cannot start here (bubblewrap fails)"
            if os.environ.get("CI"):
                raise RigError(reason)
            raise unittest.SkipTest(reason)
        return UserSessionRig()


class FirstFramesTest(UserSessionTestCase):
    def watch(self, what: str, handle_of, view: str, seconds: float = 60.0, screen=None):
        """The page of the window `handle_of()` finds, read until it has shown
        `view` for a second (or, with `view` None, for `seconds`); answers
        the snapshots, each with its time from the watch's start. The
        screen's frames (read from the watch's start, or by the running
        `screen` from the program's launch) are saved under `what`; of a
        launch, from the first painted frame on, each is the view the window
        settles on."""
        launch = screen is not None
        screen = screen or ScreenWatch(self.rig.env, FRAME_INTERVAL).start()
        snaps, shown_at = [], None
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                handle = handle_of()
                if handle is None:
                    continue
                try:
                    self.driver.switch_to.window(handle)
                    snap = self.driver.execute_script(SNAPSHOT)
                except Exception:  # the page is loading or the window is made
                    continue
                if not snap:
                    continue
                snap["at"] = round(time.monotonic() - screen.began, 2)
                snaps.append(snap)
                if view and snap[view] and shown_at is None:
                    shown_at = snap["at"]
                # A launch's screen is read on for longer: the engine paints
                # what the page shows some time later.
                if shown_at is not None and snap["at"] - shown_at > (SETTLE_AFTER_LAUNCH if launch else 1.0):
                    break
        finally:
            screen.stop()
            screen.save_changes(self.rig.screenshot_dir, f"first-frames-{what}")
        if view:
            self.assertIsNotNone(shown_at, f"{what}: {view} never showed: {snaps[-3:]}")
            print(f"{what}: {view} shown {shown_at:.2f} s after the start", flush=True)
        if view and launch:
            first, unlike = early_frames(screen.frames)
            gap = max(b[0] - a[0] for a, b in zip(screen.frames, screen.frames[1:]))
            print(f"figures: {what}: first paint {first:.2f} s after the launch, {len(unlike)} early frames unlike "
                  f"the settled view, the screen read every {FRAME_INTERVAL * 1000:.0f} ms "
                  f"({len(screen.frames)} reads, {gap * 1000:.0f} ms apart at most)", flush=True)
            self.assertEqual(unlike, [], f"{what}: frames (s after the start, share of the window) painted before "
                                         f"the settled view and unlike it; saved as first-frames-{what}-*")
        return snaps

    def assert_never_wrong(self, what: str, snaps, view: str, version: str, user: str = ""):
        """Of every snapshot: no view but `view`; once the buddy list shows,
        the user's name, the program's version and no "E2EE"."""
        for snap in snaps:
            wrong = [v for v in VIEWS if v != view and snap[v]]
            self.assertEqual(wrong, [], f"{what} at {snap['at']} s: {snap}")
            if snap["frame"] and snap["since"] is not None:
                self.assertGreaterEqual(snap["since"], BUSY_FRAME_AFTER_S,
                                        f"{what}: the busy frame shows {snap['since']:.2f} s after the page's start")
            if snap["buddy"]:
                self.assertEqual((snap["self"], snap["version"]), (user, f"v{version}"), f"{what}: {snap}")
                self.assertNotIn("E2EE", snap["line"], f"{what}: {snap}")
            if snap["settings"]:
                self.assertEqual(snap["general"], f"v{version}", f"{what}: {snap}")

    def start_watched(self, what: str, view: str):
        """The program started by the driver, its buddy list watched from
        the launch on."""
        screen = ScreenWatch(self.rig.env, FRAME_INTERVAL).start()
        began = time.monotonic()
        driver = self.rig.session(PROGRAM, ["--automation"], capabilities={"browserName": APP_ID})
        driver.set_script_timeout(120)
        type(self).driver = driver
        type(self).main_handle = driver.current_window_handle
        print(f"{what}: the driver's session {time.monotonic() - began:.2f} s after the launch", flush=True)
        return self.watch(what, lambda: self.main_handle, view, screen=screen)

    def child_watched(self, what: str, request: dict, view, seconds: float = 60.0, button: str = ""):
        """The window `request` asks for (or that `button` of the buddy list
        opens) opened from the buddy list, watched from the moment it is
        asked for, then closed."""
        before = set(self.driver.window_handles)
        self.driver.switch_to.window(self.main_handle)
        if button:
            self.driver.find_element("id", button).click()
        else:
            self.driver.execute_script("window.tarnwickShell.core.invoke('desktop_open_window', arguments[0])",
                                       request)

        def new_handle():
            fresh = set(self.driver.window_handles) - before
            return next(iter(fresh), None)
        snaps = self.watch(what, new_handle, view, seconds)
        self.driver.switch_to.window(new_handle())
        try:
            self.driver.execute_script("window.tarnwickShell.core.invoke('desktop_close_current', {})")
        except WebDriverException:
            pass  # the window went while the script's answer came back
        wait_for(lambda: len(self.driver.window_handles) == len(before), START_TIMEOUT, f"{what} closed")
        self.driver.switch_to.window(self.main_handle)
        return snaps

    def test_first_frames_of_each_window_signed_out_and_in(self):
        snaps = self.start_watched("roster-signed-out", "signIn")
        version = self.call("desktop_diagnostics")["appVersion"]
        self.assert_never_wrong("roster signed out", snaps, "signIn", version)
        # The sandboxed web process keeps its GL shader cache in the
        # home's cache folder, where the next start finds it.
        shaders = self.rig.home / ".cache" / "mesa_shader_cache"
        self.assertTrue(shaders.is_dir() and any(shaders.iterdir()),
                        f"no shader cache in {shaders}: {sorted(p.name for p in (self.rig.home / '.cache').iterdir())}")
        for mode, what in (("settings", "settings-signed-out"), ("group-create", "group-create-signed-out")):
            # A window opened while nobody is signed in shows the sign-in view.
            self.assert_never_wrong(what, self.child_watched(what, {"mode": mode}, "signIn"), "signIn", version)

        # Typed into the first sign-in view: served, the buddy list follows.
        self.driver.switch_to.window(self.main_handle)
        self.driver.find_element("id", "authSignUpTab").click()
        self.driver.find_element("css selector", "#signupForm input[name=identifier]").send_keys("Ada")
        self.driver.find_element("css selector", "#signupForm button[type=submit]").click()
        try:
            wait_for(lambda: self.driver.execute_script(SNAPSHOT)["buddy"], START_TIMEOUT, "the buddy list")
        except Exception:
            self.rig.save_screenshot(self.driver, "first-frames-sign-up-failed.png")
            self.fail("no buddy list after Sign Up: "
                      + self.driver.execute_script("return authFeedback.textContent"))
        self.quit_program()

        snaps = self.start_watched("roster-signed-in", "buddy")
        self.assert_never_wrong("roster signed in", snaps, "buddy", version, "Ada")
        # The moment the buddy list shows: an invite pasted and added, and
        # Settings clicked, both answered.
        self.driver.switch_to.window(self.main_handle)
        box = self.driver.find_element("id", "userSearch")
        box.send_keys("tkm:not-an-invite")
        self.driver.find_element("id", "importContactButton").click()
        notice = wait_for(lambda: self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#toastArea .toast'), (t) => t.textContent)"),
            START_TIMEOUT, "the import's notice")
        self.assertTrue(any("invite" in n.lower() for n in notice), notice)
        for button, what, view in (("desktopSettingsButton", "settings-signed-in", "settings"),
                                   ("desktopCreateGroupButton", "group-create-signed-in", "group")):
            self.assert_never_wrong(what, self.child_watched(what, {}, view, button=button), view, version, "Ada")
        # A conversation window shows nothing of its own until its buddy is
        # listed (this one never is), and never the sign-in view.
        chat = {"mode": "chat", "kind": "dm", "id": "7", "title": "Bob"}
        self.assert_never_wrong("chat-signed-in", self.child_watched("chat-signed-in", chat, None, 4.0), "",
                                version, "Ada")
        self.rig.save_screenshot(self.driver, "first-frames-roster-signed-in-end.png")


class TypedFromTheFirstFrameTest(UserSessionTestCase):
    def start_typing_at_once(self, steps):
        """Starts the program and, from the first poll that finds its window
        mapped, gives it `steps` (("click", centre), ("type", text)), as a
        user who does not wait for the page."""
        mapped = {}

        def type_at_once():
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and not mapped:
                found = self.visible_windows(MAIN_TITLE)
                if found:
                    mapped["at"] = time.monotonic()
                    mapped["window"] = found[0]
            if not mapped:
                return
            for kind, what in steps:
                if kind == "click":
                    self.rig.xdotool("mousemove", "--window", mapped["window"], *map(round, what), "click", "1")
                else:
                    self.rig.xdotool(kind, "--delay", "40", what)
            mapped["typed"] = time.monotonic()
        typist = threading.Thread(target=type_at_once, daemon=True)
        began = time.monotonic()
        typist.start()
        self.start_program()
        typist.join(START_TIMEOUT)
        self.assertIn("typed", mapped, "the window was never mapped, or the keys never went")
        print(f"mapped {mapped['at'] - began:.2f} s after the launch, typed by {mapped['typed'] - began:.2f} s",
              flush=True)

    def test_keys_typed_from_the_first_mapped_frame_all_arrive(self):
        # Where the sign-in view's display name lies, from a start left to
        # settle; the view takes the keys there, and in Sign Up's as its tab
        # is clicked.
        field = "#loginForm input[name=identifier]"
        self.start_program()
        box = wait_for(lambda: self.driver.execute_script(
            "const r = document.querySelector(arguments[0])?.getBoundingClientRect();"
            "return r && r.width ? [r.left + r.width / 2, r.top + r.height / 2] : null;", field),
            START_TIMEOUT, "the sign-in view's display name")
        focused = lambda: self.driver.execute_script(  # noqa: E731
            "const e = document.activeElement; return e ? `${e.closest('form')?.id ?? ''} ${e.tagName} ${e.name}` : null")
        for tab, want in ((None, "loginForm INPUT identifier"), ("authSignUpTab", "signupForm INPUT identifier"),
                          ("authSignInTab", "loginForm INPUT identifier")):
            if tab:
                self.driver.find_element("id", tab).click()
            self.assertEqual(focused(), want, f"the focus on the sign-in view{f' after {tab}' if tab else ''}")
        self.rig.save_screenshot(self.driver, "sign-in-view-focused.png")
        self.quit_program()

        # The next starts: from the first poll that finds the window mapped,
        # keys, after a click where the field will be or without one, as a
        # user who does not wait for the page.
        value = lambda: self.driver.execute_script(  # noqa: E731
            "return document.querySelector(arguments[0]).value", field)
        for click, typed in (((("click", box),), "Book keeper Ann"), ((), "Weekend Tree")):
            self.start_typing_at_once(click + (("type", typed),))
            wait_for(lambda: not self.window("main")["holdingInput"], START_TIMEOUT, "the kept input applied")
            try:
                wait_for(lambda: value() == typed, 5, "every key")
            except RigError:
                self.rig.save_whole_screen("typed-from-the-first-frame.png")
                self.fail(f"typed {typed!r} from the first mapped frame{'' if click else ' with no click'}, the "
                          f"field holds {value()!r}")
            self.rig.save_whole_screen(f"typed-from-the-first-frame-end{'' if click else '-no-click'}.png")
            self.quit_program()


# The centre of what arguments[0] selects, null while it is not shown.
CENTRE = """
const e = document.querySelector(arguments[0]);
if (!e || !e.getClientRects().length) return null;
const r = e.getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
"""


class InputBeforeThePageTest(UserSessionTestCase):
    """What a user gives a Settings, conversation or group creation window
    from its first mapped frame, before its page is up, is kept and
    applied."""

    def open_and_find(self, request, title, selector, then=None):
        """Opens the window `request` asks for from the buddy list, waits for
        `selector` to show on its page, then closes it; answers its centre
        (with `then`, both centres: `selector`'s, and `then`'s once
        `selector` was clicked)."""
        before = set(self.driver.window_handles)
        self.driver.switch_to.window(self.main_handle)
        self.driver.execute_script("window.tarnwickShell.core.invoke('desktop_open_window', arguments[0])", request)
        handle = wait_for(lambda: next(iter(set(self.driver.window_handles) - before), None), START_TIMEOUT,
                          f"{title} opened")
        self.driver.switch_to.window(handle)
        box = wait_for(lambda: self.driver.execute_script(CENTRE, selector), START_TIMEOUT, f"{title}'s view")
        if then:
            self.driver.find_element("css selector", selector).click()
            box = (box, wait_for(lambda: self.driver.execute_script(CENTRE, then), START_TIMEOUT, then))
        self.close_child(before)
        return box

    def close_child(self, before):
        try:
            self.driver.execute_script("window.tarnwickShell.core.invoke('desktop_close_current', {})")
        except WebDriverException:
            pass  # the window went while the script's answer came back
        wait_for(lambda: len(self.driver.window_handles) == len(before), START_TIMEOUT, "the window closed")
        self.driver.switch_to.window(self.main_handle)

    def given_at_once(self, request, title, steps, button=""):
        """Opens the window again (with `button`, by a click on that button
        of the buddy list) and, from the first poll that finds it mapped,
        gives it `steps` (("click", centre), ("type", text), ("key", keys)),
        as a user who does not wait for the page; answers the new window's
        handle and the handles before it."""
        before = set(self.driver.window_handles)
        given = {}

        def give():
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and "window" not in given:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                       env=self.rig.env, capture_output=True, text=True).stdout.split()
                if found:
                    given["window"] = found[0]
                    given["mapped"] = time.monotonic() - began
            if "window" not in given:
                return
            for kind, what in steps:
                if kind == "click":
                    self.rig.xdotool("mousemove", "--window", given["window"], *map(round, what), "click", "1")
                else:
                    self.rig.xdotool(kind, "--delay", "40", what)
            given["given"] = time.monotonic() - began
        hand = threading.Thread(target=give, daemon=True)
        self.driver.switch_to.window(self.main_handle)
        opener = self.driver.execute_script(CENTRE, f"#{button}") if button else None
        main = wait_for(lambda: (self.visible_windows(MAIN_TITLE) or [None])[0], START_TIMEOUT,
                        "the buddy list on the screen") if button else None
        began = time.monotonic()
        hand.start()
        if button:
            self.rig.xdotool("mousemove", "--window", main, *map(round, opener), "click", "1")
        else:
            self.driver.execute_script("window.tarnwickShell.core.invoke('desktop_open_window', arguments[0])",
                                       request)
        hand.join(START_TIMEOUT)
        self.assertIn("given", given, f"{title} was never mapped, or the input never went")
        handle = wait_for(lambda: next(iter(set(self.driver.window_handles) - before), None), START_TIMEOUT,
                          f"{title} opened")
        self.driver.switch_to.window(handle)
        print(f"{title}: mapped {given['mapped']:.2f} s after the request, input given by {given['given']:.2f} s",
              flush=True)
        return handle, before

    def typed_into(self, what, request, title, field, read, steps_of, cases, button=""):
        """Each case of `cases` typed from the first mapped frame (the
        window's `steps_of(case's steps)`), idle and beside two busy loops
        on the test's processors, LUMERK_TYPING_ROUNDS times each (1 when
        unset); answers what went wrong, each with the text `read` found."""
        failures = []
        rounds = int(os.environ.get("LUMERK_TYPING_ROUNDS", "1"))
        for load in ("idle", "beside two busy loops"):
            with busy_loops(2 if load != "idle" else 0):
                for steps, want in cases:
                    whole = 0
                    for _ in range(rounds):
                        handle, before = self.given_at_once(request, title, steps_of(steps), button=button)
                        # Once the window has handed over what it kept, the
                        # page has handled all of it; keys the X server
                        # gave after the hold ended go the engine's usual way.
                        wait_for(lambda: not self.rig.call(self.driver, "test_window")["holdingInput"],
                                 START_TIMEOUT, f"{title} to apply its kept input")
                        try:
                            wait_for(lambda: self.driver.execute_script(read, field) == want, 5, "every key")
                            whole += 1
                        except RigError:
                            got = self.driver.execute_script(read, field)
                            if not failures:
                                self.rig.save_whole_screen(f"typed-into-{what}.png")
                            failures.append(f"{load}: typed {want!r} into {what} from the first mapped frame, "
                                            f"the field holds {got!r}")
                        self.close_child(before)
                    print(f"figures: {what}, {load}: {want!r} whole {whole} of {rounds}", flush=True)
        return failures

    def test_a_settings_tab_clicked_and_keys_typed_before_the_page_is_up(self):
        self.start_program()
        self.assertIs(self.call("test_sign_up", {"name": "Ada"})["ready"], True)
        self.driver.refresh()
        wait_for(lambda: self.driver.execute_script("return !!document.getElementById('selfUsername')?.textContent"),
                 START_TIMEOUT, "the buddy list signed in")
        # A buddy, so that a conversation window has a view of its own.
        # no XDG variables: the data folder is the default one
        database = self.rig.home / ".local" / "share" / APP_ID / "secure-history.sqlite3"
        with contextlib.closing(sqlite3.connect(database, timeout=30)) as db, db:
            account = int(db.execute("SELECT value FROM local_meta WHERE key = 'active_user_id'").fetchone()[0])
            db.execute("INSERT INTO local_contacts(account_user_id, peer_user_id, username, public_key, blocked,"
                       " added_at, updated_at) VALUES(?, 42, 'Early', ?, 0, '2020-01-01T00:00:00Z',"
                       " '2020-01-01T00:00:00Z')", (account, base64.b64encode(bytes([0x11] * 32)).decode()))
        roster = self.call("desktop_api", {"action": "roster", "method": "GET", "body": None, "params": {}})
        buddy_id = str(roster["users"][0]["id"])
        settings = {"mode": "settings"}
        tab = self.open_and_find(settings, "Messenger Settings", "[data-settings-view='sounds']")
        handle, before = self.given_at_once(settings, "Messenger Settings", (("click", tab),))
        pane = lambda: self.driver.execute_script(  # noqa: E731
            "return document.querySelector('#settingsWindow .settings-pane:not([hidden])')?.dataset.settingsPane")
        try:
            wait_for(lambda: pane() == "sounds", 5, "the Sounds pane")
        except RigError:
            self.rig.save_whole_screen("settings-clicked-before-its-page.png")
            self.fail(f"Sounds clicked from the first mapped frame, the pane shown is {pane()!r}")
        self.close_child(before)

        # Settings' first field, on its Identity tab: the tab clicked, then
        # the field, then the keys.
        tab = self.open_and_find(settings, "Messenger Settings", "[data-settings-view='identity']",
                                 then="#sendIdentityPairingCode")
        failures = self.typed_into(
            "Settings' pairing code", settings, "Messenger Settings", "#sendIdentityPairingCode", VALUE,
            lambda steps: (("click", tab[0]), ("click", tab[1])) + steps, TYPED + (LINE_BREAK_IN_A_BOX,))

        chat = {"mode": "chat", "kind": "dm", "id": buddy_id, "title": "Early"}
        editor = ".chat-window .compose-editor"
        spot = self.open_and_find(chat, "Early", editor)
        failures += self.typed_into("a conversation's editor", chat, "Early", editor, EDITOR_TEXT,
                                    lambda steps: (("click", spot),) + steps, TYPED + (LINE_BREAK_IN_THE_EDITOR,))

        # The group creation window, opened by the buddy list's button,
        # opens with its name taking the keys: typed at once, then the
        # buddy's tick clicked.
        group = {"mode": "group-create"}
        tick = "#groupMemberPicker .group-member-option input"
        spot = self.open_and_find(group, "Create Group Chat", tick)
        form = ("return [groupCreateForm.elements.namedItem('name').value,"
                " document.querySelector(arguments[0])?.checked ?? null]")
        failures += self.typed_into("the group's name, then its buddy's tick,", group, "Create Group Chat", tick,
                                    form, lambda steps: steps + (("click", spot),),
                                    [(steps, [want, True]) for steps, want in TYPED],
                                    button="desktopCreateGroupButton")
        if failures:
            self.fail("kept input lost:\n" + "\n".join(failures))
        self.rig.save_whole_screen("group-create-given-before-its-page-end.png")


# Texts as people type them, into each window that keeps its input until its
# page is up: xdotool's steps and what the field then holds.
TYPED = (
    ((("type", "Weekend plans"),), "Weekend plans"),
    ((("type", "Book keeper meeting"),), "Book keeper meeting"),
    ((("type", "Tree tree"),), "Tree tree"),
    ((("type", 'Q&A: "50% off!" (ask Zoe)'),), 'Q&A: "50% off!" (ask Zoe)'),
    ((("type", "Helo"), ("key", "BackSpace"), ("type", "lo Ann")), "Hello Ann"),
)
# Enter in a text box breaks the line; in the conversation's editor it sends,
# and Shift+Enter breaks the line.
LINE_BREAK_IN_A_BOX = ((("type", "Dear Anne,"), ("key", "Return"), ("type", "see you")), "Dear Anne,\nsee you")
LINE_BREAK_IN_THE_EDITOR = ((("type", "Dear Anne,"), ("key", "shift+Return"), ("type", "see you")),
                            "Dear Anne,\nsee you")
VALUE = "return document.querySelector(arguments[0])?.value ?? null"
EDITOR_TEXT = "return document.querySelector(arguments[0])?.innerText.replace(/\\n+$/, '') ?? null"


@contextlib.contextmanager
def busy_loops(count: int):
    """`count` processes that keep a processor busy, each on one of this
    process's processors in turn."""
    processors = sorted(os.sched_getaffinity(0))
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                              preexec_fn=lambda cpu=processors[i % len(processors)]: os.sched_setaffinity(0, {cpu}))
             for i in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


if __name__ == "__main__":
    unittest.main()
