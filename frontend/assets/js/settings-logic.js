// The settings window's decisions that need no DOM: the seventeen settings
// with their types, how a stored value shows in its control, the sound
// catalogue and the sound selects' options, readable sound names, loudness,
// the history picker's entries, question and result, the update texts and the
// identity pane's checks and texts. Node's tests import it as shipped.

import { buddyDisplayName, text } from "./format.js";

export const DEFAULT_VOLUME = 75;
export const NO_SOUND = "none";
export const SOUNDS_PATH = "./assets/sounds/";
export const CATALOG_PATH = "./assets/sounds/catalog.json";
export const SOUND_FAILED = "That sound could not be played by this browser.";
export const SETTINGS_SAVED = "Settings saved.";

// Every setting with its kind: "boolean" (a check box), "number" (a select
// or a slider) or "sound" (a sound select holding a file name or "none").
export const SETTINGS_FIELDS = Object.freeze([
  ["soundsEnabled", "boolean"],
  ["alertsEnabled", "boolean"],
  ["compactRoster", "boolean"],
  ["muteAll", "boolean"],
  ["presenceNoticesEnabled", "boolean"],
  ["awayAutoReply", "boolean"],
  ["shareIdleStatus", "boolean"],
  ["idleMinutes", "number"],
  ["messageRetentionDays", "number"],
  ["soundIncoming", "sound"],
  ["soundOutgoing", "sound"],
  ["soundBuddyOnline", "sound"],
  ["soundBuddyOffline", "sound"],
  ["volumeIncoming", "number"],
  ["volumeOutgoing", "number"],
  ["volumeBuddyOnline", "number"],
  ["volumeBuddyOffline", "number"],
]);

export const SETTINGS_KEYS = Object.freeze(SETTINGS_FIELDS.map(([key]) => key));

// The four sound kinds, each with its sound key and volume key.
export const SOUND_KINDS = Object.freeze({
  incoming: { sound: "soundIncoming", volume: "volumeIncoming" },
  outgoing: { sound: "soundOutgoing", volume: "volumeOutgoing" },
  buddyOnline: { sound: "soundBuddyOnline", volume: "volumeBuddyOnline" },
  buddyOffline: { sound: "soundBuddyOffline", volume: "volumeBuddyOffline" },
});

export const SOUND_KEYS = Object.freeze(Object.values(SOUND_KINDS).map((k) => k.sound));
export const VOLUME_KEYS = Object.freeze(Object.values(SOUND_KINDS).map((k) => k.volume));

// The value a control shows for a stored setting: a check box its
// truthiness, a slider its number (missing: 75), the idle select its number
// (missing: 10), the retention select its number (missing: 0), a sound select
// the file name or "none".
export function controlValue(key, settings) {
  const value = settings?.[key];
  if (VOLUME_KEYS.includes(key)) return value === undefined || value === null ? DEFAULT_VOLUME : Number(value);
  if (key === "idleMinutes") return value === undefined || value === null ? 10 : Number(value);
  if (key === "messageRetentionDays") return value === undefined || value === null ? 0 : Number(value);
  if (SOUND_KEYS.includes(key)) return typeof value === "string" && value !== "" ? value : NO_SOUND;
  return Boolean(value);
}

// The save body from the form: `read(key, kind)` answers a check box's
// checked state or a control's value.
export function settingsBody(read) {
  const body = {};
  for (const [key, kind] of SETTINGS_FIELDS) {
    const raw = read(key, kind);
    if (kind === "boolean") body[key] = Boolean(raw);
    else if (kind === "number") body[key] = Number(raw);
    else body[key] = typeof raw === "string" && raw !== "" ? raw : NO_SOUND;
  }
  return body;
}

export const retentionOf = (settings) => Number(settings?.messageRetentionDays ?? 0);

// ---- sound names and the catalogue ----

const NAMED_WORDS = new Map([
  ["Im", "IM"], ["Sms", "SMS"], ["Ui", "UI"], ["Url", "URL"],
  ["Signon", "Sign On"], ["Signoff", "Sign Off"], ["Logon", "Log On"], ["Logoff", "Log Off"],
]);

// A readable label for a sound file name: "123456-buddy_signon.wav" reads
// "Buddy Sign On".
export function prettySoundName(filename) {
  let name = String(filename ?? "");
  name = name.replace(/\.(wav|mp3|ogg|m4a)$/i, "");
  name = name.replace(/^\d{5,9}[-_ ]+/, "");
  name = name.replace(/([a-z0-9])([A-Z])/g, "$1 $2");
  name = name.replace(/[-_.]+/g, " ");
  name = name.replace(/\s+/g, " ").trim();
  if (name === "") return "";
  return name.split(" ")
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .map((word) => NAMED_WORDS.get(word) ?? word)
    .join(" ");
}

export const NO_SOUND_CHOICE = Object.freeze([NO_SOUND, "None"]);

// The sound choices from the catalogue's text (a leading byte-order mark
// allowed): "None" first, then each entry with a file name, in order. A text
// that is not JSON, or has no "sounds" array, gives "None" alone.
export function soundChoicesFrom(text) {
  const choices = [NO_SOUND_CHOICE];
  let catalog;
  try {
    catalog = JSON.parse(String(text ?? "").replace(/^\uFEFF/, ""));
  } catch {
    return choices;
  }
  const sounds = Array.isArray(catalog?.sounds) ? catalog.sounds : [];
  for (const entry of sounds) {
    const file = entry?.file;
    if (typeof file !== "string" || file === "" || file === NO_SOUND) continue;
    const label = typeof entry.label === "string" && entry.label !== "" ? entry.label : prettySoundName(file);
    choices.push([file, label]);
  }
  return choices;
}

// The options of one sound select and the value it shows: a current file
// the choices lack is added once, marked missing.
export function soundSelectOptions(choices, current) {
  const value = typeof current === "string" && current !== "" ? current : NO_SOUND;
  const options = choices.map(([file, label]) => [file, label]);
  if (value !== NO_SOUND && !options.some(([file]) => file === value)) {
    options.push([value, `${prettySoundName(value)} (missing)`]);
  }
  return { options, value };
}

export const soundPath = (file) => SOUNDS_PATH + encodeURIComponent(file);

// Whether a play goes ahead: a preview always; otherwise only with sounds
// on and not everything muted. Never for no file or "none".
export function soundAllowed(file, settings, force = false) {
  if (typeof file !== "string" || file === "" || file === NO_SOUND) return false;
  if (force) return true;
  return Boolean(settings?.soundsEnabled) && !settings?.muteAll;
}

// The gain of a sound kind (or of a volume key), 0 to 1. `slider(key)`
// answers that slider's present value, or null when the form has none. A
// volume key asks its slider first; a kind its stored setting first.
export function soundVolume(kind = "incoming", settings = null, slider = () => null) {
  const isVolumeKey = VOLUME_KEYS.includes(kind);
  const key = isVolumeKey ? kind : SOUND_KINDS[kind]?.volume ?? "volumeIncoming";
  const position = slider(key);
  const stored = settings?.[key];
  let value;
  if (isVolumeKey && position !== null && position !== undefined) value = position;
  else if (stored !== undefined && stored !== null) value = stored;
  else if (position !== null && position !== undefined) value = position;
  else value = DEFAULT_VOLUME;
  let number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(number)) number = DEFAULT_VOLUME;
  return Math.min(100, Math.max(0, number)) / 100;
}

export const volumeOutputText = (value) => `${Math.round(Number(value) || 0)}%`;

// ---- clearing history ----

// The picker's entries: every buddy, then every group.
export function historyEntries(roster, groups) {
  const entries = [];
  for (const buddy of Array.isArray(roster) ? roster : []) {
    if (buddy && typeof buddy === "object") {
      entries.push({ type: "dm", targetId: Number(buddy.id), text: `Buddy: ${buddyDisplayName(buddy)}` });
    }
  }
  for (const group of Array.isArray(groups) ? groups : []) {
    if (group && typeof group === "object") {
      entries.push({ type: "group", targetId: Number(group.id), text: `Group: ${group.name ?? ""}` });
    }
  }
  return entries;
}

export const HISTORY_EMPTY = "No conversations are available to clear.";
export const HISTORY_NOTHING_TICKED = "Select at least one conversation to clear.";

// The ticked boxes as conversation addresses, keeping only the two types
// with a finite target id above 0.
export function historyTargets(ticked) {
  const chats = [];
  for (const { type, targetId } of ticked) {
    const id = typeof targetId === "string" && targetId.trim() === "" ? NaN : Number(targetId);
    if ((type === "dm" || type === "group") && Number.isFinite(id) && id > 0) chats.push({ type, targetId: id });
  }
  return chats;
}

export function historyQuestion(count) {
  const which = count === 1 ? "this conversation" : `these ${count} conversations`;
  return `Clear encrypted local message history for ${which}? Other participants' local copies are not affected.`;
}

export function historyResult(deleted) {
  const n = Number(deleted ?? 0);
  const count = Number.isFinite(n) ? n : 0;
  return `History cleared. ${count} local message record${count === 1 ? "" : "s"} removed.`;
}

// ---- updates ----

export const UPDATE_IDLE = "Updates are checked only when requested.";
export const UPDATE_CHECKING = "Checking for signed updates\u2026";
export const UPDATE_CURRENT = "Tarnwick Messenger is up to date.";
export const UPDATE_CHECK_FAILED = "Update check failed.";
export const UPDATE_INSTALLING = "Downloading and verifying signed update\u2026";
export const UPDATE_INSTALL_FAILED = "Update installation failed.";


// What a check answer shows: the version row, the status and the version to
// offer for install (null: none).
export function updateCheckOutcome(answer) {
  const current = text(answer?.currentVersion) || "1.0.0";
  const available = answer?.available === true;
  const version = text(answer?.version);
  return {
    versionRow: `v${current}`,
    status: available ? `Version ${version} is available.` : UPDATE_CURRENT,
    offer: available ? version : null,
  };
}

export const updateInstalledText = (answer) => `Version ${text(answer?.version)} installed. Restarting\u2026`;

export const failureText = (error, fallback) => text(error?.message ?? error) || fallback;

// ---- the identity pane ----

export const PAIR_CODE_FIRST = "Paste the new device pairing code first.";
export const PAIR_SENDING = "Encrypting identity and sending over Lumerk\u2026";
export const BACKUP_MISMATCH = "Backup passphrases do not match.";
export const BACKUP_TOO_SHORT = "Backup passphrase must be at least 12 characters.";
export const BACKUP_COPIED = "Encrypted identity backup copied.";
export const BACKUP_MIN_LENGTH = 12;

// The refusal of a backup passphrase and its confirmation, or null. The
// mismatch is checked first; the length counts UTF-16 code units.
export function backupPassphraseError(passphrase, confirmation) {
  if (passphrase !== confirmation) return BACKUP_MISMATCH;
  if (passphrase.length < BACKUP_MIN_LENGTH) return BACKUP_TOO_SHORT;
  return null;
}

export function identitySentText(answer) {
  const message = text(answer?.message) || "Identity sent.";
  return `${message} Fingerprint: ${text(answer?.fingerprint) || "\u2014"}`;
}

export function backupGeneratedText(answer, currentUser) {
  const name = text(answer?.username) || text(currentUser?.username) || "identity";
  return `Encrypted backup generated for ${name}.`;
}

export const identityCardTexts = (currentUser, secureStatus) => ({
  name: text(currentUser?.username) || "\u2014",
  fingerprint: text(secureStatus?.fingerprint) || "\u2014",
});
