// The rich-text layer's decisions that need no DOM: the emoticon, font and
// size tables, safe link addresses, emoticon matching, building a message's
// format runs from styled pieces, and the drawing plan of a received message.
// Node's tests import it as shipped.

export const EMOTICONS = Object.freeze([
  { code: ":)", label: "Smile", face: "smile" },
  { code: ":O", label: "Surprised", face: "surprised" },
  { code: ":S", label: "Nervous", face: "nervous" },
  { code: ":/", label: "Unsure", face: "unsure" },
  { code: ":(", label: "Sad", face: "sad" },
  { code: ":P", label: "Tongue", face: "tongue" },
  { code: ":D", label: "Big Smile", face: "grin" },
  { code: ":'(", label: "Crying", face: "cry" },
  { code: ";)", label: "Wink", face: "wink" },
  { code: "|-O", label: "Yawn", face: "yawn" },
  { code: "T_T", label: "Tears", face: "tears" },
  { code: "X(", label: "Dead", face: "dead" },
  { code: "XD", label: "Laugh", face: "laugh" },
  { code: "B)", label: "Cool", face: "cool" },
  { code: "O:)", label: "Angel", face: "angel" },
  { code: "8)", label: "Geek", face: "geek" },
].map((row) => Object.freeze(row)));

export const CHAT_FONTS = Object.freeze([
  "Arial", "Verdana", "Tahoma", "Times New Roman", "Courier New", "Georgia", "Comic Sans MS", "Trebuchet MS",
]);
export const CHAT_FONT_SIZES = Object.freeze([10, 12, 14, 16, 18, 24]);

// The editor's legacy size steps 1 to 6 are the chat sizes one to one.
export function sizeForStep(step) {
  const n = Number(step);
  return Number.isInteger(n) && n >= 1 && n <= 6 ? CHAT_FONT_SIZES[n - 1] : 0;
}

export function stepForSize(size) {
  const index = CHAT_FONT_SIZES.indexOf(Number(size));
  return index < 0 ? "2" : String(index + 1);
}

export const isChatFont = (family) => CHAT_FONTS.includes(family);
export const isChatSize = (size) => CHAT_FONT_SIZES.includes(size);

export function codePointLength(value) {
  if (value === null || value === undefined) return 0;
  let n = 0;
  for (const _ of String(value)) n += 1;
  return n;
}

const MAX_URL_UNITS = 2048;
const CONTROL_OR_SPACE = /[\u0000-\u001f\u007f]|\p{White_Space}/u;
const LINK_SCHEMES = ["http:", "https:", "mailto:"];

// The trimmed address when it may become a link (http, https or mailto, as
// typed), else "".
export function safeExternalUrl(value) {
  const text = value === null || value === undefined ? "" : String(value).trim();
  if (text === "" || text.length > MAX_URL_UNITS || CONTROL_OR_SPACE.test(text)) return "";
  let url;
  try {
    url = new URL(text);
  } catch {
    return "";
  }
  return LINK_SCHEMES.includes(url.protocol) ? text : "";
}

const WORD_CHAR = /[\p{L}\p{N}_]/u;

// The emoticon whose code starts at `index`, or null. A letter, digit or "_"
// just before (one UTF-16 unit) or just after the code blocks it.
export function findEmoticonAt(text, index) {
  if (index > 0 && WORD_CHAR.test(text[index - 1])) return null;
  for (const row of EMOTICONS) {
    if (!text.startsWith(row.code, index)) continue;
    const after = text.codePointAt(index + row.code.length);
    if (after !== undefined && WORD_CHAR.test(String.fromCodePoint(after))) continue;
    return row;
  }
  return null;
}

// ---- composing: styled pieces to body and runs ----

export function emptyStyle() {
  return { bold: false, italic: false, underline: false, fontFamily: "", fontSize: 0, link: "" };
}

// What one element of the editor adds to the style of the text inside it;
// `element` is {tag, attr(name), style: {fontFamily, fontSize, fontWeight,
// fontStyle, textDecoration}}. The walk goes outward, so a family, size or
// link already set by an inner element stays (the innermost decides, as
// the editor shows it); bold, italic and underline, once set, stay set.
export function applyElementStyle(style, element) {
  const tag = String(element.tag || "").toUpperCase();
  if (tag === "B" || tag === "STRONG") style.bold = true;
  if (tag === "I" || tag === "EM") style.italic = true;
  if (tag === "U") style.underline = true;
  if (tag === "A" && !style.link) style.link = safeExternalUrl(element.attr("href"));
  if (tag === "FONT") {
    const face = element.attr("face");
    if (!style.fontFamily && isChatFont(face)) style.fontFamily = face;
    const size = sizeForStep(String(element.attr("size") ?? "").trim() || NaN);
    if (!style.fontSize && size) style.fontSize = size;
  }
  const css = element.style || {};
  const family = String(css.fontFamily || "").replace(/["']/g, "").trim();
  if (!style.fontFamily && isChatFont(family)) style.fontFamily = family;
  const px = Number.parseInt(String(css.fontSize || ""), 10);
  if (!style.fontSize && isChatSize(px)) style.fontSize = px;
  const weight = String(css.fontWeight || "").trim();
  if (weight === "bold" || (/^\d+$/.test(weight) && Number(weight) >= 600)) style.bold = true;
  if (String(css.fontStyle || "").trim() === "italic") style.italic = true;
  if (String(css.textDecoration || "").includes("underline")) style.underline = true;
  return style;
}

function styled(style) {
  return style.bold || style.italic || style.underline || Boolean(style.fontFamily) || Boolean(style.fontSize)
    || Boolean(style.link);
}

export function sameRunStyle(a, b) {
  return a.bold === b.bold && a.italic === b.italic && a.underline === b.underline
    && a.fontFamily === b.fontFamily && a.fontSize === b.fontSize && a.link === b.link;
}

// Collects the composer's text and runs as the walk appends them.
export class FormatBuilder {
  constructor() {
    this.text = "";
    this.length = 0;
    this.runs = [];
  }

  append(text, style = emptyStyle()) {
    if (!text) return;
    const start = this.length;
    this.text += text;
    this.length += codePointLength(text);
    const run = { start, end: this.length, bold: Boolean(style.bold), italic: Boolean(style.italic),
      underline: Boolean(style.underline) };
    if (isChatFont(style.fontFamily)) run.fontFamily = style.fontFamily;
    if (isChatSize(style.fontSize)) run.fontSize = style.fontSize;
    const link = safeExternalUrl(style.link);
    if (link) run.link = link;
    // Judged on what the run keeps: a font, size or link that is not
    // allowed leaves no run with nothing in it.
    if (!styled({ ...emptyStyle(), ...run })) return;
    const last = this.runs[this.runs.length - 1];
    if (last && last.end === start && sameRunStyle(last, run)) last.end = run.end;
    else this.runs.push(run);
  }

  newline() {
    this.text += "\n";
    this.length += 1;
  }

  endsWithNewline() {
    return this.text.endsWith("\n");
  }

  // The trimmed body and its runs shifted by the trimmed lead.
  finish() {
    const lead = codePointLength(this.text.match(/^\s*/u)[0]);
    const body = this.text.trim();
    const length = codePointLength(body);
    const runs = [];
    for (const run of this.runs) {
      const start = Math.max(0, run.start - lead);
      const end = Math.min(length, run.end - lead);
      if (start < end) runs.push({ ...run, start, end });
    }
    return { body, format: runs.length ? { v: 1, runs } : null };
  }
}

// ---- drawing a received message ----

function bound(value) {
  return Number.isFinite(value) && Number.isInteger(value) ? value : 0;
}

// The segments of a message: [{text, run}] in order, `run` null for plain
// text. Overlapping runs start where the earlier ended; a run before the
// cursor draws nothing; bounds are clipped to the text.
export function renderPlan(text, format) {
  const points = Array.from(text === null || text === undefined ? "" : String(text));
  const runs = Array.isArray(format?.runs) ? format.runs : [];
  const segments = [];
  const take = (from, to, run) => {
    if (to > from) segments.push({ text: points.slice(from, to).join(""), run });
  };
  let cursor = 0;
  for (const run of runs) {
    if (!run || typeof run !== "object") continue;
    const start = Math.max(cursor, bound(run.start));
    const end = Math.min(points.length, bound(run.end));
    if (start > cursor) take(cursor, start, null);
    if (end > start) take(start, end, run);
    // Past whatever was drawn: a run that ends before its start (or before
    // the cursor) must not make the gap before it draw twice.
    cursor = Math.max(start, end);
  }
  take(cursor, points.length, null);
  return segments;
}

// How a run draws: {link, bold, italic, underline, fontFamily, fontSize}
// with only what the page accepts.
export function segmentStyle(run) {
  if (!run) return null;
  return {
    link: safeExternalUrl(run.link),
    bold: run.bold === true,
    italic: run.italic === true,
    underline: run.underline === true,
    fontFamily: isChatFont(run.fontFamily) ? run.fontFamily : "",
    fontSize: isChatSize(run.fontSize) ? run.fontSize : 0,
  };
}

// One segment's text as pieces: {text}, {br: true} and {face: row}.
export function textPieces(text) {
  const pieces = [];
  let plain = "";
  const flush = () => {
    if (plain) pieces.push({ text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    if (text[i] === "\n") {
      flush();
      pieces.push({ br: true });
      i += 1;
      continue;
    }
    const row = findEmoticonAt(text, i);
    if (row) {
      flush();
      pieces.push({ face: row });
      i += row.code.length;
      continue;
    }
    const ch = String.fromCodePoint(text.codePointAt(i));
    plain += ch;
    i += ch.length;
  }
  flush();
  return pieces;
}
