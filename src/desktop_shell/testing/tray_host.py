"""A tray host for the shell tests: a StatusNotifierWatcher of our own on the
rig's private session bus. Indicators register with it; a test reads each
item's properties and its menu (the dbusmenu layout: labels, enabled state,
separators) and clicks menu items or asks for the secondary activation, all
over D-Bus as a desktop's tray would.

Runs its own GLib main loop on a thread; every method may be called from the
test's thread.
"""

from __future__ import annotations

import threading
from typing import Optional

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
# A call waits for the program's answer as long as the rigs wait for a
# program to answer at all: the menu and the item's properties are answered
# on the program's main loop, which a machine short of processors and memory
# can keep from running for tens of seconds.
CALL_TIMEOUT_MS = 120000

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class TrayHost:
    def __init__(self, bus_address: str):
        self.bus_address = bus_address
        self._items: list[tuple[str, str]] = []  # (bus name, object path)
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._context = GLib.MainContext()
        self._loop = GLib.MainLoop(self._context)
        self._thread: Optional[threading.Thread] = None
        self.connection: Optional[Gio.DBusConnection] = None
        self._error: Optional[str] = None
        self._labels: list[tuple[str, int, str]] = []  # (sender, entry id, label)

    # -- life --

    def start(self, timeout: float = 60.0) -> None:
        self._thread = threading.Thread(target=self._run, name="tray-host", daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout) or self._error:
            raise RuntimeError(f"tray host did not start: {self._error}")

    def stop(self) -> None:
        if self._thread:
            self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
            self._thread.join(timeout=30)
            self._thread = None

    def release(self) -> None:
        """After stop: leaves the bus, so the watcher's name has no owner."""
        if self.connection is not None:
            self.connection.close_sync(None)
            self.connection = None

    def _run(self) -> None:
        self._context.push_thread_default()
        try:
            self.connection = Gio.DBusConnection.new_for_address_sync(
                self.bus_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.connection.register_object(WATCHER_PATH, info, self._on_call,
                                            self._on_get_property, None)
            owned = self.connection.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", GLib.Variant("(su)", (WATCHER_NAME, 4)),
                GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
            if owned.unpack()[0] != 1:
                raise RuntimeError("the watcher's name is taken")
            self.connection.signal_subscribe(None, MENU_INTERFACE, "ItemsPropertiesUpdated", None, None,
                                             Gio.DBusSignalFlags.NONE, self._on_properties_updated)
        except Exception as e:  # reported by start()
            self._error = str(e)
            self._ready.set()
            return
        self._ready.set()
        self._loop.run()
        self._context.pop_thread_default()

    def _on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self._lock:
                if item not in self._items:
                    self._items.append(item)
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME,
                                   "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (item[0] + item[1],)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_properties_updated(self, connection, sender, path, interface, signal, params):
        updated, _removed = params.unpack()
        with self._lock:
            for entry_id, props in updated:
                if "label" in props:
                    self._labels.append((sender, entry_id, props["label"]))

    def _on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [a + b for a, b in self._items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    # -- reading and clicking --

    def items(self) -> list[tuple[str, str]]:
        with self._lock:
            return list(self._items)

    def _call(self, name, path, interface, method, params, reply_type):
        return self.connection.call_sync(
            name, path, interface, method, params,
            GLib.VariantType(reply_type) if reply_type else None,
            Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)

    def properties(self, item: tuple[str, str]) -> dict:
        reply = self._call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                           GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")
        return reply.unpack()[0]

    def menu(self, item: tuple[str, str]) -> list[dict]:
        """The top-level menu entries: {"id", "label", "enabled", "separator",
        "visible"} each."""
        menu_path = self.properties(item)["Menu"]
        reply = self._call(item[0], menu_path, MENU_INTERFACE, "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _revision, (_root, _props, children) = reply.unpack()
        entries = []
        for child in children:
            cid, props, _grandchildren = child
            entries.append({
                "id": cid,
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "separator": props.get("type") == "separator",
                "visible": props.get("visible", True),
                "shortcut": props.get("shortcut"),
            })
        return entries

    def click(self, item: tuple[str, str], label: str) -> None:
        """Clicks the menu entry whose label is `label`."""
        entry = next((e for e in self.menu(item) if e["label"] == label), None)
        if entry is None:
            raise AssertionError(f"no tray menu entry {label!r}")
        menu_path = self.properties(item)["Menu"]
        self._call(item[0], menu_path, MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)),
                   None)

    def label_changes(self) -> list[tuple[str, int, str]]:
        """Every label change the menus announced, oldest first: (sender's
        unique name, entry id, new label). Kept after a program ends."""
        with self._lock:
            return list(self._labels)

    def click_unanswered(self, item: tuple[str, str], label: str, times: int = 1) -> None:
        """Clicks the entry `times` times at once, waiting for no answer (the
        program may be gone before it would answer)."""
        entry = next((e for e in self.menu(item) if e["label"] == label), None)
        if entry is None:
            raise AssertionError(f"no tray menu entry {label!r}")
        menu_path = self.properties(item)["Menu"]
        for _ in range(times):
            message = Gio.DBusMessage.new_method_call(item[0], menu_path, MENU_INTERFACE, "Event")
            message.set_body(GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)))
            message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
            self.connection.send_message(message, Gio.DBusSendMessageFlags.NONE)
        self.connection.flush_sync(None)

    def secondary_activate(self, item: tuple[str, str]) -> None:
        self._call(item[0], item[1], ITEM_INTERFACE, "SecondaryActivate",
                   GLib.Variant("(ii)", (0, 0)), None)
