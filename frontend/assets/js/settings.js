// The settings window: writing the settings into the page, Apply and the
// form's edits, the sound choices and their selects, loudness and playback,
// the pane switch, clearing the history of chosen conversations and the
// update controls.

import { nativeCall } from "./bridge.js";
import { updateMuteAllButton } from "./buddy.js";
import { refreshOpenChats, resetTranscript } from "./chat.js";
import { el, els } from "./dom.js";
import { hooks } from "./hooks.js";
import { refreshIdentitySettings } from "./identity.js";
import { api, refreshAll } from "./session.js";
import * as logic from "./settings-logic.js";
import { state } from "./state.js";
import { confirmInApp, settingsMessage, toast } from "./views.js";

export const { prettySoundName } = logic;

// The sound choices, "None" alone until the catalogue is read.
let soundChoices = [logic.NO_SOUND_CHOICE];
// Whether a settings control changed since the settings were last written
// into the form; a refresh then leaves the form alone.
let formEdited = false;

const errorText = (error) => error?.message ?? String(error);

function control(key) {
  const form = els.settingsForm;
  const named = form?.elements?.namedItem(key);
  return named && named.nodeType === 1 ? named : null;
}

const slider = (key) => {
  const input = control(key);
  return input && input.type === "range" ? input : null;
};

// ---- writing the settings into the page ----

// Writes `settings` into the page. With `keepEdits` (a refresh) the form is
// left as it is while it holds edits not yet applied; the buddy list's look
// and the mute button follow at once either way.
export function applySettings({ keepEdits = false } = {}) {
  const settings = state.settings;
  els.buddyWindow?.classList.toggle("compact", Boolean(settings?.compactRoster));
  if (settings && !(keepEdits && formEdited)) {
    for (const [key, kind] of logic.SETTINGS_FIELDS) {
      const input = control(key);
      if (!input) continue;
      const value = logic.controlValue(key, settings);
      if (kind === "boolean") input.checked = value;
      else if (kind === "sound") setSoundSelect(input, value);
      else input.value = String(value);
    }
    formEdited = false;
  }
  updateVolumeOutputs();
  updateMuteAllButton();
}

function setSoundSelect(select, value) {
  if ([...select.options].some((option) => option.value === value)) select.value = value;
  else fillSoundSelect(select, value);
}

export function updateVolumeOutputs() {
  for (const key of logic.VOLUME_KEYS) {
    const input = slider(key);
    const output = els.settingsForm?.querySelector(`[data-volume-output="${key}"]`);
    if (input && output) output.textContent = logic.volumeOutputText(input.value);
  }
}

// ---- Apply ----

export async function saveSettings() {
  const before = logic.retentionOf(state.settings);
  const body = logic.settingsBody((key, kind) => {
    const input = control(key);
    if (!input) return kind === "boolean" ? false : logic.controlValue(key, state.settings);
    return kind === "boolean" ? input.checked : input.value;
  });
  let answer;
  try {
    answer = await api("save_settings", { method: "POST", body });
  } catch (error) {
    settingsMessage(errorText(error), true);
    return;
  }
  state.settings = answer?.settings && typeof answer.settings === "object" ? answer.settings : body;
  applySettings();
  if (logic.retentionOf(state.settings) !== before) {
    for (const chat of state.chats.values()) resetTranscript(chat);
    refreshOpenChats().catch(() => {});
  }
  settingsMessage(logic.SETTINGS_SAVED);
}

// ---- sound choices ----

export async function loadSoundChoices() {
  let choices = [logic.NO_SOUND_CHOICE];
  try {
    const response = await fetch(logic.CATALOG_PATH, { cache: "no-store" });
    if (response.ok) choices = logic.soundChoicesFrom(await response.text());
  } catch {
    // no catalogue: "None" alone
  }
  soundChoices = choices;
  fillSoundSelects(true);
}

function fillSoundSelect(select, current) {
  const { options, value } = logic.soundSelectOptions(soundChoices, current);
  select.replaceChildren(...options.map(([file, label]) => {
    const option = el("option", "", label);
    option.value = file;
    return option;
  }));
  select.value = value;
  if (select.value === "") select.value = logic.NO_SOUND;
}

export function fillSoundSelects(force = false) {
  for (const key of logic.SOUND_KEYS) {
    const select = control(key);
    if (!select || (!force && select.options.length > 0)) continue;
    const stored = state.settings?.[key];
    const current = typeof stored === "string" && stored !== "" ? stored : select.value || logic.NO_SOUND;
    fillSoundSelect(select, current);
  }
}

// ---- loudness and playback ----

export function soundVolume(kind = "incoming") {
  return logic.soundVolume(kind, state.settings, (key) => {
    const input = slider(key);
    return input ? input.value : null;
  });
}

// Plays one sound file; each play its own element, so sounds overlap.
export function playSound(file, kind = "incoming", force = false) {
  if (!logic.soundAllowed(file, state.settings, force)) return null;
  const audio = new Audio(logic.soundPath(file));
  audio.volume = soundVolume(kind);
  const refused = () => toast(logic.SOUND_FAILED);
  try {
    const started = audio.play();
    if (started && typeof started.catch === "function") started.catch(refused);
  } catch {
    refused();
  }
  return audio;
}

function previewSound(button) {
  const select = control(button.dataset.soundField);
  playSound(select?.value ?? "", button.dataset.volumeField, true);
}

// ---- panes ----

export function showSettingsPane(name) {
  const sidebar = els.settingsWindow?.querySelector(".settings-sidebar");
  for (const button of sidebar?.querySelectorAll("[data-settings-view]") ?? []) {
    button.classList.toggle("is-active", button.dataset.settingsView === name);
  }
  for (const pane of els.settingsForm?.querySelectorAll("[data-settings-pane]") ?? []) {
    pane.hidden = pane.dataset.settingsPane !== name;
  }
  // Each pane opens at its top, not at the scroll place of the one before.
  const content = els.settingsForm?.querySelector(".settings-content");
  if (content) content.scrollTop = 0;
  settingsMessage("");
  if (name === "security") {
    Promise.resolve().then(() => hooks.refreshDiagnostics()).catch(() => {});
    Promise.resolve().then(() => hooks.refreshOwnContactInvite()).catch(() => {});
  } else if (name === "identity") {
    refreshIdentitySettings();
  } else if (name === "history") {
    renderHistoryPicker();
  }
}

// ---- clearing history ----

// Rebuilds the picker from the present lists; a conversation still listed
// keeps its tick.
export function renderHistoryPicker() {
  const picker = els.historyChatPicker;
  if (!picker) return;
  const ticked = new Set([...picker.querySelectorAll("input[type=checkbox]:checked")]
    .map((box) => `${box.dataset.type}:${box.dataset.targetId}`));
  const entries = logic.historyEntries(state.roster, state.groups);
  if (entries.length === 0) {
    picker.replaceChildren(el("div", "empty-state", logic.HISTORY_EMPTY));
    return;
  }
  picker.replaceChildren(...entries.map((entry) => {
    const option = el("label", "history-chat-option");
    const box = el("input");
    box.type = "checkbox";
    box.dataset.type = entry.type;
    box.dataset.targetId = String(entry.targetId);
    box.checked = ticked.has(`${entry.type}:${entry.targetId}`);
    option.append(box, el("span", "", entry.text));
    return option;
  }));
}

function tickAll(checked) {
  for (const box of els.historyChatPicker?.querySelectorAll("input[type=checkbox]") ?? []) box.checked = checked;
}

export async function clearSelectedHistory() {
  const boxes = [...(els.historyChatPicker?.querySelectorAll("input[type=checkbox]:checked") ?? [])];
  const chats = logic.historyTargets(boxes.map((box) => ({ type: box.dataset.type, targetId: box.dataset.targetId })));
  if (chats.length === 0) {
    settingsMessage(logic.HISTORY_NOTHING_TICKED, true);
    return;
  }
  if (!(await confirmInApp(logic.historyQuestion(chats.length), "Clear History"))) return;
  let answer;
  try {
    answer = await api("clear_chats", { method: "POST", body: { chats } });
  } catch (error) {
    settingsMessage(errorText(error), true);
    return;
  }
  for (const { type, targetId } of chats) {
    const chat = state.chats.get(`${type}:${targetId}`);
    if (chat) resetTranscript(chat);
  }
  await refreshAll().catch(() => {});
  renderHistoryPicker();
  settingsMessage(logic.historyResult(answer?.deleted));
}

// ---- updates ----

function setUpdateStatus(text) {
  if (els.updateStatus) els.updateStatus.textContent = text;
}

export async function checkForUpdates() {
  const check = els.checkUpdatesButton;
  const install = els.installUpdateButton;
  if (check) check.disabled = true;
  if (install) {
    install.hidden = true;
    delete install.dataset.version;
  }
  setUpdateStatus(logic.UPDATE_CHECKING);
  try {
    const outcome = logic.updateCheckOutcome(await nativeCall("desktop_check_update"));
    if (els.appVersionGeneral) els.appVersionGeneral.textContent = outcome.versionRow;
    setUpdateStatus(outcome.status);
    if (install && outcome.offer !== null) {
      install.hidden = false;
      install.dataset.version = outcome.offer;
    }
  } catch (error) {
    setUpdateStatus(logic.failureText(error, logic.UPDATE_CHECK_FAILED));
  } finally {
    if (check) check.disabled = false;
  }
}

export async function installAvailableUpdate() {
  const install = els.installUpdateButton;
  if (install) install.disabled = true;
  setUpdateStatus(logic.UPDATE_INSTALLING);
  try {
    setUpdateStatus(logic.updateInstalledText(await nativeCall("desktop_install_update")));
  } catch (error) {
    setUpdateStatus(logic.failureText(error, logic.UPDATE_INSTALL_FAILED));
    if (install) install.disabled = false;
  }
}

// ---- listeners ----

function on(element, type, handler) {
  if (element) element.addEventListener(type, handler);
}

export function bindSettingsListeners() {
  const form = els.settingsForm;
  on(form, "submit", (event) => {
    event.preventDefault();
    saveSettings();
  });
  const edited = (event) => {
    if (logic.SETTINGS_KEYS.includes(event.target?.name)) formEdited = true;
    if (event.target?.classList?.contains("sound-volume")) updateVolumeOutputs();
  };
  on(form, "input", edited);
  on(form, "change", edited);
  on(form, "click", (event) => {
    const preview = event.target instanceof Element ? event.target.closest(".preview-sound") : null;
    if (preview) previewSound(preview);
  });
  for (const button of els.settingsWindow?.querySelectorAll(".settings-sidebar [data-settings-view]") ?? []) {
    on(button, "click", () => showSettingsPane(button.dataset.settingsView));
  }
  on(els.historySelectAllButton, "click", () => tickAll(true));
  on(els.historySelectNoneButton, "click", () => tickAll(false));
  on(els.historyClearSelectedButton, "click", () => clearSelectedHistory());
  on(els.checkUpdatesButton, "click", () => checkForUpdates());
  on(els.installUpdateButton, "click", () => installAvailableUpdate());
}

export const settingsHooks = {
  applySettings, fillSoundSelects, loadSoundChoices, playSound, renderHistoryPicker,
};
