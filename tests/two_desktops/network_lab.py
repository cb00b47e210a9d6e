"""A small overlay network in network namespaces made here, for desktops
behind NATs and on the public link: five public lumerk-test-node processes,
desktop namespaces each behind a masquerading router of its own (two by
default) and desktop namespaces on the bridge with a public address of
their own (none by default), with no way out of the machine.

  bridge namespace   100.63.73.1/24, the shared link (a bridge with no way
                     out) and dnsmasq on port 53: version-1 bootstrap
                     records of the first two public nodes under
                     "bootstrap.lumerk.test"
  public node i      100.63.73.(10+i), default route into the bridge; its
                     address is static (detect_address_changes false), as a
                     bootstrap operator's node is: a node behind a NAT
                     confirms its dial info once it counts five of them
  router d           100.63.73.(100+d) on the bridge ("wan"), 10.78.d.1 on
                     its own link ("lan"); masquerades what leaves on wan
                     and forwards back only what belongs to a flow begun
                     behind it (nft); tcpdump records both of its links
  desktop d          10.78.d.2, default route into its router (the NAT'd
                     desktops, numbered first)
  public desktop p   100.63.73.(50+p) on the bridge, default route into
                     it, as a public node has: desktop number
                     nat_desktops + p

Every namespace's resolv.conf names the bridge's DNS server. The records
are unsigned and the nodes name no bootstrap key, so their signatures are
not checked. Everything made goes with `stop()`, also after a failure
part-way through `start()`.

Needs root, ip, nft, dnsmasq and tcpdump. Run with /usr/bin/python3.
"""

from __future__ import annotations

import ctypes
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "rig"))
from desktop_rig import wait_for  # noqa: E402

PREFIX = "lmk-td-"
SUBNET = "100.63.73."
BRIDGE_ADDRESS = SUBNET + "1"
BOOTSTRAP_NAME = "bootstrap.lumerk.test"
PUBLIC_NODES = 5
LISTED = 2
DESKTOPS = 2
# Room on the bridge's /24 for the nodes, the routers and the public desktops.
MAX_NAT_DESKTOPS = 100
MAX_PUBLIC_DESKTOPS = 40
# Checked only as text: no bootstrap key is named.
UNCHECKED_SIGNATURE = "LMK0:" + "A" * 86
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"

_LIBC = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


class LabError(RuntimeError):
    """The lab could not be made or one of its programs did not come up."""


def node_address(i: int) -> str:
    return SUBNET + str(10 + i)


def router_address(d: int) -> str:
    return SUBNET + str(100 + d)


def desktop_address(d: int) -> str:
    return f"10.78.{d}.2"


def desktop_router_address(d: int) -> str:
    return f"10.78.{d}.1"


def public_desktop_address(p: int) -> str:
    """The address of the lab's public desktop p (desktop nat_desktops + p)."""
    return SUBNET + str(50 + p)


def missing_programs() -> list:
    """What the lab needs and this machine lacks (root included)."""
    missing = [] if os.geteuid() == 0 else ["root (network namespaces)"]
    for program, package in (("ip", "iproute2"), ("nft", "nftables"), ("dnsmasq", "dnsmasq-base"),
                             ("tcpdump", "tcpdump")):
        if shutil.which(program) is None and not os.path.exists("/usr/sbin/" + program):
            missing.append(f"{program} (package {package})")
    return missing


def _program(name: str) -> str:
    return "/usr/sbin/" + name if os.path.exists("/usr/sbin/" + name) else name


def _run(args, log: Path) -> None:
    with open(log, "a") as out:
        out.write("$ " + " ".join(args) + "\n")
        out.flush()
        done = subprocess.run(args, stdout=out, stderr=out)
    if done.returncode != 0:
        raise LabError("failed: " + " ".join(args) + f" (see {log})")


def _die_with_parent() -> None:
    PR_SET_PDEATHSIG = 1
    _LIBC.prctl(PR_SET_PDEATHSIG, 9)


def remove_stale_namespaces() -> None:
    """Namespaces of this lab whose process is gone (a run killed before it
    could clean up), with their resolver folders."""
    folder = Path("/run/netns")
    names = [p.name for p in folder.iterdir()] if folder.is_dir() else []
    for name in names:
        if not name.startswith(PREFIX):
            continue
        pid = name.rsplit("-", 1)[-1]
        if pid.isdigit() and Path(f"/proc/{pid}").exists():
            continue
        subprocess.run([IP, "netns", "delete", name], capture_output=True)
        shutil.rmtree(Path("/etc/netns") / name, ignore_errors=True)


class LineProgram:
    """A program in a namespace that reads commands on its standard input
    and prints one JSON object a line; its standard error goes to a file."""

    def __init__(self, netns: str, args: list, log: Path, env: Optional[dict] = None):
        self.log = log
        self._err = open(log, "w")
        self.proc = subprocess.Popen([IP, "netns", "exec", netns, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._err, env=env, bufsize=0,
                                     preexec_fn=_die_with_parent)
        self._buffer = b""

    def read_reply(self, timeout: float):
        deadline = time.monotonic() + timeout
        while True:
            end = self._buffer.find(b"\n")
            if end >= 0:
                line, self._buffer = self._buffer[:end], self._buffer[end + 1:]
                return json.loads(line)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self._buffer += chunk


class TestNode(LineProgram):
    """One lumerk-test-node process in a namespace, driven through its
    standard input and output; its standard error (the log) goes to a file."""

    def __init__(self, program: str, netns: str, config: Path, log: Path):
        env = dict(os.environ, LUMERK_LOG=os.environ.get("LUMERK_NODE_LOG", "info"))
        super().__init__(netns, [program, str(config)], log, env)
        self._lock = threading.Lock()
        self.hello = None

    def ask(self, line: str, timeout: float = 60):
        with self._lock:
            self.proc.stdin.write((line + "\n").encode())
            reply = self.read_reply(timeout)
        if reply is None:
            raise LabError(f"no reply to {line!r}; log {self.log}")
        return reply

    def started(self, timeout: float = 120):
        hello = self.read_reply(timeout)
        if not hello or hello.get("event") != "started":
            raise LabError(f"a test node did not start: {hello!r}; log {self.log}")
        self.hello = hello
        return hello

    def stop(self) -> Optional[int]:
        """Quit, then the exit code (KILL after 30 s: None)."""
        self.begin_stop()
        return self.end_stop()

    def begin_stop(self) -> None:
        """Sends "quit" without waiting for the node's shut-down, which
        takes seconds (it detaches from the network): end_stop reads the
        reply, so that several nodes shut down at once."""
        self._stopping = self.proc.poll() is None
        self._quit_sent = False
        if self._stopping:
            try:
                with self._lock:
                    self.proc.stdin.write(b"quit\n")
                self._quit_sent = True
            except OSError:
                pass

    def end_stop(self) -> Optional[int]:
        """After begin_stop: the reply to "quit", then the exit code (KILL
        after 30 s: None)."""
        if self._stopping:
            try:
                if self._quit_sent:
                    with self._lock:
                        self.read_reply(30)
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self._err.close()
                return None
        self._err.close()
        return self.proc.returncode


class NetworkLab:
    """`nat_desktops` desktops behind routers of their own, then
    `public_desktops` on the bridge: `desktops[d]` is desktop d's namespace
    (the NAT'd ones first), `routers[d]` the router of NAT'd desktop d and
    `capture_files[d]` its capture."""

    def __init__(self, folder: Path, test_node: str, nat_desktops: int = DESKTOPS, public_desktops: int = 0):
        if not 0 <= nat_desktops <= MAX_NAT_DESKTOPS or not 0 <= public_desktops <= MAX_PUBLIC_DESKTOPS:
            raise ValueError(f"the lab holds 0-{MAX_NAT_DESKTOPS} NAT'd and 0-{MAX_PUBLIC_DESKTOPS} public "
                             f"desktops, not {nat_desktops} and {public_desktops}")
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.test_node = test_node
        self.log = self.folder / "lab.log"
        self.nat_desktops = nat_desktops
        self.public_desktops = public_desktops
        pid = os.getpid()
        self.bridge = f"{PREFIX}br-{pid}"
        self.node_namespaces = [f"{PREFIX}n{i}-{pid}" for i in range(PUBLIC_NODES)]
        self.routers = [f"{PREFIX}r{d}-{pid}" for d in range(nat_desktops)]
        self.desktops = ([f"{PREFIX}d{d}-{pid}" for d in range(nat_desktops)]
                         + [f"{PREFIX}p{p}-{pid}" for p in range(public_desktops)])
        self.nodes: list = []
        self.captures: list = []
        self.capture_files: list = [self.folder / f"router-{d}.pcap" for d in range(nat_desktops)]
        self._made: list = []
        self._dns: Optional[subprocess.Popen] = None

    # -- life --

    def start(self) -> "NetworkLab":
        """The namespaces wired, the captures running, the DNS server with
        the records of the first two public nodes, and the five started and
        published."""
        try:
            remove_stale_namespaces()
            self._make_namespaces()
            self._wire()
            self._start_captures()
            # The listed nodes first: their records need their keys and
            # ports; the others find them through the DNS server.
            for i in range(LISTED):
                self._start_node(i)
            self._start_dns([self._record(i) for i in range(LISTED)])
            for i in range(LISTED, PUBLIC_NODES):
                self._start_node(i)
            wait_for(lambda: all(n.ask("info").get("published") for n in self.nodes), 180,
                     "the five public nodes to publish their peer info")
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> dict:
        """Stops everything; the exit code of each public node."""
        # All at once: each node's shut-down takes seconds.
        for node in self.nodes:
            node.begin_stop()
        codes = {i: node.end_stop() for i, node in enumerate(self.nodes)}
        self.nodes = []
        if self._dns is not None:
            self._dns.terminate()
            self._dns.wait()
            self._dns = None
        for proc in self.captures:
            # tcpdump writes out what it holds on INT.
            if proc.poll() is None:
                proc.send_signal(2)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.captures = []
        for ns in reversed(self._made):
            subprocess.run([IP, "netns", "delete", ns], capture_output=True)
            shutil.rmtree(Path("/etc/netns") / ns, ignore_errors=True)
        self._made = []
        return codes

    def __enter__(self) -> "NetworkLab":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- the namespaces --

    def _make_namespaces(self) -> None:
        for ns in [self.bridge, *self.node_namespaces, *self.routers, *self.desktops]:
            _run([IP, "netns", "add", ns], self.log)
            self._made.append(ns)

    def _wire(self) -> None:
        b = self.bridge
        steps = [
            [IP, "-n", b, "link", "set", "lo", "up"],
            [IP, "-n", b, "link", "add", "lmkbr", "type", "bridge"],
            [IP, "-n", b, "addr", "add", BRIDGE_ADDRESS + "/24", "dev", "lmkbr"],
            [IP, "-n", b, "link", "set", "lmkbr", "up"],
        ]
        ports = [(ns, "eth0", node_address(i)) for i, ns in enumerate(self.node_namespaces)]
        ports += [(ns, "wan", router_address(d)) for d, ns in enumerate(self.routers)]
        ports += [(self.desktops[self.nat_desktops + p], "eth0", public_desktop_address(p))
                  for p in range(self.public_desktops)]
        for n, (ns, inner, address) in enumerate(ports):
            outer = f"port{n}"
            steps += [
                [IP, "-n", ns, "link", "set", "lo", "up"],
                [IP, "-n", ns, "link", "add", inner, "type", "veth", "peer", "name", outer, "netns", b],
                [IP, "-n", ns, "addr", "add", address + "/24", "dev", inner],
                [IP, "-n", ns, "link", "set", inner, "up"],
                [IP, "-n", ns, "route", "add", "default", "via", BRIDGE_ADDRESS],
                [IP, "-n", b, "link", "set", outer, "master", "lmkbr"],
                [IP, "-n", b, "link", "set", outer, "up"],
            ]
        for d, (router, desktop) in enumerate(zip(self.routers, self.desktops)):
            steps += [
                [IP, "-n", desktop, "link", "set", "lo", "up"],
                [IP, "-n", desktop, "link", "add", "eth0", "type", "veth", "peer", "name", "lan", "netns", router],
                [IP, "-n", desktop, "addr", "add", desktop_address(d) + "/24", "dev", "eth0"],
                [IP, "-n", desktop, "link", "set", "eth0", "up"],
                [IP, "-n", router, "addr", "add", desktop_router_address(d) + "/24", "dev", "lan"],
                [IP, "-n", router, "link", "set", "lan", "up"],
                [IP, "-n", desktop, "route", "add", "default", "via", desktop_router_address(d)],
                [IP, "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"],
            ]
        for step in steps:
            _run(step, self.log)
        rules = self.folder / "router.nft"
        rules.write_text("table ip nat {\n"
                         "  chain postrouting {\n"
                         "    type nat hook postrouting priority 100; policy accept;\n"
                         "    oifname \"wan\" masquerade\n"
                         "  }\n"
                         "}\n"
                         "table inet filter {\n"
                         "  chain forward {\n"
                         "    type filter hook forward priority 0; policy drop;\n"
                         "    ct state established,related accept\n"
                         "    iifname \"lan\" oifname \"wan\" accept\n"
                         "  }\n"
                         "}\n")
        for router in self.routers:
            _run([IP, "netns", "exec", router, _program("nft"), "-f", str(rules)], self.log)
        for ns in [*self.node_namespaces, *self.routers, *self.desktops]:
            folder = Path("/etc/netns") / ns
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "resolv.conf").write_text(f"nameserver {BRIDGE_ADDRESS}\noptions timeout:1 attempts:2\n")

    def _start_captures(self) -> None:
        for router, path in zip(self.routers, self.capture_files):
            log = self.folder / (path.stem + "-tcpdump.log")
            err = open(log, "w")
            proc = subprocess.Popen([IP, "netns", "exec", router, _program("tcpdump"), "-i", "any", "-n", "-U",
                                     "-s", "0", "-w", str(path)],
                                    stdout=subprocess.DEVNULL, stderr=err, preexec_fn=_die_with_parent)
            err.close()
            self.captures.append(proc)
            wait_for(lambda: proc.poll() is not None or "listening on" in log.read_text(), 30,
                     f"tcpdump on {router}")
            if proc.poll() is not None:
                raise LabError(f"tcpdump ended: {log.read_text()}")

    def _start_dns(self, records) -> None:
        conf = self.folder / "dnsmasq.conf"
        conf.write_text("".join(f'txt-record={BOOTSTRAP_NAME},"{r}"\n' for r in records))
        log = self.folder / "dnsmasq.log"
        self._dns = subprocess.Popen(
            [IP, "netns", "exec", self.bridge, _program("dnsmasq"), "--keep-in-foreground", "--no-resolv",
             "--no-hosts", f"--conf-file={conf}", "--pid-file=", "--bind-interfaces",
             f"--listen-address={BRIDGE_ADDRESS}", "--port=53", "--user=root", "--group=root",
             "--log-facility=-", "--local=/test/", "--local=/in-addr.arpa/", "--local=/ip6.arpa/"],
            stdout=open(log, "w"), stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        wait_for(lambda: self._dns.poll() is not None or "started" in log.read_text(), 30, "dnsmasq")
        if self._dns.poll() is not None:
            raise LabError(f"dnsmasq ended: {log.read_text()}")

    # -- the public nodes --

    def _start_node(self, i: int) -> None:
        data = self.folder / f"node{i}"
        data.mkdir(exist_ok=True)
        config = self.folder / f"node{i}.json"
        config.write_text(json.dumps({
            "data_directory": str(data),
            "namespace": f"node{i}",
            "bootstrap": [BOOTSTRAP_NAME],
            "bootstrap_keys": [],
            "address_types": ["ipv4"],
            "detect_address_changes": False,
        }))
        node = TestNode(self.test_node, self.node_namespaces[i], config, self.folder / f"node{i}.log")
        self.nodes.append(node)
        node.started()

    def _record(self, i: int) -> str:
        """Node i's version-1 bootstrap record: its key, address and ports."""
        node = self.nodes[i]
        ports = {}

        def both():
            for d in node.ask("info").get("dial_info", []):
                protocol, where = d.split("|", 1)
                ports[protocol] = where.rsplit(":", 1)[1]
            return "udp" in ports and "tcp" in ports
        wait_for(both, 60, f"the dial info of public node {i}")
        return "1|ENV0|%s|%s|U%s,T%s|%d|%s" % (node.hello["public_key"], node_address(i), ports["udp"],
                                                ports["tcp"], int(time.time()), UNCHECKED_SIGNATURE)

    # -- what the desktops need --

    def is_public(self, d: int) -> bool:
        """Whether desktop d sits on the bridge with a public address."""
        self._check_desktop(d)
        return d >= self.nat_desktops

    def address(self, d: int) -> str:
        """Desktop d's own address (behind its router, or public)."""
        if self.is_public(d):
            return public_desktop_address(d - self.nat_desktops)
        return desktop_address(d)

    def outside_address(self, d: int) -> str:
        """The address desktop d's traffic shows on the bridge: its router's
        or, for a public desktop, its own."""
        return self.address(d) if self.is_public(d) else router_address(d)

    def cut_off(self, d: int, cut: bool = True) -> None:
        """NAT'd desktop d's router forwards nothing of the desktop's
        (its DNS look-ups included) while `cut`, as a network that is down
        past the desktop's own link; `cut=False` lets it through again."""
        if self.is_public(d):
            raise ValueError(f"desktop {d} is public: it has no router to cut it off")
        nft = [IP, "netns", "exec", self.routers[d], _program("nft")]
        if cut:
            _run([*nft, "add", "table", "inet", "cut"], self.log)
            _run([*nft, "add chain inet cut forward { type filter hook forward priority -10; policy drop; }"],
                 self.log)
        else:
            _run([*nft, "delete table inet cut"], self.log)

    def _check_desktop(self, d: int) -> None:
        if not 0 <= d < len(self.desktops):
            raise IndexError(f"the lab has {len(self.desktops)} desktops, not desktop {d}")

    def netns_fd(self, d: int) -> int:
        return os.open(f"/run/netns/{self.desktops[d]}", os.O_RDONLY | os.O_CLOEXEC)


class NetnsForwarder:
    """A TCP port on this process's loopback that leads to `port` on the
    loopback of a named network namespace (WebKitWebDriver listens there,
    beside the program it drives). Its accepting thread enters the
    namespace, so the connections it opens are made there."""

    def __init__(self, netns: str, port: int):
        self.netns = netns
        self.port = port
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.5)
        self.local_port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._error: Optional[str] = None
        self._entered = threading.Event()
        self._thread = threading.Thread(target=self._serve, name=f"forward-{netns}", daemon=True)
        self._thread.start()
        if not self._entered.wait(30) or self._error:
            raise LabError(f"cannot enter {netns}: {self._error}")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.local_port}"

    def _serve(self) -> None:
        fd = os.open(f"/run/netns/{self.netns}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if _LIBC.setns(fd, _CLONE_NEWNET) != 0:
                self._error = os.strerror(ctypes.get_errno())
                self._entered.set()
                return
        finally:
            os.close(fd)
        self._entered.set()
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                inner = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                inner.settimeout(None)
            except OSError:
                client.close()
                continue
            client.settimeout(None)
            for a, b in ((client, inner), (inner, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink) -> None:
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._listener.close()


def pcap_packets(path: Path) -> list:
    """The captured packets of a pcap file (each with its headers), in
    their order."""
    data = Path(path).read_bytes()
    if len(data) < 24:
        return []
    order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    packets, offset = [], 24
    while offset + 16 <= len(data):
        included = struct.unpack(order + "I", data[offset + 8:offset + 12])[0]
        offset += 16
        packets.append(data[offset:offset + included])
        offset += included
    return packets
