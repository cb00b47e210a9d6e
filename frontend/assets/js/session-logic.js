// The live cycle's decisions that need no DOM: the carry-over of stale
// presence, the notices a change between two refreshes raises, the
// connection line and the activity stamp. Node's tests import it as shipped.

import { buddyDisplayName } from "./format.js";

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

// The native windows that close when nobody is signed in: all but the
// buddy list (and the plain page, which is no native window).
export function closesOnSignOut(mode) {
  return mode === "settings" || mode === "group-create" || mode === "chat";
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
