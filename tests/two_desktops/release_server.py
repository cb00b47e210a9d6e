"""A local release server for the update cases: a certificate authority and
a server certificate for 127.0.0.1 made here with openssl, a minisign key
pair made with Debian's minisign, the package signed with it, the release
manifest naming it for "linux-x86_64", all served over HTTPS on the
loopback of a desktop's network namespace.

The program of a test build is told where the manifest is, which key signs
the releases and which CA to trust through its environment
(`program_env`); a release build reads none of it.

`tamper()` changes one byte of the served package (its signature stays the
old one); `stall()` stops the server process, so that it accepts
connections and never answers, and `resume()` lets it go on.

Run as a program (`serve`), it is the server itself, started by
`ReleaseServer.start` inside the namespace.
"""

from __future__ import annotations

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "rig"))

from desktop_rig import stop_process  # noqa: E402

PORT = 8443
HOST = "127.0.0.1"
MANIFEST_PATH = "/downloads/messenger/latest.json"
PACKAGE_PATH = "/downloads/messenger/tarnwick-messenger-linux-x86_64"
TARGET = "linux-x86_64"
MINISIGN = "/usr/bin/minisign"
OPENSSL = "/usr/bin/openssl"


class ReleaseError(RuntimeError):
    """The release could not be made or the server did not come up."""


def missing_programs() -> list:
    missing = []
    for program, package in ((MINISIGN, "minisign"), (OPENSSL, "openssl"), ("objcopy", "binutils")):
        if shutil.which(program) is None:
            missing.append(f"{Path(program).name} (package {package})")
    return missing


def _run(args, log: Path, **kwargs) -> None:
    with open(log, "a") as out:
        out.write("$ " + " ".join(str(a) for a in args) + "\n")
        out.flush()
        done = subprocess.run([str(a) for a in args], stdout=out, stderr=out, stdin=subprocess.DEVNULL, **kwargs)
    if done.returncode != 0:
        raise ReleaseError("failed: " + " ".join(str(a) for a in args) + f" (see {log})")


class ReleaseServer:
    """The release of `version` with `program` as its package, served in
    the namespace `netns`; its files under `folder`."""

    def __init__(self, folder: Path, netns: str, program: str, version: str = "1.0.10"):
        self.folder = Path(folder)
        self.netns = netns
        self.program = program
        self.version = version
        self.log = self.folder / "release.log"
        self.root = self.folder / "www"
        self.proc: Optional[subprocess.Popen] = None
        self.requests_log = self.folder / "requests.log"

    # -- the release --

    @property
    def endpoint(self) -> str:
        return f"https://{HOST}:{PORT}{MANIFEST_PATH}"

    @property
    def package_file(self) -> Path:
        return self.root / PACKAGE_PATH.lstrip("/")

    @property
    def ca_file(self) -> Path:
        return self.folder / "ca.pem"

    def public_key(self) -> str:
        """The release key setting: the Base64 of the public-key file."""
        return base64.b64encode((self.folder / "release.pub").read_bytes()).decode()

    def program_env(self) -> dict:
        return {"TARNWICK_TEST_UPDATE_ENDPOINT": self.endpoint, "TARNWICK_TEST_UPDATE_PUBKEY": self.public_key(),
                "TARNWICK_TEST_UPDATE_CA_FILE": str(self.ca_file)}

    def make(self) -> "ReleaseServer":
        """The CA, the server's certificate, the key pair, the package (the
        program without its debug sections: the same code, a third of the
        bytes), its signature and the manifest."""
        self.folder.mkdir(parents=True, exist_ok=True)
        self._make_certificates()
        f = self.folder
        _run([MINISIGN, "-G", "-W", "-p", f / "release.pub", "-s", f / "release.key"], self.log)
        self.package_file.parent.mkdir(parents=True, exist_ok=True)
        _run(["objcopy", "--strip-debug", self.program, self.package_file], self.log)
        _run([MINISIGN, "-S", "-s", f / "release.key", "-m", self.package_file, "-x", f / "package.minisig",
              "-t", f"Tarnwick Messenger {self.version} for {TARGET}"], self.log)
        signature = base64.b64encode((f / "package.minisig").read_bytes()).decode()
        manifest = {
            "version": self.version,
            "notes": f"Tarnwick Messenger {self.version}",
            "pub_date": "2026-12-01T08:05:00Z",
            "platforms": {TARGET: {"url": f"https://{HOST}:{PORT}{PACKAGE_PATH}", "signature": signature}},
        }
        (self.root / MANIFEST_PATH.lstrip("/")).write_text(json.dumps(manifest, indent=2) + "\n")
        return self

    def _make_certificates(self) -> None:
        f = self.folder
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run([OPENSSL, "req", "-x509", *ec, "-keyout", f / "ca.key", "-out", self.ca_file, "-days", "2",
              "-subj", "/CN=Tarnwick test release CA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], self.log)
        _run([OPENSSL, "req", *ec, "-keyout", f / "server.key", "-out", f / "server.csr",
              "-subj", f"/CN={HOST}"], self.log)
        (f / "server.ext").write_text(f"subjectAltName=IP:{HOST}\nextendedKeyUsage=serverAuth\n"
                                      "basicConstraints=critical,CA:FALSE\n")
        _run([OPENSSL, "x509", "-req", "-in", f / "server.csr", "-CA", self.ca_file, "-CAkey", f / "ca.key",
              "-CAcreateserial", "-out", f / "server.pem", "-days", "2", "-extfile", f / "server.ext"], self.log)

    def tamper(self, offset: Optional[int] = None) -> int:
        """One byte of the served package changed (in the middle unless
        `offset` is given); the offset."""
        data = bytearray(self.package_file.read_bytes())
        at = len(data) // 2 if offset is None else offset
        data[at] ^= 0x01
        self.package_file.write_bytes(bytes(data))
        return at

    # -- the server --

    def start(self, ip: str) -> "ReleaseServer":
        """The server in the namespace (`ip` is the ip program), once it
        listens."""
        log = open(self.folder / "server.log", "ab")
        self.proc = subprocess.Popen(
            [ip, "netns", "exec", self.netns, sys.executable, str(Path(__file__).resolve()), "serve",
             "--root", str(self.root), "--cert", str(self.folder / "server.pem"),
             "--key", str(self.folder / "server.key"), "--requests", str(self.requests_log)],
            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        line = self.proc.stdout.readline().decode().strip()
        if line != "listening":
            self.stop()
            raise ReleaseError(f"the release server did not start: {line!r}; see {self.folder / 'server.log'}")
        return self

    def requests(self) -> list:
        """The paths asked for, in their order."""
        if not self.requests_log.exists():
            return []
        return self.requests_log.read_text().split()

    def stall(self) -> None:
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self.proc.send_signal(signal.SIGCONT)

    def stop(self) -> None:
        """The server stopped and the package (the size of the program)
        removed; the manifest, the keys and the logs stay."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGCONT)
            stop_process(self.proc)
            self.proc.stdout.close()
            self.proc = None
        self.package_file.unlink(missing_ok=True)


def serve(root: str, cert: str, key: str, requests: str) -> None:
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            with open(requests, "a") as out:
                out.write(self.path + "\n")
            super().do_GET()

        def log_message(self, format, *args):
            sys.stderr.write("%s\n" % (format % args))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer((HOST, PORT), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["serve"])
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--requests", required=True)
    a = parser.parse_args()
    serve(a.root, a.cert, a.key, a.requests)
