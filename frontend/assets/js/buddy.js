// The buddy list window: the own panel, the invite strip, the four sections
// with their rows and menus, the request, buddy and group actions, the buddy
// details and edit dialogs, Mute All and the collapsible sections.

import { nativeCall } from "./bridge.js";
import {
  buddyCategory,
  buddyDisplayName,
  groupSubline,
  importToast,
  initialOf,
  kelpPlaceholderText,
  makeCollator,
  menuPosition,
  orderRequests,
  requestSubline,
  rosterView,
  statusText,
} from "./buddy-logic.js";
import { copyFieldToClipboard } from "./auth.js";
import { el, els } from "./dom.js";
import { hooks } from "./hooks.js";
import { api, presenceDebug, refreshAll, sendHeartbeatReported } from "./session.js";
import { state } from "./state.js";
import { storageLookup, storageSet, userStorageKey } from "./storage.js";
import { confirmInApp, showInfoInApp, toast } from "./views.js";

const MUTED_MARK = "\u{1F515}";
const errorText = (error) => error?.message ?? String(error);

export function renderEmpty(container, text) {
  if (!container) return;
  container.replaceChildren(el("div", "empty-state", text));
}

export function createMiniButton(label, className, onClick) {
  const button = el("button", "mini-btn" + (className ? ` ${className}` : ""), label);
  button.type = "button";
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    onClick(event);
  });
  return button;
}

function setCount(element, value) {
  if (element) element.textContent = String(value);
}

function rowMain(name, sub, nameClass = "") {
  const main = el("span", "buddy-main");
  main.append(el("span", "buddy-name" + (nameClass ? ` ${nameClass}` : ""), name), el("span", "buddy-sub", sub));
  return main;
}

function mutedMark(title) {
  const mark = el("span", "muted-mark", MUTED_MARK);
  mark.title = title;
  return mark;
}

// ---- action menu ----

export function closeActionMenu() {
  state.activeMenu?.remove();
  state.activeMenu = null;
}

export function openActionMenu(items, anchor) {
  closeActionMenu();
  const menu = el("div", "context-menu");
  for (const item of items) {
    const button = el("button", "", item.label);
    button.type = "button";
    button.addEventListener("click", () => {
      closeActionMenu();
      item.action();
    });
    menu.appendChild(button);
  }
  document.body.appendChild(menu);
  const place = menuPosition(anchor.getBoundingClientRect(), menu.getBoundingClientRect(),
    { width: window.innerWidth, height: window.innerHeight });
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  state.activeMenu = menu;
  return menu;
}

// ---- the four sections ----

export function renderPendingRequests() {
  const list = els.pendingRequestList;
  const requests = Array.isArray(state.pendingRequests) ? state.pendingRequests : [];
  setCount(els.pendingCount, requests.length);
  if (!list) return;
  const ordered = orderRequests(requests);
  if (ordered.length === 0) {
    renderEmpty(list, "No pending contact requests.");
    return;
  }
  list.replaceChildren(...ordered.map((request) => {
    const row = el("div", "request-row");
    const main = rowMain(request.username ?? "", requestSubline(request));
    if (request.lastError) main.title = String(request.lastError);
    const actions = el("div", "request-actions");
    if (request.direction === "incoming") {
      actions.append(
        createMiniButton("Accept", "primary", () => acceptPendingRequest(request)),
        createMiniButton("Decline", "", () => declinePendingRequest(request)),
        createMiniButton("Block", "", () => blockPendingRequest(request)));
    } else {
      actions.append(createMiniButton("Retry", "", () => retryPendingRequest(request)));
    }
    row.append(el("span", "row-avatar offline", initialOf(request.username)), main, actions);
    return row;
  }));
}

function buddyRow(buddy) {
  const name = buddyDisplayName(buddy);
  const unread = Number(buddy.unread) || 0;
  const row = el("button", "buddy");
  row.type = "button";
  row.addEventListener("click", () => hooks.openDirectChat(buddy));
  const main = rowMain(name, statusText(buddy), unread > 0 ? "has-unread" : "");
  if (String(buddy.alias ?? "").trim() !== "") main.firstChild.title = `Tarnwick identity: ${buddy.username ?? ""}`;
  row.append(el("span", `row-avatar ${buddy.status ?? ""}`.trim(), initialOf(name)), main);
  if (unread > 0) row.appendChild(el("span", "unread", unread));
  if (buddy.muted === true) row.appendChild(mutedMark("Conversation notifications muted"));
  const actions = el("span", "buddy-actions");
  actions.appendChild(createMiniButton("\u22EF", "", () => openActionMenu([
    { label: "Open Chat", action: () => hooks.openDirectChat(buddy) },
    { label: "Buddy Info...", action: () => showBuddyInfo(buddy) },
    { label: "Edit Local Alias / Category...", action: () => editBuddyLocal(buddy) },
    { label: "Remove Buddy", action: () => removeBuddy(buddy.id, name) },
    { label: "Block User", action: () => blockUser(buddy.id, name) },
  ], actions)));
  row.appendChild(actions);
  return row;
}

// One comparison for every render: building one is the costly part.
let collator = null;

export function renderRoster() {
  collator ??= makeCollator();
  const view = rosterView(state.roster, els.buddySearch?.value ?? "", collator);
  setCount(els.buddiesCount, view.count);
  const list = els.buddyList;
  if (!list) return;
  if (view.empty) {
    renderEmpty(list, view.empty);
    return;
  }
  const rows = [];
  for (const category of view.categories) {
    if (view.headings) {
      rows.push(el("div", "buddy-category-heading", `${category.name} (${category.buddies.length})`));
    }
    for (const buddy of category.buddies) rows.push(buddyRow(buddy));
  }
  list.replaceChildren(...rows);
}

export function renderGroups() {
  const groups = Array.isArray(state.groups) ? state.groups.filter((g) => g && typeof g === "object") : [];
  setCount(els.groupBadge, groups.length);
  const list = els.groupList;
  if (!list) return;
  if (groups.length === 0) {
    renderEmpty(list, "No group chats yet.");
    return;
  }
  list.replaceChildren(...groups.map((group) => {
    const unread = Number(group.unread) || 0;
    const row = el("button", "group-row");
    row.type = "button";
    row.addEventListener("click", () => hooks.openGroupChat(group));
    row.append(el("span", "group-icon", "#"), rowMain(group.name ?? "", groupSubline(group), unread > 0 ? "has-unread" : ""));
    if (unread > 0) row.appendChild(el("span", "unread", unread));
    if (group.muted === true) row.appendChild(mutedMark("Group notifications muted"));
    const actions = el("span", "buddy-actions");
    const last = group.role === "owner"
      ? { label: "Delete Group", action: () => deleteGroup(group) }
      : { label: "Leave Group", action: () => leaveGroup(group) };
    actions.appendChild(createMiniButton("\u22EF", "", () => openActionMenu([
      { label: "Open Group", action: () => hooks.openGroupChat(group) }, last], actions)));
    row.appendChild(actions);
    return row;
  }));
}

export function renderBlocked() {
  const blocked = Array.isArray(state.blockedUsers) ? state.blockedUsers.filter((u) => u && typeof u === "object") : [];
  setCount(els.blockedCount, blocked.length);
  const lists = [els.blockedRosterList, els.blockedUsers].filter(Boolean);
  if (blocked.length === 0) {
    for (const list of lists) renderEmpty(list, "No blocked users.");
    return;
  }
  els.blockedRosterList?.replaceChildren(...blocked.map((user) => {
    const row = el("div", "blocked-row");
    row.append(el("span", "row-avatar offline", initialOf(user.username)), rowMain(user.username ?? "", "Blocked user"),
      createMiniButton("Unblock", "", () => unblockUser(user.id, user.username)));
    return row;
  }));
  els.blockedUsers?.replaceChildren(...blocked.map((user) => {
    const entry = el("div", "blocked-entry");
    entry.append(el("span", "", user.username ?? ""),
      createMiniButton("Unblock", "", () => unblockUser(user.id, user.username)));
    return entry;
  }));
}

// ---- own panel ----

export function updateSelfPresence() {
  if (els.selfPresenceDot) els.selfPresenceDot.className = `presence-dot ${els.statusSelect?.value ?? ""}`.trim();
}

export function updateAwayUi() {
  if (els.awayEditor) els.awayEditor.hidden = els.statusSelect?.value !== "away";
  const away = String(state.currentUser?.awayMessage ?? "");
  if (els.awayCurrent) {
    els.awayCurrent.hidden = away === "";
    els.awayCurrent.textContent = away ? `Current away message: ${away}` : "";
  }
  updateSelfPresence();
}

// ---- Mute All ----

export function updateMuteAllButton() {
  const button = els.muteAllButton;
  if (!button) return;
  const muted = state.settings?.muteAll === true;
  button.textContent = muted ? "Unmute All" : "Mute All";
  button.classList.toggle("is-active", muted);
  button.title = muted ? "Restore all sounds and pop-up alerts" : "Mute all sounds and pop-up alerts";
  els.buddyWindow?.classList.toggle("mute-all-enabled", muted);
}

export async function toggleMuteAll(value) {
  const muteAll = typeof value === "boolean" ? value : state.settings?.muteAll !== true;
  try {
    const answer = await api("toggle_mute_all", { method: "POST", body: { muteAll } });
    state.settings = answer?.settings ?? { ...(state.settings ?? {}), muteAll };
    hooks.applySettings();
    updateMuteAllButton();
    toast(state.settings.muteAll === true ? "All notifications muted." : "All notifications restored.", true);
  } catch (error) {
    toast(errorText(error), true);
  }
}

// ---- invites ----

export async function importContactInvite() {
  const invite = String(els.userSearch?.value ?? "").trim();
  if (!invite) return;
  try {
    const answer = await api("import_contact", { method: "POST", body: { invite } });
    if (els.userSearch) els.userSearch.value = "";
    toast(importToast(answer));
    await refreshAll();
  } catch (error) {
    toast(errorText(error), true);
  }
}

// While there is no invite yet (the directory is not published) and the box
// is on screen, it asks again this often and fills itself once there is one.
const INVITE_RETRY_MS = 3000;
let inviteRetry = null;

// Fills the invite box; answers why there is no invite ("" when there is
// one), which the box then shows in its place.
export async function refreshOwnContactInvite() {
  const field = document.getElementById("ownContactInvite");
  if (!field) return "";
  try {
    const answer = await api("contact_invite");
    field.value = String(answer?.invite ?? "");
    return "";
  } catch (error) {
    field.value = "";
    field.placeholder = errorText(error);
    if (inviteRetry === null) {
      inviteRetry = setTimeout(() => {
        inviteRetry = null;
        if (field.isConnected && field.getClientRects().length > 0) refreshOwnContactInvite().catch(() => {});
      }, INVITE_RETRY_MS);
    }
    return field.placeholder;
  }
}

export async function copyOwnContactInvite() {
  const reason = await refreshOwnContactInvite();
  const field = document.getElementById("ownContactInvite");
  if (!field?.value) {
    // Nothing to copy yet: the click says why instead of doing nothing.
    if (reason) toast(reason, true);
    return;
  }
  await copyFieldToClipboard(field);
  toast("Contact invite copied.");
}

// The dialog names the running version; before the first diagnostics
// answer it asks the host for it once (on failure the built-in default).
export async function showKelpComingSoon() {
  if (!state.appVersion) await hooks.refreshDiagnostics().catch(() => {});
  const content = el("div", "kelp-coming-soon");
  content.append(el("strong", "", "Tarnwick KELP is coming soon."),
    el("p", "", kelpPlaceholderText(state.appVersion)));
  return showInfoInApp("KELP - Coming Soon", content);
}

// ---- actions ----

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
  return runAction("remove_buddy", { userId }, { done: () => hooks.closeChat(`dm:${userId}`) });
}

export function blockUser(userId, username) {
  if (!window.confirm(`Block ${username}? This also removes them as a buddy.`)) return Promise.resolve(false);
  return runAction("block_user", { userId }, { done: () => hooks.closeChat(`dm:${userId}`) });
}

export function unblockUser(userId, username) {
  return runAction("unblock_user", { userId }, { done: () => toast(`${username} unblocked.`) });
}

export function leaveGroup(group) {
  if (!window.confirm(`Leave group "${group.name}"?`)) return Promise.resolve(false);
  const groupId = String(group.id);
  return runAction("group_leave", { groupId }, { done: () => hooks.closeChat(`group:${groupId}`) });
}

export async function deleteGroup(group) {
  if (!(await confirmInApp(`Delete group "${group.name}"?`, "Delete Group"))) return false;
  const groupId = String(group.id);
  return runAction("group_delete", { groupId }, {
    done: () => {
      state.groups = state.groups.filter((g) => String(g?.id) !== groupId);
      renderGroups();
      hooks.closeChat(`group:${groupId}`);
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
    const actions = el("div", "app-confirm-actions");
    actions.append(cancel, save);
    dialog.append(el("strong", "app-confirm-title", `Edit ${buddyDisplayName(user)}`), form, actions);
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

// ---- collapsible sections ----

function setSectionOpen(caption, body, open) {
  body.hidden = !open;
  caption.classList.toggle("is-open", open);
  const arrow = caption.querySelector(".section-arrow");
  if (arrow) arrow.textContent = open ? "\u25BC" : "\u25B6";
}

export function wireCollapsibleSections() {
  for (const caption of document.querySelectorAll(".section-toggle")) {
    caption.addEventListener("click", () => {
      const target = caption.dataset.target;
      const body = target ? document.getElementById(target) : null;
      if (!body) return;
      const open = body.hidden;
      setSectionOpen(caption, body, open);
      if (state.currentUser) storageSet(userStorageKey(`section:${target}`), open ? "open" : "collapsed");
    });
  }
}

export function restoreSectionStates() {
  for (const caption of document.querySelectorAll(".section-toggle")) {
    const target = caption.dataset.target;
    const body = target ? document.getElementById(target) : null;
    if (!body) continue;
    setSectionOpen(caption, body, storageLookup(userStorageKey(`section:${target}`)) !== "collapsed");
  }
}

// ---- binding ----

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindBuddyListeners() {
  on(els.statusSelect, "change", () => {
    presenceDebug(`LOCAL_ACTION status=${els.statusSelect.value}`);
    updateAwayUi();
    sendHeartbeatReported();
  });
  on(els.setAwayMessage, "click", () => sendHeartbeatReported());
  on(els.awayMessage, "keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    sendHeartbeatReported();
  });
  on(els.importContactButton, "click", () => importContactInvite());
  on(els.userSearch, "keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    importContactInvite();
  });
  on(els.buddySearch, "input", () => renderRoster());
  on(els.desktopKelpButton, "click", () => showKelpComingSoon());
}

export const buddyHooks = {
  updateAwayUi,
  toggleMuteAll,
  renderPendingRequests,
  renderRoster,
  renderGroups,
  renderBlocked,
  closeActionMenu,
  wireCollapsibleSections,
  restoreSectionStates,
};
