// The security views: the evidence grid from the host's diagnostics, the
// secure transport proof with its buddy choice and report, and the
// safety-code dialogs of a buddy and of a group's members, and the own
// contact invite.

import * as intents from "./intents.js";
import { api, nativeCall } from "./bridge.js";
import { bringIntoSight, el, renderKeyed } from "./dom.js";
import { errorText } from "./format.js";
import * as logic from "./security-logic.js";
import { showsUtilityWindows } from "./params.js";
import { holdPolls } from "./session.js";
import { own, state, subscribe } from "./state.js";
import { copyFieldToClipboard, toast } from "./views.js";

export const { shortHash } = logic;

const writeDiagnostics = own("diagnostics");

const byId = (id) => document.getElementById(id);

export function setDiag(id, value) {
  const cell = byId(id);
  if (cell) cell.textContent = logic.diagText(value);
}

export async function refreshDiagnostics() {
  let answer;
  try {
    answer = await nativeCall("desktop_diagnostics");
  } catch (error) {
    setDiag("diagLumerkState", logic.diagnosticsFailure(errorText(error)));
    return;
  }
  for (const [id, value] of logic.evidenceRows(answer)) setDiag(id, value);
  writeDiagnostics({ appVersion: logic.versionTexts(answer).plain }, null);
  renderProofPeerOptions();
}

// The version fields, from the version the shell handed the page (before
// any diagnostics answer); nothing without one.
export function showAppVersion(version) {
  if (typeof version !== "string" || version === "") return;
  const texts = logic.versionTexts({ appVersion: version });
  setDiag("appVersionRoster", texts.row);
  setDiag("appVersionGeneral", texts.row);
  setDiag("diagAppVersion", texts.plain);
  writeDiagnostics({ appVersion: texts.plain }, null);
}

// ---- the proof ----

export function renderProofPeerOptions() {
  const select = byId("proofPeerSelect");
  if (!select) return;
  const chosen = select.value;
  const options = logic.proofPeerOptions(state.roster);
  renderKeyed(select, options.map(({ value, text }) => ({
    key: value,
    look: text,
    build: () => {
      const option = el("option", "", text);
      option.value = value;
      return option;
    },
  })));
  if (options.some((o) => o.value === chosen)) select.value = chosen;
}

function setProofResult(lines) {
  const result = byId("secureProofResult");
  if (result) result.textContent = Array.isArray(lines) ? lines.join("\n") : String(lines);
}

export async function runSecureProof() {
  const peerId = Number(byId("proofPeerSelect")?.value || 0) || 0;
  if (!peerId) {
    setProofResult(logic.PROOF_NO_BUDDY);
    return;
  }
  const button = byId("runSecureProofButton");
  if (button) button.disabled = true;
  holdPolls(true);
  setProofResult(logic.PROOF_RUNNING);
  try {
    const answer = await nativeCall("desktop_run_secure_proof", { peerId });
    setProofResult(logic.proofReport(answer, peerId));
  } catch (error) {
    setProofResult(logic.proofFailureReport(errorText(error)));
  } finally {
    holdPolls(false);
    if (button) button.disabled = false;
    bringIntoSight(byId("secureProofResult"), button);
  }
  await refreshDiagnostics().catch(() => {});
}

// ---- safety codes ----

// The web view's own boxes, looked up at each use.
const messageBox = (message) => window.alert(message);
const yesNoBox = (message) => window.confirm(message) === true;

export async function showPeerSafetyCode(buddy) {
  const peerId = Number(buddy?.id);
  try {
    const answer = await nativeCall("desktop_peer_security", { peerId });
    if (answer?.verified === true) {
      messageBox(logic.peerVerifiedMessage(answer));
      return;
    }
    if (!yesNoBox(logic.peerVerifyQuestion(answer))) return;
    const verified = await nativeCall("desktop_verify_peer", { peerId });
    toast(logic.peerVerifiedNotice(verified), true);
  } catch (error) {
    toast(errorText(error), true);
  }
}

export async function showGroupSafetyCodes(group) {
  const groupId = String(group?.id ?? "");
  try {
    const members = logic.groupMembersOf(await nativeCall("desktop_group_security", { groupId }));
    if (members.length === 0) {
      messageBox(logic.NO_GROUP_CODES);
      return;
    }
    for (const member of members) {
      const step = logic.memberStep(member);
      if (step === "missing") messageBox(logic.memberMissingText(member));
      else if (step === "ask" && yesNoBox(logic.memberQuestion(member))) {
        await nativeCall("desktop_verify_group_member", { groupId, peerId: logic.memberPeerId(member) });
      }
    }
    const after = logic.groupMembersOf(await nativeCall("desktop_group_security", { groupId }));
    toast(logic.groupClosingNotice(after), true);
  } catch (error) {
    toast(errorText(error), true);
  }
}

// ---- the own contact invite ----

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

const shown = (element) => Boolean(element?.isConnected && element.getClientRects().length > 0);

// The network's state changed: the "Lumerk state" row shows it at once, the
// evidence grid beside it is read again while it is on screen (its route and
// publication rows are the same state), and an invite box still waiting asks
// again, so that its reason (or the invite) follows the same state.
function showNetworkState() {
  const status = state.network?.status;
  if (typeof status === "string" && status !== "") setDiag("diagLumerkState", status);
  if (shown(byId("diagRoute"))) refreshDiagnostics().catch(() => {});
  const field = byId("ownContactInvite");
  if (field && !field.value && shown(field)) {
    refreshOwnContactInvite().catch(() => {});
  }
}

// ---- listeners ----

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindSecurityListeners() {
  intents.carryOut(intents.showSafetyCode, showPeerSafetyCode);
  intents.carryOut(intents.showGroupSafetyCodes, showGroupSafetyCodes);
  intents.carryOut(intents.refreshDiagnostics, refreshDiagnostics);
  intents.carryOut(intents.refreshOwnInvite, refreshOwnContactInvite);
  subscribe("lists", ({ refresh }) => {
    // the settings window, where the choice is, never shows in the roster's page
    if (refresh && showsUtilityWindows(state.desktopMode)) renderProofPeerOptions();
  });
  subscribe("session", ({ phase }) => {
    if (phase === "network") {
      showNetworkState();
      return;
    }
    if (phase !== "signed-in") return;
    Promise.resolve()
      .then(() => refreshDiagnostics())
      .catch(() => {});
  });
  on(byId("refreshDiagnosticsButton"), "click", () => refreshDiagnostics());
  on(byId("runSecureProofButton"), "click", () => runSecureProof());
  on(byId("copyContactInviteButton"), "click", () => copyOwnContactInvite());
}
