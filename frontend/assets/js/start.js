// The page start: the bridge check first; nothing is bound without it.
// The views subscribe to the state in the order they render in.

import { bindAuthListeners, focusAuthField } from "./auth.js";
import { bindBridge, findInvoke, findPageValues, tellViewShown } from "./bridge.js";
import { bindBuddyListeners } from "./buddy.js";
import { bindChats } from "./chat.js";
import { bindContacts } from "./contacts.js";
import { applyV043CompactGeometryOnce, bindNativeWindowChrome } from "./chrome.js";
import { els, resolveElements } from "./dom.js";
import { bindGroupListeners, focusGroupName } from "./groups.js";
import { bindIdentityListeners } from "./identity.js";
import { bindDocumentListeners, bindInstallButton } from "./listeners.js";
import { desktopBodyClasses, readPageParams } from "./params.js";
import { bindSecurityListeners, showAppVersion } from "./security.js";
import { initSession } from "./session.js";
import { bindSettingsListeners } from "./settings.js";
import { bindSounds, prefetchSoundChoices } from "./sounds.js";
import { own, state } from "./state.js";
import { bindWindows, enableDrag, showLoadingFrame, viewUp } from "./windows.js";

const writePage = own("page");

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
  writePage(params);
  doc.body.classList.add(...desktopBodyClasses(params));

  resolveElements(doc);
  // The catalogue is read while the host answers the session.
  prefetchSoundChoices();
  showLoadingFrame();
  showAppVersion(findPageValues(win).appVersion);
  bindWindows();
  bindSounds();
  bindDocumentListeners(win, doc);
  bindInstallButton();
  bindAuthListeners();
  bindBuddyListeners();
  bindContacts();
  bindSettingsListeners(doc);
  bindIdentityListeners();
  bindSecurityListeners();
  bindGroupListeners();
  bindChats(win);
  enableDrag(els.settingsWindow);
  enableDrag(els.groupCreateWindow);
  bindNativeWindowChrome(doc);
  applyV043CompactGeometryOnce();
  // The view shows once the session is known and a signed-in view has its
  // first refresh (a conversation window its conversation): what the user
  // typed or clicked before then waits for it, and goes where the view
  // puts the focus.
  return initSession()
    .then(() => viewUp)
    .then(() => {
      if (state.currentUser === null) focusAuthField();
      else if (state.desktopMode === "group-create") focusGroupName();
    })
    .finally(() => tellViewShown(win));
}
