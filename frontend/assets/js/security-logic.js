// The security views' and group dialogs' decisions that need no DOM: short
// hashes, the evidence values of a diagnostics answer, the proof's buddy
// choice and report, the safety-code texts, and the texts and choices of
// group creation and the members dialog. Node's tests import it as shipped.

import { buddyDisplayName, text } from "./format.js";

const DASH = "\u2014";
const ELLIPSIS = "\u2026";

const obj = (value) => (value && typeof value === "object" && !Array.isArray(value) ? value : {});
// A counter as the host sends it; anything missing or not a number is 0.
const count = (value) => {
  const n = Number(value ?? 0);
  return Number.isFinite(n) ? n : 0;
};
const passFail = (flag) => (flag === true ? "PASS" : "FAIL");

export const DEFAULT_VERSION = "1.0.0";
export const PROOF_RUNNING = "Running encrypted Lumerk challenge\u2026";
export const PROOF_NO_BUDDY = "Choose a buddy first.";
export const PROOF_FAILED = "SECURE TRANSPORT PROOF FAILED";
export const DIAGNOSTICS_UNAVAILABLE = "Diagnostics unavailable: ";

// ---- evidence ----

// What `setDiag` writes for a value.
export function diagText(value) {
  if (value === undefined || value === null || value === "") return DASH;
  return String(value);
}

export function shortHash(value) {
  const hash = text(value);
  if (hash === "") return DASH;
  if (hash.length > 24) return `${hash.slice(0, 12)}${ELLIPSIS}${hash.slice(-8)}`;
  return hash;
}

const orElse = (value, fallback) => (text(value) !== "" ? value : fallback);

export function versionTexts(answer) {
  const version = text(obj(answer).appVersion);
  return { row: version ? `v${version}` : `v${DEFAULT_VERSION}`, plain: version || DEFAULT_VERSION };
}

// The evidence grid of a diagnostics answer: [element id, value] in the
// order they are written; a missing object counts as empty.
export function evidenceRows(answer) {
  const top = obj(answer);
  const lumerk = obj(top.lumerk);
  const secure = obj(top.secure);
  const runtime = obj(top.runtime);
  const versions = versionTexts(top);
  const record = text(secure.ownRendezvousRecordKey);
  const failures = count(lumerk.txFailures);
  let state = orElse(lumerk.status, "");
  if (state === "") state = lumerk.publicInternetReady === true ? "Lumerk online" : "Lumerk not ready";
  let route = "INACTIVE";
  if (lumerk.privateRouteActive === true) route = orElse(lumerk.privateRouteFingerprint, "ACTIVE");
  return [
    ["appVersionGeneral", versions.row],
    ["appVersionRoster", versions.row],
    ["diagAppVersion", versions.plain],
    ["diagLumerkPort", lumerk.listenerPort],
    ["diagLumerkStartupError", orElse(lumerk.startupError, "None")],
    ["diagPeerRouteError", orElse(secure.lastPeerRouteError, "None")],
    ["diagLumerkState", state],
    ["diagRoute", route],
    ["diagDhtRecord", record === "" ? "Not published" : record.length > 32 ? record.slice(0, 32) + ELLIPSIS : record],
    ["diagDhtPublished", orElse(secure.lastRendezvousPublishedAt, "Not published this session")],
    ["diagRouteDiscovery", orElse(secure.lastRouteDiscoverySource, "No route lookup yet")],
    ["diagDhtRw", `${count(lumerk.dhtReads)} / ${count(lumerk.dhtWrites)}`],
    ["diagDhtFailures", count(lumerk.dhtFailures)],
    ["diagDhtCached", count(secure.cachedRendezvousRecords)],
    ["diagRegistration", orElse(secure.lastRouteRegisteredAt, "Not registered this session")],
    ["diagTx", `${count(lumerk.txAppMessages)}` + (failures !== 0 ? ` (${failures} failed)` : "")],
    ["diagRx", count(lumerk.rxAppMessages)],
    ["diagDecrypts", count(secure.authenticatedDecrypts)],
    ["diagDecryptFailures", count(secure.decryptFailures)],
    ["diagAcks", count(secure.deliveredRecipients)],
    ["diagPending", `${count(secure.pendingDeliveries)} / ${count(secure.failedDeliveries)}`],
    ["diagRetries", count(secure.retries)],
    ["diagQuarantine", count(secure.quarantine)],
    ["diagLastTxHash", shortHash(lumerk.lastTxPayloadSha256)],
    ["diagLastRxHash", shortHash(lumerk.lastRxPayloadSha256)],
    ["diagCentralDependency", runtime.centralServerDependency === false ? "NONE" : "UNEXPECTED"],
    ["diagLogFile", orElse(obj(answer).logFile, "\u2014")],
  ];
}

export const diagnosticsFailure = (message) => DIAGNOSTICS_UNAVAILABLE + text(message);

// ---- the proof ----

// The proof's buddy choice: the buddies not offline, or every buddy (each
// marked) when all are offline.
export function proofPeerOptions(roster) {
  const list = Array.isArray(roster) ? roster.filter((b) => b && typeof b === "object") : [];
  const reachable = list.filter((b) => b.status !== "offline");
  const shown = reachable.length > 0 ? reachable : list;
  return shown.map((b) => ({
    value: String(b.id),
    text: text(b.username) + (b.status === "offline" ? " (offline)" : ""),
  }));
}

export function proofReport(answer, peerId) {
  const a = obj(answer);
  const observed = (flag, n) => (flag === true ? `PASS (${count(n)})` : "FAIL");
  return [
    orElse(a.result, a.ok === true ? "VERIFIED" : "FAILED"),
    `Peer: ${orElse(a.peerUsername, peerId)}`,
    `Central server dependency: ${a.centralServerDependency === false ? "NONE (PASS)" : "UNEXPECTED"}`,
    `Route discovery source: ${orElse(a.routeDiscoverySource, DASH)}`,
    `Lumerk DHT rendezvous records used: ${count(a.dhtRendezvousRecordsUsed)}`,
    `Actual Lumerk DHT read observed: ${observed(a.dhtLookupObserved, a.dhtReadsDuringProof)}`,
    `Lumerk routes used: ${count(a.routeCount)}`,
    `Actual Lumerk AppMessage TX observed: ${observed(a.lumerkTxObserved, a.lumerkTxAppMessagesDuringProof)}`,
    `Actual Lumerk AppMessage RX observed: ${observed(a.lumerkRxObserved, a.lumerkRxAppMessagesDuringProof)}`,
    `Challenge response received: ${passFail(a.responseReceived)}`,
    `Ciphertext hash match: ${passFail(a.ciphertextMatch)}`,
    `  TX:   ${orElse(a.txCiphertextSha256, DASH)}`,
    `  Peer: ${orElse(a.peerReceivedCiphertextSha256, DASH)}`,
    `Decrypted random challenge hash match: ${passFail(a.plaintextMatch)}`,
    `  TX:   ${orElse(a.txPlaintextSha256, DASH)}`,
    `  Peer: ${orElse(a.peerDecryptedPlaintextSha256, DASH)}`,
    "Central-server network calls during DHT lookup + transport: 0 (not present in runtime)",
  ];
}

export const proofFailureReport = (message) => [PROOF_FAILED, text(message)];

// ---- safety codes ----

export function peerSafetyExplanation(answer) {
  const a = obj(answer);
  return [
    `${text(a.username)} safety code:`, "", text(a.safetyCode), "",
    "Optional verification: compare this code with the other person over a separate trusted channel or in person.",
    "Both devices must show the same code. Messaging already uses the pinned first-seen identity.",
  ].join("\n");
}

export const peerVerifiedMessage = (answer) =>
  `${peerSafetyExplanation(answer)}\n\n\u2713 This identity is verified on this device.`;
export const peerVerifyQuestion = (answer) => `${peerSafetyExplanation(answer)}\n\nDo the codes match exactly?`;
export const peerVerifiedNotice = (answer) => `${text(obj(answer).username)} verified for end-to-end encrypted messages.`;

export const NO_GROUP_CODES = "No other group member Safety Codes are available. Verification is optional.";

export const groupMembersOf = (answer) => (Array.isArray(obj(answer).members) ? obj(answer).members.filter((m) => m && typeof m === "object") : []);
export const memberHasCode = (member) => member.missingIdentity !== true && text(member.safetyCode) !== "";

// What the walk does with one member: "missing" (a message box), "skip"
// (verified already) or "ask".
export function memberStep(member) {
  if (!memberHasCode(member)) return "missing";
  return member.verified === true ? "skip" : "ask";
}

export const memberMissingText = (member) =>
  `${text(member.username)}: secure identity is not available yet. They must sign in with the secure desktop client first.`;

export const memberQuestion = (member) => [
  `${text(member.username)} safety code:`, "", text(member.safetyCode), "",
  "Optional verification: compare this code with that member over a separate trusted channel or in person.",
  "", "Do the codes match exactly?",
].join("\n");

export const memberPeerId = (member) => Number(member.peerId ?? member.id);

export function groupClosingNotice(members) {
  const open = members.filter((m) => m.verified !== true || !memberHasCode(m)).length;
  if (open === 0) return "All available group identities are manually verified.";
  return `${open} group member identit${open === 1 ? "y is" : "ies are"} not manually verified (optional).`;
}

// ---- group creation ----

export const GROUP_PICKER_EMPTY = "Add at least one buddy before creating a group chat.";

// One checklist row per buddy: its value, text and tooltip (null without an alias).
export function memberOption(buddy) {
  const hasAlias = text(buddy?.alias).trim() !== "";
  return {
    value: String(buddy?.id),
    text: buddyDisplayName(buddy),
    title: hasAlias ? `Tarnwick identity: ${text(buddy?.username)}` : null,
  };
}

export function groupCreatedText(pending) {
  const n = count(pending);
  if (n === 0) return "Group created.";
  return `Group created. ${n} ${n === 1 ? "member is" : "members are"} waiting for delivery.`;
}

// ---- the members dialog ----

export const MEMBERS_LOADING = "Loading members...";
export const MEMBERS_NONE_TO_ADD = "No additional buddies are available to add.";
export const MEMBERS_NOTHING_TICKED = "Select at least one buddy to add.";
export const PENDING_TOOLTIP = "Waiting for this buddy to become reachable so the group can be delivered.";

export const membersOf = (group) => (Array.isArray(group?.members) ? group.members.filter((m) => m && typeof m === "object") : []);

export function isGroupOwner(group, currentUser) {
  if (group?.role === "owner") return true;
  const owner = group?.ownerUserId;
  return owner !== undefined && owner !== null && currentUser?.id !== undefined && Number(owner) === Number(currentUser.id);
}

export function memberLabel(member) {
  return text(member.username) + (member.role === "owner" ? " (owner)" : "") + (member.bootstrapPending === true ? " (pending)" : "");
}

export const memberRemovable = (member, currentUser) =>
  member.role !== "owner" && Number(member.id) !== Number(currentUser?.id);

export const removeQuestion = (member, group) => `Remove ${text(member.username)} from "${text(group?.name)}"?`;
export const removedNotice = (member, group) => `${text(member.username)} removed from ${text(group?.name)}.`;

export function eligibleBuddies(roster, members) {
  const ids = new Set(members.map((m) => String(m.id)));
  return (Array.isArray(roster) ? roster : []).filter((b) => b && typeof b === "object" && !ids.has(String(b.id)));
}

export function addedNotice(answer, ticked, group) {
  const a = obj(answer);
  const added = a.added === undefined || a.added === null ? ticked : count(a.added);
  const pending = count(a.pendingBootstrapCount);
  const first = `${added} ${added === 1 ? "buddy" : "buddies"} added to ${text(group?.name)}.`;
  return pending > 0 ? `${first} ${pending} waiting for delivery.` : first;
}
