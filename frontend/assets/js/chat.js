// The conversation windows: building and revealing them, their menus, the
// transcript with its rows, receipts, unread divider and typing line, the
// compose form's sending, typing reports, mute, clearing, deleting and
// closing.

import { nativeCall } from "./bridge.js";
import { buddyDisplayName, statusText } from "./buddy-logic.js";
import {
  blockUser, deleteGroup, editBuddyLocal, leaveGroup, openActionMenu, removeBuddy, showBuddyInfo,
} from "./buddy.js";
import * as logic from "./chat-logic.js";
import { el, els } from "./dom.js";
import { formatDate } from "./format.js";
import { hooks } from "./hooks.js";
import { buildComposer, closeAllEmoticonPalettes, editorHasText, renderMessageBody, serializeRichEditor } from "./richtext.js";
import { api, refreshAll } from "./session.js";
import { state } from "./state.js";
import { toast } from "./views.js";
import { openDesktopConversation } from "./windows.js";

export const { conversationType, conversationTargetId, muteDescription } = logic;

const MUTE_MARK = "\u{1F515}";
const MORE = "\u22EF";
const TITLE_SUFFIX = " - Tarnwick Messenger";
const errorText = (error) => error?.message ?? String(error);

function chromeButton(className, text, title) {
  const button = el("button", className, text);
  button.type = "button";
  if (title) button.title = title;
  return button;
}

function muteIndicator() {
  const mark = el("span", "chat-mute-indicator", MUTE_MARK);
  mark.title = "Notifications muted";
  mark.hidden = true;
  return mark;
}

const typingEnv = (chat) => ({
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id),
  signedIn: () => Boolean(state.currentUser),
  report: (active) => {
    api("typing", {
      method: "POST",
      body: { type: conversationType(chat), targetId: conversationTargetId(chat), active },
    }).catch(() => {});
  },
});

export const sendTyping = (chat, active) => logic.sendTyping(chat, active, typingEnv(chat));
export const stopTyping = (chat) => logic.stopTyping(chat, typingEnv(chat));
export const scheduleTyping = (chat) => logic.scheduleTyping(chat, editorHasText(chat.editor), typingEnv(chat));

export function defaultChatPosition(index = 0) {
  const rect = els.buddyWindow && !els.buddyWindow.hidden ? els.buddyWindow.getBoundingClientRect() : null;
  return logic.defaultChatPosition(index, window.innerWidth, rect ?? { left: 0, top: 0, right: 0, bottom: 0 });
}

function setDocumentTitle(name) {
  if (state.desktopMode === "chat") document.title = `${name}${TITLE_SUFFIX}`;
}

function setTitle(chat, title) {
  chat.title = title;
  for (const node of chat.window.querySelectorAll(".titlebar-title, .desktop-chat-name")) node.textContent = title;
}

// ---- building ----

export function makeChatWindow({ key, title, stripText = "", isGroup = false, menuItems = [] }) {
  const open = state.chats.get(key);
  if (open) {
    open.window.hidden = false;
    hooks.bringToFront(open.window);
    open.editor?.focus();
    return open;
  }
  const win = el("section", "app-window chat-window" + (isGroup ? " group-window" : ""));
  const titlebar = el("header", "titlebar");
  const logo = el("img", "titlebar-logo");
  logo.src = "./assets/tarncat.png";
  logo.alt = "";
  const controls = el("div", "native-window-controls");
  const minimise = chromeButton("chrome-btn window-minimize", "\u2212", "Minimize");
  minimise.dataset.windowAction = "minimize";
  const maximise = chromeButton("chrome-btn window-maximize", "\u25A1", "Maximize");
  maximise.dataset.windowAction = "maximize";
  controls.append(minimise, maximise);
  const menuButton = chromeButton("chrome-btn chat-menu", MORE, "Conversation actions");
  const close = chromeButton("chrome-btn chat-close", "\u00D7", "Close");
  titlebar.append(logo, el("span", "titlebar-title", title), muteIndicator(), menuButton, controls, close);

  const toolbar = el("div", "desktop-chat-toolbar");
  const desktopMenu = chromeButton("mini-btn chat-menu desktop-chat-menu", MORE);
  toolbar.append(el("span", "desktop-chat-name", title), muteIndicator(), desktopMenu);

  const strip = el("div", isGroup ? "group-members-strip" : "chat-presence", stripText);
  const transcript = el("div", "transcript");
  const typingLine = el("div", "typing-line");
  typingLine.hidden = true;
  const form = el("form", "compose");
  const chat = {
    key, window: win, title, isGroup, transcript, strip, typingLine,
    muteIndicators: [], lastMessageId: 0, loaded: false, group: null, peer: null,
    mute: { ...logic.NOT_MUTED }, typingActive: false, typingStopTimer: null, lastTypingSentAt: 0,
    refreshing: false, savedRange: null, lastRefreshError: undefined, generation: 0,
    compose: form, ended: false,
  };
  const send = chromeButton("send-btn", "Send");
  send.type = "submit";
  form.append(buildComposer(chat), send);
  win.append(titlebar, toolbar, strip, transcript, typingLine, form);
  chat.muteIndicators = [...win.querySelectorAll(".chat-mute-indicator")];

  const place = defaultChatPosition(state.chats.size);
  Object.assign(win.style, { left: `${place.left}px`, top: `${place.top}px`, transform: "none" });

  close.addEventListener("click", () => closeChat(key));
  for (const button of [menuButton, desktopMenu]) {
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      const items = typeof menuItems === "function" ? menuItems(chat) : menuItems;
      if (items?.length) openActionMenu(items, button);
    });
  }
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    sendMessage(chat);
  });
  chat.editor.addEventListener("input", () => scheduleTyping(chat));
  chat.editor.addEventListener("blur", () => stopTyping(chat));
  win.addEventListener("mousedown", () => hooks.bringToFront(win));
  hooks.enableDrag(win, titlebar);

  els.desktop.appendChild(win);
  hooks.bindNativeWindowChrome(win);
  const windowKey = logic.chatWindowKey(key);
  hooks.restoreWindowGeometry(win, windowKey, true);
  hooks.watchWindowGeometry(win, windowKey, true);
  hooks.bringToFront(win);
  state.chats.set(key, chat);
  return chat;
}

// ---- opening ----

function afterOpen(chat, entry) {
  chat.mute = logic.muteFromEntry(entry);
  updateChatMuteIndicator(chat);
  refreshChat(chat, true).catch(() => {});
  chat.editor?.focus();
}

function directMenu(user, name) {
  return (chat) => {
    const who = () => chat.peer ?? user;
    return [
      { label: "Buddy Info...", action: () => showBuddyInfo(who()) },
      { label: "Edit Local Alias / Category...", action: () => editBuddyLocal(who()) },
      { label: "Show Safety Code", action: () => hooks.showPeerSafetyCode(who()) },
      ...muteMenuItems(chat),
      { label: "Clear Chat", action: () => clearChat(chat) },
      { label: "Remove Buddy", action: () => removeBuddy(user.id, name) },
      { label: "Block User", action: () => blockUser(user.id, name) },
    ];
  };
}

function groupMenu(group) {
  return (chat) => [
    { label: "Members...", action: () => hooks.openGroupMembers(chat) },
    { label: "Group Safety Codes", action: () => hooks.showGroupSafetyCodes(chat.group ?? group) },
    ...muteMenuItems(chat),
    { label: "Clear Chat", action: () => clearChat(chat) },
    group.role === "owner"
      ? { label: "Delete Group", action: () => deleteGroup(group) }
      : { label: "Leave Group", action: () => leaveGroup(group) },
  ];
}

export function openDirectChat(user) {
  const name = buddyDisplayName(user);
  if (state.desktopMode === "roster") {
    openDesktopConversation("dm", user.id, name);
    return null;
  }
  const entry = state.roster.find((b) => b?.id === user.id);
  if (entry) entry.unread = 0;
  state.priorUnread.set(user.id, 0);
  hooks.renderRoster();
  const chat = makeChatWindow({
    key: logic.directChatKey(user.id), title: name, stripText: statusText(user), menuItems: directMenu(user, name),
  });
  chat.peer = { ...user };
  setDocumentTitle(name);
  afterOpen(chat, user);
  return chat;
}

export function openGroupChat(group) {
  if (state.desktopMode === "roster") {
    openDesktopConversation("group", group.id, group.name);
    return null;
  }
  const entry = state.groups.find((g) => String(g?.id) === String(group.id));
  if (entry) entry.unread = 0;
  state.priorGroupUnread.set(group.id, 0);
  hooks.renderGroups();
  const chat = makeChatWindow({
    key: logic.groupChatKey(group.id), title: group.name, stripText: logic.initialGroupStrip(group),
    isGroup: true, menuItems: groupMenu(group),
  });
  chat.group = { ...group };
  setDocumentTitle(group.name);
  afterOpen(chat, group);
  return chat;
}

// ---- closing ----

export function closeChat(key) {
  const chat = state.chats.get(key);
  if (!chat) return;
  stopTyping(chat);
  hooks.saveWindowGeometry(chat.window, logic.chatWindowKey(key), true);
  chat.membersDialog?.remove();
  chat.window.remove();
  state.chats.delete(key);
  if (state.desktopMode === "chat") state.ownChatClosed = true;
  if (state.isDesktopShell && state.desktopMode === "chat") nativeCall("desktop_close_current").catch(() => {});
}

export function closeAllChats() {
  for (const key of [...state.chats.keys()]) closeChat(key);
}

// ---- transcript ----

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
  line.textContent = text;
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
    const menu = chromeButton("msg-menu", MORE, "Message actions");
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
  chat.typingLine.textContent = text;
  chat.typingLine.hidden = !text;
}

// ---- refreshing ----

function applyDirectAnswer(chat, answer) {
  if (answer.peer && typeof answer.peer === "object") chat.peer = { ...chat.peer, ...answer.peer };
  const entry = state.roster.find((b) => b?.id === chat.peer?.id);
  if (!entry) return;
  entry.unread = 0;
  state.priorUnread.set(entry.id, 0);
  if (answer.mute) Object.assign(entry, rosterMute(logic.muteFromAnswer(answer.mute)));
  chat.peer = { ...chat.peer, ...entry };
  const name = buddyDisplayName(entry);
  setTitle(chat, name);
  setDocumentTitle(name);
  chat.strip.textContent = statusText(entry);
  hooks.renderRoster();
}

function applyGroupAnswer(chat, answer) {
  if (!answer.group || !Array.isArray(answer.group.members)) return;
  chat.group = { ...chat.group, ...answer.group };
  const entry = state.groups.find((g) => String(g?.id) === String(chat.group.id));
  if (entry) {
    entry.unread = 0;
    state.priorGroupUnread.set(entry.id, 0);
    if (answer.mute) Object.assign(entry, rosterMute(logic.muteFromAnswer(answer.mute)));
    hooks.renderGroups();
  }
  chat.strip.textContent = logic.memberStripText(answer.group.members);
}

const rosterMute = (mute) => ({ muted: mute.muted, muteUntil: mute.mutedUntil ?? null, muteForever: mute.forever });

export async function refreshChat(chat, forceScroll = false) {
  if (chat.refreshing || chat.ended) return;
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
        hooks.playSound(state.settings?.soundIncoming, "incoming");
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

export async function refreshOpenChats() {
  await Promise.allSettled([...state.chats.values()].map((chat) => refreshChat(chat)));
}

// ---- sending ----

export async function sendMessage(chat) {
  const { body, format } = serializeRichEditor(chat.editor);
  const text = (body ?? "").trim();
  if (!text) return;
  stopTyping(chat);
  closeAllEmoticonPalettes();
  // The message leaves the editor now: what is typed while it is on its
  // way belongs to the next one. A failed send puts it back unless
  // something new has been typed since.
  const taken = [...chat.editor.childNodes];
  chat.editor.replaceChildren();
  try {
    if (chat.isGroup) {
      await api("group_send", { method: "POST", body: { groupId: String(chat.group?.id ?? ""), body: text, format: format ?? null } });
    } else {
      await api("send", { method: "POST", body: { peerId: chat.peer?.id, body: text, format: format ?? null } });
    }
  } catch (error) {
    if (!editorHasText(chat.editor)) chat.editor.replaceChildren(...taken);
    toast(errorText(error), true);
    return;
  }
  hooks.playSound(state.settings?.soundOutgoing, "outgoing");
  await refreshChat(chat, true);
  await refreshAll().catch(() => {});
}

// ---- mute ----

export function muteMenuItems(chat) {
  return logic.muteMenuOptions(chat.mute).map(([label, option]) => ({ label, action: () => setChatMute(chat, option) }));
}

export function updateChatMuteIndicator(chat) {
  const tip = muteDescription(chat.mute);
  for (const mark of chat.muteIndicators) {
    mark.hidden = !chat.mute?.muted;
    mark.title = tip;
  }
}

export function syncMuteToRoster(chat) {
  if (chat.isGroup) {
    const entry = state.groups.find((g) => String(g?.id) === String(chat.group?.id));
    if (entry) Object.assign(entry, rosterMute(chat.mute));
    hooks.renderGroups();
  } else {
    const entry = state.roster.find((b) => b?.id === chat.peer?.id);
    if (entry) Object.assign(entry, rosterMute(chat.mute));
    hooks.renderRoster();
  }
}

export async function setChatMute(chat, option) {
  if (!logic.hasTarget(chat)) return;
  let answer;
  try {
    answer = await api("conversation_mute", { method: "POST", body: logic.muteRequest(chat, option, new Date()) });
  } catch (error) {
    toast(errorText(error));
    return;
  }
  chat.mute = logic.muteFromAnswer(answer?.mute);
  updateChatMuteIndicator(chat);
  syncMuteToRoster(chat);
  toast(logic.muteNotice(chat.mute));
}

// ---- clearing and deleting ----

export async function clearChat(chat) {
  if (!window.confirm(logic.clearChatQuestion(chat))) return;
  try {
    await api("clear_chat", { method: "POST", body: { type: conversationType(chat), targetId: conversationTargetId(chat) } });
  } catch (error) {
    toast(errorText(error), true);
    return;
  }
  await resetAndRefresh(chat);
  await refreshAll().catch(() => {});
  toast("Chat cleared.", true);
}

export async function deleteMessage(chat, messageId) {
  if (!window.confirm("Delete this message?")) return;
  try {
    await api("delete_message", {
      method: "POST",
      body: { type: conversationType(chat), targetId: conversationTargetId(chat), messageId },
    });
  } catch (error) {
    toast(errorText(error), true);
    return;
  }
  await resetAndRefresh(chat);
  await refreshAll().catch(() => {});
}

export const chatHooks = { openDirectChat, openGroupChat, closeChat, closeAllChats, refreshOpenChats };
