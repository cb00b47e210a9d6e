// Best-effort local storage: every access is guarded, a failure reads as
// nothing stored and a write that fails is skipped. No DOM access here.

import { state } from "./state.js";

let storageSource = () => globalThis.localStorage;

// Tests hand in a storage object of their own (or one that throws).
export function useStorage(source) {
  storageSource = typeof source === "function" ? source : () => source;
}

function currentStorage() {
  try {
    return storageSource() ?? null;
  } catch {
    return null;
  }
}

// The stored text (null when none), or undefined when the storage cannot be
// read at all.
export function storageLookup(key) {
  if (typeof key !== "string") return null;
  try {
    const storage = storageSource();
    if (!storage) return undefined;
    const value = storage.getItem(key);
    return typeof value === "string" ? value : null;
  } catch {
    return undefined;
  }
}

export function storageGet(key) {
  return storageLookup(key) ?? null;
}

export function storageSet(key, value) {
  if (typeof key !== "string") return false;
  try {
    const storage = currentStorage();
    if (!storage) return false;
    storage.setItem(key, String(value));
    return true;
  } catch {
    return false;
  }
}

// "tarnmsg:" + the signed-in user's id + ":" + suffix; null while nobody is
// signed in, which storageGet and storageSet treat as nothing to do.
export function userStorageKey(suffix) {
  const id = state.currentUser?.id;
  if (id === undefined || id === null || id === "") return null;
  return `tarnmsg:${id}:${suffix}`;
}

export function readLocalJson(key) {
  const text = storageGet(key);
  if (text === null || text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function writeLocalJson(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  if (typeof text === "string") storageSet(key, text);
}
