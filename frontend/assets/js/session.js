// The page's live cycle: action calls, entering and leaving the signed-in
// state, the three polling timers, the full refresh with its notices, the
// heartbeat with the shared activity stamp, and the connection line.

import { nativeCall } from "./bridge.js";
import { els } from "./dom.js";
import { hooks } from "./hooks.js";
import {
  CHAT_POLL_MS,
  HEARTBEAT_MS,
  NUDGE_EVENT,
  REFRESH_MS,
  SIGN_OUT_FALLBACK,
  activityFromStamp,
  activityWriteDue,
  closesOnSignOut,
  coalesced,
  connectionLineFor,
  defaultLocalSettings,
  dropsToSignIn,
  heartbeatBody,
  mergeStaleRoster,
  presenceDebugLine,
  presenceTransitions,
  rebuildParams,
  resetPresence,
  resetUnread,
  unreadTransitions,
} from "./session-logic.js";
import { state } from "./state.js";
import { storageGet, storageSet, userStorageKey } from "./storage.js";
import { authMessage, groupMessage, settingsMessage, toast } from "./views.js";
import { showSignedInWindows, showSignedOutWindows, updateDesktopDocumentTitle } from "./windows.js";

// Moves on at every entry into and exit from the signed-in state, so the
// answers of a refresh started in an earlier state are dropped.
let sessionEpoch = 0;

export async function api(action, { method = "GET", body = null, params = {} } = {}) {
  try {
    return await nativeCall("desktop_api", { action, method, body, params: rebuildParams(params) });
  } catch (error) {
    if (dropsToSignIn(action, error.message)) showAuth("login");
    throw error;
  }
}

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
    const closedWithChat = state.desktopMode === "chat" && (state.chats.size > 0 || state.ownChatClosed);
    if (!closedWithChat) nativeCall("desktop_close_current").catch(() => {});
  }
  document.body.classList.add("auth-active");
  stopPolling();
  state.currentUser = null;
  state.roster = [];
  state.groups = [];
  state.pendingRequests = [];
  state.blockedUsers = [];
  showSignedOutWindows();
  hooks.showAuthView(view);
  authMessage("");
}

export function showBuddy(user) {
  sessionEpoch += 1;
  document.body.classList.remove("auth-active");
  state.currentUser = user;
  state.ownChatClosed = false;
  recordLocalActivity();
  showSignedInWindows();
  if (els.selfUsername) els.selfUsername.textContent = user?.username ?? "";
  if (els.statusSelect) els.statusSelect.value = user?.status || "online";
  if (els.awayMessage) els.awayMessage.value = user?.awayMessage || "";
  hooks.updateAwayUi();
  hooks.applySettings();
  updateDesktopDocumentTitle();
  Promise.resolve()
    .then(() => hooks.refreshDiagnostics())
    .catch(() => {});
  if (state.desktopMode === "settings") settingsMessage("");
  if (state.desktopMode === "group-create") groupMessage("");
  startPolling().catch(() => {});
}

export async function initSession() {
  try {
    const data = await api("session");
    state.settings = data?.settings ?? defaultLocalSettings();
    applySecureStatus(data?.secure ?? null);
    const name = data?.localIdentity?.username;
    const field = els.loginForm?.elements?.namedItem("identifier");
    if (typeof name === "string" && name !== "" && field) field.value = name;
    if (data?.authenticated === true && data.user) {
      await enterLocalSession(data);
    } else {
      hooks.fillSoundSelects();
      hooks.applySettings();
      showAuth("login");
      // Without a usable Secret Service nothing can be signed in to: the
      // host says why before anything is tried.
      if (typeof data?.secretServiceMissing === "string" && data.secretServiceMissing !== "") {
        authMessage(data.secretServiceMissing, true);
      }
    }
  } catch (error) {
    showAuth("login");
    authMessage(error?.message ?? String(error), true);
  }
}

export async function enterLocalSession(data) {
  if (state.pairingPollTimer !== null) {
    clearInterval(state.pairingPollTimer);
    state.pairingPollTimer = null;
  }
  state.settings = data?.settings ?? defaultLocalSettings();
  applySecureStatus(data?.secure ?? null);
  await hooks.loadSoundChoices();
  hooks.applySettings();
  showBuddy(data.user);
  hooks.refreshIdentitySettings();
}

export async function signOut() {
  try {
    await api("logout", { method: "POST", body: {} });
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
    if (epoch === sessionEpoch) setConnectionState(error?.message ?? String(error), true);
  }
  if (epoch !== sessionEpoch) return;
  stopPolling();
  state.pollTimer = setInterval(() => {
    if (state.secureProofRunning) return;
    refreshAll().catch((error) => setConnectionState(error?.message ?? String(error), true));
  }, REFRESH_MS);
  state.chatPollTimer = setInterval(() => {
    if (state.secureProofRunning || !state.currentUser || state.chats.size === 0) return;
    Promise.resolve()
      .then(() => hooks.refreshOpenChats())
      .catch(() => {});
  }, CHAT_POLL_MS);
  state.heartbeatTimer = setInterval(() => {
    if (state.secureProofRunning) return;
    sendHeartbeat().catch(() => {});
  }, HEARTBEAT_MS);
}

export function stopPolling() {
  for (const name of ["pollTimer", "chatPollTimer", "heartbeatTimer"]) {
    if (state[name] !== null) clearInterval(state[name]);
    state[name] = null;
  }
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
  state.network = session?.network && typeof session.network === "object" ? session.network : null;
  showConnectionLine();
  if (session?.settings) {
    state.settings = session.settings;
    hooks.applySettings({ keepEdits: true });
  }
  state.pendingRequests = listOf(requests, "users");
  state.roster = mergeStaleRoster(state.roster, listOf(roster, "users"));
  state.groups = listOf(groups, "groups");
  state.blockedUsers = listOf(blocked, "users");

  hooks.renderPendingRequests();
  hooks.renderRoster();
  hooks.renderGroups();
  hooks.renderBlocked();
  updatePresenceTransitions(initial);
  updateUnreadTransitions(initial);
  hooks.renderGroupPicker();
  hooks.renderProofPeerOptions();
  hooks.renderHistoryPicker();

  if (state.desktopMode === "chat" && state.chats.size === 0 && !state.ownChatClosed) openChatOfThisWindow();
  await hooks.refreshOpenChats();
}

// A chat window opens its conversation on the first refresh that lists it,
// and only once: after it closed (a "not found" answer closes it while the
// roster may still list it) the native window is on its way out.
function openChatOfThisWindow() {
  const id = state.desktopTargetId;
  if (state.desktopKind === "dm") {
    const buddy = state.roster.find((b) => String(b?.id) === id);
    if (buddy) hooks.openDirectChat(buddy);
  } else if (state.desktopKind === "group") {
    const group = state.groups.find((g) => String(g?.id) === id);
    if (group) hooks.openGroupChat(group);
  }
}

// ---- notices ----

function notify(notice) {
  toast(notice.text);
  hooks.playSound(state.settings?.[notice.sound], notice.kind);
}

export function updatePresenceTransitions(initial) {
  if (!state.ownsDesktopNotifications || initial) {
    resetPresence(state.priorPresence, state.roster);
    return;
  }
  const noticesEnabled = state.settings?.presenceNoticesEnabled !== false;
  const { debugLines, notices } = presenceTransitions(state.priorPresence, state.roster, noticesEnabled);
  for (const line of debugLines) presenceDebug(line);
  for (const notice of notices) notify(notice);
}

export function updateUnreadTransitions(initial) {
  if (!state.ownsDesktopNotifications || initial) {
    resetUnread(state.priorUnread, state.priorGroupUnread, state.roster, state.groups);
    return;
  }
  const notices = unreadTransitions(state.priorUnread, state.priorGroupUnread, state.roster, state.groups,
    (conversation) => state.chats.has(conversation));
  for (const notice of notices) notify(notice);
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
    state.currentUser.status = body.status;
    state.currentUser.awayMessage = body.awayMessage;
    hooks.updateAwayUi();
  }
}

// The heartbeat of a user's own change: a failure is an ordinary notice.
export function sendHeartbeatReported() {
  return sendHeartbeat().catch((error) => {
    toast(error?.message ?? String(error));
  });
}

export function recordLocalActivity() {
  if (!state.currentUser) return;
  const now = Date.now();
  if (!activityWriteDue(state.lastActivityWrite, now)) return;
  state.lastActivityWrite = now;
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
  win.addEventListener(NUDGE_EVENT, () => {
    if (state.currentUser && !state.secureProofRunning) nudgedPoll();
  });
}

// The poll a nudge runs: the open conversations' when there are any, the
// full refresh otherwise (the buddy list's unread counts and presence).
const nudgedPoll = coalesced(() => (state.chats.size > 0 ? hooks.refreshOpenChats() : refreshAll()));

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
  line.textContent = String(message ?? "");
  line.classList.toggle("is-bad", Boolean(bad));
}

export function applySecureStatus(status) {
  state.secureStatus = status && typeof status === "object" ? status : null;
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
