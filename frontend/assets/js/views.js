// Shared small views: feedback lines, toasts and the in-page dialogs.

import { els } from "./dom.js";
import { state, unforcedToastAllowed } from "./state.js";

// A notice stays until it can be read: about a quarter second a word,
// never less than the 4.2 s a short one has always had.
export const TOAST_MIN_MS = 4200;
export const TOAST_MS_PER_WORD = 250;

export function toastMs(text) {
  const words = String(text ?? "").split(/\s+/).filter(Boolean).length;
  return Math.max(TOAST_MIN_MS, words * TOAST_MS_PER_WORD);
}

export function setFeedback(element, message = "", isError = false) {
  if (!element) return;
  const text = message ? String(message) : "";
  element.textContent = text;
  element.classList.toggle("is-error", Boolean(text) && Boolean(isError));
}

export function authMessage(message, isError = false) {
  setFeedback(els.authFeedback, message, isError);
}

export function settingsMessage(message, isError = false) {
  setFeedback(els.settingsFeedback, message, isError);
}

export function groupMessage(message, isError = false) {
  setFeedback(els.groupCreateFeedback, message, isError);
}

// A notice in the corner, for as long as it takes to read; unless forced,
// none while alerts are off or everything is muted.
export function toast(message, force = false) {
  if (!force && !unforcedToastAllowed(state.settings)) return null;
  const area = els.toastArea;
  if (!area) return null;
  const note = document.createElement("div");
  note.className = "toast";
  note.textContent = String(message ?? "");
  note.title = note.textContent;
  placeToastArea(area);
  area.appendChild(note);
  setTimeout(() => note.remove(), toastMs(note.textContent));
  return note;
}

// The row of buttons at the foot of each window a desktop mode shows; the
// notices sit above it so that they never cover its buttons.
const FOOTER_ROWS = [
  ["settingsWindow", ".compact-actions"],
  ["groupCreateWindow", ".settings-actions"],
  ["buddyWindow", ".buddy-footer"],
];

function footerTop() {
  if (!state.isDesktopShell) return null;
  const rows = FOOTER_ROWS.map(([id, selector]) => {
    const win = els[id];
    return win && !win.hidden ? win.querySelector(selector) : null;
  });
  for (const win of els.desktop?.querySelectorAll(".chat-window") ?? []) rows.push(win.hidden ? null : win.querySelector(".compose"));
  const tops = rows.filter(Boolean).map((row) => row.getBoundingClientRect())
    .filter((box) => box.height > 0).map((box) => box.top);
  return tops.length ? Math.min(...tops) : null;
}

function placeToastArea(area) {
  const top = footerTop();
  area.style.bottom = top === null ? "" : `${Math.max(12, Math.round(window.innerHeight - top + 6))}px`;
}

// Builds the overlay and dialog both in-page dialogs share; `settle` runs
// once, after the overlay and the key listener are gone.
function openDialog({ extraClass, title, titleId, fillMessage, buttons, onDismiss }) {
  const overlay = document.createElement("div");
  overlay.className = "app-confirm-overlay";
  const dialog = document.createElement("section");
  dialog.className = "app-confirm-dialog" + (extraClass ? ` ${extraClass}` : "");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  const heading = document.createElement("strong");
  heading.className = "app-confirm-title";
  heading.textContent = title;
  if (titleId) {
    heading.id = titleId;
    dialog.setAttribute("aria-labelledby", titleId);
  }
  const message = document.createElement("div");
  message.className = "app-confirm-message";
  fillMessage(message);
  const actions = document.createElement("div");
  actions.className = "app-confirm-actions";
  dialog.append(heading, message, actions);
  overlay.appendChild(dialog);

  let closed = false;
  const close = (result) => {
    if (closed) return;
    closed = true;
    document.removeEventListener("keydown", onKey, true);
    overlay.remove();
    onDismiss(result);
  };
  const onKey = (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    close(undefined);
  };
  let focusTarget = null;
  for (const spec of buttons) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = spec.className;
    button.textContent = spec.label;
    button.addEventListener("click", () => close(spec.result));
    actions.appendChild(button);
    if (spec.focus) focusTarget = button;
  }
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) close(undefined);
  });
  document.addEventListener("keydown", onKey, true);
  document.body.appendChild(overlay);
  if (focusTarget) requestAnimationFrame(() => focusTarget.focus());
  return overlay;
}

export function showInfoInApp(title, content) {
  return new Promise((resolve) => {
    openDialog({
      extraClass: "app-info-dialog",
      title: String(title ?? ""),
      fillMessage: (message) => {
        if (content && typeof content === "object" && content.nodeType === 1) message.appendChild(content);
        else message.textContent = content === undefined || content === null ? "" : String(content);
      },
      buttons: [{ label: "Close", className: "primary-btn", result: undefined, focus: true }],
      onDismiss: () => resolve(),
    });
  });
}

export function confirmInApp(message, confirmLabel = "Delete") {
  return new Promise((resolve) => {
    openDialog({
      title: "Confirm",
      titleId: "appConfirmTitle",
      fillMessage: (body) => {
        body.textContent = String(message ?? "");
      },
      buttons: [
        { label: "Cancel", className: "secondary-btn", result: false },
        { label: confirmLabel, className: "primary-btn app-confirm-primary", result: true, focus: true },
      ],
      onDismiss: (result) => resolve(result === true),
    });
  });
}

// Writes a field's text to the clipboard, or where that is refused selects
// it and runs the document's copy command.
export async function copyFieldToClipboard(field) {
  try {
    await navigator.clipboard.writeText(field.value);
  } catch {
    field.focus();
    field.select();
    try {
      document.execCommand("copy");
    } catch {
      // nothing more to try
    }
  }
}

export async function copyTextField(id, successText) {
  const field = document.getElementById(id);
  if (!field?.value) return;
  await copyFieldToClipboard(field);
  toast(successText);
}
