// The rich-text layer on the DOM: emoticon faces, drawing a message from its
// text and runs, and serialising the composer's editable element.

import { nativeCall } from "./bridge.js";
import {
  CHAT_FONTS,
  CHAT_FONT_SIZES,
  EMOTICONS,
  FormatBuilder,
  applyElementStyle,
  emptyStyle,
  renderPlan,
  safeExternalUrl,
  segmentStyle,
  stepForSize,
  textPieces,
} from "./richtext-logic.js";
import { toast } from "./views.js";

// ---- faces ----

const INK = "#111";
const stroke = (d, width, colour = INK) =>
  `<path d="${d}" fill="none" stroke="${colour}" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round"/>`;
const fill = (d, colour = INK, extra = "") => `<path d="${d}" fill="${colour}"${extra}/>`;
const dot = (cx, cy, r) => `<circle cx="${cx}" cy="${cy}" r="${r}" fill="${INK}"/>`;
const EYES = dot(9, 9, 1.35) + dot(15, 9, 1.35);
const SMILE = stroke("M7 14.5 Q12 19 17 14.5", 1.45);
const COOL_SMILE = stroke("M7.5 15 Q12 18 16.5 15", 1.4);
const CRY_FROWN = stroke("M7.5 18 Q12 13.2 16.5 18", 1.35);

// Each face on a 24-unit square: the base disc and highlight, then its own
// strokes. Quadratic curves: the middle pair of a "Q" is the control point.
const FACES = {
  smile: EYES + SMILE,
  surprised: EYES + `<ellipse cx="12" cy="16" rx="2.3" ry="3" fill="${INK}"/>`,
  nervous: EYES + stroke("M7 15.5 H17 M8 13.7 V17.2 M11 13.7 V17.2 M14 13.7 V17.2 M16 13.7 V17.2", 1),
  unsure: EYES + stroke("M7 16 Q9.5 14.4 12 15.2 Q14.5 16 17 14.6", 1.35),
  sad: EYES + stroke("M7.2 18 Q12 13.2 16.8 18", 1.45),
  tongue: EYES + fill("M7 14.5 Q12 19 17 14.5 Z")
    + fill("M10 16 Q12 24 14 16 Z", "#e76478", ` stroke="${INK}" stroke-width="0.7"`),
  grin: EYES + fill("M6.5 14 Q12 20 17.5 14 Q12 17 6.5 14 Z") + stroke("M8 14.6 H16", 1.8, "#fff"),
  cry: EYES + CRY_FROWN
    + fill("M16 10 Q18.5 14 16.5 16.5 Q14.5 15 16 10 Z", "#64b8ff", ' stroke="#2273aa" stroke-width="0.55"'),
  wink: stroke("M7.5 9 Q9 7 10.5 9", 1.3) + dot(15, 9, 1.35) + SMILE,
  yawn: EYES + `<ellipse cx="12" cy="16" rx="3.1" ry="2.5" fill="${INK}"/>`,
  tears: EYES + CRY_FROWN + fill("M8.5 10.5 Q5.5 13 8.5 15.5 Q9.5 13 8.5 10.5 Z", "#64b8ff")
    + fill("M15.5 10.5 Q18.5 13 15.5 15.5 Q14.5 13 15.5 10.5 Z", "#64b8ff"),
  dead: stroke("M7 7 L10 11 M10 7 L7 11 M14 7 L17 11 M17 7 L14 11", 1.3) + stroke("M8 17 H16", 1.4),
  laugh: stroke("M7 8 Q9 10 11 8 M13 8 Q15 10 17 8", 1.3) + fill("M6.5 13.5 Q12 20.5 17.5 13.5 Z")
    + stroke("M9 17.2 H15", 1.5, "#e76478"),
  cool: fill("M5.8 8 H10.8 L10 11 H7 Z M13.2 8 H18.2 L17 11 H14 Z") + stroke("M10.8 8.8 H13.2", 1.2) + COOL_SMILE,
  angel: EYES + stroke("M7 15 Q12 18 17 15", 1.4)
    + '<ellipse cx="12" cy="2.8" rx="6" ry="1.7" fill="none" stroke="#6bb8ff" stroke-width="1.4"/>',
  geek: `<circle cx="9" cy="9" r="3" fill="none" stroke="${INK}" stroke-width="1"/>`
    + `<circle cx="15" cy="9" r="3" fill="none" stroke="${INK}" stroke-width="1"/>`
    + dot(9, 9, 1) + dot(15, 9, 1) + COOL_SMILE,
};

const BASE = '<circle cx="12" cy="12" r="10" fill="#ffef24" stroke="#111" stroke-width="1.25"/>'
  + '<path d="M5.2 5.2 Q12 1.8 18.8 5.2" fill="none" stroke="#fff58a" stroke-width="1.2" opacity="0.7"'
  + ' stroke-linecap="round"/>';

export function classicEmoticonSvg(face) {
  const body = Object.prototype.hasOwnProperty.call(FACES, face) ? FACES[face] : FACES.smile;
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" aria-hidden="true" focusable="false">'
    + BASE + body + "</svg>";
}

// The markup set here is only this module's constant face table.
export function makeClassicEmoticon(row, classes = "classic-emoticon") {
  const span = document.createElement("span");
  span.className = classes;
  span.title = `${row.label} ${row.code}`;
  span.innerHTML = classicEmoticonSvg(row.face);
  return span;
}

// ---- drawing a message ----

export function appendTextWithEmoticons(parent, text) {
  for (const piece of textPieces(String(text ?? ""))) {
    if (piece.br) parent.appendChild(document.createElement("br"));
    else if (piece.face) parent.appendChild(makeClassicEmoticon(piece.face, "emoticon-inline classic-emoticon"));
    else parent.appendChild(document.createTextNode(piece.text));
  }
}

async function openExternal(url) {
  try {
    await nativeCall("desktop_open_external", { url });
  } catch (error) {
    toast(error.message, true);
  }
}

// `style` as segmentStyle gives it (only what the page accepts), or null.
export function appendMessageSegment(parent, text, style) {
  let target = parent;
  if (style?.link) {
    const link = document.createElement("a");
    link.className = "msg-link";
    link.href = style.link;
    link.title = style.link;
    link.addEventListener("click", (event) => {
      event.preventDefault();
      openExternal(style.link);
    });
    target.appendChild(link);
    target = link;
  }
  if (style && (style.bold || style.italic || style.underline || style.fontFamily || style.fontSize)) {
    const span = document.createElement("span");
    if (style.bold) span.style.fontWeight = "700";
    if (style.italic) span.style.fontStyle = "italic";
    if (style.underline) span.style.textDecoration = "underline";
    if (style.fontFamily) span.style.fontFamily = `"${style.fontFamily}"`;
    if (style.fontSize) span.style.fontSize = `${style.fontSize}px`;
    target.appendChild(span);
    target = span;
  }
  appendTextWithEmoticons(target, text);
}

export function renderMessageBody(container, text, format) {
  container.replaceChildren();
  for (const segment of renderPlan(text, format)) {
    appendMessageSegment(container, segment.text, segmentStyle(segment.run));
  }
}

// ---- serialising the composer ----

function describe(element) {
  const css = element.style ?? {};
  return {
    tag: element.tagName,
    attr: (name) => element.getAttribute(name),
    style: {
      fontFamily: css.fontFamily,
      fontSize: css.fontSize,
      fontWeight: css.fontWeight,
      fontStyle: css.fontStyle,
      textDecoration: `${css.textDecoration || ""} ${css.textDecorationLine || ""}`,
    },
  };
}

// The style of a text node: its ancestors up to, not including, the editor.
export function inheritedEditorStyle(node, editor) {
  const style = emptyStyle();
  for (let el = node.parentElement; el && el !== editor; el = el.parentElement) {
    applyElementStyle(style, describe(el));
  }
  return style;
}

export { sameRunStyle } from "./richtext-logic.js";

export function serializeRichEditor(editor) {
  const out = new FormatBuilder();
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        out.append(child.data, inheritedEditorStyle(child, editor));
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        if (child.tagName === "BR") {
          out.newline();
          continue;
        }
        const before = out.length;
        walk(child);
        if ((child.tagName === "DIV" || child.tagName === "P") && out.length > before && !out.endsWithNewline()) {
          out.newline();
        }
      }
    }
  };
  walk(editor);
  return out.finish();
}

export function editorHasText(editor) {
  return serializeRichEditor(editor).body !== "";
}

// Hides every open conversation's palette but `keep`.
export function closeAllEmoticonPalettes(keep = null) {
  for (const palette of document.querySelectorAll(".emoticon-palette")) {
    if (palette !== keep) palette.hidden = true;
  }
}

export { CHAT_FONTS, CHAT_FONT_SIZES, EMOTICONS, codePointLength, findEmoticonAt, safeExternalUrl }
  from "./richtext-logic.js";

// ---- the composer ----

function insideEditor(editor, node) {
  return Boolean(node) && (node === editor || editor.contains(node));
}

// Keeps a copy of the selection's range while it lies inside the editor.
export function rememberEditorSelection(chat) {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return;
  const range = selection.getRangeAt(0);
  if (insideEditor(chat.editor, range.commonAncestorContainer)) chat.savedRange = range.cloneRange();
}

export function restoreEditorSelection(chat) {
  chat.editor.focus();
  if (!chat.savedRange) return;
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(chat.savedRange);
}

// Runs one editing command in element mode (B, I, U, FONT, A rather than
// inline styles) on the kept selection.
function runEditorCommand(chat, command, value = null) {
  restoreEditorSelection(chat);
  document.execCommand("styleWithCSS", false, false);
  document.execCommand(command, false, value);
  chat.editor.dispatchEvent(new Event("input", { bubbles: true }));
  rememberEditorSelection(chat);
}

export function insertHtmlAtSelection(markup) {
  document.execCommand("insertHTML", false, markup);
}

// One BR at the selection, with the caret after it. The engine's commands
// do not serve: a BR put in as markup at the end of the text leaves the
// caret before it, and its line-break command writes a newline character in
// a text that keeps white space. A BR that ends its line shows no new line
// until something follows it, so one more BR holds the line open.
function holdLineOpen(br) {
  let next = br.nextSibling;
  while (next && next.nodeType === Node.TEXT_NODE && next.data === "") next = next.nextSibling;
  if (!next) br.after(document.createElement("br"));
}

function insertLineBreak() {
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return;
  const range = selection.getRangeAt(0);
  range.deleteContents();
  const br = document.createElement("br");
  range.insertNode(br);
  holdLineOpen(br);
  range.setStartAfter(br);
  range.collapse(true);
  selection.removeAllRanges();
  selection.addRange(range);
}

// Brings `node`, just before the caret, into view inside the scrolling box
// of the editor that holds it.
function revealNode(node) {
  let box = node.parentElement;
  while (box?.parentElement?.isContentEditable) box = box.parentElement;
  if (!box) return;
  const span = document.createRange();
  span.selectNode(node);
  const shown = span.getBoundingClientRect();
  const view = box.getBoundingClientRect();
  if (shown.bottom > view.bottom) box.scrollTop += shown.bottom - view.bottom;
  else if (shown.top < view.top) box.scrollTop -= view.top - shown.top;
}

// The first line goes in with the engine's text command, so it takes the
// style the editor would give typed text; the lines after it go in as one
// fragment of text and BRs right behind it. The engine's text command costs
// time in proportion to all the text in the editor, so one command per line
// held the page for minutes on a long paste of many lines.
export function insertPlainTextAtSelection(text) {
  const [first, ...rest] = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  if (first) document.execCommand("insertText", false, first);
  if (rest.length === 0) return;
  const selection = window.getSelection();
  if (!selection || selection.rangeCount === 0) return;
  const range = selection.getRangeAt(0);
  range.deleteContents();
  const fragment = document.createDocumentFragment();
  for (const line of rest) {
    fragment.append(document.createElement("br"));
    if (line) fragment.append(document.createTextNode(line));
  }
  const last = fragment.lastChild;
  range.insertNode(fragment);
  if (last.nodeName === "BR") holdLineOpen(last);
  range.setStartAfter(last);
  range.collapse(true);
  selection.removeAllRanges();
  selection.addRange(range);
  revealNode(last);
  last.parentElement.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste" }));
}

export function insertEmoticonAtSelection(chat, code) {
  restoreEditorSelection(chat);
  document.execCommand("insertText", false, code);
  chat.editor.dispatchEvent(new Event("input", { bubbles: true }));
  rememberEditorSelection(chat);
}

function createLinkFromDialog(chat) {
  const range = chat.savedRange;
  if (!range || range.collapsed || !insideEditor(chat.editor, range.commonAncestorContainer)) {
    toast("Select some message text first, then click link.", true);
    chat.editor.focus();
    return;
  }
  const answer = window.prompt("Link URL (http, https, or mailto):", "https://");
  if (answer === null) return;
  const url = safeExternalUrl(answer);
  if (!url) {
    toast("Only http, https, and mailto links are allowed.", true);
    return;
  }
  runEditorCommand(chat, "createLink", url);
}

function element(tag, className, props = {}) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  for (const [name, value] of Object.entries(props)) {
    if (name === "text") el.textContent = value;
    else el.setAttribute(name, value);
  }
  return el;
}

function formatButton(extra, title, text) {
  return element("button", `format-btn ${extra}`, { type: "button", title, "aria-label": title, text });
}

// Builds the input block of a conversation's compose form and keeps its
// handles on `chat` (editor, fontSelect, sizeSelect, emoticonToggle,
// emoticonPalette, savedRange). Enter submits the form the block is put in.
export function buildComposer(chat) {
  const wrap = element("div", "compose-input-wrap");
  const toolbar = element("div", "compose-toolbar", { role: "toolbar", "aria-label": "Message formatting" });
  const fontSelect = element("select", "format-font", { title: "Font family", "aria-label": "Font family" });
  for (const font of CHAT_FONTS) fontSelect.append(new Option(font, font, font === "Arial", font === "Arial"));
  const sizeSelect = element("select", "format-size", { title: "Font size", "aria-label": "Font size" });
  for (const size of CHAT_FONT_SIZES) sizeSelect.append(new Option(String(size), String(size), size === 12, size === 12));
  const bold = formatButton("format-bold", "Bold", "B");
  const italic = formatButton("format-italic", "Italic", "I");
  const underline = formatButton("format-underline", "Underline", "U");
  const link = formatButton("format-link", "Create link", "link");
  const toggle = formatButton("emoticon-toggle", "Insert emoticon", "\u263A");
  toolbar.append(fontSelect, sizeSelect, element("span", "format-separator"), bold, italic, underline, link,
    element("span", "format-spacer"), toggle);
  toggle.replaceChildren(makeClassicEmoticon(EMOTICONS[0], "toolbar-smiley classic-emoticon"));

  const palette = element("div", "emoticon-palette");
  palette.hidden = true;
  const editor = element("div", "compose-editor", {
    contenteditable: "true", role: "textbox", "aria-multiline": "true", "data-placeholder": "Type a message...",
  });
  wrap.append(toolbar, editor, palette);

  Object.assign(chat, {
    editor, fontSelect, sizeSelect, emoticonToggle: toggle, emoticonPalette: palette, savedRange: null,
  });

  const remember = () => rememberEditorSelection(chat);
  for (const type of ["input", "keyup", "mouseup"]) editor.addEventListener(type, remember);
  for (const button of toolbar.querySelectorAll(".format-btn")) {
    button.addEventListener("mousedown", (event) => {
      remember();
      event.preventDefault();
    });
  }
  for (const select of [fontSelect, sizeSelect]) select.addEventListener("mousedown", remember);

  bold.addEventListener("click", () => runEditorCommand(chat, "bold"));
  italic.addEventListener("click", () => runEditorCommand(chat, "italic"));
  underline.addEventListener("click", () => runEditorCommand(chat, "underline"));
  fontSelect.addEventListener("change", () => runEditorCommand(chat, "fontName", fontSelect.value));
  sizeSelect.addEventListener("change", () => runEditorCommand(chat, "fontSize", stepForSize(sizeSelect.value)));
  link.addEventListener("click", () => createLinkFromDialog(chat));

  editor.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    if (event.shiftKey) insertLineBreak();
    else editor.closest("form")?.requestSubmit();
  });
  editor.addEventListener("paste", (event) => {
    event.preventDefault();
    insertPlainTextAtSelection(event.clipboardData?.getData("text/plain") ?? "");
  });
  editor.addEventListener("drop", (event) => event.preventDefault());

  for (const row of EMOTICONS) {
    const choice = element("button", "emoticon-choice", { type: "button", title: `${row.label} ${row.code}` });
    choice.append(makeClassicEmoticon(row, "emoticon-choice-icon classic-emoticon"));
    choice.addEventListener("mousedown", (event) => event.preventDefault());
    choice.addEventListener("click", (event) => {
      event.stopPropagation();
      insertEmoticonAtSelection(chat, row.code);
      palette.hidden = true;
    });
    palette.append(choice);
  }
  toggle.addEventListener("click", (event) => {
    event.stopPropagation();
    const wasHidden = palette.hidden;
    closeAllEmoticonPalettes(palette);
    palette.hidden = !wasHidden;
    if (wasHidden) editor.focus();
  });
  return wrap;
}
