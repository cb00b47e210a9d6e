"""An HTTPS server on loopback for the update check's tests.

Usage: manifest_server.py DIR. Makes, with openssl, a certificate authority
(DIR/ca.pem), a certificate for "localhost" and one for "otherhost" that it
signs, and a "localhost" certificate of a second, unknown authority; serves
each on its own port of 127.0.0.1 and prints the three ports on one line.

A request for /CASE/... answers from DIR/cases: CASE.status (the status
code, 200 when absent), CASE.body (the body) and CASE.location (a Location
header). Two cases are built in: "stall" sends nothing for two minutes, and
"stream" sends an endless body with no length. Every request is appended to
DIR/requests.log as one JSON line (path, accept, user_agent).
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(name, cwd):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-days", "2", "-subj", f"/CN=Test {name} authority", cwd=cwd)


def make_certificate(name, host, authority, cwd):
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={host}", cwd=cwd)
    with open(os.path.join(cwd, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{host}\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{authority}.pem", "-CAkey", f"{authority}.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=cwd)


class Handler(http.server.BaseHTTPRequestHandler):
    root = ""
    log_lock = threading.Lock()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        with Handler.log_lock, open(os.path.join(self.root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept"),
                                  "user_agent": self.headers.get("User-Agent")}) + "\n")
        case = self.path.strip("/").split("/")[0]
        if case == "stall":
            time.sleep(120)
            return
        if case == "stream":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            chunk = b" " * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        base = os.path.join(self.root, "cases", case)

        def read(suffix):
            try:
                with open(base + suffix, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return None

        status = read(".status")
        body = read(".body") or b""
        location = read(".location")
        self.send_response(int(status) if status else 200)
        if location:
            self.send_header("Location", location.decode())
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(certificate, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    root = sys.argv[1]
    Handler.root = root
    os.makedirs(os.path.join(root, "cases"), exist_ok=True)
    make_authority("ca", root)
    make_authority("rogue", root)
    make_certificate("localhost", "localhost", "ca", root)
    make_certificate("otherhost", "otherhost", "ca", root)
    make_certificate("rogue-localhost", "localhost", "rogue", root)
    ports = [serve(os.path.join(root, f"{name}.pem"), os.path.join(root, f"{name}.key"))
             for name in ("localhost", "otherhost", "rogue-localhost")]
    print(" ".join(str(p) for p in ports), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
