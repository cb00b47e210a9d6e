// The document and window listeners bound once at start, and the install
// button with the install prompt it keeps.

import { els } from "./dom.js";
import { bindFitTitles } from "./fit.js";
import { closeActionMenu, inActionMenu } from "./menu.js";
import { closeAllEmoticonPalettes } from "./richtext.js";
import { bindActivityListeners, bindSessionButtons } from "./session.js";

let deferredInstallPrompt = null;

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindDocumentListeners(win, doc) {
  bindActivityListeners(win, doc);
  bindSessionButtons();
  bindFitTitles(doc);

  doc.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!inActionMenu(target) && !target?.closest(".mini-btn, .chat-menu, .msg-menu")) closeActionMenu();
    if (!target?.closest(".emoticon-palette, .emoticon-toggle")) closeAllEmoticonPalettes();
  });

  win.addEventListener("beforeinstallprompt", (event) => {
    event.preventDefault();
    deferredInstallPrompt = event;
    if (els.installButton) els.installButton.hidden = false;
  });
}

export function bindInstallButton() {
  on(els.installButton, "click", async () => {
    const prompt = deferredInstallPrompt;
    if (!prompt) return;
    deferredInstallPrompt = null;
    try {
      prompt.prompt();
      await prompt.userChoice;
    } catch {
      // the user's choice is not needed
    }
    if (els.installButton) els.installButton.hidden = true;
  });
}
