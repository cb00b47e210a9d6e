// The buddy list window: the own panel, the invite strip, the four sections
// (keyed rows, each list with one click listener), the KELP placeholder and
// the collapsible sections. It renders from the state's "lists" and
// "session" parts; what a row's buttons do is contacts.js's and chat.js's.

import {
  groupSubline,
  importToast,
  initialOf,
  kelpPlaceholderText,
  makeCollator,
  orderRequests,
  requestSubline,
  rosterView,
  statusText,
} from "./buddy-logic.js";
import { openDirectChat, openGroupChat } from "./chat.js";
import {
  acceptPendingRequest,
  blockPendingRequest,
  blockUser,
  declinePendingRequest,
  deleteGroup,
  editBuddyLocal,
  leaveGroup,
  removeBuddy,
  retryPendingRequest,
  showBuddyInfo,
  unblockUser,
} from "./contacts.js";
import { el, els, renderKeyed, setText } from "./dom.js";
import { buddyDisplayName, errorText, text } from "./format.js";
import { createMiniButton, openActionMenu, renderEmpty } from "./menu.js";
import { signedInWindows } from "./params.js";
import { refreshDiagnostics } from "./security.js";
import { api, presenceDebug, refreshAll, sendHeartbeatReported } from "./session.js";
import { state, subscribe } from "./state.js";
import { storageLookup, storageSet, userStorageKey } from "./storage.js";
import { showInfoInApp, toast } from "./views.js";

const MUTED_MARK = "\u{1F515}";
const MORE = "\u22EF";

function setCount(element, value) {
  if (element) setText(element, value);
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

// The row's "⋯" cell; its button opens the row's menu (the list's listener).
function actionCell() {
  const actions = el("span", "buddy-actions");
  actions.appendChild(createMiniButton(MORE, "", null, "menu"));
  return actions;
}

const look = (...values) => values.join("\u0001");
const keyOf = (id) => String(id);
const objects = (list) => (Array.isArray(list) ? list.filter((e) => e && typeof e === "object") : []);

// ---- the four sections ----

function requestRow(request) {
  const row = el("div", "request-row");
  const main = rowMain(request.username ?? "", requestSubline(request));
  if (request.lastError) main.title = String(request.lastError);
  const actions = el("div", "request-actions");
  if (request.direction === "incoming") {
    actions.append(
      createMiniButton("Accept", "primary", null, "accept"),
      createMiniButton("Decline", "", null, "decline"),
      createMiniButton("Block", "", null, "block"));
  } else {
    actions.append(createMiniButton("Retry", "", null, "retry"));
  }
  row.append(el("span", "row-avatar offline", initialOf(request.username)), main, actions);
  return row;
}

const requestKey = (request) => `${request.direction === "incoming" ? "in" : "out"}:${request.id}`;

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
  renderKeyed(list, ordered.map((request) => ({
    key: requestKey(request),
    look: look(request.username, requestSubline(request), request.lastError ?? "", request.direction === "incoming"),
    build: () => requestRow(request),
  })));
}

function buddyRow(buddy) {
  const name = buddyDisplayName(buddy);
  const unread = Number(buddy.unread) || 0;
  const row = el("button", "buddy");
  row.type = "button";
  const main = rowMain(name, statusText(buddy), unread > 0 ? "has-unread" : "");
  if (text(buddy.alias).trim() !== "") main.firstChild.title = `Tarnwick identity: ${buddy.username ?? ""}`;
  row.append(el("span", `row-avatar ${buddy.status ?? ""}`.trim(), initialOf(name)), main);
  if (unread > 0) row.appendChild(el("span", "unread", unread));
  if (buddy.muted === true) row.appendChild(mutedMark("Conversation notifications muted"));
  row.appendChild(actionCell());
  return row;
}

const buddyLook = (buddy) => look(buddyDisplayName(buddy), statusText(buddy), buddy.status ?? "",
  Number(buddy.unread) || 0, buddy.muted === true, text(buddy.alias).trim() !== "" ? text(buddy.username) : null);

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
      const heading = `${category.name} (${category.buddies.length})`;
      rows.push({ key: `category:${category.name}`, look: heading, build: () => el("div", "buddy-category-heading", heading) });
    }
    for (const buddy of category.buddies) {
      rows.push({ key: keyOf(buddy.id), look: buddyLook(buddy), build: () => buddyRow(buddy) });
    }
  }
  renderKeyed(list, rows);
}

function groupRow(group) {
  const unread = Number(group.unread) || 0;
  const row = el("button", "group-row");
  row.type = "button";
  row.append(el("span", "group-icon", "#"), rowMain(group.name ?? "", groupSubline(group), unread > 0 ? "has-unread" : ""));
  if (unread > 0) row.appendChild(el("span", "unread", unread));
  if (group.muted === true) row.appendChild(mutedMark("Group notifications muted"));
  row.appendChild(actionCell());
  return row;
}

export function renderGroups() {
  const groups = objects(state.groups);
  setCount(els.groupBadge, groups.length);
  const list = els.groupList;
  if (!list) return;
  if (groups.length === 0) {
    renderEmpty(list, "No group chats yet.");
    return;
  }
  renderKeyed(list, groups.map((group) => ({
    key: keyOf(group.id),
    look: look(group.name ?? "", groupSubline(group), Number(group.unread) || 0, group.muted === true),
    build: () => groupRow(group),
  })));
}

export function renderBlocked() {
  const blocked = objects(state.blockedUsers);
  setCount(els.blockedCount, blocked.length);
  const lists = [els.blockedRosterList, els.blockedUsers].filter(Boolean);
  if (blocked.length === 0) {
    for (const list of lists) renderEmpty(list, "No blocked users.");
    return;
  }
  if (els.blockedRosterList) {
    renderKeyed(els.blockedRosterList, blocked.map((user) => ({
      key: keyOf(user.id),
      look: look(user.username ?? ""),
      build: () => {
        const row = el("div", "blocked-row");
        row.append(el("span", "row-avatar offline", initialOf(user.username)), rowMain(user.username ?? "", "Blocked user"),
          createMiniButton("Unblock", "", null, "unblock"));
        return row;
      },
    })));
  }
  if (els.blockedUsers) {
    renderKeyed(els.blockedUsers, blocked.map((user) => ({
      key: keyOf(user.id),
      look: look(user.username ?? ""),
      build: () => {
        const entry = el("div", "blocked-entry");
        entry.append(el("span", "", user.username ?? ""), createMiniButton("Unblock", "", null, "unblock"));
        return entry;
      },
    })));
  }
}

function renderLists() {
  renderPendingRequests();
  renderRoster();
  renderGroups();
  renderBlocked();
}

// ---- what a click in a list does ----

const findById = (list, key) => objects(list).find((entry) => keyOf(entry.id) === key);

function buddyMenu(buddy, anchor) {
  const name = buddyDisplayName(buddy);
  openActionMenu([
    { label: "Open Chat", action: () => openDirectChat(buddy) },
    { label: "Buddy Info...", action: () => showBuddyInfo(buddy) },
    { label: "Edit Local Alias / Category...", action: () => editBuddyLocal(buddy) },
    { label: "Remove Buddy", action: () => removeBuddy(buddy.id, name) },
    { label: "Block User", action: () => blockUser(buddy.id, name) },
  ], anchor);
}

function groupMenu(group, anchor) {
  const last = group.role === "owner"
    ? { label: "Delete Group", action: () => deleteGroup(group) }
    : { label: "Leave Group", action: () => leaveGroup(group) };
  openActionMenu([{ label: "Open Group", action: () => openGroupChat(group) }, last], anchor);
}

const REQUEST_ACTIONS = {
  accept: acceptPendingRequest,
  decline: declinePendingRequest,
  block: blockPendingRequest,
  retry: retryPendingRequest,
};

// One click listener on a list: the row is found by its key, a button of
// the row by its `data-action`; a button's click goes no further.
function onRowClick(list, handle) {
  list?.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const row = target?.closest("[data-key]");
    if (!row || row.parentElement !== list) return;
    const button = target.closest("[data-action]");
    if (button) event.stopPropagation();
    handle(row.dataset.key, button?.dataset.action ?? "", button);
  });
}

function bindListClicks() {
  onRowClick(els.pendingRequestList, (key, action) => {
    const request = orderRequests(state.pendingRequests).find((r) => requestKey(r) === key);
    if (request && REQUEST_ACTIONS[action]) REQUEST_ACTIONS[action](request);
  });
  onRowClick(els.buddyList, (key, action, button) => {
    const buddy = findById(state.roster, key);
    if (!buddy) return;
    if (action === "menu") buddyMenu(buddy, button.closest(".buddy-actions"));
    else if (!action) openDirectChat(buddy);
  });
  onRowClick(els.groupList, (key, action, button) => {
    const group = findById(state.groups, key);
    if (!group) return;
    if (action === "menu") groupMenu(group, button.closest(".buddy-actions"));
    else if (!action) openGroupChat(group);
  });
  for (const list of [els.blockedRosterList, els.blockedUsers]) {
    onRowClick(list, (key, action) => {
      const user = findById(state.blockedUsers, key);
      if (user && action === "unblock") unblockUser(user.id, user.username);
    });
  }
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

function showSelf(user) {
  if (els.selfUsername) els.selfUsername.textContent = user?.username ?? "";
  if (els.statusSelect) els.statusSelect.value = user?.status || "online";
  if (els.awayMessage) els.awayMessage.value = user?.awayMessage || "";
  updateAwayUi();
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

// The dialog names the running version; before the first diagnostics
// answer it asks the host for it once (on failure the built-in default).
export async function showKelpComingSoon() {
  if (!state.appVersion) await refreshDiagnostics().catch(() => {});
  const content = el("div", "kelp-coming-soon");
  content.append(el("strong", "", "Tarnwick KELP is coming soon."),
    el("p", "", kelpPlaceholderText(state.appVersion)));
  return showInfoInApp("KELP - Coming Soon", content);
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
  subscribe("lists", () => renderLists());
  subscribe("session", ({ phase }) => {
    if (phase === "signed-in") {
      showSelf(state.currentUser);
      if (signedInWindows(state.desktopMode).includes("buddyWindow")) restoreSectionStates();
    } else if (phase === "presence") {
      updateAwayUi();
    } else if (phase === "signed-out" && els.userSearch) {
      // What the last identity pasted is not the next one's.
      els.userSearch.value = "";
    }
  });
  bindListClicks();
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
  wireCollapsibleSections();
}
