// The settings window's Identity pane: the identity card, sending the
// identity to a new device and generating an encrypted backup.

import { carryOut, refreshIdentityCard } from "./intents.js";
import { bringIntoSight, els } from "./dom.js";
import { errorText } from "./format.js";
import { api } from "./bridge.js";
import {
  BACKUP_COPIED,
  PAIR_CODE_FIRST,
  PAIR_SENDING,
  backupGeneratedText,
  backupPassphraseError,
  identityCardTexts,
  identitySentText,
} from "./settings-logic.js";
import { state, subscribe } from "./state.js";
import { copyTextField, settingsMessage } from "./views.js";

export function refreshIdentitySettings() {
  const { name, fingerprint } = identityCardTexts(state.currentUser, state.secureStatus);
  if (els.identityCurrentName) els.identityCurrentName.textContent = name;
  if (els.identityCurrentFingerprint) els.identityCurrentFingerprint.textContent = fingerprint;
}

function setSendStatus(text) {
  if (els.sendIdentityPairingStatus) els.sendIdentityPairingStatus.textContent = text;
}

export async function sendIdentityToDevice() {
  const pairingCode = String(els.sendIdentityPairingCode?.value ?? "").trim();
  if (!pairingCode) {
    setSendStatus(PAIR_CODE_FIRST);
    return;
  }
  const button = els.sendIdentityToDeviceButton;
  if (button) button.disabled = true;
  setSendStatus(PAIR_SENDING);
  try {
    const answer = await api("identity_pair_send", { method: "POST", body: { pairingCode } });
    setSendStatus(identitySentText(answer));
    if (els.sendIdentityPairingCode) els.sendIdentityPairingCode.value = "";
  } catch (error) {
    setSendStatus(errorText(error));
  } finally {
    if (button) button.disabled = false;
    bringIntoSight(els.sendIdentityPairingStatus, button);
  }
}

export async function exportIdentityBackup() {
  const passphrase = String(els.identityBackupPassphrase?.value ?? "");
  const confirmation = String(els.identityBackupPassphraseConfirm?.value ?? "");
  const refusal = backupPassphraseError(passphrase, confirmation);
  if (refusal) {
    settingsMessage(refusal, true);
    return;
  }
  const button = els.exportIdentityBackupButton;
  if (button) button.disabled = true;
  try {
    const answer = await api("identity_export_backup", { method: "POST", body: { passphrase } });
    if (els.identityBackupExport) els.identityBackupExport.value = String(answer?.backup ?? "");
    if (els.identityBackupPassphrase) els.identityBackupPassphrase.value = "";
    if (els.identityBackupPassphraseConfirm) els.identityBackupPassphraseConfirm.value = "";
    settingsMessage(backupGeneratedText(answer, state.currentUser));
  } catch (error) {
    settingsMessage(errorText(error), true);
  } finally {
    if (button) button.disabled = false;
    bringIntoSight(els.identityBackupExport, button);
  }
}

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindIdentityListeners() {
  carryOut(refreshIdentityCard, refreshIdentitySettings);
  subscribe("session", ({ phase }) => {
    if (phase === "signed-in") refreshIdentitySettings();
  });
  on(els.sendIdentityToDeviceButton, "click", () => sendIdentityToDevice());
  on(els.exportIdentityBackupButton, "click", () => exportIdentityBackup());
  on(els.copyIdentityBackupButton, "click", () => copyTextField("identityBackupExport", BACKUP_COPIED));
}
