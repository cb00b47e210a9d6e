// The conversation windows: building and revealing them, their menus,
// opening a buddy's or a group's conversation (in a chat window, its own on
// the first refresh that lists it), sending, mute and clearing.

import { statusText } from "./buddy-logic.js";
import * as logic from "./chat-logic.js";
import { bindNativeWindowChrome, bringToFront, enableDrag, restoreWindowGeometry, watchWindowGeometry } from "./chrome.js";
import { blockUser, deleteGroup, editBuddyLocal, leaveGroup, removeBuddy, showBuddyInfo } from "./contacts.js";
import { addChat, closeChat, scheduleTyping, stopTyping } from "./conversations.js";
import { el, els } from "./dom.js";
import { buddyDisplayName, errorText } from "./format.js";
import { openGroupMembers } from "./groups.js";
import { openActionMenu } from "./menu.js";
import { buildComposer, closeAllEmoticonPalettes, editorHasText, serializeRichEditor } from "./richtext.js";
import { showGroupSafetyCodes, showPeerSafetyCode } from "./security.js";
import { api, openedConversation, refreshAll, setEntryMute } from "./session.js";
import { playSound } from "./sounds.js";
import { state, subscribe } from "./state.js";
import {
  refreshChat, refreshOpenChats, resetAndRefresh, rosterMute, setDocumentTitle, updateChatMuteIndicator,
} from "./transcript.js";
import { toast } from "./views.js";
import { openDesktopConversation } from "./windows.js";

export const { conversationType, conversationTargetId, muteDescription } = logic;

const MUTE_MARK = "\u{1F515}";
const MORE = "\u22EF";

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

// ---- building ----

export function makeChatWindow({ key, title, stripText = "", isGroup = false, menuItems = [] }) {
  const open = state.chats.get(key);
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
  const typingLine = el("div", "typing-line");
  typingLine.hidden = true;
  const form = el("form", "compose");
  const chat = {
    key, window: win, title, isGroup, transcript, strip, typingLine,
    muteIndicators: [], lastMessageId: 0, loaded: false, group: null, peer: null,
    mute: { ...logic.NOT_MUTED }, typingActive: false, typingStopTimer: null, lastTypingSentAt: 0,
    refreshing: false, refreshAgain: false, refreshAgainScroll: false, savedRange: null,
    lastRefreshError: undefined, generation: 0, compose: form, ended: false,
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
  win.addEventListener("mousedown", () => bringToFront(win));
  enableDrag(win, titlebar);

  els.desktop.appendChild(win);
  bindNativeWindowChrome(win);
  const windowKey = logic.chatWindowKey(key);
  restoreWindowGeometry(win, windowKey, true);
  watchWindowGeometry(win, windowKey, true);
  bringToFront(win);
  addChat(chat);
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
      { label: "Show Safety Code", action: () => showPeerSafetyCode(who()) },
      ...muteMenuItems(chat),
      { label: "Clear Chat", action: () => clearChat(chat) },
      { label: "Remove Buddy", action: () => removeBuddy(user.id, name) },
      { label: "Block User", action: () => blockUser(user.id, name) },
    ];
  };
}

function groupMenu(group) {
  return (chat) => [
    { label: "Members...", action: () => openGroupMembers(chat) },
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

// After each full refresh: this window's own conversation, then every open
// one refreshed (one already fetching is left to its fetch); the refresh
// waits for them.
export function bindChats() {
  subscribe("lists", ({ refresh }) => {
    if (!refresh) return undefined;
    if (state.desktopMode === "chat" && state.chats.size === 0 && !state.ownChatClosed) openChatOfThisWindow();
    return refreshOpenChats(false);
  });
}
