// The buddy list's decisions: names, categories, status lines, the short
// fingerprint, the order of requests, the grouped and filtered roster, the
// invite notices and the menu's place. No DOM access here.

import { buddyDisplayName, text } from "./format.js";

export const DEFAULT_CATEGORY = "Buddies";
const NO_FINGERPRINT = "\u2014";

export function buddyCategory(user) {
  return text(user?.category).trim() || DEFAULT_CATEGORY;
}

export function statusText(user) {
  const idle = user?.idleMinutes;
  const suffix = typeof idle === "number" && idle >= 1 ? ` \u2022 Idle ${idle}m` : "";
  switch (user?.status) {
    case "online":
      return "Available" + suffix;
    case "away": {
      const away = text(user?.awayMessage);
      return (away ? `Away \u2014 ${away}` : "Away") + suffix;
    }
    case "invisible":
      return "Invisible";
    default:
      return "Offline";
  }
}

// Only the hexadecimal digits; long ones shortened to six, "...", six. A
// value without any digit verifies nothing, so it shows the dash.
export function shortFingerprint(value) {
  const digits = text(value).replace(/[^0-9a-fA-F]/g, "");
  if (digits === "") return NO_FINGERPRINT;
  if (digits.length <= 12) return digits;
  return `${digits.slice(0, 6)}...${digits.slice(-6)}`;
}

// Incoming requests first, in the order received; then the others, less any
// whose id is also an incoming one.
export function orderRequests(requests) {
  const list = Array.isArray(requests) ? requests.filter((r) => r && typeof r === "object") : [];
  const incoming = list.filter((r) => r.direction === "incoming");
  const ids = new Set(incoming.map((r) => String(r.id)));
  return [...incoming, ...list.filter((r) => r.direction !== "incoming" && !ids.has(String(r.id)))];
}

export function requestSubline(request) {
  const fingerprint = shortFingerprint(request?.fingerprint);
  if (request?.direction === "incoming") return `Incoming \u2022 ${fingerprint}`;
  return `${request?.sent ? "Sent" : "Waiting to send"} \u2022 ${fingerprint}`;
}

export function makeCollator(locale = undefined) {
  return new Intl.Collator(locale, { sensitivity: "base" });
}

// The roster as the Buddies section shows it: the count over the whole list,
// and the passing entries grouped by category (categories and names sorted
// at base strength, ties kept in order), with whether headings show.
export function rosterView(roster, filter, collator = makeCollator()) {
  const list = Array.isArray(roster) ? roster.filter((b) => b && typeof b === "object") : [];
  const online = list.filter((b) => b.status !== "offline").length;
  const term = text(filter).trim().toLowerCase();
  const passing = term === "" ? list : list.filter((b) =>
    [text(b.username), buddyDisplayName(b), buddyCategory(b)].some((v) => v.toLowerCase().includes(term)));
  const groups = new Map();
  for (const buddy of passing) {
    const category = buddyCategory(buddy);
    if (!groups.has(category)) groups.set(category, []);
    groups.get(category).push(buddy);
  }
  // each item's key once, not at every comparison
  const stable = (items, key) => items
    .map((item, index) => ({ item, index, key: key(item) }))
    .sort((a, b) => collator.compare(a.key, b.key) || a.index - b.index)
    .map((entry) => entry.item);
  const categories = stable([...groups.keys()], (name) => name).map((name) => ({
    name,
    buddies: stable(groups.get(name), buddyDisplayName),
  }));
  const headings = categories.length > 1 || (categories.length === 1 && categories[0].name !== DEFAULT_CATEGORY);
  let empty = "";
  if (passing.length === 0) {
    empty = term ? "No buddies match that filter." : "No buddies yet. Paste a Tarnwick contact invite above.";
  }
  return { count: `${online}/${list.length}`, categories, headings, empty };
}

export function groupSubline(group) {
  return `${group?.memberCount ?? 0} members${group?.role === "owner" ? " \u2022 owner" : ""}`;
}

export function importToast(answer) {
  const name = text(answer?.contact?.username);
  if (answer?.alreadyBuddy === true) return `${name || "Contact"} is already a buddy.`;
  if (answer?.sent === true) return `Contact request sent to ${name || "contact"}.`;
  return `Contact request saved for ${name || "contact"} and will retry over Lumerk.`;
}

const MENU_MARGIN = 6;

// The menu's fixed place beside its anchor, kept inside the view.
export function menuPosition(anchor, menu, view) {
  return {
    left: Math.max(MENU_MARGIN, Math.min(anchor.left, view.width - menu.width - MENU_MARGIN)),
    top: Math.min(view.height - menu.height - MENU_MARGIN, anchor.bottom + 2),
  };
}

export function initialOf(name) {
  const first = Array.from(text(name))[0] ?? "";
  return first.toUpperCase();
}

// The KELP dialog's paragraph, naming the running version when it is known.
export function kelpPlaceholderText(version) {
  const running = text(version);
  return "The planned KELP will use Lumerk DHT-backed persistent boards and the same Tarnwick cryptographic identity "
    + `system. This button is a placeholder only in ${running ? `v${running}` : "this version"}.`;
}

// ---- the rows the Buddies section builds ----

// The roster view as one run of rows, in order: each category's heading
// (when headings show) and its buddies, each row with its key.
export function rosterRows(view) {
  const rows = [];
  for (const category of view.categories) {
    if (view.headings) {
      rows.push({ key: `category:${category.name}`, heading: `${category.name} (${category.buddies.length})` });
    }
    for (const buddy of category.buddies) rows.push({ key: String(buddy.id), buddy });
  }
  return rows;
}

// The top of each row, from the rows' heights, and last the whole height.
export function rowOffsets(heights) {
  const offsets = new Array(heights.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The first index whose value is above `y` (offsets ascend).
function firstAbove(offsets, y) {
  let low = 0;
  let high = offsets.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid] > y) high = mid;
    else low = mid + 1;
  }
  return low;
}

// What a list of rows at `offsets` builds to look whole through a view
// from `top` to `bottom` (in the list's own pixels; the view may lie past
// either end): the rows the view meets and `margin` more on each side, or
// when it meets none the `margin` rows at the list's end nearest to it;
// always the first and the last row, so that the focus coming from above
// or below enters the list where it did when every row was there; and each
// row of `keep` with its two neighbours, so that a row keeps the focus and
// Tab finds the next one. Answers the rows in order as {row: index}, with
// {gap: height, after: index} for each run left out.
export function rowWindow(offsets, top, bottom, margin, keep = []) {
  const count = offsets.length - 1;
  if (count <= 0) return [];
  let from = Math.max(0, firstAbove(offsets, top) - 1);
  let to = Math.min(count - 1, firstAbove(offsets, bottom - 1e-6) - 1);
  if (!(bottom > top) || top >= offsets[count] || bottom <= 0) {
    from = to = top >= offsets[count] ? count - 1 : 0;
  }
  const built = new Set([0, count - 1]);
  for (let i = Math.max(0, from - margin); i <= Math.min(count - 1, to + margin); i++) built.add(i);
  for (const index of keep) {
    for (let i = index - 1; i <= index + 1; i++) if (i >= 0 && i < count) built.add(i);
  }
  const plan = [];
  let last = -1;
  for (const index of [...built].sort((a, b) => a - b)) {
    if (last >= 0 && index > last + 1) plan.push({ gap: offsets[index] - offsets[last + 1], after: last });
    plan.push({ row: index });
    last = index;
  }
  return plan;
}
