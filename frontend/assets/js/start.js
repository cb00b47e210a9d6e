// The page start: the bridge check first; nothing is bound without it.

import { authHooks, bindAuthListeners } from "./auth.js";
import { bindBridge, findInvoke } from "./bridge.js";
import { bindBuddyListeners, buddyHooks } from "./buddy.js";
import { chatHooks } from "./chat.js";
import { chromeHooks } from "./chrome.js";
import { els, resolveElements } from "./dom.js";
import { hooks, registerHooks } from "./hooks.js";
import { bindIdentityListeners, identityHooks } from "./identity.js";
import { bindDocumentListeners, bindInstallButton } from "./listeners.js";
import { desktopBodyClasses, readPageParams } from "./params.js";
import { closeAllEmoticonPalettes } from "./richtext.js";
import { initSession } from "./session.js";
import { bindSettingsListeners, settingsHooks } from "./settings.js";
import { applyPageParams } from "./state.js";

export function startPage(win, doc) {
  if (!doc.getElementById("appShell")) return undefined;
  bindBridge(findInvoke(win));

  const params = readPageParams(win.location.search);
  applyPageParams(params);
  doc.body.classList.add(...desktopBodyClasses(params));

  resolveElements(doc);
  registerHooks(chromeHooks);
  registerHooks(authHooks);
  registerHooks(buddyHooks);
  registerHooks(chatHooks);
  registerHooks(settingsHooks);
  registerHooks(identityHooks);
  registerHooks({ closeEmoticonPalettes: () => closeAllEmoticonPalettes() });
  bindDocumentListeners(win, doc);
  bindInstallButton();
  bindAuthListeners();
  bindBuddyListeners();
  bindSettingsListeners();
  bindIdentityListeners();
  hooks.enableDrag(els.settingsWindow);
  hooks.enableDrag(els.groupCreateWindow);
  hooks.bindNativeWindowChrome(doc);
  hooks.applyV043CompactGeometryOnce();
  hooks.wireCollapsibleSections();
  return initSession();
}
