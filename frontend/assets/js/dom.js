// Handles to the elements the page uses most, resolved once at start. Every
// page instance holds all of them, whichever window it shows; an element a
// later view has not put into the markup yet is null.

const IDS = [
  "appShell", "authWindow", "buddyWindow", "groupCreateWindow", "settingsWindow",
  "desktop", "toastArea", "installButton", "muteAllButton",
  "authFeedback", "settingsFeedback", "groupCreateFeedback",
  "loginForm", "signupForm", "recoverForm", "authSignInTab", "authSignUpTab", "authRecoverTab",
  "settingsForm", "groupCreateForm", "settingsClose", "settingsCancel", "groupCreateClose",
  "desktopSettingsButton", "desktopCreateGroupButton", "desktopLogoutButton", "desktopKelpButton",
  "selfUsername", "selfPresenceDot", "statusSelect", "awayEditor", "awayMessage", "setAwayMessage",
  "awayCurrent", "userSearch", "importContactButton",
  "pendingRequestList", "buddyList", "groupList", "blockedRosterList",
  "pendingCount", "buddiesCount", "groupBadge", "blockedCount", "buddySearch",
  "blockedUsers", "groupMemberPicker", "connectionState",
  "messageRetentionDays", "historySelectAllButton", "historySelectNoneButton",
  "historyChatPicker", "historyClearSelectedButton",
  "startIdentityPairingButton", "identityPairingCode", "copyIdentityPairingCodeButton", "identityPairingStatus",
  "identityBackupImport", "identityBackupImportPassphrase", "importIdentityBackupButton",
  "appVersionGeneral", "checkUpdatesButton", "installUpdateButton", "updateStatus",
  "identityCurrentName", "identityCurrentFingerprint", "sendIdentityPairingCode", "sendIdentityToDeviceButton",
  "sendIdentityPairingStatus", "identityBackupPassphrase", "identityBackupPassphraseConfirm",
  "exportIdentityBackupButton", "identityBackupExport", "copyIdentityBackupButton",
];

export const els = {};

export function resolveElements(doc) {
  for (const id of IDS) els[id] = doc.getElementById(id);
  return els;
}

// A new element with an optional class and text (set as text, never as markup).
export function el(tag, className = "", text = null) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== null) node.textContent = String(text);
  return node;
}
