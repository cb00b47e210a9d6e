// The page's windows: which of the static ones each window mode shows
// signed in and signed out (following the state's "session" part), opening
// and closing native windows, and the document title of each mode.

import { nativeCall } from "./bridge.js";
import { bringToFront, restoreWindowGeometry, watchWindowGeometry } from "./chrome.js";
import { closeAllChats } from "./conversations.js";
import { els } from "./dom.js";
import { desktopDocumentTitle, signedInWindows } from "./params.js";
import { state, subscribe } from "./state.js";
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

// The signed-out view of every mode: the sign-in window alone, every
// conversation closed and the conversation layer emptied.
export function showSignedOutWindows() {
  for (const id of STATIC_WINDOWS) {
    if (els[id]) els[id].hidden = id !== "authWindow";
  }
  closeAllChats();
  els.desktop?.replaceChildren();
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

// Until the start has decided between signed in and signed out, the
// window shows the frame of the mode's own window (its title bar, whose
// controls work) and nothing of either view; the sign-in window is hidden.
export function showLoadingFrame() {
  const frame = new Set(signedInWindows(state.desktopMode));
  for (const id of STATIC_WINDOWS) {
    const win = els[id];
    if (!win) continue;
    win.hidden = !frame.has(id);
    win.classList.toggle("loading-frame", frame.has(id));
  }
}

function endLoading() {
  for (const id of STATIC_WINDOWS) els[id]?.classList.remove("loading-frame");
  els.appShell?.removeAttribute("aria-busy");
}

export function bindWindows() {
  subscribe("session", ({ phase }) => {
    if (phase === "signed-out") {
      showSignedOutWindows();
      endLoading();
    }
    if (phase !== "signed-in") return;
    showSignedInWindows();
    updateDesktopDocumentTitle();
    endLoading();
  });
}
