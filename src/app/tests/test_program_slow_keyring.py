"""A start whose keyring answers slowly: the identity signed in last time,
and its keyring stopped (SIGSTOP) as the program starts, as a keyring that
is still waking up, or waiting for its password, keeps the program's calls
unanswered. The buddy list's first frame (its busy frame) comes while the
keyring answers nothing, the sign-in view never shows, and once the
keyring answers, the session arrives: the buddy list of the identity. The
busy frame is painted a second after the page started, not before. The
screen is read every 50 ms from the launch and its changes saved."""

import os
import signal
import threading
import time
import unittest

from program_rig import APP_ID, PROGRAM, START_TIMEOUT, ProgramTestCase, wait_for
from desktop_rig import ScreenWatch  # noqa: I100 (on the path program_rig sets)
from test_program_first_frames import FRAME_INTERVAL, frame_rows, painted

# The keyring is let go this long after the launch whatever has happened,
# so that a first frame held back by it still comes, late.
LET_GO_S = 25.0
# The first frame comes this long after the launch at most: well under the
# keyring's hold, so that a first frame held back by anything else fails too.
FIRST_FRAME_S = 10.0
# The busy frame is painted this long after the page's start at the least
# (the page waits a second before it shows it: what shows before is a start
# that took less), and at the most (the engine's paint after the page's
# timer, on a busy machine).
BUSY_FRAME_AFTER_S = (0.95, 3.0)
# The page's start on the epoch's clock (ms), as two moments its module
# scripts, which set the busy frame's timer, run between: the parser done
# (the document interactive) and the document's content loaded. A loaded
# machine holds the scripts for tenths of a second between the two, so the
# wait is counted from the first at the least and from the second at the
# most.
PAGE_START = """
const nav = performance.getEntriesByType('navigation')[0];
return nav && nav.domContentLoadedEventStart > 0
  ? [performance.timeOrigin + nav.domInteractive, performance.timeOrigin + nav.domContentLoadedEventStart] : null;
"""
# What the buddy list's page shows now.
SNAPSHOT = """
const seen = (selector) => {
  const e = document.querySelector(selector);
  return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
};
return {
  frame: seen('.app-window.loading-frame .titlebar'),
  signIn: seen('#authWindow .auth-tabs'),
  buddy: seen('#buddyWindow .self-panel'),
  self: document.getElementById('selfUsername')?.textContent ?? null,
};
"""


class SlowKeyringTest(ProgramTestCase):
    def snapshot(self):
        try:
            return self.driver.execute_script(SNAPSHOT)
        except Exception:  # the page is loading
            return None

    def test_the_first_frame_does_not_wait_for_the_keyring(self):
        self.start_program()
        self.assertIs(self.call("test_sign_up", {"name": "Ada"})["ready"], True)
        self.quit_program()

        keyring = self.keyring.pid
        let_go_at = []
        lock = threading.Lock()

        def let_go():
            with lock:
                if not let_go_at:
                    os.kill(keyring, signal.SIGCONT)
                    let_go_at.append(time.monotonic())
        os.kill(keyring, signal.SIGSTOP)
        timer = threading.Timer(LET_GO_S, let_go)
        screen = ScreenWatch(self.rig.env, FRAME_INTERVAL).start()
        launched = time.monotonic()
        timer.start()
        try:
            driver = self.rig.session(PROGRAM, ["--automation"], capabilities={"browserName": APP_ID})
            driver.set_script_timeout(120)
            type(self).driver = driver
            type(self).main_handle = driver.current_window_handle
            snap = wait_for(lambda: (lambda s: s if s and (s["frame"] or s["buddy"] or s["signIn"]) else None)(
                self.snapshot()), max(0.0, FIRST_FRAME_S - (time.monotonic() - launched)),
                f"the buddy list's first frame, at most {FIRST_FRAME_S:.0f} s after the launch", interval=0.05)
            framed = time.monotonic() - launched
            print(f"figures: the first frame {framed:.2f} s after the launch, the keyring not answering", flush=True)
            self.assertEqual((snap["frame"], snap["signIn"], snap["buddy"]), (True, False, False), snap)
            # The session waits for the keyring, in the busy frame.
            time.sleep(2.0)
            snap = self.snapshot()
            self.assertFalse(let_go_at)
            self.assertEqual((snap["frame"], snap["signIn"], snap["buddy"]), (True, False, False), snap)
            self.rig.save_screen_or_skip("program-slow-keyring-waiting.png", self.driver)
            # When the busy frame was first painted, from the page's start:
            # no later than the end of the first read that shows it, after
            # the start of the read before it.
            offset = time.monotonic() - time.time() - screen.began
            interactive, loaded = (at / 1000 + offset for at in wait_for(
                lambda: self.driver.execute_script(PAGE_START), START_TIMEOUT, "the page's start"))
            frames, ended = list(screen.frames), list(screen.ended)
            first = next((i for i, (_, dump) in enumerate(frames) if painted(frame_rows(dump))), None)
            self.assertIsNotNone(first, "no painted frame while the keyring waits")
            before = frames[first - 1][0] if first else 0.0
            earliest, latest = before - loaded, ended[first] - interactive
            print(f"figures: the busy frame painted {earliest:.2f}-{latest:.2f} s after the page's start "
                  f"(its scripts run {interactive:.2f}-{loaded:.2f} s after the launch, painted in "
                  f"{before:.2f}-{ended[first]:.2f} s)", flush=True)
            low, high = BUSY_FRAME_AFTER_S
            self.assertTrue(latest >= low and earliest <= high,
                            f"the busy frame painted {earliest:.2f}-{latest:.2f} s after the page's start, not within "
                            f"{low}-{high} s; saved as slow-keyring-*")
        finally:
            let_go()
            timer.cancel()
        answered = let_go_at[0]
        try:
            wait_for(lambda: (lambda s: s and s["buddy"] and s["self"] == "Ada")(self.snapshot()), START_TIMEOUT,
                     "the buddy list of Ada once the keyring answers", interval=0.1)
            print(f"figures: the session {time.monotonic() - answered:.2f} s after the keyring was let go",
                  flush=True)
            self.assertFalse(self.snapshot()["signIn"])
            self.rig.save_screen_or_skip("program-slow-keyring-signed-in.png", self.driver)
        finally:
            screen.stop()
            screen.save_changes(self.rig.screenshot_dir, "slow-keyring")


if __name__ == "__main__":
    unittest.main()
