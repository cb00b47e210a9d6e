// The buddy list window: the own panel, the invite strip, the four sections
// (keyed rows, each list with one click listener; the Buddies section
// builds only the rows in view), the KELP placeholder and the collapsible
// sections. It renders from the state's "lists" and
// "session" parts; a row's buttons raise the intents other views carry out
// (opening a conversation, the buddy and group actions).

import * as intents from "./intents.js";
import {
  groupSubline,
  importToast,
  initialOf,
  kelpPlaceholderText,
  makeCollator,
  orderRequests,
  requestSubline,
  rosterRows as rosterRowList,
  rosterView,
  statusText,
} from "./buddy-logic.js";
import { api } from "./bridge.js";
import { el, els, renderKeyed, setText } from "./dom.js";
import { buddyDisplayName, errorText, text } from "./format.js";
import { createMiniButton, openActionMenu, renderEmpty } from "./menu.js";
import { signedInWindows } from "./params.js";
import { createRowWindow } from "./row-window.js";
import { presenceDebug, refreshAll, sendHeartbeatReported } from "./session.js";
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
  const cell = el("span", "buddy-actions");
  cell.appendChild(createMiniButton(MORE, "", null, "menu"));
  return cell;
}

const keyOf = (id) => String(id);
const objects = (list) => (Array.isArray(list) ? list.filter((e) => e && typeof e === "object") : []);

// A keyed row drawn from its description, a plain object of all the row
// shows: the row is built from the description alone, and the description
// is its change key, so whatever it shows changes it.
function describedRow(key, description, build) {
  return { key, look: JSON.stringify(description), build: () => build(description) };
}

// ---- the four sections ----

const describeRequest = (request) => ({
  name: request.username ?? "",
  initial: initialOf(request.username),
  sub: requestSubline(request),
  error: request.lastError ? String(request.lastError) : "",
  incoming: request.direction === "incoming",
});

function requestRow(d) {
  const row = el("div", "request-row");
  const main = rowMain(d.name, d.sub);
  if (d.error) main.title = d.error;
  const buttons = el("div", "request-actions");
  if (d.incoming) {
    buttons.append(
      createMiniButton("Accept", "primary", null, "accept"),
      createMiniButton("Decline", "", null, "decline"),
      createMiniButton("Block", "", null, "block"));
  } else {
    buttons.append(createMiniButton("Retry", "", null, "retry"));
  }
  row.append(el("span", "row-avatar offline", d.initial), main, buttons);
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
  renderKeyed(list, ordered.map((request) => describedRow(requestKey(request), describeRequest(request), requestRow)));
}

function describeBuddy(buddy) {
  const name = buddyDisplayName(buddy);
  return {
    name,
    initial: initialOf(name),
    sub: statusText(buddy),
    status: buddy.status ?? "",
    unread: Number(buddy.unread) || 0,
    muted: buddy.muted === true,
    identity: text(buddy.alias).trim() !== "" ? `Tarnwick identity: ${buddy.username ?? ""}` : null,
  };
}

function buddyRow(d) {
  const row = el("button", "buddy");
  row.type = "button";
  const main = rowMain(d.name, d.sub, d.unread > 0 ? "has-unread" : "");
  if (d.identity !== null) main.firstChild.title = d.identity;
  row.append(el("span", `row-avatar ${d.status}`.trim(), d.initial), main);
  if (d.unread > 0) row.appendChild(el("span", "unread", d.unread));
  if (d.muted) row.appendChild(mutedMark("Conversation notifications muted"));
  row.appendChild(actionCell());
  return row;
}

const categoryHeading = (d) => el("div", "buddy-category-heading", d.heading);

// One comparison for every render: building one is the costly part.
let collator = null;

// The Buddies section builds only the rows its scrolling box shows, a few
// more on each side, its first and last rows and the focused row with its
// neighbours (createRowWindow); a row's height is measured again when the
// list's width or the compact look changes.
let rosterWindow = null;

function rosterRow(row) {
  if (row.heading !== undefined) return describedRow(row.key, { heading: row.heading }, categoryHeading);
  return describedRow(row.key, describeBuddy(row.buddy), buddyRow);
}

function rosterRows() {
  const list = els.buddyList;
  const box = list?.closest(".roster-scroll");
  if (!rosterWindow && list && box) {
    rosterWindow = createRowWindow(list, box, {
      describe: rosterRow,
      kindOf: (row) => (row.heading === undefined ? "buddy" : "heading"),
      typical: { buddy: 34, heading: 19 },
      gapClass: "buddy-gap",
      shape: () => `${list.clientWidth}:${els.buddyWindow?.classList.contains("compact") ? "compact" : ""}`,
    });
  }
  return rosterWindow;
}

// A change of the box's size, of what lies above the list or of the rows'
// look: the window is laid again before the next frame.
function scheduleRosterWindow() {
  rosterRows()?.schedule();
}

export function renderRoster() {
  collator ??= makeCollator();
  const view = rosterView(state.roster, els.buddySearch?.value ?? "", collator);
  setCount(els.buddiesCount, view.count);
  const list = els.buddyList;
  const rows = rosterRows();
  if (!list || !rows) return;
  if (view.empty) {
    rows.setRows([]);
    rows.render();
    renderEmpty(list, view.empty);
    return;
  }
  rows.setRows(rosterRowList(view));
  rows.render({ keepView: false });
}

function bindRosterWindow() {
  const list = els.buddyList;
  const box = list?.closest(".roster-scroll");
  if (!list || !box) return;
  // what lies above the list moves it in the box
  rosterRows().bind([...box.children].filter((node) => !node.contains(list)));
}

const describeGroup = (group) => ({
  name: group.name ?? "",
  sub: groupSubline(group),
  unread: Number(group.unread) || 0,
  muted: group.muted === true,
});

function groupRow(d) {
  const row = el("button", "group-row");
  row.type = "button";
  row.append(el("span", "group-icon", "#"), rowMain(d.name, d.sub, d.unread > 0 ? "has-unread" : ""));
  if (d.unread > 0) row.appendChild(el("span", "unread", d.unread));
  if (d.muted) row.appendChild(mutedMark("Group notifications muted"));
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
  renderKeyed(list, groups.map((group) => describedRow(keyOf(group.id), describeGroup(group), groupRow)));
}

// A blocked user, in the buddy list's section ("roster") with its avatar
// and subline, or in the settings window's list ("entry") as a name.
const describeBlocked = (user, place) => ({ place, name: user.username ?? "", initial: initialOf(user.username) });

function blockedRow(d) {
  const unblock = createMiniButton("Unblock", "", null, "unblock");
  if (d.place === "entry") {
    const entry = el("div", "blocked-entry");
    entry.append(el("span", "", d.name), unblock);
    return entry;
  }
  const row = el("div", "blocked-row");
  row.append(el("span", "row-avatar offline", d.initial), rowMain(d.name, "Blocked user"), unblock);
  return row;
}

const BLOCKED_LISTS = [["blockedRosterList", "roster"], ["blockedUsers", "entry"]];

export function renderBlocked() {
  const blocked = objects(state.blockedUsers);
  setCount(els.blockedCount, blocked.length);
  for (const [id, place] of BLOCKED_LISTS) {
    const list = els[id];
    if (!list) continue;
    if (blocked.length === 0) renderEmpty(list, "No blocked users.");
    else renderKeyed(list, blocked.map((user) => describedRow(keyOf(user.id), describeBlocked(user, place), blockedRow)));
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
    { label: "Open Chat", action: () => intents.openConversation(false, buddy) },
    { label: "Buddy Info...", action: () => intents.showBuddyInfo(buddy) },
    { label: "Edit Local Alias / Category...", action: () => intents.editBuddy(buddy) },
    { label: "Remove Buddy", action: () => intents.removeBuddy(buddy.id, name) },
    { label: "Block User", action: () => intents.blockUser(buddy.id, name) },
  ], anchor);
}

function groupMenu(group, anchor) {
  const last = group.role === "owner"
    ? { label: "Delete Group", action: () => intents.deleteGroup(group) }
    : { label: "Leave Group", action: () => intents.leaveGroup(group) };
  openActionMenu([{ label: "Open Group", action: () => intents.openConversation(true, group) }, last], anchor);
}

const REQUEST_ACTIONS = ["accept", "decline", "block", "retry"];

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
    if (request && REQUEST_ACTIONS.includes(action)) intents.answerRequest(request, action);
  });
  onRowClick(els.buddyList, (key, action, button) => {
    const buddy = findById(state.roster, key);
    if (!buddy) return;
    if (action === "menu") buddyMenu(buddy, button.closest(".buddy-actions"));
    else if (!action) intents.openConversation(false, buddy);
  });
  onRowClick(els.groupList, (key, action, button) => {
    const group = findById(state.groups, key);
    if (!group) return;
    if (action === "menu") groupMenu(group, button.closest(".buddy-actions"));
    else if (!action) intents.openConversation(true, group);
  });
  for (const [id] of BLOCKED_LISTS) {
    onRowClick(els[id], (key, action) => {
      const user = findById(state.blockedUsers, key);
      if (user && action === "unblock") intents.unblockUser(user.id, user.username);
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

// One import at a time: Add is disabled while one waits for its answer,
// and one that waits long on the network says so.
export async function importContactInvite() {
  const invite = String(els.userSearch?.value ?? "").trim();
  if (!invite || els.importContactButton?.disabled) return;
  try {
    const answer = await api("import_contact", {
      method: "POST", body: { invite }, control: els.importContactButton ?? null,
    });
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
  if (!state.appVersion) await Promise.resolve().then(() => intents.refreshDiagnostics()).catch(() => {});
  const content = el("div", "kelp-coming-soon");
  content.append(el("strong", "", "Tarnwick KELP is coming soon."),
    el("p", "", kelpPlaceholderText(state.appVersion)));
  return showInfoInApp("KELP - Coming Soon", content);
}

// ---- collapsible sections ----

function setSectionOpen(caption, body, open) {
  body.hidden = !open;
  if (body === els.buddyList) scheduleRosterWindow();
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
  // the compact look changes the rows' heights
  subscribe("settings", () => scheduleRosterWindow());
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
  bindRosterWindow();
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
