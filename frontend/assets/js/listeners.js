// The document and window listeners bound once at start, and the install
// button.

import { clampWindow } from "./chrome.js";
import { els } from "./dom.js";
import { bindFitTitles } from "./fit.js";
import { closeActionMenu } from "./menu.js";
import { closeAllEmoticonPalettes } from "./richtext.js";
import { bindActivityListeners, bindSessionButtons } from "./session.js";
import { state } from "./state.js";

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
    if (!inMenu && !target?.closest(".mini-btn, .chat-menu, .msg-menu")) closeActionMenu();
    if (!target?.closest(".emoticon-palette, .emoticon-toggle")) closeAllEmoticonPalettes();
  });

  win.addEventListener("resize", () => {
    for (const chat of state.chats.values()) clampWindow(chat.window);
  });

  win.addEventListener("beforeinstallprompt", (event) => {
    event.preventDefault();
    state.deferredInstallPrompt = event;
    if (els.installButton) els.installButton.hidden = false;
  });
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
