// One set of page state per page instance, shared by every page module.
// No DOM access here.

export const state = {
  desktopMode: "",
  desktopKind: "",
  desktopTargetId: "",
  isDesktopShell: false,
  ownsDesktopNotifications: true,
  currentUser: null,
  settings: null,
  secureStatus: null,
  // The session answer's network object, null until one came.
  network: null,
  roster: [],
  groups: [],
  pendingRequests: [],
  blockedUsers: [],
  groupCreateRunning: false,
  pollTimer: null,
  chatPollTimer: null,
  heartbeatTimer: null,
  pairingPollTimer: null,
  zCounter: 40,
  deferredInstallPrompt: null,
  activeMenu: null,
  secureProofRunning: false,
  lastActivityWrite: 0,
  // The running program's version as the host's diagnostics last gave it;
  // empty until the first answer.
  appVersion: "",
  chats: new Map(),
  // In the chat mode: the window's own conversation was closed (by the user
  // or because the host no longer knows it); it is not opened again while
  // the native window closes.
  ownChatClosed: false,
  priorPresence: new Map(),
  priorUnread: new Map(),
  priorGroupUnread: new Map(),
};

export function applyPageParams(params) {
  state.desktopMode = params.desktopMode;
  state.desktopKind = params.desktopKind;
  state.desktopTargetId = params.desktopTargetId;
  state.isDesktopShell = params.isDesktopShell;
  state.ownsDesktopNotifications = params.ownsDesktopNotifications;
}

// Whether a toast without the force flag may show under these settings:
// always before settings are loaded, never with alerts off or all muted.
export function unforcedToastAllowed(settings) {
  if (!settings) return true;
  return settings.alertsEnabled !== false && settings.muteAll !== true;
}
