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
