// The action menu (one open at a time, kept here), the small row buttons
// and the empty notice of a list.

import { menuPosition } from "./buddy-logic.js";
import { el } from "./dom.js";

let activeMenu = null;

export function renderEmpty(container, text) {
  if (!container) return;
  const shown = container.firstElementChild;
  if (container.childNodes.length === 1 && shown?.className === "empty-state" && shown.textContent === String(text)) {
    return;
  }
  container.replaceChildren(el("div", "empty-state", text));
}

// A small button; `onClick` is optional for a button whose list handles
// its clicks (the list then finds it by `data-action`).
export function createMiniButton(label, className, onClick = null, action = "") {
  const button = el("button", "mini-btn" + (className ? ` ${className}` : ""), label);
  button.type = "button";
  if (action) button.dataset.action = action;
  if (onClick) {
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      onClick(event);
    });
  }
  return button;
}

export function closeActionMenu() {
  activeMenu?.remove();
  activeMenu = null;
}

// Whether `node` lies in the open menu.
export function inActionMenu(node) {
  return Boolean(activeMenu && node && activeMenu.contains(node));
}

export function openActionMenu(items, anchor) {
  closeActionMenu();
  const menu = el("div", "context-menu");
  for (const item of items) {
    const button = el("button", "", item.label);
    button.type = "button";
    button.addEventListener("click", () => {
      closeActionMenu();
      item.action();
    });
    menu.appendChild(button);
  }
  document.body.appendChild(menu);
  const place = menuPosition(anchor.getBoundingClientRect(), menu.getBoundingClientRect(),
    { width: window.innerWidth, height: window.innerHeight });
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  activeMenu = menu;
  return menu;
}
