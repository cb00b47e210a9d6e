"""The rig's viewport sizing against a web view that follows its window late:
the web process held stopped while a resize is on its way, as a loaded
machine leaves it."""

import os
import signal
import threading
from pathlib import Path

import pytest

from desktop_rig import set_viewport, viewport


def web_processes(root_pid):
    """The engine's web processes under `root_pid` (the driver, which
    launched the web-view window)."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces, the fields after it do not
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append((int(entry.name), comm))
    found, todo = [], [root_pid]
    while todo:
        for pid, comm in children.get(todo.pop(), []):
            todo.append(pid)
            if comm.startswith("WebKitWebProces"):
                found.append(pid)
    return found


@pytest.mark.parametrize("in_flight, wanted", [
    ((1200, 700), (300, 600)),   # the viewport read right after the resize is still the wider one
    ((400, 300), (1000, 800)),   # a narrower one, which could pass for a toolbar
])
def test_a_resize_still_on_its_way(page, in_flight, wanted):
    driver = page.driver
    driver.get("about:blank")
    set_viewport(driver, 1000, 700)
    web = web_processes(page.rig.webdriver.proc.pid)
    assert web, "no web process under the driver"

    def resume():
        for pid in web:
            os.kill(pid, signal.SIGCONT)

    for pid in web:
        os.kill(pid, signal.SIGSTOP)
    timer = threading.Timer(0.5, resume)
    try:
        driver.set_window_size(*in_flight)
        timer.start()
        set_viewport(driver, *wanted)
    finally:
        timer.cancel()
        resume()
    assert viewport(driver) == wanted
    assert driver.get_window_size() == dict(zip(("width", "height"), wanted))
