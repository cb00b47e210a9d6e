// The document and window listeners bound once at start, and the install
// button.

import { els } from "./dom.js";
import { bindFitTitles } from "./fit.js";
import { hooks } from "./hooks.js";
import { bindActivityListeners, bindSessionButtons } from "./session.js";
import { state } from "./state.js";
import {
  closeGroupCreateSurface,
  closeSettingsSurface,
  openGroupCreateSurface,
  openSettingsSurface,
} from "./windows.js";

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindDocumentListeners(win, doc) {
  bindActivityListeners(win, doc);
  bindSessionButtons();
  bindFitTitles(doc);

  doc.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const menu = state.activeMenu;
    const inMenu = menu && target && menu.contains(target);
    if (!inMenu && !target?.closest(".mini-btn, .chat-menu, .msg-menu")) hooks.closeActionMenu();
    if (!target?.closest(".emoticon-palette, .emoticon-toggle")) hooks.closeEmoticonPalettes();
  });

  win.addEventListener("resize", () => {
    for (const chat of state.chats.values()) hooks.clampWindow(chat?.element ?? chat);
  });

  win.addEventListener("beforeinstallprompt", (event) => {
    event.preventDefault();
    state.deferredInstallPrompt = event;
    if (els.installButton) els.installButton.hidden = false;
  });

  // Escape in the settings window is its Cancel. An open dialog or menu
  // takes the key first (the dialogs stop it in the capture phase).
  doc.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    const settings = els.settingsWindow;
    if (!settings || settings.hidden || !state.currentUser) return;
    const target = event.target instanceof Element ? event.target : null;
    if (state.desktopMode !== "settings" && !settings.contains(target)) return;
    event.preventDefault();
    closeSettingsSurface();
  });

  on(els.muteAllButton, "click", () => hooks.toggleMuteAll());
  on(els.settingsClose, "click", closeSettingsSurface);
  on(els.settingsCancel, "click", closeSettingsSurface);
  on(els.groupCreateClose, "click", closeGroupCreateSurface);
  on(els.desktopSettingsButton, "click", openSettingsSurface);
  on(els.desktopCreateGroupButton, "click", openGroupCreateSurface);
}

export function bindInstallButton() {
  on(els.installButton, "click", async () => {
    const prompt = state.deferredInstallPrompt;
    if (!prompt) return;
    state.deferredInstallPrompt = null;
    try {
      prompt.prompt();
      await prompt.userChoice;
    } catch {
      // the user's choice is not needed
    }
    if (els.installButton) els.installButton.hidden = true;
  });
}
