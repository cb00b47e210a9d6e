"""The two desktops' befriending and messaging against two clients of Tox's
core library in the same lab (label bench): the same two desktop
namespaces behind the same masquerading routers, the same direction of
the request (bob asks alice) and the same number of messages each way.

Tox first, while the desktops' X servers are up but no program runs: five
public Tox nodes (lumerk-tox-client --node: UDP and a TCP relay, as a
bootstrap operator runs them) on the five public namespaces, beside the
public test nodes, each bootstrapped from the first two, as the test nodes
find the first two in DNS; a Tox client (lumerk-tox-client, its events
stamped with the monotonic clock) in each desktop namespace, bootstrapped
from the first two and taking them as its TCP relays (these routers give
each outside peer a port of its own, which keeps Tox's UDP hole punching
from a direct path: its friends then meet through a relay, and the
figures say which path they had). Once both are connected to the network:
B's friend request to A (A accepts it as it arrives) to both seeing the
other online; then MESSAGES messages each way in turn, each sent once the
sender has the receipt of its previous one, send to the receipt.
Then the Tox processes stop and ours run, through the windows as the soak
drives them: alice and bob sign up, B imports A's invite, A accepts, both
buddy lists show the other online; the same count of messages each way,
send to "Delivered" at the sender.

Our friend request to online counts the import's click to A's pending
request and A's accept to both lists showing online: the test's own
moment between seeing the request and clicking Accept is left out, as the
Tox client accepts in its callback. Our send to delivered is read twice:
by the test polling the windows (what the soak reports), and inside the
conversation window, from the send button's click to the row's receipt
line reading Delivered (the page's own clock): the first carries the
driver's round trips, the second does not.

figures.json in $LUMERK_OUTPUT_DIR/bench-tox holds both sides, the ratios
ours / Tox's and the machine's load, and whether the program was
sanitized: scripts/bench two_desktops_bench_tox runs it in a Release build
(with its tests, for WebDriver), the test build's run carries ASan.
Needs root and libtoxcore-dev (without it the run says so and skips)."""

import json
import os
import statistics
import subprocess
import time
import unittest
from pathlib import Path

from network_lab import LISTED, LabError, LineProgram, node_address
from scenario import (PROGRAM, USERS, Page, Scenario, befriend, converse, median_p90, quit_from_trays,
                      require_prerequisites)

TOX_CLIENT = os.environ.get("LUMERK_TOX_CLIENT", "")
# The program's own page, as the sample browser opens it from a file.
PAGE_FILE = (Path(__file__).resolve().parents[2] / "frontend" / "index.html").as_uri()
TOX_PORT = 33445
MESSAGES = 10
# Generous: a Tox friend request travels through the onion paths its
# client builds after it joins.
TOX_TIMEOUT = 180.0
# The idle window each side is measured over, after its messages: both
# programs (or both Tox clients) signed in, friends, nothing typed.
IDLE_SECONDS = float(os.environ.get("LUMERK_IDLE_SECONDS", "120"))
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"


def texts_of(side: str) -> list:
    return [f"{side} bench line {k:02d} across the harbour" for k in range(MESSAGES)]


class ToxProgram(LineProgram):
    """A Tox node or client in a namespace: its events in their order, the
    ones not yet asked for kept."""

    def __init__(self, netns: str, args: list, log: Path):
        super().__init__(netns, args, log)
        self.held: list = []
        self.events = open(log.with_suffix(".events"), "w")

    def command(self, line: str) -> None:
        self.proc.stdin.write((line + "\n").encode())

    def event(self, wanted, what: str, timeout: float = TOX_TIMEOUT) -> dict:
        """The first event, held or new, for which `wanted(event)` holds."""
        deadline = time.monotonic() + timeout
        while True:
            for k, event in enumerate(self.held):
                if wanted(event):
                    return self.held.pop(k)
            left = deadline - time.monotonic()
            event = self.read_reply(left) if left > 0 else None
            if event is None:
                raise LabError(f"no {what} within {timeout:.0f} s; log {self.log}; held {self.held}")
            self.events.write(json.dumps(event) + "\n")
            self.events.flush()
            if event.get("event") == "error":
                raise LabError(f"{what}: the Tox program refused a command: {event}")
            self.held.append(event)

    def stop(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(15)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self._err.close()
        self.events.close()


def is_event(name: str, **fields):
    return lambda e: e.get("event") == name and all(e.get(k) == v for k, v in fields.items())


def median(values) -> float:
    return statistics.median(values)


def ratio(ours: float, theirs: float):
    return round(ours / theirs, 2) if theirs > 0 else None


def load_average() -> str:
    return Path("/proc/loadavg").read_text().strip()


def interface_counters(netns: str, device: str = "eth0") -> dict:
    """The device's counters in the namespace: bytes and packets each way."""
    out = subprocess.run([IP, "-n", netns, "-s", "-j", "link", "show", device], capture_output=True, text=True,
                         check=True).stdout
    stats = json.loads(out)[0]["stats64"]
    return {"tx_bytes": stats["tx"]["bytes"], "rx_bytes": stats["rx"]["bytes"],
            "tx_packets": stats["tx"]["packets"], "rx_packets": stats["rx"]["packets"]}


def cpu_seconds_by_program(netns: str) -> dict:
    """The processor time (user and system, s) of each program running in
    the namespace, summed by its name."""
    pids = subprocess.run([IP, "netns", "pids", netns], capture_output=True, text=True).stdout.split()
    ticks = os.sysconf("SC_CLK_TCK")
    out: dict = {}
    for pid in pids:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
    return out


def idle_figures(netns_list: list, seconds: float, programs: tuple, extra=None) -> dict:
    """Each namespace's traffic over `seconds` of idling: bytes/s each way
    and packets/s, and processor seconds per idle minute of the `programs`
    (process names) running there. `extra()`, when given, is read at the
    start and the end and its difference by key kept (counters by kind)."""
    before = [(interface_counters(n), cpu_seconds_by_program(n)) for n in netns_list]
    extra_before = extra() if extra else None
    began = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - began
    out = {"seconds": round(took, 1)}
    for n, (counters, cpu) in zip(netns_list, before):
        now, cpu_now = interface_counters(n), cpu_seconds_by_program(n)
        d = {k: now[k] - counters[k] for k in now}
        per_program = {name: round((cpu_now.get(name, 0.0) - cpu.get(name, 0.0)) * 60 / took, 2)
                       for name in cpu_now if name.startswith(programs)}
        out[n] = {"sent_bytes_per_s": round(d["tx_bytes"] / took, 1),
                  "received_bytes_per_s": round(d["rx_bytes"] / took, 1),
                  "packets_per_s": round((d["tx_packets"] + d["rx_packets"]) / took, 1),
                  "cpu_s_per_idle_minute": per_program}
    if extra:
        extra_after = extra()
        out["sent_by_kind"] = [difference_by_kind(b, a, took) for b, a in zip(extra_before, extra_after)]
    return out


def difference_by_kind(before: dict, after: dict, seconds: float) -> dict:
    """Counters by kind ({kind: {messages, bytes}}) grown over the window,
    as per-second rates, largest bytes first."""
    rows = {}
    for kind, now in after.items():
        was = before.get(kind, {"messages": 0, "bytes": 0})
        messages, sent = now["messages"] - was["messages"], now["bytes"] - was["bytes"]
        if messages:
            rows[kind] = {"messages_per_s": round(messages / seconds, 2), "bytes_per_s": round(sent / seconds, 1)}
    return dict(sorted(rows.items(), key=lambda item: -item[1]["bytes_per_s"]))


def sent_traffic(page) -> dict:
    """What the desktop's node has sent so far, by kind."""
    page.to_main()
    return page.driver.execute_async_script(
        "const done = arguments[0];"
        "window.tarnwickShell.core.invoke('test_traffic', {}).then(done, (e) => done({error: String(e)}));")


def program_is_sanitized(path: str) -> bool:
    with open(path, "rb") as f:
        return any(b"__asan_init" in chunk for chunk in iter(lambda: f.read(1 << 24), b""))


class ToxSide:
    """The five Tox nodes and the two clients of the lab, and the two
    figures measured between the clients."""

    def __init__(self, scenario: Scenario):
        self.lab = scenario.lab
        self.folder = scenario.output / "tox"
        self.folder.mkdir()
        self.programs: list = []

    def start(self) -> list:
        """The nodes up, the clients connected; the clients (A, B)."""
        nodes = []
        for i, netns in enumerate(self.lab.node_namespaces):
            boot = [f"{node_address(k)}:{TOX_PORT}:{nodes[k]['dht_key']}" for k in range(min(i, LISTED))]
            node = self._start(netns, [TOX_CLIENT, "--node", str(TOX_PORT), *boot], f"node{i}")
            nodes.append(node.event(is_event("started"), f"Tox node {i}'s key", 60))
        boot = [f"{node_address(k)}:{TOX_PORT}:{nodes[k]['dht_key']}" for k in range(LISTED)]
        clients = [self._start(netns, [TOX_CLIENT, *boot], f"client-{chr(ord('a') + d)}")
                   for d, netns in enumerate(self.lab.desktops)]
        for c in clients:
            c.hello = c.event(is_event("started"), "the Tox client's address", 60)
        for c in clients:
            c.connected = c.event(is_event("connected"), "the Tox client on the network")
        return clients

    def _start(self, netns: str, args: list, name: str) -> ToxProgram:
        program = ToxProgram(netns, args, self.folder / f"{name}.log")
        self.programs.append(program)
        return program

    def stop(self) -> None:
        for p in self.programs:
            p.stop()
        self.programs = []

    @staticmethod
    def befriend(a: ToxProgram, b: ToxProgram) -> dict:
        """B asks A; A accepts as the request arrives; both see the other
        online. The seconds of each step."""
        b.command(f"add {a.hello['address']} bob asks alice")
        added = b.event(is_event("added"), "B's friend request sent")
        request = a.event(is_event("request"), "B's friend request at A")
        online = [c.event(is_event("online"), "the friend online") for c in (a, b)]
        last = max(e["t"] for e in online)
        a.friend, b.friend = request["friend"], added["friend"]
        return {"request_to_pending_s": round(request["t"] - added["t"], 2),
                "accept_to_online_s": round(last - request["t"], 2),
                "request_to_online_s": round(last - added["t"], 2), "paths": [e["via"] for e in online]}

    @staticmethod
    def converse(clients: list) -> list:
        """Each client sends its texts, the two in turn, each once the
        sender has the receipt of its previous one; every text arrives in
        order. The send to receipt times."""
        texts = (texts_of("alice tox"), texts_of("bob tox"))
        times = []
        for k in range(MESSAGES):
            for side in (0, 1):
                sender, other = clients[side], clients[1 - side]
                sender.command(f"send {sender.friend} {texts[side][k]}")
                sent = sender.event(is_event("sent"), "a message sent")
                receipt = sender.event(is_event("receipt", id=sent["id"]), f"the receipt of {texts[side][k]!r}")
                times.append(receipt["t"] - sent["t"])
                got = other.event(is_event("message"), f"{texts[side][k]!r} at the other client")
                if got["text"] != texts[side][k]:
                    raise AssertionError(f"Tox: {got['text']!r} arrived in place of {texts[side][k]!r}")
        return times


class TwoDesktopsToxBench(unittest.TestCase):
    def test_ours_against_tox(self):
        require_prerequisites()
        if not (TOX_CLIENT and os.path.exists(TOX_CLIENT)):
            raise unittest.SkipTest("the Tox comparison needs Tox's core library: apt-get install libtoxcore-dev "
                                    "(LUMERK_TOX_CLIENT)")
        self.texts = (texts_of("alice"), texts_of("bob"))
        Scenario("bench-tox").start().run(self, self.steps, lambda: [*self.texts[0], *self.texts[1]])

    def steps(self, s: Scenario) -> None:
        s.figure("machine", {"program": PROGRAM, "sanitized": program_is_sanitized(PROGRAM),
                             "load_before": load_average(), "cpus": os.cpu_count()})
        tox = self.tox_figures(s)
        ours = self.our_figures(s)
        s.figure("load after", load_average())
        friend = {"ours_s": ours["friend"]["request_to_online_s"], "tox_s": tox["friend"]["request_to_online_s"]}
        friend["ratio"] = ratio(friend["ours_s"], friend["tox_s"])
        s.figure("ours / Tox: friend request to friend online", friend)
        delivery = {}
        for how in ("windows", "in_page"):
            ours_times = ours[how]
            delivery[how] = {"median_ratio": ratio(median(ours_times), median(tox["receipts"])),
                             "p90_ratio": ratio(median_p90(ours_times)["p90_s"], median_p90(tox["receipts"])["p90_s"])}
        s.figure("ours / Tox: message to delivery receipt", delivery)
        shown = {"median_ratio": ratio(median(ours["shown"]), median(tox["receipts"])),
                 "p90_ratio": ratio(median_p90(ours["shown"])["p90_s"], median_p90(tox["receipts"])["p90_s"])}
        s.figure("ours (send to shown in the other window) / Tox (message to receipt)", shown)
        idle = {}
        for n in s.lab.desktops:
            o, t = ours["idle"][n], tox["idle"][n]
            idle[n] = {k: ratio(o[k], t[k]) for k in ("sent_bytes_per_s", "received_bytes_per_s", "packets_per_s")}
        s.figure("ours / Tox: idle with one friend", idle)
        tox_connected = max(tox["connected"].values())
        s.figure("ours (start to secure) / Tox (client start to connected)",
                 {"ours_s": ours["start"]["start_to_secure_s"], "tox_s": tox_connected,
                  "ratio": ratio(ours["start"]["start_to_secure_s"], tox_connected)})

    def tox_figures(self, s: Scenario) -> dict:
        side = ToxSide(s)
        try:
            a, b = side.start()
            connected = {c: round(p.connected["t"] - p.hello["t"], 2) for c, p in zip("ab", (a, b))}
            s.figure("Tox: start of the client to connected (s)", connected)
            friend = side.befriend(a, b)
            s.figure("Tox: friend request to friend online", friend)
            receipts = side.converse([a, b])
            s.figure("Tox: message to receipt", median_p90(receipts))
            idle = idle_figures(s.lab.desktops, IDLE_SECONDS, ("lumerk-tox",))
            s.figure("Tox: idle, one friend", idle)
        finally:
            side.stop()
        return {"friend": friend, "receipts": receipts, "idle": idle, "connected": connected}

    def our_figures(self, s: Scenario) -> dict:
        # Each program's start to its sign-in window, beside the engine's
        # sample browser's start on the same desktop.
        s.start_figure(PAGE_FILE)
        a, b = (Page(d) for d in s.desktops)
        at = befriend(s, a, b)
        friend = {"request_to_pending_s": round(at["pending"] - at["import_clicked"], 2),
                  "accept_to_online_s": round(at["online"] - at["accepted"], 2)}
        friend["request_to_online_s"] = round(friend["request_to_pending_s"] + friend["accept_to_online_s"], 2)
        friend["with_the_test_s"] = round(at["online"] - at["import_clicked"], 2)
        s.figure("ours: friend request to friend online", friend)

        handles = [a.open_chat(USERS[1]), b.open_chat(USERS[0])]
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            page.driver.execute_script(WATCH_DELIVERY)
        windows = converse(s, (a, b), handles, self.texts)
        in_page = []
        seen = []
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            seen.append(page.driver.execute_script("return window.__deliveryWatch"))
        for side, texts in enumerate(self.texts):
            for text in texts:
                clicked, delivered = seen[side]["clicked"].get(text), seen[side]["delivered"].get(text)
                if clicked is None or delivered is None:
                    raise AssertionError(f"the window did not show the send and delivery of {text!r}: {seen[side]}")
                in_page.append((delivered - clicked) / 1000.0)
        # What the other person sees: the sender's click to the row in the
        # other desktop's window, both read on the wall clock (one machine).
        shown = []
        for side, texts in enumerate(self.texts):
            for text in texts:
                clicked, at = seen[side]["clickedAt"].get(text), seen[1 - side]["shownAt"].get(text)
                if clicked is None or at is None:
                    raise AssertionError(f"the other window did not show {text!r}: {seen[1 - side]}")
                shown.append((at - clicked) / 1000.0)
        # The sender's share of it: the click to its own row (the send
        # call, with its look-up of the buddy's records and the hand-over
        # to the network, then one refresh of the conversation).
        own = []
        for side, texts in enumerate(self.texts):
            for text in texts:
                clicked, at = seen[side]["clickedAt"].get(text), seen[side]["ownShownAt"].get(text)
                if clicked is not None and at is not None:
                    own.append((at - clicked) / 1000.0)
        if own:
            s.figure("ours: send to the sender's own row shown (the send call and one refresh)", median_p90(own))
        s.figure("ours: send to delivered, the test polling the windows", median_p90(windows))
        s.figure("ours: send to delivered, inside the conversation window", median_p90(in_page))
        s.figure("ours: send to shown in the other window", median_p90(shown))
        work = []
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            work += page.driver.execute_async_script(POLL_WORK)
        s.figure("ours: one conversation poll's own work (the messages call, s)", median_p90(work))
        idle = idle_figures(s.lab.desktops, IDLE_SECONDS, ("tarnwick", "WebKit"),
                            lambda: [sent_traffic(p) for p in (a, b)])
        s.figure("ours: idle, one buddy", idle)
        for page, handle in zip((a, b), handles):
            page.driver.switch_to.window(handle)
            s.shot(page.desktop, "conversation")
        start = self.restart_to_online(s, a)
        quit_from_trays(s)
        return {"friend": friend, "windows": windows, "in_page": in_page, "shown": shown, "idle": idle,
                "start": start}

    def restart_to_online(self, s: Scenario, a: Page) -> dict:
        """alice's program quit and started again (her session kept, bob's
        running): the seconds from the start to her buddy list, to its
        connection line reading secure (her private route up), and to bob
        shown online."""
        d = a.desktop
        d.quit_from_tray()
        code = s.exit_code(d)
        if code != 0:
            raise AssertionError(f"desktop {d.name} exited with {code}")
        d.forget_driver()
        began = time.monotonic()
        s.start_program(d, signed_in_as=USERS[0])
        listed = time.monotonic()
        a = Page(d)
        a.to_main()
        a.wait(lambda: a.driver.execute_script(
            "const c = document.getElementById('connectionState');"
            "return !!c && c.textContent.includes('E2EE') && !c.classList.contains('is-bad');"),
            "alice's connection line secure", 120)
        secure = time.monotonic()
        a.wait(lambda: a.buddy_online(USERS[1]), f"{USERS[1]} online after the restart", 120)
        online = time.monotonic()
        figure = {"start_to_buddy_list_s": round(listed - began, 2), "start_to_secure_s": round(secure - began, 2),
                  "start_to_buddy_online_s": round(online - began, 2)}
        s.figure("ours: program start (session kept) to online", figure)
        return figure


# In a conversation window: ten of the calls its poll makes (the messages
# after the last one shown), one after another; the seconds each took.
POLL_WORK = """
const done = arguments[0];
const peer = new URLSearchParams(location.search).get('id');
(async () => {
  const took = [];
  for (let k = 0; k < 10; k++) {
    const began = performance.now();
    await window.tarnwickShell.core.invoke('desktop_api',
      {action: 'messages', method: 'GET', body: null, params: {peer, after: '0'}});
    took.push((performance.now() - began) / 1000);
  }
  return took;
})().then(done, () => done([]));
"""


# In a conversation window: the moment (the page's clock, ms) of each
# click on Send, by the editor's text then, and of each own row's receipt
# line first reading Delivered (or Read), by the row's text; on the wall
# clock, the click, each own row's first showing (the send call has
# answered and the conversation's refresh that follows it has drawn the
# row) and each other side's row's first showing.
WATCH_DELIVERY = """
const watch = window.__deliveryWatch = {clicked: {}, delivered: {}, clickedAt: {}, shownAt: {}, ownShownAt: {}};
document.addEventListener('click', (e) => {
  if (!e.target.closest('.send-btn')) return;
  const editor = document.querySelector('.compose-editor');
  const text = editor ? editor.innerText.trim() : '';
  if (text && !(text in watch.clicked)) {
    watch.clicked[text] = performance.now();
    watch.clickedAt[text] = Date.now();
  }
}, true);
const look = () => {
  const at = performance.now();
  const wall = Date.now();
  for (const row of document.querySelectorAll('.transcript .msg:not(.is-self)')) {
    const body = row.querySelector('.msg-body');
    const text = body ? body.innerText.trim() : '';
    if (text && !(text in watch.shownAt)) watch.shownAt[text] = wall;
  }
  for (const row of document.querySelectorAll('.transcript .msg.is-self')) {
    const body = row.querySelector('.msg-body');
    const receipt = row.querySelector('.msg-receipt');
    const text = body ? body.innerText.trim() : '';
    if (text in watch.clicked && !(text in watch.ownShownAt)) watch.ownShownAt[text] = wall;
    if (text in watch.clicked && !(text in watch.delivered) && receipt &&
        /^(Delivered|Read)/.test(receipt.innerText)) watch.delivered[text] = at;
  }
};
new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true,
                                                   attributes: true});
"""


if __name__ == "__main__":
    unittest.main()
