// The page start: the bridge check first; nothing is bound without it.
// The views subscribe to the state in the order they render in.

import { bindAuthListeners } from "./auth.js";
import { bindBridge, findInvoke, findPageValues } from "./bridge.js";
import { bindBuddyListeners } from "./buddy.js";
import { bindChats } from "./chat.js";
import { applyV043CompactGeometryOnce, bindNativeWindowChrome, enableDrag } from "./chrome.js";
import { els, resolveElements } from "./dom.js";
import { bindGroupListeners } from "./groups.js";
import { bindIdentityListeners } from "./identity.js";
import { bindDocumentListeners, bindInstallButton } from "./listeners.js";
import { desktopBodyClasses, readPageParams } from "./params.js";
import { bindSecurityListeners, showAppVersion } from "./security.js";
import { initSession } from "./session.js";
import { bindSettingsListeners } from "./settings.js";
import { prefetchSoundChoices } from "./sounds.js";
import { applyPageParams } from "./state.js";
import { bindTranscripts } from "./transcript.js";
import { bindWindows, showLoadingFrame } from "./windows.js";

export function startPage(win, doc) {
  const shell = doc.getElementById("appShell");
  if (!shell) return undefined;
  let invoke;
  try {
    invoke = findInvoke(win);
  } catch (error) {
    // Nothing runs: the markup shows as it is, no longer held busy.
    shell.removeAttribute("aria-busy");
    throw error;
  }
  bindBridge(invoke);

  const params = readPageParams(win.location.search);
  applyPageParams(params);
  doc.body.classList.add(...desktopBodyClasses(params));

  resolveElements(doc);
  // The catalogue is read while the host answers the session.
  prefetchSoundChoices();
  showLoadingFrame();
  showAppVersion(findPageValues(win).appVersion);
  bindWindows();
  bindDocumentListeners(win, doc);
  bindInstallButton();
  bindAuthListeners();
  bindBuddyListeners();
  bindSettingsListeners(doc);
  bindIdentityListeners();
  bindSecurityListeners();
  bindGroupListeners();
  bindChats();
  bindTranscripts();
  enableDrag(els.settingsWindow);
  enableDrag(els.groupCreateWindow);
  bindNativeWindowChrome(doc);
  applyV043CompactGeometryOnce();
  return initSession();
}
