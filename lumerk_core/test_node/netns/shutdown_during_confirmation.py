#!/usr/bin/env python3
"""Seven lumerk-test-node processes in network namespaces made here, and a
node told to quit right after its last connection closed, while the
dial-info confirmation that the empty connection table asked for runs.

Run by hand, as root, with the test node built:

  lumerk_core/test_node/netns/shutdown_during_confirmation.py \
      build/test/lumerk_core/lumerk-test-node [--repetitions 50]

Each node has a namespace of its own with one veth address of a globally
routable range (it exists only inside these namespaces) and a default route
into a shared bridge namespace that has no way out. dnsmasq in the bridge
namespace serves version-1 bootstrap records of nodes 0 and 1 (the nodes
name no signing key, so the records' signatures are not checked); node 0
keeps its address static, as a bootstrap operator's node does. The subject
(node 6) detects its address changes, so its dial info is confirmed once it
counts five nodes, and again whenever its connection table empties.

A repetition: the subject asks two peers a status question over TCP (stream
connections), every other node quits at once (the connections end, the
subject's table is empty and a confirmation is asked for), and after a
delay that moves from one repetition to the next the subject is told to
quit. It passes when the subject's log shows "Detach successful" within 10 s
of the quit's reply and no peer info published after the detach began. All
seven are started again for the next repetition. The summary line gives the
count of repetitions that passed.
"""

import argparse
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

NODES = 7
SUBJECT = NODES - 1
PREFIX = "lmk-sd-"
SUBNET = "100.63.72."
BRIDGE_ADDRESS = SUBNET + "1"
BOOTSTRAP_NAME = "bootstrap.lumerk.test"
LISTED = 2
# Checked only as text: no signing key is configured.
UNCHECKED_SIGNATURE = "LMK0:" + "A" * 86
DETACH_LIMIT_S = 10.0


def node_address(i):
    return SUBNET + str(10 + i)


def run(args, log):
    with open(log, "a") as out:
        out.write("$ " + " ".join(args) + "\n")
        out.flush()
        done = subprocess.run(args, stdout=out, stderr=out)
    if done.returncode != 0:
        raise RuntimeError("failed: " + " ".join(args) + " (see " + log + ")")


class Lab:
    def __init__(self, folder):
        self.folder = folder
        self.log = os.path.join(folder, "setup.log")
        pid = os.getpid()
        self.bridge = "%sbr-%d" % (PREFIX, pid)
        self.nodes = ["%sn%d-%d" % (PREFIX, i, pid) for i in range(NODES)]
        self.made = []
        self.dns = None

    def make(self):
        for ns in [self.bridge] + self.nodes:
            run(["ip", "netns", "add", ns], self.log)
            self.made.append(ns)
        steps = [
            ["ip", "-n", self.bridge, "link", "set", "lo", "up"],
            ["ip", "-n", self.bridge, "link", "add", "lmkbr", "type", "bridge"],
            ["ip", "-n", self.bridge, "addr", "add", BRIDGE_ADDRESS + "/24", "dev", "lmkbr"],
            ["ip", "-n", self.bridge, "link", "set", "lmkbr", "up"],
        ]
        for i, ns in enumerate(self.nodes):
            outer = "port%d" % i
            steps += [
                ["ip", "-n", ns, "link", "set", "lo", "up"],
                ["ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", outer, "netns", self.bridge],
                ["ip", "-n", ns, "addr", "add", node_address(i) + "/24", "dev", "eth0"],
                ["ip", "-n", ns, "link", "set", "eth0", "up"],
                ["ip", "-n", ns, "route", "add", "default", "via", BRIDGE_ADDRESS],
                ["ip", "-n", self.bridge, "link", "set", outer, "master", "lmkbr"],
                ["ip", "-n", self.bridge, "link", "set", outer, "up"],
            ]
        for step in steps:
            run(step, self.log)
        for ns in self.nodes:
            folder = os.path.join("/etc/netns", ns)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "resolv.conf"), "w") as f:
                f.write("nameserver %s\noptions timeout:1 attempts:2\n" % BRIDGE_ADDRESS)

    def start_dns(self, records):
        conf = os.path.join(self.folder, "dnsmasq.conf")
        with open(conf, "w") as f:
            for r in records:
                f.write('txt-record=%s,"%s"\n' % (BOOTSTRAP_NAME, r))
        log = os.path.join(self.folder, "dnsmasq.log")
        program = "/usr/sbin/dnsmasq" if os.path.exists("/usr/sbin/dnsmasq") else "dnsmasq"
        self.dns = subprocess.Popen(
            ["ip", "netns", "exec", self.bridge, program, "--keep-in-foreground", "--no-resolv", "--no-hosts",
             "--conf-file=" + conf, "--pid-file=", "--bind-interfaces", "--listen-address=" + BRIDGE_ADDRESS,
             "--port=53", "--user=root", "--group=root", "--log-facility=-", "--local=/test/"],
            stdout=open(log, "w"), stderr=subprocess.STDOUT)
        for _ in range(100):
            with open(log) as f:
                if "started" in f.read():
                    return
            if self.dns.poll() is not None:
                raise RuntimeError("dnsmasq ended; see " + log)
            time.sleep(0.1)
        raise RuntimeError("dnsmasq did not start; see " + log)

    def remove(self):
        if self.dns is not None and self.dns.poll() is None:
            self.dns.terminate()
            self.dns.wait()
        for ns in self.nodes:
            shutil.rmtree(os.path.join("/etc/netns", ns), ignore_errors=True)
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "delete", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.made = []


class Node:
    """One lumerk-test-node process, driven through its standard input and
    output; its standard error (the log) goes to a file."""

    def __init__(self, program, netns, config, log, level):
        self.log = log
        env = dict(os.environ, LUMERK_LOG=level)
        self.err = open(log, "w")
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, program, config], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, env=env, bufsize=0)
        self.buffer = b""

    def read_reply(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 1:]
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
            self.buffer += chunk

    def ask(self, line, timeout=30):
        self.proc.stdin.write((line + "\n").encode())
        reply = self.read_reply(timeout)
        if reply is None:
            raise RuntimeError("no reply to %r; log %s" % (line, self.log))
        return reply

    def quit(self):
        """Sends quit; the time the reply came."""
        self.ask("quit")
        sent = time.monotonic()
        self.proc.stdin.close()
        return sent

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()


class Network:
    def __init__(self, program, folder, lab):
        self.program = program
        self.folder = folder
        self.lab = lab
        self.nodes = [None] * NODES
        self.ids = [None] * NODES
        self.hellos = [None] * NODES
        self.starts = [0] * NODES

    def config(self, i):
        data = os.path.join(self.folder, "node%d" % i)
        os.makedirs(data, exist_ok=True)
        detect = False if i == 0 else (True if i == SUBJECT else None)
        config = {
            "data_directory": data,
            "namespace": "node%d" % i,
            "bootstrap": [BOOTSTRAP_NAME],
            "bootstrap_keys": [],
            "address_types": ["ipv4"],
            "detect_address_changes": detect,
        }
        path = os.path.join(self.folder, "node%d.json" % i)
        with open(path, "w") as f:
            json.dump(config, f)
        return path

    def launch(self, i):
        self.starts[i] += 1
        log = os.path.join(self.folder, "node%d-%d.log" % (i, self.starts[i]))
        level = "debug" if i == SUBJECT else "info"
        self.nodes[i] = Node(self.program, self.lab.nodes[i], self.config(i), log, level)

    def hello(self, i):
        hello = self.nodes[i].read_reply(60)
        if not hello or hello.get("event") != "started":
            raise RuntimeError("node %d did not start: %r; log %s" % (i, hello, self.nodes[i].log))
        self.hellos[i] = hello
        self.ids[i] = hello["node_id"]

    def start(self, i):
        self.launch(i)
        self.hello(i)

    def start_all(self):
        """Every node at once (the same keys, folders and ports as before)."""
        for i in range(NODES):
            self.launch(i)
        for i in range(NODES):
            self.hello(i)

    def record(self, i):
        """Node i's version-1 bootstrap record: its key, address and ports."""
        ports = {}
        deadline = time.monotonic() + 30
        while not ("udp" in ports and "tcp" in ports) and time.monotonic() < deadline:
            for d in self.nodes[i].ask("info").get("dial_info", []):
                protocol, socket = d.split("|", 1)
                ports[protocol] = socket.rsplit(":", 1)[1]
            time.sleep(0.25)
        return "1|ENV0|%s|%s|U%s,T%s|%d|%s" % (self.hellos[i]["public_key"], node_address(i), ports["udp"],
                                                ports["tcp"], int(time.time()), UNCHECKED_SIGNATURE)

    def published(self, i):
        return bool(self.nodes[i].ask("info").get("published"))

    def known(self, i):
        table = self.nodes[i].ask("table")
        return {e["node_id"] for e in table.get("entries", [])}

    def wait_for(self, what, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.25)
        return what()

    def subject_ready(self):
        """The subject publishes and knows every peer (so it counts five
        nodes when its table empties)."""
        if not self.published(SUBJECT):
            return False
        known = self.known(SUBJECT)
        return all(self.ids[j] in known for j in range(NODES) if j != SUBJECT)

    def stop_all(self):
        for node in self.nodes:
            if node is None:
                continue
            try:
                node.quit()
            except Exception:
                pass
            if node.wait(30) is None:
                node.kill()
            node.kill()


def detach_lines(text):
    """The log lines from the detach of the last shut-down on."""
    begin = text.rfind("Lumerk API shutting down")
    return text[begin:] if begin >= 0 else ""


def wait_for_line(node, line, since, limit):
    """When `line` appeared in the node's log after offset `since` (polled
    every 20 ms), or None."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if line in node.log_text()[since:]:
            return time.monotonic()
        time.sleep(0.02)
    return None


def repetition(net, n, delay_s):
    subject = net.nodes[SUBJECT]
    # Stream connections to two peers, so that the subject's table holds
    # some when the peers go.
    # A peer started a moment ago may not answer yet: the next one is asked.
    connected = 0
    for k in range(20):
        if connected == 2:
            break
        peer = 1 + (n + k) % (NODES - 2)
        if subject.ask("status %s tcp" % net.ids[peer]).get("answered"):
            connected += 1
        else:
            time.sleep(0.5)
    if connected < 2:
        raise RuntimeError("the subject's status questions over TCP are not answered; log %s" % subject.log)

    # Every other node quits at once, as when the whole network is taken
    # down: the subject's connections end and its table empties.
    before = len(subject.log_text())
    for i in range(NODES):
        if i != SUBJECT:
            net.nodes[i].quit()
    emptied = wait_for_line(subject, "Connection table is empty", before, 10)
    time.sleep(delay_s)

    since = len(subject.log_text())
    asked = subject.quit()
    detached_at = wait_for_line(subject, "Detach successful", since, 60)
    code = subject.wait(60)
    for i in range(NODES):
        if net.nodes[i].wait(60) is None:
            print("node %d did not end; log %s" % (i, net.nodes[i].log), flush=True)
        net.nodes[i].kill()
    lines = detach_lines(subject.log_text())
    took = None if detached_at is None else detached_at - asked
    detached = took is not None and took <= DETACH_LIMIT_S and code == 0
    begun = lines.find("Detaching...")
    republished = begun >= 0 and "Published new peer info" in lines[begun:]
    confirmed_after = begun >= 0 and "DialInfo discovery finished" in lines[begun:]
    note = "delay %.3f s, table emptied %s, quit to Detached %s, exit %s%s%s" % (
        delay_s, "yes" if emptied else "not seen", "%.2f s" % took if took is not None else "never", code,
        ", republished after the detach began" if republished else "",
        ", a confirmation finished after the detach began" if confirmed_after else "")
    if not detached:
        note += "; log " + subject.log

    net.start_all()
    if not net.wait_for(net.subject_ready, 120):
        raise RuntimeError("the subject did not publish again; log %s" % net.nodes[SUBJECT].log)
    return detached and not republished, note


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", help="the lumerk-test-node program")
    parser.add_argument("--repetitions", type=int, default=50)
    parser.add_argument("--keep", action="store_true", help="keep the folder of logs")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("network namespaces need root")
    program = os.path.abspath(args.program)
    folder = tempfile.mkdtemp(prefix="lumerk-shutdown-")
    lab = Lab(folder)
    net = Network(program, folder, lab)
    passed = 0
    try:
        lab.make()
        for i in range(LISTED):
            net.start(i)
        lab.start_dns([net.record(i) for i in range(LISTED)])
        for i in range(LISTED, NODES):
            net.start(i)
        if not net.wait_for(net.subject_ready, 180):
            raise RuntimeError("the subject did not publish; log %s" % net.nodes[SUBJECT].log)
        for n in range(args.repetitions):
            # Across the second between two ticks, in steps that fall on
            # different points of it.
            delay = (n * 0.047) % 1.2
            ok, note = repetition(net, n, delay)
            passed += ok
            print("%2d %s %s" % (n + 1, "ok  " if ok else "FAIL", note), flush=True)
    finally:
        net.stop_all()
        lab.remove()
        print("logs in " + folder if args.keep else "", flush=True)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    print("%d of %d repetitions: Detached within %.0f s, nothing published after the detach began" %
          (passed, args.repetitions, DETACH_LIMIT_S))
    sys.exit(0 if passed == args.repetitions else 1)


if __name__ == "__main__":
    main()
