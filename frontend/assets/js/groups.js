// Group creation (its window, its buddy checklist and the creation call)
// and the group members dialog of a group conversation window.

import { carryOut, refreshConversation, showGroupMembers } from "./intents.js";
import { api } from "./bridge.js";
import { el, els, renderKeyed } from "./dom.js";
import { errorText } from "./format.js";
import { createMiniButton } from "./menu.js";
import * as logic from "./security-logic.js";
import { showsUtilityWindows } from "./params.js";
import { refreshAll } from "./session.js";
import { state, subscribe } from "./state.js";
import { confirmInApp, groupMessage, toast } from "./views.js";
import { closeDesktopChildOrHide, openDesktopUtility, saveWindowGeometry, showSurface } from "./windows.js";

export const GROUP_CLOSE_MS = 350;

// A creation call on its way: the form's submits wait for it.
let groupCreateRunning = false;

function memberOptionRow(buddy, checked = false) {
  const { value, text, title } = logic.memberOption(buddy);
  const row = el("label", "group-member-option");
  const box = el("input");
  box.type = "checkbox";
  box.value = value;
  box.checked = checked;
  row.append(box, el("span", "", text));
  if (title !== null) row.title = title;
  return row;
}

const tickedValues = (container) =>
  [...(container?.querySelectorAll("input[type=checkbox]:checked") ?? [])].map((box) => Number(box.value));

// ---- group creation ----

export function openGroupCreateSurface() {
  if (!showsUtilityWindows(state.desktopMode)) {
    openDesktopUtility("group-create");
    return;
  }
  showSurface(els.groupCreateWindow, "group-create");
  groupMessage("");
  renderGroupPicker();
  focusGroupName();
}

// The group creation window opens with its name field taking the keys; in
// its own window this runs as its first view shows, before the shell hands
// the page what was typed while the window came up.
export function focusGroupName() {
  const field = els.groupCreateForm?.elements?.namedItem("name");
  if (field && !els.groupCreateWindow?.hidden) field.focus();
}

export function closeGroupCreateSurface() {
  saveWindowGeometry(els.groupCreateWindow, "group-create", true);
  closeDesktopChildOrHide(els.groupCreateWindow);
}

// The checklist of the roster's buddies (keyed rows); a buddy still listed
// keeps its tick.
export function renderGroupPicker() {
  const picker = els.groupMemberPicker;
  if (!picker) return;
  const roster = Array.isArray(state.roster) ? state.roster.filter((b) => b && typeof b === "object") : [];
  if (roster.length === 0) {
    picker.replaceChildren(el("div", "empty-state", logic.GROUP_PICKER_EMPTY));
    return;
  }
  renderKeyed(picker, roster.map((buddy) => {
    const { value, text, title } = logic.memberOption(buddy);
    return {
      key: value,
      look: `${text}\n${title}`,
      build: (replaced) => memberOptionRow(buddy, replaced?.querySelector("input")?.checked === true),
    };
  }));
}

export async function createGroup() {
  if (groupCreateRunning) return;
  const form = els.groupCreateForm;
  const name = String(form?.elements?.namedItem("name")?.value ?? "").trim();
  const memberIds = tickedValues(els.groupMemberPicker);
  const submit = form?.querySelector("button[type=submit]");
  groupCreateRunning = true;
  if (submit) submit.disabled = true;
  try {
    const answer = await api("group_create", { method: "POST", body: { name, memberIds } });
    form?.reset();
    groupMessage(logic.groupCreatedText(answer?.pendingBootstrapCount));
    setTimeout(() => {
      groupMessage("");
      closeGroupCreateSurface();
    }, GROUP_CLOSE_MS);
    await refreshAll();
  } catch (error) {
    groupMessage(errorText(error), true);
  } finally {
    groupCreateRunning = false;
    if (submit) submit.disabled = false;
  }
}

// ---- the members dialog ----

export function closeGroupMembersModal(chat) {
  chat?.membersDialog?.remove();
  if (chat) chat.membersDialog = null;
}

export async function openGroupMembers(chat) {
  if (!chat?.isGroup || !chat.window) return;
  closeGroupMembersModal(chat);
  const overlay = el("div", "group-members-overlay");
  const dialog = el("section", "group-members-dialog");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  dialog.setAttribute("aria-label", "Group members");
  const head = el("div", "group-members-dialog-head");
  const close = el("button", "chrome-btn group-members-close", "\u00D7");
  close.type = "button";
  close.title = "Close";
  close.addEventListener("click", () => closeGroupMembersModal(chat));
  head.append(el("strong", "", "Members"), close);
  dialog.append(head, el("div", "group-members-content"));
  overlay.appendChild(dialog);
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) closeGroupMembersModal(chat);
  });
  chat.window.appendChild(overlay);
  chat.membersDialog = overlay;
  await renderGroupMembersModal(chat, overlay);
}

export async function renderGroupMembersModal(chat, overlay) {
  const content = overlay.querySelector(".group-members-content");
  if (!content) return;
  content.replaceChildren(el("div", "empty-state", logic.MEMBERS_LOADING));
  let answer;
  try {
    answer = await api("group_messages", { params: { group: chat.group?.id, after: 0 } });
  } catch (error) {
    content.replaceChildren(el("div", "empty-state", errorText(error)));
    return;
  }
  if (answer?.group && typeof answer.group === "object") chat.group = { ...chat.group, ...answer.group };
  const group = chat.group ?? {};
  const members = logic.membersOf(group);
  const owner = logic.isGroupOwner(group, state.currentUser);

  const list = el("div", "group-members-manage-list");
  for (const member of members) {
    const row = el("div", "group-member-manage-row");
    const name = el("span", "group-member-manage-name", logic.memberLabel(member));
    if (member.bootstrapPending === true) name.title = logic.PENDING_TOOLTIP;
    row.appendChild(name);
    if (owner && logic.memberRemovable(member, state.currentUser)) {
      row.appendChild(createMiniButton("Remove", "", () => removeMember(chat, overlay, member)));
    }
    list.appendChild(row);
  }
  const parts = [list];
  if (owner) parts.push(...addControls(chat, overlay, members));
  content.replaceChildren(...parts);
}

// Each change renders the dialog again from a fresh answer, after the lists
// and this window have been refreshed.
async function afterChange(chat, overlay) {
  await refreshAll().catch(() => {});
  await Promise.resolve().then(() => refreshConversation(chat)).catch(() => {});
  if (chat.membersDialog === overlay) await renderGroupMembersModal(chat, overlay);
}

async function removeMember(chat, overlay, member) {
  const group = chat.group ?? {};
  if (!(await confirmInApp(logic.removeQuestion(member, group), "Remove Group Member"))) return;
  try {
    await api("group_remove_member", { method: "POST", body: { groupId: String(group.id), userId: member.id } });
  } catch (error) {
    toast(errorText(error), true);
    return;
  }
  toast(logic.removedNotice(member, group));
  await afterChange(chat, overlay);
}

function addControls(chat, overlay, members) {
  const toggle = el("button", "secondary-btn group-add-buddies-toggle", "+ Add Buddies");
  toggle.type = "button";
  const pane = el("div", "group-add-buddies-pane");
  pane.hidden = true;
  toggle.addEventListener("click", () => {
    pane.hidden = !pane.hidden;
    toggle.textContent = pane.hidden ? "+ Add Buddies" : "Hide Add Buddies";
  });
  const eligible = logic.eligibleBuddies(state.roster, members);
  if (eligible.length === 0) {
    pane.appendChild(el("div", "empty-state", logic.MEMBERS_NONE_TO_ADD));
    return [toggle, pane];
  }
  const picker = el("div", "group-member-picker group-existing-member-picker");
  picker.append(...eligible.map((buddy) => memberOptionRow(buddy)));
  const add = el("button", "primary-btn group-add-selected", "Add Selected");
  add.type = "button";
  add.addEventListener("click", () => addSelected(chat, overlay, picker, add));
  pane.append(picker, add);
  return [toggle, pane];
}

async function addSelected(chat, overlay, picker, button) {
  const memberIds = tickedValues(picker);
  if (memberIds.length === 0) {
    toast(logic.MEMBERS_NOTHING_TICKED, true);
    return;
  }
  const group = chat.group ?? {};
  button.disabled = true;
  try {
    const answer = await api("group_add_members", { method: "POST", body: { groupId: String(group.id), memberIds } });
    toast(logic.addedNotice(answer, memberIds.length, group));
    await afterChange(chat, overlay);
  } catch (error) {
    toast(errorText(error), true);
  } finally {
    button.disabled = false;
  }
}

// ---- listeners ----

export function bindGroupListeners() {
  carryOut(showGroupMembers, openGroupMembers);
  subscribe("lists", ({ refresh }) => {
    // a window this page never shows keeps no picker current
    if (refresh && showsUtilityWindows(state.desktopMode)) renderGroupPicker();
  });
  els.groupCreateForm?.addEventListener("submit", (event) => {
    event.preventDefault();
    createGroup();
  });
  els.groupCreateClose?.addEventListener("click", closeGroupCreateSurface);
  els.desktopCreateGroupButton?.addEventListener("click", openGroupCreateSurface);
}
