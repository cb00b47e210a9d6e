// The live cycle's decisions that need no DOM: the parameter rebuild of an
// action call, which failures send the page back to sign-in, the carry-over
// of stale presence, the notices a change between two refreshes raises, the
// connection line and the activity stamp. Node's tests import it as shipped.

import { buddyDisplayName } from "./format.js";

// The host's answers that mean nobody is signed in on it. Only these send a
// signed-in page back to the sign-in view; a refusal that merely mentions
// signing in ("... Use Sign In instead.") or authentication does not.
export const NOT_SIGNED_IN_TEXTS = Object.freeze([
  "Secure messaging is not initialized for this account.",
]);

export const SIGN_OUT_FALLBACK = "Local sign out did not complete cleanly.";
export const ACTIVITY_WRITE_MS = 750;
export const REFRESH_MS = 4000;
export const CHAT_POLL_MS = 900;
export const HEARTBEAT_MS = 25000;

// The event the shell fires on a window when something arrived for it (a
// message, a receipt, a typing state, a presence change). It carries no
// data: the page runs its next poll at once and learns the rest from it.
export const NUDGE_EVENT = "tarnwick-nudge";

// Runs `run` now, or once more after the run in flight ends, however many
// calls came meanwhile: a burst of nudges costs at most two polls.
export function coalesced(run) {
  let running = false;
  let again = false;
  return async function nudge() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await Promise.resolve().then(run).catch(() => {});
      } while (again);
    } finally {
      running = false;
    }
  };
}

// The identity settings the page falls back to when a session answer carries
// none: the host's own defaults, so no sound plays until one is chosen.
export function defaultLocalSettings() {
  return {
    soundsEnabled: false,
    alertsEnabled: true,
    compactRoster: false,
    muteAll: false,
    presenceNoticesEnabled: true,
    awayAutoReply: true,
    shareIdleStatus: false,
    idleMinutes: 10,
    messageRetentionDays: 0,
    soundIncoming: "none",
    soundOutgoing: "none",
    soundBuddyOnline: "none",
    soundBuddyOffline: "none",
    volumeIncoming: 75,
    volumeOutgoing: 75,
    volumeBuddyOnline: 75,
    volumeBuddyOffline: 75,
  };
}

// The host reads action parameters only as texts: members that are null or
// undefined are dropped, every other value is sent as its text form.
export function rebuildParams(params) {
  const out = {};
  if (params === null || params === undefined || typeof params !== "object") return out;
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    out[key] = String(value);
  }
  return out;
}

// Whether a failed action sends the page to the sign-in view. The session
// action itself never does: its failure is shown where it was asked.
// The native windows that close when nobody is signed in: all but the
// buddy list (and the plain page, which is no native window).
export function closesOnSignOut(mode) {
  return mode === "settings" || mode === "group-create" || mode === "chat";
}

export function dropsToSignIn(action, message) {
  if (action === "session" || action === "login") return false;
  return NOT_SIGNED_IN_TEXTS.includes(String(message ?? ""));
}

// The members a stale presence keeps from the previous refresh.
const STALE_KEPT = ["status", "awayMessage", "idleMinutes", "presenceDeviceId", "presenceUpdatedAt"];

// The new buddy list: a buddy whose presence the host marks stale and who was
// in the previous list (ids compared as text) keeps its previous presence;
// every other member comes from the new answer.
export function mergeStaleRoster(previous, users) {
  const before = new Map();
  for (const buddy of Array.isArray(previous) ? previous : []) {
    if (buddy && typeof buddy === "object") before.set(String(buddy.id), buddy);
  }
  return (Array.isArray(users) ? users : []).map((buddy) => {
    if (!buddy || typeof buddy !== "object" || buddy.presenceStale !== true) return buddy;
    const prior = before.get(String(buddy.id));
    if (!prior) return buddy;
    const merged = { ...buddy };
    for (const key of STALE_KEPT) merged[key] = prior[key];
    return merged;
  });
}

function count(value) {
  const n = Number(value ?? 0);
  return Number.isFinite(n) ? n : 0;
}

// The transition maps key buddies and groups by their id as text, so a
// number id and its decimal text are one entry.
const key = (id) => String(id);

export function resetPresence(prior, buddies) {
  prior.clear();
  for (const buddy of buddies) prior.set(key(buddy.id), buddy.status);
}

// Compares each buddy's status with the previous one and moves the map on.
// Answers, in list order, the debug lines and the notices: {text, sound,
// kind}, `sound` naming the setting that holds the sound file.
export function presenceTransitions(prior, buddies, noticesEnabled = true) {
  const debugLines = [];
  const notices = [];
  for (const buddy of buddies) {
    const id = key(buddy.id);
    const had = prior.has(id);
    const before = prior.get(id);
    const status = buddy.status;
    if (had && before !== status) {
      debugLines.push(`REMOTE_OBSERVATION peer=${buddy.id} previous=${before} status=${status}`
        + ` device=${buddy.presenceDeviceId || "none"} updated=${buddy.presenceUpdatedAt || "none"}`);
      if (noticesEnabled) {
        const name = buddyDisplayName(buddy);
        if (before === "offline") {
          notices.push({ text: `${name} signed on.`, sound: "soundBuddyOnline", kind: "buddyOnline" });
        } else if (status === "offline") {
          notices.push({ text: `${name} signed off.`, sound: "soundBuddyOffline", kind: "buddyOffline" });
        }
      }
    }
    prior.set(id, status);
  }
  return { debugLines, notices };
}

export function resetUnread(priorUnread, priorGroupUnread, buddies, groups) {
  priorUnread.clear();
  priorGroupUnread.clear();
  for (const buddy of buddies) priorUnread.set(key(buddy.id), count(buddy.unread));
  for (const group of groups) priorGroupUnread.set(key(group.id), count(group.unread));
}

function plural(delta, noun) {
  return `${delta} ${noun}${delta === 1 ? "" : "s"}`;
}

// New-message notices for counts that rose since the previous refresh, none
// for an open (`isOpen(conversation key)`) or muted conversation. Moves both
// maps on.
export function unreadTransitions(priorUnread, priorGroupUnread, buddies, groups, isOpen) {
  const notices = [];
  const walk = (items, prior, prefix, text) => {
    for (const item of items) {
      const id = key(item.id);
      const current = count(item.unread);
      const before = count(prior.get(id));
      if (current > before && !isOpen(prefix + id) && !item.muted) {
        notices.push({ text: text(current - before, item), sound: "soundIncoming", kind: "incoming" });
      }
      prior.set(id, current);
    }
  };
  walk(buddies, priorUnread, "dm:",
    (delta, buddy) => `${plural(delta, "new message")} from ${buddyDisplayName(buddy)}.`);
  walk(groups, priorGroupUnread, "group:",
    (delta, group) => `${plural(delta, "new group message")} in ${group.name}.`);
  return notices;
}

// The connection line: {text, bad}. `network` is the session answer's
// network object ({line, privateRouteActive}); while the host says the
// network is not there yet (its `line`), that is what shows, and "E2EE"
// shows only with the private route active, which a host that sends no
// network object has not shown.
export function connectionLineFor(secureStatus, network = null) {
  if (!secureStatus) return { text: "Connected \u2022 secure transport initializing", bad: true };
  if (!secureStatus.ready) return { text: "Lumerk \u2022 secure identity locked", bad: true };
  const known = network && typeof network === "object" ? network : {};
  if (typeof known.line === "string" && known.line !== "") return { text: known.line, bad: true };
  if (known.privateRouteActive !== true) return { text: "Connecting to Lumerk\u2026", bad: true };
  return { text: "Lumerk \u2022 E2EE", bad: false };
}

export function connectedLabelFor(secureStatus, network = null) {
  return connectionLineFor(secureStatus, network).text;
}

export function presenceDebugLine(nowMs, message) {
  return `${new Date(nowMs).toISOString()} ${message}`;
}

// The stored activity stamp when it is a finite time above 0, else `nowMs`.
export function activityFromStamp(text, nowMs) {
  if (typeof text !== "string" || text.trim() === "") return nowMs;
  const value = Number(text);
  return Number.isFinite(value) && value > 0 ? value : nowMs;
}

export function activityWriteDue(lastWriteMs, nowMs) {
  return nowMs - lastWriteMs >= ACTIVITY_WRITE_MS;
}

// The heartbeat body: the away text only with the away status; the owner
// adds its last activity.
export function heartbeatBody(status, awayText, activityMs = null) {
  const body = { status, awayMessage: status === "away" ? String(awayText ?? "").trim() : "" };
  if (activityMs !== null) body.lastActivityMs = activityMs;
  return body;
}

// The actions that wait on the network before they answer (record reads
// and writes, routes, sends), and what the window says once one has waited
// NETWORK_WAIT_MS: that it is still at it, and on what. The others answer
// from this device at once, or run in the background (the polls, the
// heartbeat, typing).
export const NETWORK_WAIT_MS = 8000;
const GROUP_WAIT = "Still updating the group on Lumerk\u2026";
const MESSAGE_WAIT = "Still sending the message over Lumerk\u2026";
export const NETWORK_WAITS = Object.freeze({
  import_contact: "Still looking the invite up on Lumerk\u2026",
  contact_accept: "Still checking the contact on Lumerk and sending the answer\u2026",
  contact_decline: "Still sending the answer over Lumerk\u2026",
  contact_retry: "Still sending the contact request over Lumerk\u2026",
  send: MESSAGE_WAIT,
  group_send: MESSAGE_WAIT,
  delete_message: "Still sending the deletion over Lumerk\u2026",
  group_create: GROUP_WAIT,
  group_add_members: GROUP_WAIT,
  group_remove_member: GROUP_WAIT,
  group_leave: GROUP_WAIT,
  group_delete: GROUP_WAIT,
  identity_pair_start: "Still publishing the pairing code on Lumerk\u2026",
  identity_pair_send: "Still sending the identity to the new device over Lumerk\u2026",
  logout: "Still telling Lumerk that this device goes offline\u2026",
});

// The sentence of an action that waits on the network; null for the others.
export function networkWaitSentence(action) {
  return typeof action === "string" && Object.hasOwn(NETWORK_WAITS, action) ? NETWORK_WAITS[action] : null;
}

// What `pending` settles with; `slow()` runs once if it has not settled
// within `ms`. The timer goes when it settles, either way.
export async function boundedWait(pending, ms, slow, timers = globalThis) {
  const timer = timers.setTimeout(slow, ms);
  try {
    return await pending;
  } finally {
    timers.clearTimeout(timer);
  }
}
