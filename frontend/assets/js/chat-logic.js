// The conversation windows' decisions: chat keys and addresses, receipt,
// divider, typing and mute texts, the mute request bodies, the typing
// reports' spacing and stop timer, the first place of a new window and what
// a refresh failure leads to. No DOM access here.

import { buddyDisplayName, text } from "./format.js";

export const TYPING_SPACING_MS = 1400;
export const TYPING_STOP_MS = 2800;
export const NEAR_BOTTOM_PX = 60;
export const STAGGER_PX = 22;
export const STAGGER_WINDOWS = 6;
export const CHAT_EDGE_PX = 12;
export const CHAT_MIN_WIDTH = 330;
export const CHAT_MAX_WIDTH = 455;
export const COMPACT_WIDTH = 760;
export const HOUR_MS = 3600000;

const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
};

export const directChatKey = (id) => `dm:${id}`;
export const groupChatKey = (id) => `group:${id}`;
export const chatWindowKey = (key) => `chat:${key}`;

export function conversationType(chat) {
  return chat?.isGroup ? "group" : "dm";
}

// A group's id is a decimal text, a buddy's a number; a record without its
// entry has no target (empty text or 0).
export function conversationTargetId(chat) {
  if (chat?.isGroup) {
    const id = chat.group?.id;
    return id === undefined || id === null ? "" : String(id);
  }
  const id = Number(chat?.peer?.id);
  return Number.isFinite(id) ? id : 0;
}

export function hasTarget(chat) {
  const id = conversationTargetId(chat);
  return id !== "" && id !== 0 && id !== "0";
}

export function receiptText(chat, receipt) {
  if (!receipt) return "Sent";
  if (chat?.isGroup) {
    const recipients = count(receipt.recipientCount);
    const delivered = count(receipt.deliveredCount);
    const read = count(receipt.readCount);
    if (recipients > 0 && read >= recipients) return "Read by all";
    if (read > 0) return `Read by ${read}/${recipients}`;
    if (recipients > 0 && delivered >= recipients) return "Delivered to all";
    if (delivered > 0) return `Delivered to ${delivered}/${recipients}`;
    if (receipt.deliveryFailed) return "Delivery incomplete";
    if (receipt.retrying) return "Retrying\u2026";
    return "Sent";
  }
  if (receipt.readAt) return "Read";
  if (receipt.deliveredAt) return "Delivered";
  if (receipt.deliveryFailed) return "Not delivered";
  if (receipt.retrying) return "Retrying\u2026";
  return "Sent";
}

export const receiptIsRead = (line) => text(line).startsWith("Read");

export function unreadDividerText(value) {
  const n = Number(value);
  if (!(n > 0)) return "Unread messages";
  return `${n} unread message${n === 1 ? "" : "s"}`;
}

export function typingLineText(chat, data) {
  if (chat?.isGroup) {
    const names = Array.isArray(data?.typingUsers) ? data.typingUsers.map(text) : [];
    if (names.length === 0) return "";
    if (names.length === 1) return `${names[0]} is typing\u2026`;
    if (names.length === 2) return `${names[0]} and ${names[1]} are typing\u2026`;
    return `${names.length} people are typing\u2026`;
  }
  if (data?.typing !== true) return "";
  return `${buddyDisplayName(chat?.peer) || "Buddy"} is typing\u2026`;
}

export const NOT_MUTED = Object.freeze({ muted: false, forever: false, mutedUntil: null });

// The mute state of a list entry or of a host answer, as the record holds it.
export function muteFromEntry(entry) {
  return { muted: Boolean(entry?.muted), forever: Boolean(entry?.muteForever), mutedUntil: entry?.muteUntil ?? null };
}

export function muteFromAnswer(mute) {
  if (!mute || typeof mute !== "object") return { ...NOT_MUTED };
  return { muted: Boolean(mute.muted), forever: Boolean(mute.forever), mutedUntil: mute.mutedUntil ?? null };
}

// `formatTime` writes a Date as date and time in the user's locale.
export function muteDescription(mute, formatTime = (d) => d.toLocaleString()) {
  if (!mute?.muted) return "";
  if (mute.forever) return "Muted until you turn notifications back on.";
  if (mute.mutedUntil) {
    const when = new Date(mute.mutedUntil);
    if (!Number.isNaN(when.getTime())) return `Muted until ${formatTime(when)}.`;
  }
  return "Notifications muted.";
}

export function muteMenuOptions(mute) {
  if (mute?.muted) return [["Unmute Notifications", "off"]];
  return [
    ["Mute for 1 Hour", "1h"],
    ["Mute Until Tomorrow", "tomorrow"],
    ["Mute Until I Turn It Back On", "forever"],
  ];
}

// The body of `conversation_mute`; `now` is a Date in local time.
export function muteRequest(chat, option, now = new Date()) {
  const body = { type: conversationType(chat), targetId: conversationTargetId(chat) };
  if (option === "1h") return { ...body, mode: "until", until: new Date(now.getTime() + HOUR_MS).toISOString() };
  if (option === "tomorrow") {
    const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 8, 0, 0, 0);
    return { ...body, mode: "until", until: next.toISOString() };
  }
  if (option === "forever") return { ...body, mode: "forever" };
  return { ...body, mode: "off" };
}

export const muteNotice = (mute) =>
  mute?.muted ? "Conversation notifications muted." : "Conversation notifications restored.";

// Left and top of a new window, from the viewport's width and the buddy list
// window's rectangle.
export function defaultChatPosition(index = 0, viewportWidth, listRect) {
  if (viewportWidth <= COMPACT_WIDTH || !listRect) return { left: 0, top: 0 };
  const stagger = (((Number(index) || 0) % STAGGER_WINDOWS) + STAGGER_WINDOWS) % STAGGER_WINDOWS * STAGGER_PX;
  const wantedLeft = listRect.right + CHAT_EDGE_PX + stagger;
  const wantedTop = Math.max(CHAT_EDGE_PX, listRect.top + stagger);
  const width = Math.min(CHAT_MAX_WIDTH, Math.max(CHAT_MIN_WIDTH, viewportWidth - wantedLeft - CHAT_EDGE_PX));
  const left = Math.max(CHAT_EDGE_PX, Math.min(wantedLeft, viewportWidth - width - CHAT_EDGE_PX));
  return { left, top: Math.max(CHAT_EDGE_PX, wantedTop) };
}

export function isNearBottom(scrollTop, clientHeight, scrollHeight) {
  return scrollTop + clientHeight + NEAR_BOTTOM_PX >= scrollHeight;
}

export function memberStripText(members) {
  return (Array.isArray(members) ? members : [])
    .map((m) => text(m?.username) + (m?.role === "owner" ? " (owner)" : ""))
    .join(", ");
}

// The member strip of a group that `userId` no longer takes part in.
export function memberStripWithout(members, userId) {
  const others = (Array.isArray(members) ? members : []).filter((m) => String(m?.id) !== String(userId));
  return memberStripText(others);
}

export const initialGroupStrip = (group) => `${text(group?.memberCount) || "0"} members`;

// What a failed refresh leads to: "close" (the conversation is gone), "notice"
// (a new message), or "none" (the one already shown).
// The host's answers for a group this device no longer takes part in: it
// was deleted or left here, or this identity was removed from it.
export const GROUP_ENDED_TEXTS = [
  "This group is no longer active on this device.",
  "This identity is no longer a member of the group.",
];

export function refreshFailureAction(message, lastRefreshError, isGroup = false) {
  const lower = text(message).toLowerCase();
  if (lower.includes("not available") || lower.includes("not found")) return "close";
  if (isGroup && GROUP_ENDED_TEXTS.includes(text(message))) return "ended";
  return message === lastRefreshError ? "none" : "notice";
}

export const refreshErrorMessage = (error) => text(error?.message) || "Unknown secure chat history error.";

// The typing reports of one record. `env` gives `now()`, `setTimer(fn, ms)`,
// `clearTimer(id)`, `signedIn()` and `report(active)`.
export function sendTyping(chat, active, env) {
  if (!hasTarget(chat) || !env.signedIn()) return;
  if (active) {
    const now = env.now();
    if (now - (chat.lastTypingSentAt || 0) < TYPING_SPACING_MS) return;
    chat.lastTypingSentAt = now;
  }
  env.report(Boolean(active));
}

export function stopTyping(chat, env) {
  if (chat.typingStopTimer !== undefined && chat.typingStopTimer !== null) {
    env.clearTimer(chat.typingStopTimer);
    chat.typingStopTimer = null;
  }
  if (chat.typingActive) {
    chat.typingActive = false;
    sendTyping(chat, false, env);
  }
}

export function scheduleTyping(chat, hasText, env) {
  if (!hasText) {
    stopTyping(chat, env);
    return;
  }
  chat.typingActive = true;
  sendTyping(chat, true, env);
  if (chat.typingStopTimer !== undefined && chat.typingStopTimer !== null) env.clearTimer(chat.typingStopTimer);
  chat.typingStopTimer = env.setTimer(() => {
    chat.typingStopTimer = null;
    stopTyping(chat, env);
  }, TYPING_STOP_MS);
}

export function clearChatQuestion(chat) {
  const name = chat?.isGroup ? text(chat.group?.name) : text(chat?.peer?.username);
  return `Clear chat history in ${name}? This only clears it from your account.`;
}

// The host answers at most this many messages at a time; a full answer
// means more may follow.
export const HISTORY_PAGE = 300;
export const morePagesFollow = (count) => Number(count) >= HISTORY_PAGE;

export function transcriptLabel(count) {
  const n = Number(count) || 0;
  return `${n.toLocaleString("en-US")} message${n === 1 ? "" : "s"}`;
}
