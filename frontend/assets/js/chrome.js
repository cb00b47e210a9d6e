// The title bars' work: in a window mode the pin, the window-control buttons
// and title-bar dragging go to the host's window commands, and the roster and
// conversation windows ask once for their compact geometry; in the plain page
// the floating windows keep their size and place, stack, stay inside the
// viewport and drag by their title bars.

import { nativeCall } from "./bridge.js";
import {
  NARROW_QUERY,
  alwaysOnTopKey,
  clampPosition,
  compactGeometryKey,
  geometryRecord,
  geometrySuffix,
  isRecord,
  restoreBounds,
} from "./geometry-logic.js";
import { state } from "./state.js";
import { readLocalJson, storageGet, storageLookup, storageSet, userStorageKey, writeLocalJson } from "./storage.js";
import { toast } from "./views.js";

const PUSHPIN = "\u{1F4CC}";
const NOT_A_DRAG_START = "button, input, select, textarea, a";

function narrowViewport() {
  try {
    return window.matchMedia(NARROW_QUERY).matches;
  } catch {
    return false;
  }
}

function viewport() {
  return { width: window.innerWidth, height: window.innerHeight };
}

function displayed(win) {
  return Boolean(win) && !win.hidden && win.getClientRects().length > 0;
}

// ---- native window chrome ----

function showPin(pin, on) {
  pin.classList.toggle("is-active", on);
  pin.setAttribute("aria-pressed", on ? "true" : "false");
  pin.title = on ? "Always on Top: On" : "Always on Top: Off";
}

export function ensureAlwaysOnTopButton(titlebar) {
  const group = titlebar?.querySelector(".native-window-controls");
  if (!group) return null;
  let pin = group.querySelector(".window-pin");
  if (!pin) {
    pin = document.createElement("button");
    pin.type = "button";
    pin.className = "chrome-btn window-pin";
    pin.textContent = PUSHPIN;
    pin.setAttribute("aria-label", "Always on Top");
    group.prepend(pin);
  }
  if (pin.dataset.nativePinBound === "1") return pin;
  pin.dataset.nativePinBound = "1";

  const key = alwaysOnTopKey(state);
  const on = storageGet(key) === "1";
  showPin(pin, on);
  nativeCall("desktop_set_always_on_top", { enabled: on }).catch(() => {});

  pin.addEventListener("click", (event) => {
    event.stopPropagation();
    const wanted = pin.getAttribute("aria-pressed") !== "true";
    nativeCall("desktop_set_always_on_top", { enabled: wanted }).then(
      (applied) => {
        const now = applied === true;
        storageSet(key, now ? "1" : "0");
        showPin(pin, now);
      },
      (error) => toast(error.message, true),
    );
  });
  return pin;
}

export function bindNativeWindowChrome(root = document) {
  if (!state.isDesktopShell || !root) return;
  const titlebars = Array.from(root.querySelectorAll(".titlebar"));
  for (const titlebar of titlebars) ensureAlwaysOnTopButton(titlebar);

  for (const control of root.querySelectorAll("[data-window-action]")) {
    if (control.dataset.nativeControlBound === "1") continue;
    control.dataset.nativeControlBound = "1";
    control.addEventListener("click", (event) => {
      event.stopPropagation();
      nativeCall("desktop_window_control", { action: control.dataset.windowAction })
        .catch((error) => toast(error.message, true));
    });
  }

  for (const titlebar of titlebars) {
    if (titlebar.dataset.nativeDragBound === "1") continue;
    titlebar.dataset.nativeDragBound = "1";
    titlebar.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest(NOT_A_DRAG_START)) return;
      nativeCall("desktop_window_control", { action: "drag" }).catch(() => {});
    });
  }
}

// Asked once per roster or conversation window for the life of the storage;
// a failure asks again at the next start, an unreadable storage never asks.
export function applyV043CompactGeometryOnce() {
  const key = compactGeometryKey(state);
  if (key === null) return;
  const stored = storageLookup(key);
  if (stored === undefined || stored === "1") return;
  nativeCall("desktop_apply_v043_geometry", { mode: state.desktopMode }).then(
    () => storageSet(key, "1"),
    () => {},
  );
}

// ---- in-page geometry ----

export function saveWindowGeometry(win, windowKey, includePosition = true) {
  if (!state.currentUser || narrowViewport() || !displayed(win)) return;
  const key = userStorageKey(geometrySuffix(windowKey));
  writeLocalJson(key, geometryRecord(win.getBoundingClientRect(), includePosition));
}

export function restoreWindowGeometry(win, windowKey, includePosition = true) {
  if (!win || !state.currentUser || narrowViewport()) return false;
  const record = readLocalJson(userStorageKey(geometrySuffix(windowKey)));
  if (!isRecord(record)) return false;
  const bounds = restoreBounds(record, viewport(), includePosition);
  if (bounds.width !== undefined) win.style.width = `${bounds.width}px`;
  if (bounds.height !== undefined) win.style.height = `${bounds.height}px`;
  if (bounds.left !== undefined) {
    win.style.left = `${bounds.left}px`;
    win.style.top = `${bounds.top}px`;
    win.style.transform = "none";
    requestAnimationFrame(() => clampWindow(win));
  }
  return true;
}

const observers = new WeakMap();

export function watchWindowGeometry(win, windowKey, includePosition = true) {
  if (!win) return;
  win.dataset.geometryKey = windowKey;
  win.dataset.geometryIncludePosition = includePosition ? "1" : "0";
  if (win.dataset.geometryWatch === windowKey) return;
  win.dataset.geometryWatch = windowKey;
  if (typeof ResizeObserver !== "function") return;
  observers.get(win)?.disconnect();
  const observer = new ResizeObserver(() => saveWindowGeometry(win, windowKey, includePosition));
  observer.observe(win);
  observers.set(win, observer);
}

export function bringToFront(win) {
  if (!win) return;
  state.zCounter += 1;
  win.style.zIndex = String(state.zCounter);
}

export function clampWindow(win) {
  if (!displayed(win)) return;
  const place = clampPosition(win.getBoundingClientRect(), viewport());
  // The rendered place is where the clamp starts from, so a centring
  // translation goes with it.
  win.style.transform = "none";
  win.style.left = `${place.left}px`;
  win.style.top = `${place.top}px`;
}

const draggable = new WeakSet();

export function enableDrag(win, handle = win?.querySelector(".titlebar")) {
  if (state.isDesktopShell || !win || !handle || draggable.has(win)) return;
  draggable.add(win);
  let drag = null;
  handle.addEventListener("mousedown", (event) => {
    if (narrowViewport() || event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("button")) return;
    const rect = win.getBoundingClientRect();
    drag = { dx: event.clientX - rect.left, dy: event.clientY - rect.top };
    bringToFront(win);
    event.preventDefault();
  });
  document.addEventListener("mousemove", (event) => {
    if (!drag) return;
    win.style.transform = "none";
    win.style.left = `${event.clientX - drag.dx}px`;
    win.style.top = `${event.clientY - drag.dy}px`;
    clampWindow(win);
  });
  document.addEventListener("mouseup", () => {
    if (!drag) return;
    drag = null;
    const key = win.dataset.geometryKey;
    if (key) saveWindowGeometry(win, key, win.dataset.geometryIncludePosition !== "0");
  });
}
