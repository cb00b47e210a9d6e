"""The buddy list's render in the engine it ships (WebKitGTK under Xvfb,
driven by WebKitWebDriver as the page tests drive it, against the scripted
bridge and the manual clock), at each buddy count of LUMERK_GROWTH_SIZES
(comma-separated): the refresh's own work for a list of N buddies shown
after an empty one (the full render), for one buddy in view changed and
for nothing changed, the tick to the rendered list, and the rows visible
in a 280x480 window and built by the page. Writes the means to LUMERK_GROWTH_RESULT as JSON, and a
screenshot of each list to LUMERK_SCREENSHOT_DIR.

Run by bench/growth/data.py (its "render" part):
  PYTHONPATH=tests/page/browser:tests/page/harness:tests/rig \\
    /usr/bin/python3 -m pytest -q -p no:cacheprovider bench/growth/roster_render.py
"""

import json
import os
import statistics

# The page tests' fixtures, as their conftest makes them.
from conftest import browser, driver, page, rig, server  # noqa: F401
from test_buddy import MEASURE_REFRESH, listed
from test_session import buddy

# The engine's clock reads whole milliseconds: the figures are means of
# this many rounds.
ROUNDS = 9

VISIBLE_ROWS = """
    const list = document.getElementById('buddyList');
    let box = list.parentElement;
    while (box && !['auto', 'scroll'].includes(getComputedStyle(box).overflowY)) box = box.parentElement;
    const view = box ? box.getBoundingClientRect() : {top: 0, bottom: window.innerHeight};
    const top = Math.max(view.top, 0), bottom = Math.min(view.bottom, window.innerHeight);
    return Array.from(list.querySelectorAll('.buddy')).filter((r) => {
      const b = r.getBoundingClientRect(); return b.bottom > top && b.top < bottom; }).length;
"""


def roster_of(n):
    return [buddy(i, f"user{i:04d}", ["online", "away", "offline"][i % 3], category=f"Cat {i % 4}")
            for i in range(1, n + 1)]


BUILT_ROWS = "return document.querySelectorAll('#buddyList .buddy').length"
FIRST_SHOWN = "return Number(document.querySelector('#buddyList .buddy').dataset.key)"


def measure(page, n):
    roster = roster_of(n)
    listed(page, **{"desktop_api:roster": {"value": {"users": []}}})
    full, full_wall, one, same = [], [], [], []
    visible = built = 0
    changed = None
    for _ in range(ROUNDS):
        ms, wall, _touched, ok = page.run(MEASURE_REFRESH, roster, n)
        assert ok, f"the list did not show {n} buddies"
        full.append(ms)
        full_wall.append(wall)
        if not visible:
            page.screenshot(f"roster-render-{n}.png")
        visible = page.js(VISIBLE_ROWS)
        built = page.js(BUILT_ROWS)
        if changed is None:
            # the buddy of the list's first row, in view
            first = page.js(FIRST_SHOWN)
            changed = [dict(b, status="away" if b["status"] != "away" else "online") if b["id"] == first else b
                       for b in roster]
        ms, _wall, touched, ok = page.run(MEASURE_REFRESH, changed, n)
        assert ok and touched == 1, f"a one-buddy refresh touched {touched} rows"
        one.append(ms)
        ms, _wall, touched, ok = page.run(MEASURE_REFRESH, roster, n)
        ms, _wall, touched, ok = page.run(MEASURE_REFRESH, roster, n)
        assert ok and touched == 0
        same.append(ms)
        page.run(MEASURE_REFRESH, [], 0)
    assert page.errors() == []
    return {"full_ms": statistics.mean(full), "full_wall_ms": statistics.mean(full_wall),
            "one_changed_ms": statistics.mean(one), "unchanged_ms": statistics.mean(same),
            "visible_rows": visible, "built_rows": built}


def test_roster_render_growth(page):
    sizes = [int(s) for s in os.environ.get("LUMERK_GROWTH_SIZES", "10,100").split(",")]
    result = {}
    for n in sizes:
        result[n] = measure(page, n)
        print(f"{n} buddies: {result[n]}")
    out = os.environ.get("LUMERK_GROWTH_RESULT")
    if out:
        with open(out, "w") as f:
            json.dump(result, f)
