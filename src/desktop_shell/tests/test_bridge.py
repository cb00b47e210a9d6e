"""The page bridge, driven in the real engine: answers resolve and reject
with non-ASCII texts, many calls at once each get their own answer once, an
answer after its window has gone is dropped, and a call the host cannot
read or forgets still gets an answer."""

import unittest

import shell_test_path  # noqa: F401
from shell_rig import APP_URL, ShellTestCase, wait_for


class BridgeTest(ShellTestCase, unittest.TestCase):
    def test_resolve_and_reject_keep_non_ascii_texts(self):
        cases = [
            ("echo", {"value": "Grüße, 世界 — ☃ 😀"}, {"ok": "Grüße, 世界 — ☃ 😀"}),
            ("echo", {"value": {"nested": ["ü", 1, None, True]}},
             {"ok": {"nested": ["ü", 1, None, True]}}),
            ("echo", {}, {"ok": None}),
            ("fail", {"message": "Konnte nicht öffnen: 文件"},
             {"error": "Konnte nicht öffnen: 文件", "type": "string"}),
            # Answered from a runtime thread.
            ("later", {"ms": 50, "value": "später ✓"}, {"ok": "später ✓"}),
            ("later", {"ms": 50, "value": "abgelehnt ✗", "reject": True},
             {"error": "abgelehnt ✗", "type": "string"}),
            ("nonexistent", {}, {"error": "Unknown command: nonexistent", "type": "string"}),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.invoke(name, args), expected)

    def test_two_hundred_concurrent_calls_each_get_their_own_answer_once(self):
        # Half answered at once on the main thread, half later from runtime
        # threads in shuffled order; each promise settles once (a second
        # settlement would show as a count above one).
        result = self.driver.execute_async_script("""
            const done = arguments[0];
            const invoke = window.tarnwickShell.core.invoke;
            const settled = new Array(200).fill(0);
            const calls = [];
            for (let i = 0; i < 200; i++) {
              const value = {i, text: 'Nachricht ' + i + ' ü'};
              const call = i % 2 === 0
                ? invoke('echo', {value})
                : (i % 4 === 1 ? invoke('later', {ms: (i * 37) % 200, value})
                               : invoke('later', {ms: (i * 53) % 200, value: 'nein ' + i, reject: true}));
              calls.push(call.then(
                (v) => { settled[i]++; return {i, ok: v}; },
                (e) => { settled[i]++; return {i, error: e}; }));
            }
            Promise.all(calls).then((answers) => done({answers, settled}));
        """)
        answers, settled = result["answers"], result["settled"]
        self.assertEqual(settled, [1] * 200)
        for i, answer in enumerate(answers):
            self.assertEqual(answer["i"], i)
            if i % 4 == 3:
                self.assertEqual(answer.get("error"), f"nein {i}")
            else:
                self.assertEqual(answer.get("ok"), {"i": i, "text": f"Nachricht {i} ü"})

    def test_answer_after_its_window_closed_is_dropped(self):
        before = self.call("dropped")["dropped"]
        self.call("open_window", {"label": "short-lived", "url": APP_URL + "?short"})
        self.switch_to_page("?short")
        # A call whose answer comes well after the window is gone.
        self.driver.execute_script(
            "window.tarnwickShell.core.invoke('later', {ms: 1500, value: 'too late'});")
        self.driver.switch_to.window(self.main_handle)
        self.call("window", {"label": "short-lived", "action": "close"})
        wait_for(lambda: self.call("dropped")["dropped"] == before + 1, 60,
                 "the late answer to be dropped")
        # The program goes on answering.
        self.assertEqual(self.invoke("echo", {"value": 7}), {"ok": 7})
        self.assertEqual(self.call("dropped")["pending"], 1)  # this very call

    def test_unreadable_or_forgotten_calls_are_answered(self):
        post = """
            const [message, done] = arguments;
            window.webkit.messageHandlers.tarnwickShell.postMessage(message).then(
              (v) => done({ok: v}), (e) => done({error: e instanceof Error ? e.message : e}));
        """
        for message in ["not json", '{"args": {}}', '{"name": "echo", "args": [1]}', 42]:
            with self.subTest(message=message):
                self.assertEqual(self.driver.execute_async_script(post, message),
                                 {"error": "The host could not read this call."})
        self.assertEqual(self.invoke("forget"),
                         {"error": "The host gave no answer to this call.", "type": "string"})
        # A handler that throws (a mistyped argument here) leaves the program
        # running and the call answered.
        self.assertEqual(self.invoke("later", {"ms": "soon"}),
                         {"error": "The host gave no answer to this call.", "type": "string"})
        self.assertEqual(self.invoke("echo", {"value": 3}), {"ok": 3})

    def test_bridge_is_read_only_and_dialogs_are_kept(self):
        self.assertTrue(self.driver.execute_script("""
            const before = window.tarnwickShell.core.invoke;
            try { window.tarnwickShell = null; } catch (e) {}
            try { window.tarnwickShell.core.invoke = null; } catch (e) {}
            return window.tarnwickShell.core.invoke === before;"""))
        # The engine's own dialogs stay: an alert is seen by the driver.
        self.driver.execute_script("setTimeout(() => alert('Hallo ü'), 0);")
        alert = wait_for(lambda: self._alert(), 60, "the alert")
        self.assertEqual(alert.text, "Hallo ü")
        alert.accept()

    def _alert(self):
        try:
            alert = self.driver.switch_to.alert
            alert.text  # noqa: B018 (raises while there is none)
            return alert
        except Exception:
            return None


if __name__ == "__main__":
    unittest.main()
