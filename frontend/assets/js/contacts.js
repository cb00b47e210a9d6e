// What the buddy list and the conversation menus do to contacts and groups:
// the request, buddy and group actions, and the buddy details and edit
// dialogs; the views ask for them through their intents.

import * as intents from "./intents.js";
import { api, nativeCall } from "./bridge.js";
import { buddyCategory, statusText } from "./buddy-logic.js";
import { el } from "./dom.js";
import { buddyDisplayName, errorText } from "./format.js";
import { dropGroup, refreshAll } from "./session.js";
import { confirmInApp, showInfoInApp, toast } from "./views.js";

// One action: its call, then its notice and the refresh; a failure shows
// its text.
async function runAction(action, body, { done, failed, forcedFailure = false, refreshOnFailure = false }) {
  try {
    const answer = await api(action, { method: "POST", body });
    if (done) done(answer);
  } catch (error) {
    toast(failed ? failed(errorText(error)) : errorText(error), forcedFailure);
    if (refreshOnFailure) await refreshAll().catch(() => {});
    return false;
  }
  await refreshAll().catch(() => {});
  return true;
}

export function acceptPendingRequest(request) {
  return runAction("contact_accept", { userId: request.id }, {
    done: (answer) => toast(`${answer?.contact?.username || request.username} added to Buddies.`),
    forcedFailure: true,
  });
}

export function declinePendingRequest(request) {
  return runAction("contact_decline", { userId: request.id }, {
    done: () => toast(`Contact request from ${request.username} declined.`),
    forcedFailure: true,
  });
}

export async function blockPendingRequest(request) {
  const sure = await confirmInApp(`Block ${request.username}? Future contact requests and direct messages from this identity will be rejected.`,
    "Block Identity");
  if (!sure) return false;
  return runAction("contact_block", { userId: request.id }, {
    done: () => toast(`${request.username} blocked.`),
    forcedFailure: true,
  });
}

export function retryPendingRequest(request) {
  return runAction("contact_retry", { userId: request.id }, {
    done: () => toast(`Contact request sent to ${request.username}.`),
    failed: (message) => `Contact request is still waiting: ${message}`,
    forcedFailure: true,
    refreshOnFailure: true,
  });
}

export function removeBuddy(userId, username) {
  if (!window.confirm(`Remove ${username} from your buddy list?`)) return Promise.resolve(false);
  return runAction("remove_buddy", { userId }, { done: () => intents.closeConversation(`dm:${userId}`) });
}

export function blockUser(userId, username) {
  if (!window.confirm(`Block ${username}? This also removes them as a buddy.`)) return Promise.resolve(false);
  return runAction("block_user", { userId }, { done: () => intents.closeConversation(`dm:${userId}`) });
}

export function unblockUser(userId, username) {
  return runAction("unblock_user", { userId }, { done: () => toast(`${username} unblocked.`) });
}

export function leaveGroup(group) {
  if (!window.confirm(`Leave group "${group.name}"?`)) return Promise.resolve(false);
  const groupId = String(group.id);
  return runAction("group_leave", { groupId }, { done: () => intents.closeConversation(`group:${groupId}`) });
}

export async function deleteGroup(group) {
  if (!(await confirmInApp(`Delete group "${group.name}"?`, "Delete Group"))) return false;
  const groupId = String(group.id);
  return runAction("group_delete", { groupId }, {
    done: () => {
      dropGroup(groupId);
      intents.closeConversation(`group:${groupId}`);
    },
  });
}

export async function showBuddyInfo(user) {
  let answer;
  try {
    answer = await nativeCall("desktop_peer_security", { peerId: user.id });
  } catch (error) {
    toast(errorText(error), true);
    return;
  }
  const grid = el("div", "buddy-info-grid");
  const rows = [
    ["Display", buddyDisplayName(user)],
    ["Tarnwick name", user.username ?? ""],
    ["Category", buddyCategory(user)],
    ["Status", statusText(user)],
    ["Fingerprint", answer?.fingerprint || "\u2014", true],
    ["Verified", answer?.verified ? "Yes" : "No"],
  ];
  for (const [label, value, code] of rows) {
    const row = el("div", "buddy-info-row");
    row.append(el("b", "", label), el(code ? "code" : "span", "", value));
    grid.appendChild(row);
  }
  await showInfoInApp("Buddy Info", grid);
}

function labelled(caption, input) {
  const label = el("label");
  label.append(el("span", "", caption), input);
  return label;
}

export function editBuddyLocal(user) {
  return new Promise((resolve) => {
    const overlay = el("div", "app-confirm-overlay");
    const dialog = el("section", "app-confirm-dialog app-buddy-edit-dialog");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    const alias = el("input");
    alias.maxLength = 64;
    alias.value = String(user.alias ?? "");
    alias.placeholder = String(user.username ?? "");
    const category = el("input");
    category.maxLength = 32;
    category.value = buddyCategory(user);
    category.placeholder = "Buddies";
    const form = el("div", "buddy-edit-form");
    form.append(labelled("Local alias", alias), labelled("Buddy-list category", category),
      el("p", "form-note", "Alias and category are local-only metadata, are never sent to the buddy, and do not change the buddy's cryptographic identity."));
    const cancel = el("button", "secondary-btn", "Cancel");
    cancel.type = "button";
    const save = el("button", "primary-btn", "Save");
    save.type = "button";
    const buttons = el("div", "app-confirm-actions");
    buttons.append(cancel, save);
    dialog.append(el("strong", "app-confirm-title", `Edit ${buddyDisplayName(user)}`), form, buttons);
    overlay.appendChild(dialog);

    let closed = false;
    const close = (saved) => {
      if (closed) return;
      closed = true;
      document.removeEventListener("keydown", onKey, true);
      overlay.remove();
      resolve(saved);
    };
    const onSave = async () => {
      if (closed || save.disabled) return;
      save.disabled = true;
      try {
        await api("contact_local_update", { method: "POST", body: {
          userId: user.id, alias: alias.value.trim(), category: category.value.trim() || "Buddies" } });
      } catch (error) {
        save.disabled = false;
        toast(errorText(error), true);
        return;
      }
      close(true);
      await refreshAll().catch(() => {});
      toast("Local buddy details updated.", true);
    };
    const onKey = (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close(false);
      } else if (event.key === "Enter" && document.activeElement !== cancel) {
        event.preventDefault();
        event.stopPropagation();
        onSave();
      }
    };
    cancel.addEventListener("click", () => close(false));
    save.addEventListener("click", () => onSave());
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) close(false);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.appendChild(overlay);
    alias.focus();
  });
}

const REQUEST_ACTIONS = {
  accept: acceptPendingRequest,
  decline: declinePendingRequest,
  block: blockPendingRequest,
  retry: retryPendingRequest,
};

export function bindContacts() {
  intents.carryOut(intents.answerRequest, (request, action) => REQUEST_ACTIONS[action]?.(request));
  intents.carryOut(intents.showBuddyInfo, showBuddyInfo);
  intents.carryOut(intents.editBuddy, editBuddyLocal);
  intents.carryOut(intents.removeBuddy, removeBuddy);
  intents.carryOut(intents.blockUser, blockUser);
  intents.carryOut(intents.unblockUser, unblockUser);
  intents.carryOut(intents.leaveGroup, leaveGroup);
  intents.carryOut(intents.deleteGroup, deleteGroup);
}
