// The conversation windows: building and revealing them, their menus,
// opening a buddy's or a group's conversation (in a chat window, its own on
// the first refresh that lists it), sending, typing reports, mute and
// clearing; each window's transcript (its rows, receipts, unread divider
// and typing line), the refresh of one conversation and of all open ones
// (and their quick poll, which runs while the session polls) and deleting
// a message. The open windows' records, with their nodes, are kept here
// alone; the store's "chats" part says which are open.

import {
  blockUser, carryOut, closeConversation, deleteGroup, editBuddy, leaveGroup, openConversation, refreshConversation,
  refreshOpenConversations, removeBuddy, resetTranscripts, showBuddyInfo, showGroupMembers, showGroupSafetyCodes,
  showSafetyCode,
} from "./intents.js";
import { api, nativeCall } from "./bridge.js";
import { statusText } from "./buddy-logic.js";
import * as logic from "./chat-logic.js";
import { bindNativeWindowChrome } from "./chrome.js";
import { el, els, setHidden, setText, setTitleAttribute } from "./dom.js";
import { buddyDisplayName, errorText, formatDate } from "./format.js";
import { openActionMenu } from "./menu.js";
import {
  buildComposer, closeAllEmoticonPalettes, editorHasText, renderMessageBody, serializeRichEditor,
} from "./richtext.js";
import { CHAT_POLL_MS, NUDGE_EVENT, coalesced } from "./session-logic.js";
import {
  markConversationRead, openedConversation, pollsAreHeld, refreshAll, setEntryMute,
} from "./session.js";
import { createRowWindow } from "./row-window.js";
import { playSound } from "./sounds.js";
import { own, state, subscribe } from "./state.js";
import { toast } from "./views.js";
import {
  bringToFront, clampWindow, enableDrag, openDesktopConversation, restoreWindowGeometry, saveWindowGeometry,
  watchWindowGeometry,
} from "./windows.js";

const MUTE_MARK = "\u{1F515}";
const MORE = "\u22EF";
const TITLE_SUFFIX = " - Tarnwick Messenger";

const writeChats = own("chats");
// The open conversation windows by key.
const chats = new Map();
let chatPollTimer = null;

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

export function defaultChatPosition(index = 0) {
  const rect = els.buddyWindow && !els.buddyWindow.hidden ? els.buddyWindow.getBoundingClientRect() : null;
  return logic.defaultChatPosition(index, window.innerWidth, rect ?? { left: 0, top: 0, right: 0, bottom: 0 });
}

// ---- typing reports ----

const typingEnv = (chat) => ({
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id),
  signedIn: () => Boolean(state.currentUser),
  report: (active) => {
    api("typing", {
      method: "POST",
      body: { type: logic.conversationType(chat), targetId: logic.conversationTargetId(chat), active },
    }).catch(() => {});
  },
});

const stopTyping = (chat) => logic.stopTyping(chat, typingEnv(chat));
const scheduleTyping = (chat) => logic.scheduleTyping(chat, editorHasText(chat.editor), typingEnv(chat));

// ---- the open windows ----

function listOpenChats() {
  writeChats({ openChats: [...chats.keys()] });
}

export function closeChat(key) {
  const chat = chats.get(key);
  if (!chat) return;
  stopTyping(chat);
  saveWindowGeometry(chat.window, logic.chatWindowKey(key), true);
  chat.membersDialog?.remove();
  chat.window.remove();
  chats.delete(key);
  listOpenChats();
  if (state.desktopMode === "chat") writeChats({ ownChatClosed: true });
  if (state.isDesktopShell && state.desktopMode === "chat") nativeCall("desktop_close_current").catch(() => {});
}

function closeAllChats() {
  for (const key of [...chats.keys()]) closeChat(key);
}

// ---- building ----

export function makeChatWindow({ key, title, stripText = "", isGroup = false, menuItems = [] }) {
  const open = chats.get(key);
  if (open) {
    open.window.hidden = false;
    bringToFront(open.window);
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
  const rowList = el("div", "transcript-rows");
  rowList.setAttribute("role", "list");
  rowList.setAttribute("aria-label", logic.transcriptLabel(0));
  transcript.append(rowList);
  const typingLine = el("div", "typing-line");
  typingLine.hidden = true;
  const form = el("form", "compose");
  const chat = {
    key, window: win, title, isGroup, transcript, rowList, strip, typingLine, view: null, messageCount: 0,
    catchingUp: false, unrendered: false,
    muteIndicators: [], lastMessageId: 0, loaded: false, group: null, peer: null,
    mute: { ...logic.NOT_MUTED }, typingActive: false, typingStopTimer: null, lastTypingSentAt: 0,
    refreshing: false, refreshAgain: false, refreshAgainScroll: false, savedRange: null,
    lastRefreshError: undefined, generation: 0, compose: form, ended: false,
  };
  const send = chromeButton("send-btn", "Send");
  send.type = "submit";
  form.append(buildComposer(chat), send);
  win.append(titlebar, toolbar, strip, transcript, typingLine, form);
  chat.view = transcriptWindow(chat);
  chat.muteIndicators = [...win.querySelectorAll(".chat-mute-indicator")];

  const place = defaultChatPosition(chats.size);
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
  win.addEventListener("mousedown", () => bringToFront(win));
  enableDrag(win, titlebar);

  els.desktop.appendChild(win);
  chat.view.bind();
  bindNativeWindowChrome(win);
  const windowKey = logic.chatWindowKey(key);
  restoreWindowGeometry(win, windowKey, true);
  watchWindowGeometry(win, windowKey, true);
  bringToFront(win);
  chats.set(chat.key, chat);
  listOpenChats();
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
      { label: "Edit Local Alias / Category...", action: () => editBuddy(who()) },
      { label: "Show Safety Code", action: () => showSafetyCode(who()) },
      ...muteMenuItems(chat),
      { label: "Clear Chat", action: () => clearChat(chat) },
      { label: "Remove Buddy", action: () => removeBuddy(user.id, name) },
      { label: "Block User", action: () => blockUser(user.id, name) },
    ];
  };
}

function groupMenu(group) {
  return (chat) => [
    { label: "Members...", action: () => showGroupMembers(chat) },
    { label: "Group Safety Codes", action: () => showGroupSafetyCodes(chat.group ?? group) },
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
  openedConversation(false, user.id);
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
  openedConversation(true, group.id);
  const chat = makeChatWindow({
    key: logic.groupChatKey(group.id), title: group.name, stripText: logic.initialGroupStrip(group),
    isGroup: true, menuItems: groupMenu(group),
  });
  chat.group = { ...group };
  setDocumentTitle(group.name);
  afterOpen(chat, group);
  return chat;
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
  playSound(state.settings?.soundOutgoing, "outgoing");
  await refreshChat(chat, true);
  await refreshAll().catch(() => {});
}

// ---- mute ----

export function muteMenuItems(chat) {
  return logic.muteMenuOptions(chat.mute).map(([label, option]) => ({ label, action: () => setChatMute(chat, option) }));
}

const rosterMute = (mute) => ({ muted: mute.muted, muteUntil: mute.mutedUntil ?? null, muteForever: mute.forever });

export function syncMuteToRoster(chat) {
  setEntryMute(chat.isGroup, chat.isGroup ? chat.group?.id : chat.peer?.id, rosterMute(chat.mute));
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

export function updateChatMuteIndicator(chat) {
  const tip = logic.muteDescription(chat.mute);
  for (const mark of chat.muteIndicators) {
    setHidden(mark, !chat.mute?.muted);
    setTitleAttribute(mark, tip);
  }
}

// ---- clearing ----

export async function clearChat(chat) {
  if (!window.confirm(logic.clearChatQuestion(chat))) return;
  try {
    await api("clear_chat", {
      method: "POST", body: { type: logic.conversationType(chat), targetId: logic.conversationTargetId(chat) },
    });
  } catch (error) {
    toast(errorText(error), true);
    return;
  }
  await resetAndRefresh(chat);
  await refreshAll().catch(() => {});
  toast("Chat cleared.", true);
}

// ---- the transcript ----

export function setDocumentTitle(name) {
  const title = `${name}${TITLE_SUFFIX}`;
  if (state.desktopMode === "chat" && document.title !== title) document.title = title;
}

function setTitle(chat, title) {
  chat.title = title;
  for (const node of chat.window.querySelectorAll(".titlebar-title, .desktop-chat-name")) setText(node, title);
}

// The transcript holds its rows as data, in order: each message ({key, kind
// "msg" or "self", message, receipt}) and the unread divider ({key
// "divider", count}); it builds only the rows in view and a few on each
// side (createRowWindow). A row's node is built from its data alone, so a
// row scrolled back into view shows what its data says now, receipt
// included; the rows' texts never change but for the receipt line, which
// is written into the built row in place.
const ROW_HEIGHTS = { msg: 38, self: 52, divider: 24 };

// The rows a selection in the transcript starts and ends in stay built,
// so that scrolling while selecting keeps what is selected.
function selectedRows(chat) {
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0) return [];
  const ends = [selection.anchorNode, selection.focusNode];
  const indices = [];
  for (const node of ends) {
    const element = node?.nodeType === 1 ? node : node?.parentElement;
    const row = element && chat.rowList.contains(element) ? element.closest("[data-key]") : null;
    const index = row ? chat.view.indexOf(row.dataset.key) : undefined;
    if (index !== undefined) indices.push(index);
  }
  return indices;
}

function transcriptWindow(chat) {
  return createRowWindow(chat.rowList, chat.transcript, {
    describe: (row) => ({ key: row.key, look: "", build: () => buildRow(chat, row) }),
    kindOf: (row) => row.kind,
    typical: ROW_HEIGHTS,
    gapClass: "transcript-gap",
    keep: () => selectedRows(chat),
    nearBottom: logic.isNearBottom,
  });
}

// Each built row says where it stands among all of them.
function buildRow(chat, row) {
  const node = row.kind === "divider"
    ? el("div", "unread-divider", logic.unreadDividerText(row.count))
    : messageRow(chat, row);
  node.setAttribute("role", "listitem");
  node.setAttribute("aria-posinset", String(chat.view.indexOf(row.key) + 1));
  node.setAttribute("aria-setsize", String(chat.view.rows.length));
  return node;
}

// Lays the rows for the view: at the bottom (`toBottom`), or where the
// view is.
function renderTranscript(chat, toBottom) {
  chat.unrendered = false;
  chat.view.render({ toBottom });
  const size = String(chat.view.rows.length);
  for (let node = chat.rowList.firstElementChild; node; node = node.nextElementSibling) {
    if (node.hasAttribute("aria-setsize") && node.getAttribute("aria-setsize") !== size) {
      node.setAttribute("aria-setsize", size);
    }
  }
}

function setMessageCount(chat, count) {
  chat.messageCount = count;
  const label = logic.transcriptLabel(count);
  if (chat.rowList.getAttribute("aria-label") !== label) chat.rowList.setAttribute("aria-label", label);
}

export function resetTranscript(chat) {
  chat.lastMessageId = 0;
  chat.loaded = false;
  chat.view.setRows([]);
  setMessageCount(chat, 0);
  renderTranscript(chat, false);
}

// The reset used by clearing stored history and deleting a message.
function resetAndRefresh(chat) {
  resetTranscript(chat);
  return refreshChat(chat, true);
}

function setReceipt(line, chat, receipt) {
  const text = logic.receiptText(chat, receipt);
  setText(line, text);
  line.classList.toggle("is-read", logic.receiptIsRead(text));
}

function appendUnreadDivider(chat, count) {
  chat.view.append([{ key: "divider", kind: "divider", count }]);
}

function appendMessage(chat, message) {
  chat.view.append([{ key: String(message.id), kind: message.isSelf ? "self" : "msg", message, receipt: message }]);
}

function messageRow(chat, { message, receipt }) {
  const row = el("div", "msg" + (message.isSelf ? " is-self" : ""));
  row.dataset.messageId = String(message.id);
  const header = el("div", "msg-header");
  header.append(el("span", "msg-meta", `${message.senderUsername ?? ""} \u2022 ${formatDate(message.createdAt)}`));
  if (message.isSelf) {
    const menu = el("button", "msg-menu", MORE);
    menu.type = "button";
    menu.title = "Message actions";
    menu.dataset.action = "menu";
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
    setReceipt(line, chat, receipt);
    row.append(line);
  }
  return row;
}

// Each receipt is looked up among the rows by its id: the row's data takes
// it, and a built row's line shows it at once.
function updateReceipts(chat, receipts) {
  for (const receipt of Array.isArray(receipts) ? receipts : []) {
    const key = String(Number(receipt?.id));
    const index = chat.view.indexOf(key);
    const row = index === undefined ? null : chat.view.rows[index];
    if (row?.kind !== "self") continue;
    row.receipt = receipt;
    if (!chat.view.isBuilt(index)) continue;
    const line = chat.view.nodeOf(key)?.querySelector(".msg-receipt");
    if (line) setReceipt(line, chat, receipt);
  }
}

function updateTypingLine(chat, data) {
  const text = logic.typingLineText(chat, data);
  setText(chat.typingLine, text);
  setHidden(chat.typingLine, !text);
}

// ---- refreshing ----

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
// dropped instead: its next tick comes anyway. An answer of a full page
// (more follow) asks for the next page the same way, at once; its rows are
// laid out once the last page is in.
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
    if (chats.get(chat.key) !== chat) return;
    const messages = Array.isArray(answer?.messages) ? answer.messages : [];
    if (!chat.isGroup) applyDirectAnswer(chat, answer ?? {});
    const firstLoad = !chat.loaded;
    if (firstLoad) {
      chat.view.setRows([]);
      chat.messageCount = 0;
      chat.catchingUp = false;
    }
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
      setMessageCount(chat, chat.messageCount + messages.length);
      // the pages of a history that is still arriving are no news
      if (!state.isDesktopShell && !firstLoad && !chat.catchingUp && messages.some((m) => !m.isSelf)
        && !chat.mute.muted) {
        playSound(state.settings?.soundIncoming, "incoming");
      }
    }
    chat.loaded = true;
    chat.lastRefreshError = "";
    const more = logic.morePagesFollow(messages.length);
    if (more) {
      chat.refreshAgain = true;
      chat.refreshAgainScroll ||= forceScroll || nearBottom;
      chat.catchingUp ||= firstLoad;
      chat.unrendered ||= messages.length > 0 || firstLoad;
      setBusy(chat, true);
    } else {
      chat.catchingUp = false;
      setBusy(chat, false);
      if (forceScroll || nearBottom) renderTranscript(chat, true);
      else if (messages.length || firstLoad || chat.unrendered) renderTranscript(chat, false);
    }
  } catch (error) {
    chat.catchingUp = false;
    setBusy(chat, false);
    if (chat.unrendered) renderTranscript(chat, false);
    await refreshFailed(chat, error);
  } finally {
    chat.refreshing = false;
  }
  if (chat.refreshAgain && chats.get(chat.key) === chat) {
    const scroll = chat.refreshAgainScroll;
    chat.refreshAgain = false;
    chat.refreshAgainScroll = false;
    await refreshChat(chat, scroll);
  }
}

// While more pages of the history are on their way the list says so.
function setBusy(chat, busy) {
  if (busy) {
    if (chat.rowList.getAttribute("aria-busy") !== "true") chat.rowList.setAttribute("aria-busy", "true");
  } else if (chat.rowList.hasAttribute("aria-busy")) {
    chat.rowList.removeAttribute("aria-busy");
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
// shows but this identity in the member strip, says why in one line where
// the composer was, and asks no more.
function endGroupChat(chat, message) {
  chat.ended = true;
  if (Array.isArray(chat.group?.members)) {
    setText(chat.strip, logic.memberStripWithout(chat.group.members, state.currentUser?.id));
  }
  stopTyping(chat);
  chat.typingLine.hidden = true;
  chat.compose.hidden = true;
  const line = el("div", "chat-ended-line", message);
  line.setAttribute("role", "status");
  chat.compose.before(line);
}

export async function refreshOpenChats(again = true) {
  await Promise.allSettled([...chats.values()].map((chat) => refreshChat(chat, false, again)));
}

// ---- the open conversations' poll ----

function stopChatPoll() {
  if (chatPollTimer !== null) clearInterval(chatPollTimer);
  chatPollTimer = null;
}

// The poll a nudge from the shell runs (something arrived for this window):
// the open conversations' when there are any, the full refresh otherwise
// (the buddy list's unread counts and presence). Nudges that come during a
// poll cost one more poll, not one each.
const nudgedPoll = coalesced(() => (chats.size > 0 ? refreshOpenChats() : refreshAll()));

// ---- deleting a message ----

async function deleteMessage(chat, messageId) {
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

// ---- a chat window's own conversation ----

// A chat window opens its conversation on the first refresh that lists it,
// and only once: after it closed (a "not found" answer closes it while the
// roster may still list it) the native window is on its way out.
function openChatOfThisWindow() {
  const id = state.desktopTargetId;
  if (state.desktopKind === "dm") {
    const buddy = state.roster.find((b) => String(b?.id) === id);
    if (buddy) openDirectChat(buddy);
  } else if (state.desktopKind === "group") {
    const group = state.groups.find((g) => String(g?.id) === id);
    if (group) openGroupChat(group);
  }
}

// ---- binding ----

function resetTranscriptsOf(keys) {
  for (const chat of chats.values()) {
    if (keys === null || keys.includes(chat.key)) resetTranscript(chat);
  }
}

// After each full refresh: this window's own conversation, then every open
// one refreshed (one already fetching is left to its fetch); the refresh
// waits for them. The quick poll runs beside the session's timers: started
// with them, stopped with them; a nudge runs the next poll at once. Signing
// out closes every conversation and empties the conversation layer.
export function bindChats(win = window) {
  carryOut(openConversation, (isGroup, entry) => (isGroup ? openGroupChat(entry) : openDirectChat(entry)));
  carryOut(closeConversation, closeChat);
  carryOut(refreshConversation, (chat) => refreshChat(chat));
  carryOut(refreshOpenConversations, () => refreshOpenChats());
  carryOut(resetTranscripts, resetTranscriptsOf);
  subscribe("lists", ({ refresh }) => {
    if (!refresh) return undefined;
    if (state.desktopMode === "chat" && chats.size === 0 && !state.ownChatClosed) openChatOfThisWindow();
    return refreshOpenChats(false);
  });
  subscribe("session", ({ phase }) => {
    if (phase === "signed-in") writeChats({ ownChatClosed: false });
    if (phase === "signed-out") {
      closeAllChats();
      els.desktop?.replaceChildren();
    }
    if (phase === "stopped" || phase === "signed-out") stopChatPoll();
    if (phase !== "polling") return;
    stopChatPoll();
    chatPollTimer = setInterval(() => {
      if (pollsAreHeld() || !state.currentUser || chats.size === 0) return;
      Promise.resolve()
        .then(() => refreshOpenChats(false))
        .catch(() => {});
    }, CHAT_POLL_MS);
  });
  win.addEventListener(NUDGE_EVENT, () => {
    if (state.currentUser && !pollsAreHeld()) nudgedPoll();
  });
  win.addEventListener("resize", () => {
    for (const chat of chats.values()) clampWindow(chat.window);
  });
}
