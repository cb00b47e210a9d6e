// The title bars' work in a window mode: the pin, the window-control
// buttons and title-bar dragging go to the host's window commands, and the
// roster and conversation windows ask once for their compact geometry (the
// plain page's floating windows are windows.js's).

import { nativeCall } from "./bridge.js";
import { alwaysOnTopKey, compactGeometryKey } from "./geometry-logic.js";
import { state } from "./state.js";
import { storageGet, storageLookup, storageSet } from "./storage.js";
import { toast } from "./views.js";

const PUSHPIN = "\u{1F4CC}";
const NOT_A_DRAG_START = "button, input, select, textarea, a";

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

// A control that hid or minimised its window keeps the engine's hover state
// until the pointer moves in the window again, which may be long after the
// window is back: until then it is drawn as not hovered.
let staleHoverWatched = false;
function watchStaleHover() {
  if (staleHoverWatched) return;
  staleHoverWatched = true;
  document.addEventListener("pointermove", () => {
    for (const control of document.querySelectorAll(".is-hover-stale")) control.classList.remove("is-hover-stale");
  }, { passive: true });
}

export function bindNativeWindowChrome(root = document) {
  if (!state.isDesktopShell || !root) return;
  const titlebars = Array.from(root.querySelectorAll(".titlebar"));
  for (const titlebar of titlebars) ensureAlwaysOnTopButton(titlebar);
  watchStaleHover();

  for (const control of root.querySelectorAll("[data-window-action]")) {
    if (control.dataset.nativeControlBound === "1") continue;
    control.dataset.nativeControlBound = "1";
    control.addEventListener("click", (event) => {
      event.stopPropagation();
      control.classList.add("is-hover-stale");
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
