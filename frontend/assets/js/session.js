// The page's live cycle: the action calls' notice and drop to sign-in
// (hooked into the bridge's `api`), entering and leaving the signed-in
// state, the full refresh and heartbeat timers, the refresh with its
// notices, the heartbeat with the shared activity stamp, and the connection
// line. It owns the state's parts "session" (who is signed in, and the
// polling), "settings" and "lists"; the views follow them by subscribing.
//
// Its timers, the notices' baselines and whether the polls are held stay
// here.
//
// "session" changes: {phase: "entering"} before a session is entered (it
// waits for its followers: the sound catalogue is read then),
// "signed-in", {phase: "signed-out", view}, "presence" (the own status was
// sent), "polling" (the timers started) and "stopped".
// "settings" changes: {keepEdits} (true when a refresh brought them).
// "lists" changes: {refresh: true, notices} at the end of a full refresh
// (the views answer once they are done: the refresh waits for the open
// conversations; `notices` are its sign-on, sign-off and new-message notices,
// each {text, sound, kind}), {refresh: false} when an entry changed here.

import { api, hookApi, nativeCall } from "./bridge.js";
import { els, setText } from "./dom.js";
import { errorText } from "./format.js";
import {
  HEARTBEAT_MS,
  REFRESH_MS,
  SIGN_OUT_FALLBACK,
  activityFromStamp,
  activityWriteDue,
  closesOnSignOut,
  connectionLineFor,
  defaultLocalSettings,
  heartbeatBody,
  mergeStaleRoster,
  presenceDebugLine,
  presenceTransitions,
  resetPresence,
  resetUnread,
  unreadTransitions,
} from "./session-logic.js";
import { own, state } from "./state.js";
import { storageGet, storageSet, userStorageKey } from "./storage.js";
import { authMessage, groupMessage, settingsMessage, toast } from "./views.js";

const writeSession = own("session");
const writeSettings = own("settings");
const writeLists = own("lists");

// Moves on at every entry into and exit from the signed-in state, so the
// answers of a refresh started in an earlier state are dropped.
let sessionEpoch = 0;
let pollTimer = null;
let heartbeatTimer = null;
let lastActivityWrite = 0;
// While the secure transport proof runs, no poll or heartbeat is sent.
let pollsHeld = false;
// What the last refresh saw of each buddy's presence and each
// conversation's unread count: the notices are its changes.
const priorPresence = new Map();
const priorUnread = new Map();
const priorGroupUnread = new Map();

const NO_LISTS = { roster: [], groups: [], pendingRequests: [], blockedUsers: [] };

// The bridge's action calls show their network-wait notice and drop to the
// sign-in view through the session.
hookApi({ waited: (sentence) => toast(sentence, true), signedOut: () => showAuth("login") });

// ---- signed out and signed in ----

// Signing out shows the buddy list's sign-in view; every other native
// window closes, so none of them is left showing a sign-in form of its own
// or, after the next sign-in, the previous identity's view. A child window
// that was never signed in (opened in a race with a sign-out, or whose
// session check failed) stays, showing the sign-in view and why.
export function showAuth(view = "login") {
  sessionEpoch += 1;
  // Only on leaving the signed-in state: the failing calls of one refresh
  // each land here. A chat window whose conversation is open closes with it.
  if (state.currentUser !== null && closesOnSignOut(state.desktopMode)) {
    const closedWithChat = state.desktopMode === "chat" && (state.openChats.length > 0 || state.ownChatClosed);
    if (!closedWithChat) nativeCall("desktop_close_current").catch(() => {});
  }
  document.body.classList.add("auth-active");
  stopPolling();
  writeLists(NO_LISTS, null);
  writeSession({ currentUser: null }, { phase: "signed-out", view });
  authMessage("");
}

export function showBuddy(user) {
  sessionEpoch += 1;
  document.body.classList.remove("auth-active");
  writeSession({ currentUser: user }, null);
  recordLocalActivity();
  writeSession(null, { phase: "signed-in" });
  if (state.desktopMode === "settings") settingsMessage("");
  if (state.desktopMode === "group-create") groupMessage("");
  startPolling().catch(() => {});
}

export async function initSession() {
  try {
    const data = await api("session");
    writeSettings({ settings: data?.settings ?? defaultLocalSettings() }, null);
    applySecureStatus(data?.secure ?? null);
    const name = data?.localIdentity?.username;
    const field = els.loginForm?.elements?.namedItem("identifier");
    if (typeof name === "string" && name !== "" && field) field.value = name;
    if (data?.authenticated === true && data.user) {
      await enterLocalSession(data);
    } else {
      writeSettings(null, { keepEdits: false });
      showAuth("login");
      // Without a usable Secret Service nothing can be signed in to: the
      // host says why before anything is tried, and the text goes once one
      // has come.
      showSecretServiceMissing(data?.secretServiceMissing);
    }
  } catch (error) {
    showAuth("login");
    authMessage(errorText(error), true);
  }
}

// While signed out the sign-in view shows why no Secret Service can be
// used, and asks the host again this often until the reason has gone.
const SECRET_SERVICE_WATCH_MS = 2000;
let secretServiceWatch = null;
let secretServiceShown = "";

function showSecretServiceMissing(text) {
  const missing = typeof text === "string" ? text : "";
  if (missing !== "") authMessage(missing, true);
  else if (secretServiceShown !== "" && els.authFeedback?.textContent === secretServiceShown) authMessage("");
  secretServiceShown = missing;
  if (missing === "" || secretServiceWatch !== null) return;
  const epoch = sessionEpoch;
  secretServiceWatch = setTimeout(async () => {
    secretServiceWatch = null;
    if (epoch !== sessionEpoch || state.currentUser) return;
    let answer = null;
    try {
      answer = await api("session");
    } catch {
      // The next look tries again.
    }
    if (epoch !== sessionEpoch || state.currentUser) return;
    showSecretServiceMissing(answer === null ? secretServiceShown : answer?.secretServiceMissing);
  }, SECRET_SERVICE_WATCH_MS);
}

// The network's state a session answer carries, null without one.
const networkOf = (session) => (session?.network && typeof session.network === "object" ? session.network : null);

export async function enterLocalSession(data) {
  // The connection line's first text is the session's, not a guess.
  writeSession({ network: networkOf(data) }, null);
  writeSettings({ settings: data?.settings ?? defaultLocalSettings() }, null);
  applySecureStatus(data?.secure ?? null);
  await writeSession(null, { phase: "entering" });
  writeSettings(null, { keepEdits: false });
  showBuddy(data.user);
}

// The settings as the host answered a change made here (Apply, Mute All).
export function replaceSettings(settings) {
  return writeSettings({ settings }, { keepEdits: false });
}

export async function signOut() {
  try {
    await api("logout", { method: "POST", body: {}, control: els.desktopLogoutButton ?? null });
  } catch (error) {
    toast(error?.message || SIGN_OUT_FALLBACK, true);
  }
  showAuth("login");
}

// ---- polling ----

export async function startPolling() {
  stopPolling();
  const epoch = sessionEpoch;
  sendHeartbeat().catch(() => {});
  try {
    await refreshAll(true);
  } catch (error) {
    // The timers still start: the next tick tries again.
    if (epoch === sessionEpoch) setConnectionState(errorText(error), true);
  }
  if (epoch !== sessionEpoch) return;
  stopPolling();
  pollTimer = setInterval(() => {
    if (pollsHeld) return;
    pollNow();
  }, REFRESH_MS);
  heartbeatTimer = setInterval(() => {
    if (pollsHeld) return;
    sendHeartbeat().catch(() => {});
  }, HEARTBEAT_MS);
  // The open conversations' own quicker poll goes with these (chat.js).
  writeSession(null, { phase: "polling" });
}

// The poll the refresh timer runs: the full refresh, which ends with the
// open conversations' refresh; a failure shows in the connection line.
// Whatever wants the next poll at once calls this.
export function pollNow() {
  return refreshAll().catch((error) => setConnectionState(errorText(error), true));
}

export function stopPolling() {
  const running = pollTimer !== null || heartbeatTimer !== null;
  if (pollTimer !== null) clearInterval(pollTimer);
  if (heartbeatTimer !== null) clearInterval(heartbeatTimer);
  pollTimer = null;
  heartbeatTimer = null;
  if (running) writeSession(null, { phase: "stopped" });
}

// Holds the polls (the timers' ticks and the shell's nudges) while `held`.
export function holdPolls(held) {
  pollsHeld = Boolean(held);
}

export function pollsAreHeld() {
  return pollsHeld;
}

const listOf = (answer, member) => (Array.isArray(answer?.[member]) ? answer[member] : []);

export async function refreshAll(initial = false) {
  if (!state.currentUser) return;
  const epoch = sessionEpoch;
  showConnectionLine();
  const [requests, roster, groups, blocked, session] = await Promise.all([
    api("contact_requests"),
    api("roster"),
    api("groups"),
    api("blocked_users"),
    api("session"),
  ]);
  if (epoch !== sessionEpoch) return;
  const before = state.network?.status;
  writeSession({ network: networkOf(session) }, null);
  showConnectionLine();
  // The Security pane and the invite box follow the same state.
  if (state.network?.status !== before) writeSession(null, { phase: "network" });
  if (session?.settings) writeSettings({ settings: session.settings }, { keepEdits: true });
  const lists = {
    pendingRequests: listOf(requests, "users"),
    roster: mergeStaleRoster(state.roster, listOf(roster, "users")),
    groups: listOf(groups, "groups"),
    blockedUsers: listOf(blocked, "users"),
  };
  const notices = [
    ...presenceNotices(initial, lists.roster),
    ...unreadNotices(initial, lists.roster, lists.groups),
  ];
  // The notices show and sound, the lists render, then the pickers; a chat
  // window opens its own conversation; the open conversations refresh, and
  // this waits for them.
  await writeLists(lists, { refresh: true, notices });
}

// ---- changes made here to an entry of the lists ----

const sameId = (id) => (entry) => String(entry?.id) === String(id);

// The roster or the groups with the entry of `id` given `changes`: its
// list is written anew with a new entry in its place. Answers the new
// entry, null when the list holds none.
function changeEntry(isGroup, id, changes) {
  const member = isGroup ? "groups" : "roster";
  const list = state[member];
  const index = list.findIndex(sameId(id));
  if (index < 0) {
    writeLists(null, { refresh: false });
    return null;
  }
  const entry = { ...list[index], ...changes };
  writeLists({ [member]: list.map((e, i) => (i === index ? entry : e)) }, { refresh: false });
  return state[member][index];
}

// A conversation shown here was read: the entry's unread count and its
// notice baseline go to 0, and the entry takes `changes` (a mute the
// answer carried). Answers the entry, null when the lists hold none.
export function markConversationRead(isGroup, id, changes = null) {
  const before = (isGroup ? state.groups : state.roster).find(sameId(id));
  if (before) (isGroup ? priorGroupUnread : priorUnread).set(before.id, 0);
  return changeEntry(isGroup, id, { unread: 0, ...(changes ?? {}) });
}

// Opening a conversation sets its unread baseline to 0 before any answer.
export function openedConversation(isGroup, id) {
  (isGroup ? priorGroupUnread : priorUnread).set(id, 0);
  changeEntry(isGroup, id, { unread: 0 });
}

// A conversation's mute, set here, shown by its entry at once.
export function setEntryMute(isGroup, id, mute) {
  changeEntry(isGroup, id, mute);
}

export function dropGroup(id) {
  writeLists({ groups: state.groups.filter((g) => !sameId(id)(g)) }, { refresh: false });
}

// ---- notices ----

// The notices of a refresh: the buddies that signed on or off since the
// last one, and the conversations with new messages.
function presenceNotices(initial, roster) {
  if (!state.ownsDesktopNotifications || initial) {
    resetPresence(priorPresence, roster);
    return [];
  }
  const noticesEnabled = state.settings?.presenceNoticesEnabled !== false;
  const { debugLines, notices } = presenceTransitions(priorPresence, roster, noticesEnabled);
  for (const line of debugLines) presenceDebug(line);
  return notices;
}

function unreadNotices(initial, roster, groups) {
  if (!state.ownsDesktopNotifications || initial) {
    resetUnread(priorUnread, priorGroupUnread, roster, groups);
    return [];
  }
  return unreadTransitions(priorUnread, priorGroupUnread, roster, groups,
    (conversation) => state.openChats.includes(conversation));
}

export function presenceDebug(message) {
  nativeCall("desktop_presence_debug_log", { line: presenceDebugLine(Date.now(), message) }).catch(() => {});
}

// ---- heartbeat and activity ----

export async function sendHeartbeat() {
  if (!state.currentUser) return;
  const status = els.statusSelect?.value || state.currentUser.status || "online";
  const body = heartbeatBody(status, els.awayMessage?.value ?? "",
    state.ownsDesktopNotifications ? localActivityMs() : null);
  await api("heartbeat", { method: "POST", body });
  if (state.currentUser) {
    writeSession({ currentUser: { ...state.currentUser, status: body.status, awayMessage: body.awayMessage } },
      { phase: "presence" });
  }
}

// The heartbeat of a user's own change: a failure is an ordinary notice.
export function sendHeartbeatReported() {
  return sendHeartbeat().catch((error) => {
    toast(errorText(error));
  });
}

export function recordLocalActivity() {
  if (!state.currentUser) return;
  const now = Date.now();
  if (!activityWriteDue(lastActivityWrite, now)) return;
  lastActivityWrite = now;
  storageSet(userStorageKey("lastActivityMs"), String(now));
}

export function localActivityMs() {
  return activityFromStamp(storageGet(userStorageKey("lastActivityMs")), Date.now());
}

const ACTIVITY_EVENTS = ["pointerdown", "keydown", "mousemove", "touchstart"];

export function bindActivityListeners(win, doc) {
  for (const type of ACTIVITY_EVENTS) {
    doc.addEventListener(type, () => recordLocalActivity(), { capture: true, passive: true });
  }
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState === "visible") recordLocalActivity();
  });
}

export function bindSessionButtons() {
  els.desktopLogoutButton?.addEventListener("click", () => {
    signOut();
  });
}

// ---- connection line and secure status ----

export function connectedLabel() {
  return connectionLineFor(state.secureStatus, state.network).text;
}

function showConnectionLine() {
  const line = connectionLineFor(state.secureStatus, state.network);
  setConnectionState(line.text, line.bad);
}

export function setConnectionState(message, bad = false) {
  const line = els.connectionState;
  if (!line) return;
  setText(line, message ?? "");
  line.classList.toggle("is-bad", Boolean(bad));
}

export function applySecureStatus(status) {
  writeSession({ secureStatus: status && typeof status === "object" ? status : null }, null);
  const fingerprint = document.getElementById("secureOwnFingerprint");
  if (fingerprint) fingerprint.textContent = state.secureStatus?.fingerprint || "Unavailable";
  const reasonLine = document.getElementById("secureStatusReason");
  if (reasonLine) {
    const reason = state.secureStatus?.reason;
    reasonLine.textContent = reason || "Private identity is available on this device.";
    reasonLine.classList.toggle("is-error", Boolean(reason));
  }
  if (state.currentUser) showConnectionLine();
}
