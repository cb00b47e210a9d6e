"""The app scheme and the website data: bytes and content types served from
the lookup, the query ignored, an unknown path answered 404, a damaged
stored file answered 500, the content security policy on every response and
held by the engine; navigation kept on the app's origin; local storage
shared by windows and kept across a restart of the program."""

import unittest

import shell_test_path  # noqa: F401
from shell_rig import APP_URL, START_TIMEOUT, ShellRig, require_prerequisites, wait_for

FETCH = """
const [url, done] = arguments;
fetch(url, {cache: 'no-store'}).then(async (r) => {
  const bytes = Array.from(new Uint8Array(await r.arrayBuffer()));
  done({status: r.status, type: r.headers.get('content-type'),
        policy: r.headers.get('content-security-policy'), bytes});
}, (e) => done({error: String(e)}));
"""


POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'"


class StorageAndSchemeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_prerequisites()
        cls.rig = ShellRig()
        cls.rig.start()

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop_checked()

    def test_scheme_serves_bytes_and_types_ignores_the_query_and_404s(self):
        with self.rig.program() as driver:
            base = "tarnwick://app"
            cases = [
                ("/assets/bytes.bin", 200, "application/octet-stream", list(range(256))),
                ("/assets/bytes.bin?desktop=chat&kind=dm&id=4", 200, "application/octet-stream",
                 list(range(256))),
                ("/assets/hello.txt#frag", 200, "text/plain; charset=utf-8",
                 list("Grüße, 世界\n".encode())),
                ("/index.html?desktop=settings", 200, "text/html; charset=utf-8", None),
                ("/assets/missing.js", 404, "text/plain; charset=utf-8",
                 list(b"Not found: /assets/missing.js\n")),
                ("/assets/missing.js?x=1", 404, "text/plain; charset=utf-8",
                 list(b"Not found: /assets/missing.js\n")),
                ("/", 404, "text/plain; charset=utf-8", list(b"Not found: /\n")),
                ("/assets/damaged.txt", 500, "text/plain; charset=utf-8",
                 list(b"The file could not be read.\n")),
            ]
            for path, status, ctype, body in cases:
                with self.subTest(path=path):
                    got = driver.execute_async_script(FETCH, base + path)
                    self.assertEqual(got.get("status"), status, got)
                    self.assertEqual(got["type"], ctype)
                    self.assertEqual(got["policy"], POLICY)
                    if body is not None:
                        self.assertEqual(got["bytes"], body)
            # The page itself was a top-level load of the scheme, served by
            # the handler, in a secure context.
            self.assertEqual(driver.execute_script(
                "return [location.protocol, window.isSecureContext, document.title]"),
                ["tarnwick:", True, "Shell test"])

    def test_the_navigation_hook_decides_each_navigation(self):
        with self.rig.program() as driver:
            driver.execute_script("location.href = 'tarnwick://app/index.html?blocked';")
            driver.execute_script("""
                const a = document.createElement('a');
                a.id = 'popup'; a.href = 'tarnwick://app/index.html?blocked-too';
                a.target = '_blank'; a.textContent = 'new window';
                document.body.appendChild(a);""")
            driver.find_element("id", "popup").click()
            driver.execute_script("location.href = 'tarnwick://app/index.html?next';")
            wait_for(lambda: "?next" in driver.current_url, START_TIMEOUT, "the allowed navigation")
            navigations = [(e["uri"], e["new_window"], e["allowed"])
                           for e in self.rig.call(driver, "events") if e["event"] == "navigation"]
            self.assertIn(("tarnwick://app/index.html?blocked", False, False), navigations)
            self.assertIn(("tarnwick://app/index.html?blocked-too", True, False), navigations)
            self.assertIn(("tarnwick://app/index.html?next", False, True), navigations)
            self.assertEqual(len(driver.window_handles), 1)

    def test_the_policy_blocks_inline_script_and_outside_pictures_and_keeps_the_bridge(self):
        with self.rig.program() as driver:
            driver.execute_script("location.href = 'tarnwick://app/policy.html';")
            wait_for(lambda: driver.current_url.endswith("/policy.html")
                     and driver.execute_script("return document.readyState") == "complete",
                     START_TIMEOUT, "the policy page")
            def blocked():
                seen = driver.execute_script("return window.violations || []")
                return "img-src" in seen and any(v.startswith("script-src") for v in seen)
            wait_for(blocked, START_TIMEOUT, "the reports of the blocked script and picture")
            self.assertEqual(driver.execute_script(
                "return [window.inlineRan === undefined, document.getElementById('inline').textContent,"
                " document.getElementById('outside').naturalWidth,"
                " document.getElementById('own').naturalWidth]"),
                [True, "inline script did not run", 0, 1])
            # The page's own script ran and the bridge still answers.
            self.assertIsInstance(driver.execute_script("return window.violations"), list)
            self.assertIsInstance(self.rig.call(driver, "events"), list)
            self.rig.save_screenshot(driver, "shell-policy-page.png")

    def test_a_view_stays_on_the_app_origin(self):
        with self.rig.program() as driver:
            start = driver.current_url
            # The engine itself refuses a file: address from the app's page;
            # the others reach the navigation hook, which refuses them.
            for target in ["file:///etc/hostname", "https://example.com/",
                           "tarnwick://other/index.html", "data:text/html,<p>away</p>"]:
                with self.subTest(target=target):
                    driver.execute_script("location.href = arguments[0];", target)
                    driver.execute_script("""
                        const a = document.createElement('a');
                        a.id = 'away'; a.href = arguments[0]; a.textContent = 'away';
                        document.body.appendChild(a);""", target)
                    driver.find_element("id", "away").click()
                    driver.execute_script("document.getElementById('away').remove();")
                    if not target.startswith("file:"):
                        wait_for(lambda: sum(e["event"] == "navigation" and e["uri"] == target
                                             and not e["allowed"]
                                             for e in self.rig.call(driver, "events")) == 2,
                                 START_TIMEOUT, "the refused location change and link")
                    self.assertEqual(driver.current_url, start)
            self.assertEqual(driver.execute_script("return document.title"), "Shell test")
            self.assertEqual(len(driver.window_handles), 1)

    def test_local_storage_is_shared_by_windows_and_kept_across_a_restart(self):
        with self.rig.program() as driver:
            driver.execute_script("localStorage.setItem('tarnmsg:test', 'gespeichert ✓');")
            self.rig.call(driver, "open_window", {"label": "second", "url": APP_URL + "?second"})

            def second():
                for handle in driver.window_handles:
                    driver.switch_to.window(handle)
                    if "?second" in driver.current_url:
                        return handle
                return None
            wait_for(second, START_TIMEOUT, "the second window")
            wait_for(lambda: driver.execute_script("return document.readyState") == "complete",
                     START_TIMEOUT, "the second page")
            self.assertEqual(driver.execute_script("return localStorage.getItem('tarnmsg:test')"),
                             "gespeichert ✓")
            driver.execute_script("localStorage.setItem('tarnmsg:second', 'zwei');")
            self.rig.save_screenshot(driver, "shell-second-window.png")

        with self.rig.program() as driver:
            self.assertEqual(driver.execute_script(
                "return [localStorage.getItem('tarnmsg:test'), localStorage.getItem('tarnmsg:second')]"),
                ["gespeichert ✓", "zwei"])
        data = self.rig.home / "data" / "tarnwick.messenger.shelltest"
        self.assertTrue(any(data.iterdir()), "the website data lies in the XDG data folder")


if __name__ == "__main__":
    unittest.main()
