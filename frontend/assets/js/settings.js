// The settings window: opening and closing it, writing the settings into
// the page (following the state's "settings" part), Apply and the form's
// edits, Mute All, the sound selects and previews, the pane switch,
// clearing the history of chosen conversations and the update controls.

import {
  refreshDiagnostics, refreshIdentityCard, refreshOpenConversations, refreshOwnInvite, resetTranscripts,
} from "./intents.js";
import { api, nativeCall } from "./bridge.js";
import { el, els, renderKeyed, setText, setTitleAttribute } from "./dom.js";
import { errorText } from "./format.js";
import { showsUtilityWindows } from "./params.js";
import { refreshAll, replaceSettings } from "./session.js";
import * as logic from "./settings-logic.js";
import { playSound } from "./sounds.js";
import { state, subscribe } from "./state.js";
import { confirmInApp, settingsMessage, toast } from "./views.js";
import { closeDesktopChildOrHide, openDesktopUtility, saveWindowGeometry, showSurface } from "./windows.js";

export const { prettySoundName } = logic;

// Whether a settings control changed since the settings were last written
// into the form; a refresh then leaves the form alone.
let formEdited = false;

function control(key) {
  const form = els.settingsForm;
  const named = form?.elements?.namedItem(key);
  return named && named.nodeType === 1 ? named : null;
}

const slider = (key) => {
  const input = control(key);
  return input && input.type === "range" ? input : null;
};

// ---- opening and closing ----

export function openSettingsSurface() {
  if (!showsUtilityWindows(state.desktopMode)) {
    openDesktopUtility("settings");
    return;
  }
  applySettings();
  showSurface(els.settingsWindow, "settings");
  settingsMessage("");
  refreshIdentityCard();
  Promise.resolve()
    .then(() => refreshDiagnostics())
    .catch(() => {});
}

export function closeSettingsSurface() {
  applySettings();
  settingsMessage("");
  saveWindowGeometry(els.settingsWindow, "settings", true);
  closeDesktopChildOrHide(els.settingsWindow);
}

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
    if (input && output) setText(output, logic.volumeOutputText(input.value));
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
  replaceSettings(answer?.settings && typeof answer.settings === "object" ? answer.settings : body);
  if (logic.retentionOf(state.settings) !== before) {
    resetTranscripts(null);
    Promise.resolve().then(() => refreshOpenConversations()).catch(() => {});
  }
  settingsMessage(logic.SETTINGS_SAVED);
}

// ---- sound selects ----

function fillSoundSelect(select, current) {
  const { options, value } = logic.soundSelectOptions(state.soundChoices, current);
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

// ---- Mute All ----

export function updateMuteAllButton() {
  const button = els.muteAllButton;
  if (!button) return;
  const muted = state.settings?.muteAll === true;
  setText(button, muted ? "Unmute All" : "Mute All");
  button.classList.toggle("is-active", muted);
  setTitleAttribute(button, muted ? "Restore all sounds and pop-up alerts" : "Mute all sounds and pop-up alerts");
  els.buddyWindow?.classList.toggle("mute-all-enabled", muted);
}

export async function toggleMuteAll(value) {
  const muteAll = typeof value === "boolean" ? value : state.settings?.muteAll !== true;
  try {
    const answer = await api("toggle_mute_all", { method: "POST", body: { muteAll } });
    replaceSettings(answer?.settings ?? { ...(state.settings ?? {}), muteAll });
    toast(state.settings.muteAll === true ? "All notifications muted." : "All notifications restored.", true);
  } catch (error) {
    toast(errorText(error), true);
  }
}

// ---- previews ----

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
    Promise.resolve().then(() => refreshDiagnostics()).catch(() => {});
    Promise.resolve().then(() => refreshOwnInvite()).catch(() => {});
  } else if (name === "identity") {
    refreshIdentityCard();
  } else if (name === "history") {
    renderHistoryPicker();
  }
}

// ---- clearing history ----

// The picker of the present lists (keyed rows); a conversation still listed
// keeps its tick.
export function renderHistoryPicker() {
  const picker = els.historyChatPicker;
  if (!picker) return;
  const entries = logic.historyEntries(state.roster, state.groups);
  if (entries.length === 0) {
    picker.replaceChildren(el("div", "empty-state", logic.HISTORY_EMPTY));
    return;
  }
  renderKeyed(picker, entries.map((entry) => ({
    key: `${entry.type}:${entry.targetId}`,
    look: entry.text,
    build: (replaced) => {
      const option = el("label", "history-chat-option");
      const box = el("input");
      box.type = "checkbox";
      box.dataset.type = entry.type;
      box.dataset.targetId = String(entry.targetId);
      box.checked = replaced?.querySelector("input")?.checked === true;
      option.append(box, el("span", "", entry.text));
      return option;
    },
  })));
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
  resetTranscripts(chats.map(({ type, targetId }) => `${type}:${targetId}`));
  await refreshAll().catch(() => {});
  renderHistoryPicker();
  settingsMessage(logic.historyResult(answer?.deleted));
}

// ---- updates ----

// A failure's chain of causes is joined by " -> ": a line may break beside
// an arrow, never inside it.
function setUpdateStatus(text) {
  if (!els.updateStatus) return;
  const parts = String(text).split("->");
  els.updateStatus.replaceChildren(parts[0]);
  for (const part of parts.slice(1)) {
    const arrow = document.createElement("span");
    arrow.className = "chain-arrow";
    arrow.textContent = "->";
    els.updateStatus.append(arrow, part);
  }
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

export function bindSettingsListeners(doc) {
  subscribe("settings", ({ keepEdits }) => {
    fillSoundSelects();
    applySettings({ keepEdits });
  });
  subscribe("sounds", () => fillSoundSelects(true));
  subscribe("session", ({ phase }) => {
    if (phase === "signed-in") applySettings();
  });
  subscribe("lists", ({ refresh }) => {
    // a window this page never shows keeps no picker current
    if (refresh && showsUtilityWindows(state.desktopMode)) renderHistoryPicker();
  });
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
  on(els.muteAllButton, "click", () => toggleMuteAll());
  on(els.settingsClose, "click", closeSettingsSurface);
  on(els.settingsCancel, "click", closeSettingsSurface);
  on(els.desktopSettingsButton, "click", openSettingsSurface);

  // Escape in the settings window is its Cancel. An open dialog or menu
  // takes the key first (the dialogs stop it in the capture phase).
  doc.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    const settings = els.settingsWindow;
    if (!settings || settings.hidden || !state.currentUser) return;
    const target = event.target instanceof Element ? event.target : null;
    if (state.desktopMode !== "settings" && !settings.contains(target)) return;
    event.preventDefault();
    closeSettingsSurface();
  });
}
