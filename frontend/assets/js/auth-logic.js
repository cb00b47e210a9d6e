// The sign-in window's decisions: which view a name shows, the pairing
// status texts and when a pairing answer completes. No DOM access here.

import { text } from "./format.js";

export const AUTH_VIEWS = ["login", "signup", "recover"];
export const PAIRING_POLL_MS = 1000;
export const PAIRING_DEFAULT_SECONDS = 600;

export const SIGNING_IN = "Signing in\u2026";
export const CREATING_IDENTITY = "Creating local identity\u2026";
export const RESTORING = "Decrypting and restoring identity\u2026";
export const RESTORE_NEEDS_BOTH = "Paste the encrypted backup and enter its passphrase.";
export const PAIRING_WAITING = "Waiting for identity transfer\u2026";
export const PAIRING_CODE_COPIED = "Pairing code copied.";

// "signup" and "recover" show their own view; every other value Sign In.
export function authViewOf(view) {
  return view === "signup" || view === "recover" ? view : "login";
}

// Whole minutes of a pairing code's life; a missing or zero value is the
// host's ten minutes.
export function pairingExpiryMinutes(expiresInSeconds) {
  const seconds = Number(expiresInSeconds) || PAIRING_DEFAULT_SECONDS;
  return Math.round(seconds / 60);
}

export function pairingStartStatus(expiresInSeconds) {
  return `Waiting for transfer. Code expires in ${pairingExpiryMinutes(expiresInSeconds)} minutes.`;
}


// What one pairing status answer changes: the status line, the code to show
// (null keeps the shown one), and, once the transfer has arrived with a
// signed-in session, that session and the paired name.
export function pairingPollOutcome(answer) {
  const message = text(answer?.message);
  const status = message !== "" ? message : answer?.active === true ? PAIRING_WAITING : "";
  const code = text(answer?.pairingCode);
  const session = answer?.session;
  const done = answer?.completed === true && session?.authenticated === true && Boolean(session?.user);
  const named = text(answer?.username);
  return {
    status,
    code: code !== "" ? code : null,
    session: done ? session : null,
    pairedName: done ? (named !== "" ? named : text(session.user.username)) : "",
  };
}

export function pairedToast(name) {
  return `Paired identity ${name}.`;
}
