"""A long conversation's transcript in the engine it ships (WebKitGTK under
Xvfb, driven by WebKitWebDriver as the page tests drive it, against the
scripted bridge and the manual clock, the history served by pages of 300 as
the host serves it), at each message count of LUMERK_GROWTH_SIZES
(comma-separated): the time from a click on the buddy to the newest message
in view, an idle refresh's time (a poll's tick with nothing new, to the
laid-out page), the web process's resident memory once everything is shown,
its processor time over a minute's polls (67 ticks of 900 ms), the time
from a delete to the newest in view again, and the rows built. Writes the
figures to LUMERK_GROWTH_RESULT as JSON.

Run by bench/growth/data.py (its "transcript" part):
  PYTHONPATH=tests/page/browser:tests/page/harness:tests/rig \\
    /usr/bin/python3 -m pytest -q -p no:cacheprovider bench/growth/chat_render.py
"""

import json
import os
import statistics

# The page tests' fixtures, as their conftest makes them.
from conftest import browser, driver, page, rig, server  # noqa: F401
from test_chat import opened
from test_chat_long import HISTORY
from test_viewport import web_processes

ROUNDS = 9
MINUTE_TICKS = 67

# Opens the conversation ("open": a click on the buddy) or deletes the
# newest own message in view ("delete"), and waits until the newest
# message, `want`, is laid out in the transcript's view; answers the time
# to the frame that shows it.
TO_NEWEST = """
const [click, want] = arguments;
const start = performance.now();
if (click === 'open') document.querySelector('#buddyList [data-key="2"]').click();
if (click === 'delete') {
  window.confirm = () => true;
  const own = document.querySelectorAll('.chat-window .msg.is-self .msg-menu');
  own[own.length - 1].click();
  Array.from(document.querySelectorAll('.context-menu button')).find((b) => b.textContent === 'Delete Message').click();
}
for (let i = 0; i < 5000000; i++) {
  const list = document.querySelector('.chat-window .transcript-rows');
  const row = list && !list.hasAttribute('aria-busy') && list.querySelector(`.msg[data-message-id="${want}"]`);
  if (row) {
    const v = list.parentElement.getBoundingClientRect(), b = row.getBoundingClientRect();
    if (b.bottom <= v.bottom + 1 && b.top >= v.top - 1) break;
  }
  await Promise.resolve();
}
await new Promise((r) => requestAnimationFrame(r));
return performance.now() - start;
"""

# A poll's tick with nothing new, `rounds` times: each one's own work (the
# refresh to its end and the page laid out) and its time to the next frame.
IDLE = """
const [rounds] = arguments;
const times = [];
for (let k = 0; k < rounds; k++) {
  await new Promise((r) => requestAnimationFrame(r));
  const start = performance.now();
  __pageHarness.clock.tick(900);
  for (let i = 0; i < 200; i++) await Promise.resolve();
  document.querySelector('.chat-window .transcript').getBoundingClientRect();
  const work = performance.now() - start;
  await new Promise((r) => requestAnimationFrame(r));
  times.push([work, performance.now() - start]);
}
return times;
"""

DELETE_RULE = """
__pageHarness.rules['desktop_api:delete_message'] = {answer: (args) => {
  __pageHarness.history = __pageHarness.history.filter((m) => m.id !== args.body.messageId); return null; }};
"""


def web_process():
    found = web_processes(os.getpid())
    assert found, "no web process under this run"
    return found[0]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def measure(page, n):
    opened(page, viewport=(420, 340), kind=None)
    page.js(HISTORY, n, 0)
    page.js(DELETE_RULE)
    to_newest = page.run(TO_NEWEST, "open", n)
    page.run(IDLE, 3)
    idle = page.run(IDLE, ROUNDS)
    idle_work, idle_frame = (statistics.mean(t[i] for t in idle) for i in (0, 1))
    pid = web_process()
    before = cpu_ms(pid)
    page.run(IDLE, MINUTE_TICKS)
    minute = cpu_ms(pid) - before
    rss = rss_mib(pid)
    built = page.js("return document.querySelectorAll('.chat-window .transcript-rows > :not(.transcript-gap)').length")
    newest = n if n % 3 else n - 1
    delete = page.run(TO_NEWEST, "delete", newest)
    assert page.errors() == []
    return {"to_newest_ms": to_newest, "idle_ms": idle_work, "idle_frame_ms": idle_frame, "rss_mib": rss, "cpu_minute_ms": minute,
            "delete_ms": delete, "built_rows": built}


def test_transcript_growth(page):
    sizes = [int(s) for s in os.environ.get("LUMERK_GROWTH_SIZES", "100,1000").split(",")]
    result = {}
    for n in sizes:
        result[n] = measure(page, n)
        print(f"{n} messages: {result[n]}")
    out = os.environ.get("LUMERK_GROWTH_RESULT")
    if out:
        with open(out, "w") as f:
            json.dump(result, f)
