// The page's store: the state the page's modules share, one set per page
// instance. Each part has one owner, the module that alone writes it through
// the writer it claimed with `own`; every other module reads `state`, a
// frozen view, and hears of changes through `subscribe`. A write through
// `state` (or into a value read from it) throws. What one module alone uses
// (its timers, running flags, open menu, the DOM it renders) stays in that
// module. No DOM access here.

// The parts and their members, with the values they start with.
const PARTS = {
  // The page's window mode (start.js, from the address).
  page: {
    desktopMode: "",
    desktopKind: "",
    desktopTargetId: "",
    isDesktopShell: false,
    ownsDesktopNotifications: true,
  },
  // Who is signed in, the secure status and the session answer's network
  // object, null until one came (session.js).
  session: { currentUser: null, secureStatus: null, network: null },
  // The settings as the host last gave them (session.js).
  settings: { settings: null },
  // The four lists of the buddy list (session.js).
  lists: { roster: [], groups: [], pendingRequests: [], blockedUsers: [] },
  // The open conversations by key, and in the chat mode whether the
  // window's own conversation was closed (by the user or because the host
  // no longer knows it): it is not opened again while the native window
  // closes (chat.js).
  chats: { openChats: [], ownChatClosed: false },
  // The catalogue's [file, label] sound choices (sounds.js).
  sounds: { soundChoices: [] },
  // The running program's version as the host's diagnostics last gave it;
  // empty until the first answer (security.js).
  diagnostics: { appVersion: "" },
};

// Freezes a value handed to a store and what it holds: plain objects and
// arrays (a Map or Set is not stored).
function freeze(value) {
  if (value === null || typeof value !== "object" || Object.isFrozen(value)) return value;
  Object.freeze(value);
  for (const member of Object.values(value)) freeze(member);
  return value;
}

const refuse = (what) => {
  throw new TypeError(`page state ${String(what)}: only its part's owner writes it, through own()`);
};

// A store of `parts` ({part: {member: first value}}): its frozen view
// `state`, `own` and `subscribe`. The page has one (below); tests make
// their own.
export function createStore(parts) {
  const partOf = new Map();
  const values = {};
  for (const [part, members] of Object.entries(parts)) {
    for (const [member, value] of Object.entries(members)) {
      partOf.set(member, part);
      values[member] = freeze(value);
    }
  }
  const view = new Proxy(values, {
    set: (_, member) => refuse(member),
    deleteProperty: (_, member) => refuse(member),
    defineProperty: (_, member) => refuse(member),
    setPrototypeOf: () => refuse("prototype"),
  });
  const known = (part) => {
    if (!Object.hasOwn(parts, part)) throw new Error(`page state has no part ${part}`);
  };
  const subscribers = new Map();
  const owned = new Set();

  // The one writer of `part`: it sets the members given (each of them the
  // part's, frozen as it is stored) and tells the part's subscribers, in
  // the order they subscribed, what happened (`change`); with `change` null
  // it tells nobody (a write that a later one announces). It answers once
  // every subscriber's answer has settled, so a refresh can wait for the
  // views that follow it; the first failure among them rejects.
  const own = (part) => {
    known(part);
    if (owned.has(part)) throw new Error(`page state part ${part} has an owner already`);
    owned.add(part);
    return (members, change = {}) => {
      for (const member of Object.keys(members ?? {})) {
        if (partOf.get(member) !== part) throw new TypeError(`page state ${member} is not in the part ${part}`);
      }
      for (const [member, value] of Object.entries(members ?? {})) values[member] = freeze(value);
      if (change === null) return Promise.resolve();
      const answers = [];
      for (const listener of [...(subscribers.get(part) ?? [])]) answers.push(listener(change));
      return Promise.all(answers).then(() => undefined);
    };
  };

  // Calls `listener(change)` after each write of `part`; answers the
  // function that stops it.
  const subscribe = (part, listener) => {
    known(part);
    if (!subscribers.has(part)) subscribers.set(part, new Set());
    subscribers.get(part).add(listener);
    return () => subscribers.get(part).delete(listener);
  };
  return { state: view, own, subscribe };
}

export const { state, own, subscribe } = createStore(PARTS);

// Whether a toast without the force flag may show under these settings:
// always before settings are loaded, never with alerts off or all muted.
export function unforcedToastAllowed(settings) {
  if (!settings) return true;
  return settings.alertsEnabled !== false && settings.muteAll !== true;
}
