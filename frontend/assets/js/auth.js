// The sign-in window: its three views, signing in and up, the new device's
// side of pairing, restoring a backup, and copying a field.

import {
  CREATING_IDENTITY,
  PAIRING_CODE_COPIED,
  PAIRING_POLL_MS,
  RESTORE_NEEDS_BOTH,
  RESTORING,
  SIGNING_IN,
  authViewOf,
  pairedToast,
  pairingPollOutcome,
  pairingStartStatus,
} from "./auth-logic.js";
import { api } from "./bridge.js";
import { bringIntoSight, els } from "./dom.js";
import { errorText } from "./format.js";
import { enterLocalSession, sendHeartbeat } from "./session.js";
import { subscribe } from "./state.js";
import { authMessage, copyTextField, toast } from "./views.js";

let pairingPollTimer = null;

const VIEW_FORMS = { login: "loginForm", signup: "signupForm", recover: "recoverForm" };
const VIEW_TABS = { login: "authSignInTab", signup: "authSignUpTab", recover: "authRecoverTab" };

export function showAuthView(view) {
  const shown = authViewOf(view);
  for (const [name, id] of Object.entries(VIEW_FORMS)) {
    if (els[id]) els[id].hidden = name !== shown;
    els[VIEW_TABS[name]]?.classList.toggle("is-active", name === shown);
  }
  if (shown === "recover") {
    requestAnimationFrame(() => {
      if (els.recoverForm) els.recoverForm.scrollTop = 0;
    });
  }
  focusAuthField();
}

// The sign-in and sign-up views take the keys in their display name, as
// they show and as their tabs switch; in a window of its own this also runs
// as its first view shows, before the shell hands the page what was typed
// while the window came up. The recovery view waits for a choice.
export function focusAuthField() {
  if (els.authWindow?.hidden) return;
  for (const [name, id] of Object.entries(VIEW_FORMS)) {
    const form = els[id];
    if (name === "recover" || !form || form.hidden) continue;
    form.elements.namedItem("identifier")?.focus();
  }
}

// Sign in and sign up: one flow, two actions.
async function submitIdentity(form, action, progress) {
  authMessage(progress);
  const field = form.elements.namedItem("identifier");
  const displayName = String(field?.value ?? "").trim();
  try {
    const answer = await api(action, { method: "POST", body: { displayName } });
    form.reset();
    await enterLocalSession(answer?.session);
    authMessage("");
  } catch (error) {
    authMessage(errorText(error), true);
  }
}

function setPairingStatus(message) {
  if (els.identityPairingStatus) els.identityPairingStatus.textContent = String(message ?? "");
}

export function stopPairingPoll() {
  if (pairingPollTimer !== null) clearInterval(pairingPollTimer);
  pairingPollTimer = null;
}

export async function startIdentityPairing() {
  const button = els.startIdentityPairingButton;
  if (button) button.disabled = true;
  try {
    const answer = await api("identity_pair_start", { method: "POST", body: {} });
    if (els.identityPairingCode) els.identityPairingCode.value = String(answer?.pairingCode ?? "");
    setPairingStatus(pairingStartStatus(answer?.expiresInSeconds));
    stopPairingPoll();
    pairingPollTimer = setInterval(() => {
      pollIdentityPairing();
    }, PAIRING_POLL_MS);
    pollIdentityPairing();
  } catch (error) {
    setPairingStatus(errorText(error));
  } finally {
    if (button) button.disabled = false;
    // The code and its status lie below the button, out of sight in a
    // low window.
    bringIntoSight(els.identityPairingStatus, els.identityPairingCode, button);
  }
}

// One status call; never rejects, a failure shows on the status line.
export async function pollIdentityPairing() {
  let outcome;
  try {
    outcome = pairingPollOutcome(await api("identity_pair_status"));
  } catch (error) {
    setPairingStatus(errorText(error));
    return;
  }
  setPairingStatus(outcome.status);
  if (outcome.code !== null && els.identityPairingCode) els.identityPairingCode.value = outcome.code;
  if (!outcome.session) return;
  stopPairingPoll();
  try {
    await enterLocalSession(outcome.session);
    await sendHeartbeat().catch(() => {});
    toast(pairedToast(outcome.pairedName));
  } catch (error) {
    setPairingStatus(errorText(error));
  }
}

export async function importIdentityBackup() {
  const backup = String(els.identityBackupImport?.value ?? "").trim();
  const passphrase = String(els.identityBackupImportPassphrase?.value ?? "");
  if (!backup || !passphrase) {
    authMessage(RESTORE_NEEDS_BOTH, true);
    return;
  }
  authMessage(RESTORING);
  try {
    const answer = await api("identity_import_backup", { method: "POST", body: { backup, passphrase } });
    if (els.identityBackupImportPassphrase) els.identityBackupImportPassphrase.value = "";
    if (els.identityBackupImport) els.identityBackupImport.value = "";
    await enterLocalSession(answer?.session);
    await sendHeartbeat().catch(() => {});
    authMessage("");
  } catch (error) {
    authMessage(errorText(error), true);
  }
}

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindAuthListeners() {
  subscribe("session", ({ phase, view }) => {
    if (phase === "entering") stopPairingPoll();
    else if (phase === "signed-out") showAuthView(view);
  });
  for (const [name, id] of Object.entries(VIEW_TABS)) {
    on(els[id], "click", () => {
      showAuthView(name);
      authMessage("");
    });
  }
  on(els.loginForm, "submit", (event) => {
    event.preventDefault();
    submitIdentity(els.loginForm, "identity_sign_in", SIGNING_IN);
  });
  on(els.signupForm, "submit", (event) => {
    event.preventDefault();
    submitIdentity(els.signupForm, "identity_sign_up", CREATING_IDENTITY);
  });
  on(els.startIdentityPairingButton, "click", () => {
    startIdentityPairing();
  });
  on(els.copyIdentityPairingCodeButton, "click", () => {
    copyTextField("identityPairingCode", PAIRING_CODE_COPIED);
  });
  on(els.importIdentityBackupButton, "click", () => {
    importIdentityBackup();
  });
}

