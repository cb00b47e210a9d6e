"""A loopback HTTP server for the page tests: it serves frontend/ and, in
front of the page's own script, the scripted bridge with the test's set-up.

    server = PageServer(FRONTEND).start()
    server.configure(rules={"desktop_open_window": {"value": None}}, clock=True)
    driver.get(server.url("index.html?desktop=roster"))
"""

from __future__ import annotations

import json
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
FRONTEND = REPO / "frontend"
TEST_PAGES = HERE.parent / "pages"
BUNDLE_ICONS = REPO / "src" / "desktop_shell" / "icons"

PAGE_SCRIPT_TAG = '<script type="module" src="./assets/app.js"></script>'
BRIDGE_TAG = '<script src="/__harness/bridge.js"></script>'

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
    ".mp3": "audio/mpeg",
}


def default_config() -> dict:
    return {"bridge": True, "rules": {}, "clock": False, "storage": "normal", "storageItems": {},
            "keepStorage": False, "audio": "record", "files": {}, "page": {}}


class PageServer:
    def __init__(self, root: Path = FRONTEND):
        self.root = Path(root).resolve()
        self.config = default_config()
        self.requests: list[str] = []
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def configure(self, **changes) -> None:
        """A fresh set-up for the next page load: `bridge` (False: no bridge
        global), `rules`, `clock` (True or a start time in ms), `storage`
        ("normal" or "throw"), `storageItems` (seeded before the page) and
        `keepStorage` (True: what earlier loads stored stays; else the storage
        starts empty), `audio` ("record", "refuse" or "real": see the scripted
        bridge) and `files` (a path such as "/assets/sounds/catalog.json" to
        {"status": 404} or {"body": text}, served in place of frontend/'s file)
        and `page` (what the shell hands the page as the bridge's `page`)."""
        config = default_config()
        unknown = set(changes) - set(config)
        if unknown:
            raise ValueError(f"unknown harness settings {sorted(unknown)}")
        config.update(changes)
        self.config = config

    def url(self, path: str = "index.html") -> str:
        return f"http://127.0.0.1:{self._httpd.server_address[1]}/{path.lstrip('/')}"

    def start(self) -> "PageServer":
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                path = unquote(urlsplit(self.path).path)
                if path == "/__harness/bridge.js":
                    body = ("window.__harnessConfig = " + json.dumps(server.config) + ";\n"
                            + (HERE / "scripted-bridge.js").read_text()).encode()
                    return self._send(body, CONTENT_TYPES[".js"])
                if path.startswith("/__harness/pages/"):
                    return self._file(TEST_PAGES, path[len("/__harness/pages/"):])
                if path.startswith("/__harness/icons/"):
                    return self._file(BUNDLE_ICONS, path[len("/__harness/icons/"):])
                override = server.config["files"].get(path)
                if override is not None:
                    if "body" not in override:
                        return self.send_error(override.get("status", HTTPStatus.NOT_FOUND))
                    return self._send(override["body"].encode(),
                                      CONTENT_TYPES.get(Path(path).suffix, "application/octet-stream"))
                if path in ("", "/"):
                    path = "/index.html"
                if path == "/index.html":
                    html = (server.root / "index.html").read_text()
                    if PAGE_SCRIPT_TAG not in html:
                        return self.send_error(HTTPStatus.INTERNAL_SERVER_ERROR, "page script tag not found")
                    html = html.replace(PAGE_SCRIPT_TAG, BRIDGE_TAG + "\n  " + PAGE_SCRIPT_TAG)
                    return self._send(html.encode(), CONTENT_TYPES[".html"])
                return self._file(server.root, path.lstrip("/"))

            def _file(self, base: Path, relative: str):
                target = (base / relative).resolve()
                if base not in target.parents or not target.is_file():
                    return self.send_error(HTTPStatus.NOT_FOUND)
                self._send(target.read_bytes(),
                           CONTENT_TYPES.get(target.suffix, "application/octet-stream"))

            def _send(self, body: bytes, content_type: str):
                self.send_response(HTTPStatus.OK)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None
