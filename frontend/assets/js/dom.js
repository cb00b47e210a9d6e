// Handles to the elements the page uses most, resolved once at start. Every
// page instance loads the whole of index.html, whichever native window it
// shows (its window mode, params.js, only picks the body classes and the
// static windows shown), so each id below is in its markup.

const IDS = [
  "appShell", "authWindow", "buddyWindow", "groupCreateWindow", "settingsWindow",
  "desktop", "toastArea", "installButton", "muteAllButton",
  "authFeedback", "settingsFeedback", "groupCreateFeedback",
  "loginForm", "signupForm", "recoverForm", "authSignInTab", "authSignUpTab", "authRecoverTab",
  "settingsForm", "groupCreateForm", "settingsClose", "settingsCancel", "groupCreateClose",
  "desktopSettingsButton", "desktopCreateGroupButton", "desktopLogoutButton", "desktopKelpButton",
  "selfUsername", "selfPresenceDot", "statusSelect", "awayEditor", "awayMessage", "setAwayMessage",
  "awayCurrent", "userSearch", "importContactButton",
  "pendingRequestList", "buddyList", "groupList", "blockedRosterList",
  "pendingCount", "buddiesCount", "groupBadge", "blockedCount", "buddySearch",
  "blockedUsers", "groupMemberPicker", "connectionState",
  "messageRetentionDays", "historySelectAllButton", "historySelectNoneButton",
  "historyChatPicker", "historyClearSelectedButton",
  "startIdentityPairingButton", "identityPairingCode", "copyIdentityPairingCodeButton", "identityPairingStatus",
  "identityBackupImport", "identityBackupImportPassphrase", "importIdentityBackupButton",
  "appVersionGeneral", "checkUpdatesButton", "installUpdateButton", "updateStatus",
  "identityCurrentName", "identityCurrentFingerprint", "sendIdentityPairingCode", "sendIdentityToDeviceButton",
  "sendIdentityPairingStatus", "identityBackupPassphrase", "identityBackupPassphraseConfirm",
  "exportIdentityBackupButton", "identityBackupExport", "copyIdentityBackupButton",
];

export const els = {};

export function resolveElements(doc) {
  for (const id of IDS) els[id] = doc.getElementById(id);
  return els;
}

// A new element with an optional class and text (set as text, never as markup).
export function el(tag, className = "", text = null) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== null) node.textContent = String(text);
  return node;
}

// Brings an action's answer into sight beside its control: the nearest box
// around `nodes` that scrolls is scrolled so that all of them lie in it, or
// the first of them when they do not fit together. Only that box moves,
// never the document or the window.
const SIGHT_MARGIN = 6;

function scrollingBox(node) {
  for (let box = node.parentElement; box; box = box.parentElement) {
    if (box === document.body || box === document.documentElement) return null;
    const { overflowY } = getComputedStyle(box);
    if ((overflowY === "auto" || overflowY === "scroll") && box.scrollHeight > box.clientHeight) return box;
  }
  return null;
}

export function bringIntoSight(...nodes) {
  const shown = nodes.filter((n) => n && n.getClientRects().length > 0);
  if (shown.length === 0) return;
  const box = scrollingBox(shown[0]);
  if (!box) return;
  const view = box.getBoundingClientRect();
  const viewTop = view.top + box.clientTop + SIGHT_MARGIN;
  const viewBottom = view.top + box.clientTop + box.clientHeight - SIGHT_MARGIN;
  const rects = shown.map((n) => n.getBoundingClientRect());
  const top = Math.min(...rects.map((r) => r.top));
  const bottom = Math.max(...rects.map((r) => r.bottom));
  if (shown.length > 1 && bottom - top > viewBottom - viewTop) {
    bringIntoSight(shown[0]);
    return;
  }
  let delta = 0;
  if (bottom > viewBottom) delta = bottom - viewBottom;
  if (top - delta < viewTop) delta = top - viewTop;
  if (delta !== 0) box.scrollTop += delta;
}

// Writes for what a poll may find unchanged: each leaves the node alone
// when it already shows the value, so that an idle poll neither replaces a
// text node nor sets an attribute, and the engine has nothing to lay out
// or paint again.
export function setText(node, text) {
  const value = String(text);
  if (node.textContent !== value) node.textContent = value;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function setTitleAttribute(node, title) {
  if (node.title !== title) node.title = title;
}

// What renderKeyed last put into each list: its keys in order, and each
// key's node and look.
const keyedLists = new WeakMap();

// Brings `list` to show `rows` in order, each {key, look, build}: a row
// whose key and look (a text of all it shows) are unchanged keeps its node
// untouched; a changed one is built anew in its place (`build` is given
// the node it replaces, to carry over what the user set in it); rows no longer there
// go, and nodes move only when the order changed. A list whose children
// something else replaced (an empty notice) is built afresh. Each node
// carries its key in `data-key`, for the list's click listener.
export function renderKeyed(list, rows) {
  let last = keyedLists.get(list);
  const first = last?.keys.length ? last.nodes.get(last.keys[0]).node : null;
  if (!last || list.childElementCount !== last.keys.length || list.firstElementChild !== first) {
    list.replaceChildren();
    last = { keys: [], nodes: new Map() };
  }
  const keys = [];
  const nodes = new Map();
  let reorder = rows.length !== last.keys.length;
  for (const row of rows) {
    if (nodes.has(row.key)) continue;
    const before = last.nodes.get(row.key);
    let node = before?.node;
    if (!before || before.look !== row.look) {
      node = row.build(before?.node ?? null);
      node.dataset.key = row.key;
      if (before) before.node.replaceWith(node);
      else reorder = true;
    }
    if (last.keys[keys.length] !== row.key) reorder = true;
    keys.push(row.key);
    nodes.set(row.key, { node, look: row.look });
  }
  for (const [key, { node }] of last.nodes) {
    if (!nodes.has(key)) node.remove();
  }
  if (reorder && last.keys.length === 0) {
    list.replaceChildren(...keys.map((key) => nodes.get(key).node));
  } else if (reorder) {
    let cursor = list.firstElementChild;
    for (const key of keys) {
      const { node } = nodes.get(key);
      if (node === cursor) cursor = cursor.nextElementSibling;
      else list.insertBefore(node, cursor);
    }
  }
  keyedLists.set(list, { keys, nodes });
}
