// Opening and closing the page's windows, native and in-page, and the
// document title of each window mode.

import { nativeCall } from "./bridge.js";
import { els } from "./dom.js";
import { hooks } from "./hooks.js";
import { desktopDocumentTitle, signedInWindows } from "./params.js";
import { state } from "./state.js";
import { groupMessage, settingsMessage, toast } from "./views.js";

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
  hooks.closeAllChats();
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
    hooks.restoreWindowGeometry(els.buddyWindow, "roster", false);
    hooks.watchWindowGeometry(els.buddyWindow, "roster", false);
    hooks.restoreSectionStates();
  }
}

// Shows an in-page window at its stored place, watched and in front.
function showSurface(win, geometryKey) {
  if (win) win.hidden = false;
  hooks.restoreWindowGeometry(win, geometryKey, true);
  hooks.watchWindowGeometry(win, geometryKey, true);
  hooks.bringToFront(win);
}

export function openSettingsSurface() {
  if (state.desktopMode === "roster") {
    openDesktopUtility("settings");
    return;
  }
  hooks.applySettings();
  showSurface(els.settingsWindow, "settings");
  settingsMessage("");
  hooks.refreshIdentitySettings();
  Promise.resolve()
    .then(() => hooks.refreshDiagnostics())
    .catch(() => {});
}

export function closeSettingsSurface() {
  hooks.applySettings();
  settingsMessage("");
  hooks.saveWindowGeometry(els.settingsWindow, "settings", true);
  closeDesktopChildOrHide(els.settingsWindow);
}

export function openGroupCreateSurface() {
  if (state.desktopMode === "roster") {
    openDesktopUtility("group-create");
    return;
  }
  showSurface(els.groupCreateWindow, "group-create");
  groupMessage("");
  hooks.renderGroupPicker();
}

export function closeGroupCreateSurface() {
  hooks.saveWindowGeometry(els.groupCreateWindow, "group-create", true);
  closeDesktopChildOrHide(els.groupCreateWindow);
}
