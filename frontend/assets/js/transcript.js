// A conversation window's transcript: its rows, receipts, unread divider
// and typing line, the refresh of one conversation and of all open ones
// (and their quick poll, which runs while the session polls), deleting a
// message, and the mute marks.

import { statusText } from "./buddy-logic.js";
import * as logic from "./chat-logic.js";
import { closeChat, stopTyping } from "./conversations.js";
import { el, setHidden, setText, setTitleAttribute } from "./dom.js";
import { buddyDisplayName, errorText, formatDate } from "./format.js";
import { openActionMenu } from "./menu.js";
import { renderMessageBody } from "./richtext.js";
import { CHAT_POLL_MS, NUDGE_EVENT, coalesced } from "./session-logic.js";
import { api, markConversationRead, refreshAll } from "./session.js";
import { playSound } from "./sounds.js";
import { state, subscribe } from "./state.js";
import { toast } from "./views.js";

const MORE = "\u22EF";
const TITLE_SUFFIX = " - Tarnwick Messenger";

export function setDocumentTitle(name) {
  const title = `${name}${TITLE_SUFFIX}`;
  if (state.desktopMode === "chat" && document.title !== title) document.title = title;
}

function setTitle(chat, title) {
  chat.title = title;
  for (const node of chat.window.querySelectorAll(".titlebar-title, .desktop-chat-name")) setText(node, title);
}

export function resetTranscript(chat) {
  chat.lastMessageId = 0;
  chat.loaded = false;
  chat.transcript.replaceChildren();
}

// The reset used by clearing stored history and the retention setting.
export function resetAndRefresh(chat) {
  resetTranscript(chat);
  return refreshChat(chat, true);
}

export function receiptText(chat, receipt) {
  return logic.receiptText(chat, receipt);
}

function setReceipt(line, chat, receipt) {
  const text = receiptText(chat, receipt);
  setText(line, text);
  line.classList.toggle("is-read", logic.receiptIsRead(text));
}

export function appendUnreadDivider(chat, count) {
  chat.transcript.appendChild(el("div", "unread-divider", logic.unreadDividerText(count)));
}

export function appendMessage(chat, message) {
  const row = el("div", "msg" + (message.isSelf ? " is-self" : ""));
  row.dataset.messageId = String(message.id);
  const header = el("div", "msg-header");
  header.append(el("span", "msg-meta", `${message.senderUsername ?? ""} \u2022 ${formatDate(message.createdAt)}`));
  if (message.isSelf) {
    const menu = el("button", "msg-menu", MORE);
    menu.type = "button";
    menu.title = "Message actions";
    menu.addEventListener("click", (event) => {
      event.stopPropagation();
      openActionMenu([{ label: "Delete Message", action: () => deleteMessage(chat, message.id) }], menu);
    });
    header.append(menu);
  }
  const body = el("div", "msg-body");
  renderMessageBody(body, message.body ?? "", message.format ?? null);
  row.append(header, body);
  if (message.isSelf) {
    const line = el("div", "msg-receipt");
    line.dataset.receiptId = String(message.id);
    setReceipt(line, chat, message);
    row.append(line);
  }
  chat.transcript.appendChild(row);
  return row;
}

export function updateReceipts(chat, receipts) {
  for (const receipt of Array.isArray(receipts) ? receipts : []) {
    const id = Number(receipt?.id);
    const line = chat.transcript.querySelector(`.msg-receipt[data-receipt-id="${CSS.escape(String(id))}"]`);
    if (line) setReceipt(line, chat, receipt);
  }
}

export function updateTypingLine(chat, data) {
  const text = logic.typingLineText(chat, data);
  setText(chat.typingLine, text);
  setHidden(chat.typingLine, !text);
}

export function updateChatMuteIndicator(chat) {
  const tip = logic.muteDescription(chat.mute);
  for (const mark of chat.muteIndicators) {
    setHidden(mark, !chat.mute?.muted);
    setTitleAttribute(mark, tip);
  }
}

// ---- refreshing ----

export const rosterMute = (mute) => ({ muted: mute.muted, muteUntil: mute.mutedUntil ?? null, muteForever: mute.forever });

function applyDirectAnswer(chat, answer) {
  if (answer.peer && typeof answer.peer === "object") chat.peer = { ...chat.peer, ...answer.peer };
  const mute = answer.mute ? rosterMute(logic.muteFromAnswer(answer.mute)) : null;
  const entry = markConversationRead(false, chat.peer?.id, mute);
  if (!entry) return;
  chat.peer = { ...chat.peer, ...entry };
  const name = buddyDisplayName(entry);
  setTitle(chat, name);
  setDocumentTitle(name);
  setText(chat.strip, statusText(entry));
}

function applyGroupAnswer(chat, answer) {
  if (!answer.group || !Array.isArray(answer.group.members)) return;
  chat.group = { ...chat.group, ...answer.group };
  markConversationRead(true, chat.group.id, answer.mute ? rosterMute(logic.muteFromAnswer(answer.mute)) : null);
  setText(chat.strip, logic.memberStripText(answer.group.members));
}

// A refresh asked for while one is on its way (a nudge for a message that
// was stored after that fetch left, a send's own refresh) runs once more
// when it ends, however many asks came meanwhile: dropped, the new row would
// wait for the poll's next tick. The poll's own tick (`again` false) is
// dropped instead: its next tick comes anyway.
export async function refreshChat(chat, forceScroll = false, again = true) {
  if (chat.ended) return;
  if (chat.refreshing) {
    if (!again) return;
    chat.refreshAgain = true;
    chat.refreshAgainScroll ||= forceScroll;
    return;
  }
  chat.refreshing = true;
  try {
    const t = chat.transcript;
    const nearBottom = logic.isNearBottom(t.scrollTop, t.clientHeight, t.scrollHeight);
    const answer = chat.isGroup
      ? await api("group_messages", { params: { group: chat.group?.id, after: chat.lastMessageId } })
      : await api("messages", { params: { peer: chat.peer?.id, after: chat.lastMessageId } });
    if (state.chats.get(chat.key) !== chat) return;
    const messages = Array.isArray(answer?.messages) ? answer.messages : [];
    if (!chat.isGroup) applyDirectAnswer(chat, answer ?? {});
    const firstLoad = !chat.loaded;
    if (firstLoad) t.replaceChildren();
    const firstUnread = Number(answer?.firstUnreadId ?? 0);
    for (const message of messages) {
      if (firstLoad && firstUnread && firstUnread === Number(message.id)) appendUnreadDivider(chat, answer.unreadBefore);
      appendMessage(chat, message);
    }
    if (chat.isGroup) applyGroupAnswer(chat, answer ?? {});
    if (answer?.mute) chat.mute = logic.muteFromAnswer(answer.mute);
    updateChatMuteIndicator(chat);
    updateTypingLine(chat, answer ?? {});
    updateReceipts(chat, answer?.receipts);
    if (messages.length) {
      chat.lastMessageId = Number(messages[messages.length - 1].id);
      if (!state.isDesktopShell && !firstLoad && messages.some((m) => !m.isSelf) && !chat.mute.muted) {
        playSound(state.settings?.soundIncoming, "incoming");
      }
    }
    chat.loaded = true;
    chat.lastRefreshError = "";
    if (forceScroll || nearBottom) t.scrollTop = t.scrollHeight;
  } catch (error) {
    await refreshFailed(chat, error);
  } finally {
    chat.refreshing = false;
  }
  if (chat.refreshAgain && state.chats.get(chat.key) === chat) {
    const scroll = chat.refreshAgainScroll;
    chat.refreshAgain = false;
    chat.refreshAgainScroll = false;
    await refreshChat(chat, scroll);
  }
}

async function refreshFailed(chat, error) {
  const message = logic.refreshErrorMessage(error);
  console.error(`Secure chat refresh failed for ${chat.key}:`, error);
  const action = logic.refreshFailureAction(message, chat.lastRefreshError, chat.isGroup);
  if (action === "ended") {
    endGroupChat(chat, message);
  } else if (action === "close") {
    closeChat(chat.key);
    await refreshAll().catch(() => {});
  } else if (action === "notice") {
    chat.lastRefreshError = message;
    toast(`Secure chat history error: ${message}`, true);
  }
}

// A group this device no longer takes part in: the window keeps what it
// shows, says why in one line where the composer was, and asks no more.
function endGroupChat(chat, message) {
  chat.ended = true;
  stopTyping(chat);
  chat.typingLine.hidden = true;
  chat.compose.hidden = true;
  const line = el("div", "chat-ended-line", message);
  line.setAttribute("role", "status");
  chat.compose.before(line);
}

export async function refreshOpenChats(again = true) {
  await Promise.allSettled([...state.chats.values()].map((chat) => refreshChat(chat, false, again)));
}

// ---- the open conversations' poll ----

function stopChatPoll() {
  if (state.chatPollTimer !== null) clearInterval(state.chatPollTimer);
  state.chatPollTimer = null;
}

// The poll a nudge from the shell runs (something arrived for this window):
// the open conversations' when there are any, the full refresh otherwise
// (the buddy list's unread counts and presence). Nudges that come during a
// poll cost one more poll, not one each.
const nudgedPoll = coalesced(() => (state.chats.size > 0 ? refreshOpenChats() : refreshAll()));

// Runs beside the session's timers: started with them, stopped with them.
// A nudge runs the next poll at once.
export function bindTranscripts() {
  window.addEventListener(NUDGE_EVENT, () => {
    if (state.currentUser && !state.secureProofRunning) nudgedPoll();
  });
  subscribe("session", ({ phase }) => {
    if (phase === "stopped" || phase === "signed-out") stopChatPoll();
    if (phase !== "polling") return;
    stopChatPoll();
    state.chatPollTimer = setInterval(() => {
      if (state.secureProofRunning || !state.currentUser || state.chats.size === 0) return;
      Promise.resolve()
        .then(() => refreshOpenChats(false))
        .catch(() => {});
    }, CHAT_POLL_MS);
  });
}

// ---- deleting a message ----

export async function deleteMessage(chat, messageId) {
  if (!window.confirm("Delete this message?")) return;
  try {
    await api("delete_message", {
      method: "POST",
      body: { type: logic.conversationType(chat), targetId: logic.conversationTargetId(chat), messageId },
    });
  } catch (error) {
    toast(errorText(error), true);
    return;
  }
  await resetAndRefresh(chat);
  await refreshAll().catch(() => {});
}
