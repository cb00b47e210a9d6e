// The page's windows: which of the static ones each window mode shows
// signed in and signed out (following the state's "session" part), opening
// and closing native windows, the document title of each mode, and in the
// plain page the floating windows' size and place, their stacking, and
// their staying inside the viewport and dragging by their title bars.

import { nativeCall } from "./bridge.js";
import { els } from "./dom.js";
import {
  NARROW_QUERY,
  clampPosition,
  geometryRecord,
  geometrySuffix,
  isRecord,
  restoreBounds,
} from "./geometry-logic.js";
import { desktopDocumentTitle, signedInWindows } from "./params.js";
import { state, subscribe } from "./state.js";
import { readLocalJson, userStorageKey, writeLocalJson } from "./storage.js";
import { toast } from "./views.js";

const STATIC_WINDOWS = ["authWindow", "buddyWindow", "groupCreateWindow", "settingsWindow"];

export async function openDesktopConversation(kind, id, title) {
  try {
    await nativeCall("desktop_open_window", {
      mode: "chat",
      kind,
      id: String(id),
      title: title ? String(title) : "Conversation",
    });
  } catch (error) {
    toast(error.message, true);
  }
}

export async function openDesktopUtility(mode) {
  try {
    await nativeCall("desktop_open_window", { mode });
  } catch (error) {
    toast(error.message, true);
  }
}

export function closeDesktopChildOrHide(windowElement) {
  if (state.isDesktopShell && state.desktopMode !== "roster") {
    nativeCall("desktop_close_current").catch(() => {});
    return;
  }
  if (windowElement) windowElement.hidden = true;
}

export function updateDesktopDocumentTitle() {
  const title = desktopDocumentTitle(state.desktopMode);
  if (title !== null) document.title = title;
}

// The signed-out view of every mode: the sign-in window alone (the
// conversations close with the session, chat.js).
export function showSignedOutWindows() {
  for (const id of STATIC_WINDOWS) {
    if (els[id]) els[id].hidden = id !== "authWindow";
  }
  document.body.classList.add("auth-active");
}

// The static windows the signed-in view shows in this page's mode.
export function showSignedInWindows() {
  const shown = new Set(signedInWindows(state.desktopMode));
  for (const id of STATIC_WINDOWS) {
    if (els[id]) els[id].hidden = !shown.has(id);
  }
  document.body.classList.remove("auth-active");
  if (shown.has("buddyWindow")) {
    restoreWindowGeometry(els.buddyWindow, "roster", false);
    watchWindowGeometry(els.buddyWindow, "roster", false);
  }
}

// Shows an in-page window at its stored place, watched and in front.
export function showSurface(win, geometryKey) {
  if (win) win.hidden = false;
  restoreWindowGeometry(win, geometryKey, true);
  watchWindowGeometry(win, geometryKey, true);
  bringToFront(win);
}

// Until the start has decided between signed in and signed out, and a
// signed-in view has its first refresh, nothing of either view shows, so
// that the first frame painted is the view the user settles on. A start
// kept waiting (a keyring that does not answer yet) shows after a while the
// frame of the mode's own window: its title bar, whose controls work.
export const BUSY_FRAME_DELAY_MS = 1000;
// A first refresh that takes longer than this leaves the signed-in view to
// show what it has.
export const FIRST_REFRESH_WAIT_MS = 5000;
let busyFrameTimer = null;
let firstRefreshTimer = null;
let loadingEnded;
// Settles once the view shows (the start's wait for it has ended).
export const viewUp = new Promise((resolve) => {
  loadingEnded = resolve;
});

export function showLoadingFrame() {
  const frame = new Set(signedInWindows(state.desktopMode));
  for (const id of STATIC_WINDOWS) {
    const win = els[id];
    if (!win) continue;
    win.hidden = !frame.has(id);
    win.classList.toggle("loading-frame", frame.has(id));
  }
  clearTimeout(busyFrameTimer);
  busyFrameTimer = setTimeout(() => {
    busyFrameTimer = null;
    els.appShell?.classList.add("is-waiting");
  }, BUSY_FRAME_DELAY_MS);
}

function endLoading() {
  clearTimeout(busyFrameTimer);
  clearTimeout(firstRefreshTimer);
  busyFrameTimer = null;
  firstRefreshTimer = null;
  for (const id of STATIC_WINDOWS) els[id]?.classList.remove("loading-frame");
  els.appShell?.classList.remove("is-waiting");
  els.appShell?.removeAttribute("aria-busy");
  loadingEnded();
}

// ---- in-page geometry ----

// The stacking of the in-page windows: the last one brought up is on top.
let zCounter = 40;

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
  zCounter += 1;
  win.style.zIndex = String(zCounter);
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

// ---- binding ----

export function bindWindows() {
  subscribe("session", ({ phase }) => {
    if (phase === "signed-out") {
      showSignedOutWindows();
      endLoading();
    }
    if (phase === "signed-in") {
      showSignedInWindows();
      updateDesktopDocumentTitle();
      if (els.appShell?.hasAttribute("aria-busy") && firstRefreshTimer === null) {
        firstRefreshTimer = setTimeout(endLoading, FIRST_REFRESH_WAIT_MS);
      }
    }
    // The signed-in view shows once its first refresh has filled it.
    if (phase === "polling") endLoading();
  });
}
