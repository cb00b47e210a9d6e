// A long list that builds only the rows its scrolling box shows, a few more
// on each side, its first and last rows and the rows it is told to keep
// (the focused one, a selection's ends) with their neighbours (rowWindow);
// a gap as tall as the rows it stands for fills each run left out, hidden
// from screen readers, so that the box scrolls as if every row were there.
// A row's height is measured once it is built (again when the list's shape
// changes: its width, a look); one never built counts as tall as the first
// row of its kind measured. The rows are data: the list keeps them, with
// their heights and tops, and asks `describe(row)` for the keyed row
// (renderKeyed) of each one it builds.

import { rowOffsets, rowWindow } from "./buddy-logic.js";
import { renderKeyed } from "./dom.js";

const nodeIn = (list, key) => list.querySelector(`:scope > [data-key="${CSS.escape(key)}"]`);

// `list` holds the rows, inside the scrolling `box` (or is it). Options:
// `describe(row)` the keyed row, `kindOf(row)` its kind's name, `typical`
// each kind's height until one is measured, `gapClass`, `margin` (rows
// built past each side of the view), `shape()` a text that changes when
// every row's height may have, `keep()` indices of rows to build whatever
// the view shows, `nearBottom(scrollTop, clientHeight, scrollHeight)` when
// a view at the list's end follows it (the box's size changing keeps the
// end in view).
export function createRowWindow(list, box, options) {
  const { describe, kindOf, gapClass, margin = 4 } = options;
  const shapeOf = options.shape ?? (() => String(list.clientWidth));
  const keepOf = options.keep ?? (() => []);
  const nearBottom = options.nearBottom ?? null;
  const win = {
    rows: [],
    heights: [],
    offsets: null,
    typical: { ...options.typical },
    measuredKinds: new Set(),
    shape: "",
    byKey: new Map(),
    built: new Set(),
    focused: null,
    scheduled: false,
    // what the view showed when last laid out: the box's size and the
    // rows' shape then, the row at its top and whether it was at the end
    seen: null,
  };

  const heightOf = (index) => win.heights[index] ?? win.typical[kindOf(win.rows[index])];

  function offsets() {
    win.offsets ??= rowOffsets(win.rows.map((_, i) => heightOf(i)));
    return win.offsets;
  }

  // The part of the list the box shows, in the list's own pixels; nothing
  // while the list is not laid out (hidden).
  function shownPart() {
    if (list.getClientRects().length === 0) return [0, 0];
    const top = box.getBoundingClientRect().top + box.clientTop - list.getBoundingClientRect().top;
    return [top, top + box.clientHeight];
  }

  // A row's height runs from its top to the next row's: a built row
  // followed by another is measured to it (their margins as laid out), one
  // before a gap or last by its box and its bottom margin.
  function measure() {
    if (list.getClientRects().length === 0) return false;
    const shape = shapeOf();
    let changed = false;
    if (shape !== win.shape) {
      win.shape = shape;
      win.heights = [];
      win.measuredKinds.clear();
      changed = true;
    }
    for (let node = list.firstElementChild; node; node = node.nextElementSibling) {
      const index = win.byKey.get(node.dataset.key);
      if (index === undefined) continue;
      const next = node.nextElementSibling;
      const rect = node.getBoundingClientRect();
      const height = next && win.byKey.has(next.dataset.key)
        ? next.getBoundingClientRect().top - rect.top
        : rect.height + (parseFloat(getComputedStyle(node).marginBottom) || 0);
      if (Math.abs(height - heightOf(index)) > 0.01) changed = true;
      win.heights[index] = height;
      const kind = kindOf(win.rows[index]);
      if (!win.measuredKinds.has(kind)) {
        win.measuredKinds.add(kind);
        win.typical[kind] = height;
      }
    }
    if (changed) win.offsets = null;
    return changed;
  }

  const viewTop = () => box.getBoundingClientRect().top + box.clientTop;

  // The first built row the view meets, and how far below the view's top
  // its own top is; none while the view's top shows what lies above the
  // list, which stays where it is on its own.
  function viewAnchor() {
    const top = viewTop();
    const bottom = top + box.clientHeight;
    if (list.getBoundingClientRect().top > top + 0.5) return null;
    for (let node = list.firstElementChild; node; node = node.nextElementSibling) {
      if (!win.byKey.has(node.dataset.key)) continue;
      const rect = node.getBoundingClientRect();
      if (rect.bottom > top && rect.top < bottom) return { key: node.dataset.key, offset: rect.top - top };
    }
    return null;
  }

  function gapInView() {
    const top = viewTop();
    const bottom = top + box.clientHeight;
    for (let node = list.firstElementChild; node; node = node.nextElementSibling) {
      if (!node.classList.contains(gapClass)) continue;
      const rect = node.getBoundingClientRect();
      if (rect.bottom > top + 0.5 && rect.top < bottom - 0.5) return true;
    }
    return false;
  }

  const laidOut = () => list.getClientRects().length > 0;
  const frameOf = () => `${shapeOf()}|${box.clientWidth}x${box.clientHeight}`;

  const gapRow = (height) => () => {
    const gap = document.createElement("div");
    gap.className = gapClass;
    gap.setAttribute("aria-hidden", "true");
    gap.style.height = `${height}px`;
    return gap;
  };

  // Lays the rows for the view. Laid again for a scroll or the focus
  // (`keepView`), the row at the view's top stays where it was when rows
  // built anew turn out taller or shorter than they were counted; without
  // it the box keeps its scroll offset. Once the box's size or the rows'
  // shape has changed, every row may be taller or shorter: the row that was
  // at the view's top before goes back there (a list that follows its end
  // and was at it lays its end in view again). `toBottom` lays the list's
  // end in view and scrolls the box to it.
  function render({ keepView = true, toBottom = false } = {}) {
    // No rows: the rows built last go; what else the list shows (a notice
    // put in their place) stays.
    if (win.rows.length === 0) {
      if (win.built.size > 0) renderKeyed(list, []);
      win.built = new Set();
      win.seen = null;
      return;
    }
    // A row built anew under the focus hands the focus on to its new node.
    const active = list.contains(document.activeElement) ? document.activeElement : null;
    const focusedRow = active?.closest("[data-key]") ?? null;
    const resized = win.seen !== null && laidOut() && frameOf() !== win.seen.frame;
    if (resized && nearBottom && win.seen.atBottom) toBottom = true;
    let anchor = null;
    if (resized) anchor = win.seen.anchor;
    else if (keepView) anchor = viewAnchor();
    if (toBottom || (anchor && !win.byKey.has(anchor.key))) anchor = null;
    // The rows are planned for the view, and again while rows built turn
    // out taller or shorter than counted or the view has moved onto a gap:
    // the anchor put back, or a list grown shorter than where the view was
    // pulling the view up.
    for (let pass = 0; pass < 8; pass++) {
      const tops = offsets();
      let [top, bottom] = shownPart();
      if (toBottom) [top, bottom] = [tops[tops.length - 1] - box.clientHeight, tops[tops.length - 1]];
      const focused = win.focused === null ? -1 : (win.byKey.get(win.focused) ?? -1);
      const keep = [...keepOf(), ...(focused >= 0 ? [focused] : []), ...(anchor ? [win.byKey.get(anchor.key)] : [])];
      const plan = rowWindow(tops, top, bottom, margin, keep);
      win.built = new Set();
      renderKeyed(list, plan.map((item) => {
        if (item.gap !== undefined) return { key: `gap:${item.after}`, look: String(item.gap), build: gapRow(item.gap) };
        win.built.add(item.row);
        return describe(win.rows[item.row]);
      }));
      if (toBottom) box.scrollTop = box.scrollHeight;
      const measured = measure();
      const node = anchor ? nodeIn(list, anchor.key) : null;
      const moved = node ? node.getBoundingClientRect().top - viewTop() - anchor.offset : 0;
      if (Math.abs(moved) > 0.5) box.scrollTop += moved;
      if (!measured && !gapInView()) break;
    }
    if (toBottom) box.scrollTop = box.scrollHeight;
    if (focusedRow && !focusedRow.isConnected) {
      const now = nodeIn(list, focusedRow.dataset.key);
      const target = active.dataset.action ? now?.querySelector(`[data-action="${active.dataset.action}"]`) : now;
      target?.focus({ preventScroll: true });
    }
    if (laidOut()) {
      win.seen = {
        frame: frameOf(),
        anchor: viewAnchor(),
        atBottom: nearBottom ? nearBottom(box.scrollTop, box.clientHeight, box.scrollHeight) : false,
      };
    }
  }

  // A change of the box's size, of what lies above the list or of the rows'
  // look: the window is laid again before the next frame.
  function schedule() {
    if (win.scheduled) return;
    win.scheduled = true;
    requestAnimationFrame(() => {
      win.scheduled = false;
      render();
    });
  }

  // The rows anew: the heights measured of rows still there are kept.
  function setRows(rows) {
    const heights = rows.map((row) => {
      const before = win.byKey.get(row.key);
      return before === undefined ? undefined : win.heights[before];
    });
    win.rows = rows;
    win.heights = heights;
    win.byKey = new Map(rows.map((row, index) => [row.key, index]));
    win.offsets = null;
  }

  // Rows added at the end; the tops so far stay.
  function append(rows) {
    for (const row of rows) {
      const index = win.rows.length;
      win.rows.push(row);
      win.byKey.set(row.key, index);
      if (win.offsets) win.offsets.push(win.offsets[index] + heightOf(index));
    }
  }

  // The scroll, the focus and the box's size lay the window again; `watch`
  // nodes whose size moves the list in the box.
  function bind(watch = []) {
    box.addEventListener("scroll", () => render(), { passive: true });
    list.addEventListener("focusin", (event) => {
      const key = event.target.closest("[data-key]")?.dataset.key ?? null;
      if (key === win.focused) return;
      win.focused = key;
      render();
    });
    list.addEventListener("focusout", (event) => {
      if (event.relatedTarget && !list.contains(event.relatedTarget)) win.focused = null;
    });
    const sizes = new ResizeObserver(() => schedule());
    sizes.observe(box);
    for (const node of watch) sizes.observe(node);
  }

  return {
    render,
    schedule,
    setRows,
    append,
    bind,
    get rows() {
      return win.rows;
    },
    indexOf: (key) => win.byKey.get(key),
    isBuilt: (index) => win.built.has(index),
    nodeOf: (key) => nodeIn(list, key),
  };
}
