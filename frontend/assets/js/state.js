// The page's state, one set per page instance, and its small store: each
// part has one owner, the module that alone writes it through the writer it
// claimed with `own`; every other module reads `state` and hears of changes
// through `subscribe`. No DOM access here.

export const state = {
  desktopMode: "",
  desktopKind: "",
  desktopTargetId: "",
  isDesktopShell: false,
  ownsDesktopNotifications: true,
  // part "session" (session.js)
  currentUser: null,
  secureStatus: null,
  // The session answer's network object, null until one came.
  network: null,
  // In the chat mode: the window's own conversation was closed (by the user
  // or because the host no longer knows it); it is not opened again while
  // the native window closes.
  ownChatClosed: false,
  lastActivityWrite: 0,
  pollTimer: null,
  heartbeatTimer: null,
  // part "settings" (session.js, from the host's answers)
  settings: null,
  // part "lists" (session.js)
  roster: [],
  groups: [],
  pendingRequests: [],
  blockedUsers: [],
  priorPresence: new Map(),
  priorUnread: new Map(),
  priorGroupUnread: new Map(),
  // part "chats" (conversations.js): open conversation windows by key
  chats: new Map(),
  chatPollTimer: null,
  // part "sounds" (sounds.js): the catalogue's [file, label] choices
  soundChoices: [],
  // owned by the views named
  groupCreateRunning: false, // groups.js
  pairingPollTimer: null, // auth.js
  zCounter: 40, // chrome.js
  deferredInstallPrompt: null, // listeners.js
  activeMenu: null, // menu.js
  secureProofRunning: false, // security.js
  // The running program's version as the host's diagnostics last gave it;
  // empty until the first answer (security.js).
  appVersion: "",
};

export function applyPageParams(params) {
  state.desktopMode = params.desktopMode;
  state.desktopKind = params.desktopKind;
  state.desktopTargetId = params.desktopTargetId;
  state.isDesktopShell = params.isDesktopShell;
  state.ownsDesktopNotifications = params.ownsDesktopNotifications;
}

const subscribers = new Map();
const owned = new Set();

// The one writer of `part`: it sets the members given and tells the part's
// subscribers, in the order they subscribed, what happened (`change`). It
// answers once every subscriber's answer has settled, so a refresh can wait
// for the views that follow it; the first failure among them rejects.
export function own(part) {
  if (owned.has(part)) throw new Error(`page state part ${part} has an owner already`);
  owned.add(part);
  return (members, change = {}) => {
    if (members) Object.assign(state, members);
    const answers = [];
    for (const listener of [...(subscribers.get(part) ?? [])]) answers.push(listener(change));
    return Promise.all(answers).then(() => undefined);
  };
}

// Calls `listener(change)` after each write of `part`; answers the function
// that stops it.
export function subscribe(part, listener) {
  if (!subscribers.has(part)) subscribers.set(part, new Set());
  subscribers.get(part).add(listener);
  return () => subscribers.get(part).delete(listener);
}

// Whether a toast without the force flag may show under these settings:
// always before settings are loaded, never with alerts off or all muted.
export function unforcedToastAllowed(settings) {
  if (!settings) return true;
  return settings.alertsEnabled !== false && settings.muteAll !== true;
}
