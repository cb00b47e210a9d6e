// The open conversations (the state's `chats`, kept here alone): adding and
// closing them, and the typing reports each sends while its editor is used.

import { nativeCall } from "./bridge.js";
import * as logic from "./chat-logic.js";
import { saveWindowGeometry } from "./chrome.js";
import { editorHasText } from "./richtext.js";
import { api } from "./session.js";
import { state } from "./state.js";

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

export const sendTyping = (chat, active) => logic.sendTyping(chat, active, typingEnv(chat));
export const stopTyping = (chat) => logic.stopTyping(chat, typingEnv(chat));
export const scheduleTyping = (chat) => logic.scheduleTyping(chat, editorHasText(chat.editor), typingEnv(chat));

export function addChat(chat) {
  state.chats.set(chat.key, chat);
}

export function closeChat(key) {
  const chat = state.chats.get(key);
  if (!chat) return;
  stopTyping(chat);
  saveWindowGeometry(chat.window, logic.chatWindowKey(key), true);
  chat.membersDialog?.remove();
  chat.window.remove();
  state.chats.delete(key);
  if (state.desktopMode === "chat") state.ownChatClosed = true;
  if (state.isDesktopShell && state.desktopMode === "chat") nativeCall("desktop_close_current").catch(() => {});
}

export function closeAllChats() {
  for (const key of [...state.chats.keys()]) closeChat(key);
}
