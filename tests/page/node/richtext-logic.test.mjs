// The rich-text layer's DOM-free core, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const rt = await import(new URL("richtext-logic.js", base));

const style = (changes = {}) => ({ ...rt.emptyStyle(), ...changes });
const B = style({ bold: true });

describe("tables", () => {
  test("sixteen emoticons, eight fonts, six sizes and their steps", () => {
    assert.equal(rt.EMOTICONS.length, 16);
    assert.equal(rt.EMOTICONS[9].code, "|-O");
    assert.deepEqual(rt.EMOTICONS.map((e) => e.face).slice(0, 3), ["smile", "surprised", "nervous"]);
    assert.equal(rt.CHAT_FONTS.length, 8);
    assert.deepEqual([1, 2, 3, 4, 5, 6, 7, "0", "x"].map(rt.sizeForStep), [10, 12, 14, 16, 18, 24, 0, 0, 0]);
    assert.deepEqual([10, 24, 13].map(rt.stepForSize), ["1", "6", "2"]);
  });
  test("code points", () => {
    assert.deepEqual([null, undefined, "", "ab", "😀x", 12].map(rt.codePointLength), [0, 0, 0, 2, 2, 2]);
  });
});

describe("safeExternalUrl", () => {
  const long = (n) => "https://e.test/" + "a".repeat(n - "https://e.test/".length);
  const table = [
    ["mailto:ann@example.test", "mailto:ann@example.test"],
    ["HTTPS://Example.test/A?b=1", "HTTPS://Example.test/A?b=1"],
    ["  http://example.test/x  ", "http://example.test/x"],
    ["https://example.test/a b", ""],
    ["https://example.test/a\tb", ""],
    ["https://example.test/a\u0085b", ""],
    ["https://example.test/\u0000", ""],
    [long(2048), long(2048)],
    [long(2049), ""],
    ["javascript:alert(1)", ""],
    ["file:///etc/passwd", ""],
    ["ftp://example.test/", ""],
    ["not a url", ""],
    ["//example.test", ""],
    ["", ""],
    [null, ""],
  ];
  for (const [input, output] of table) {
    test(JSON.stringify(input).slice(0, 40), () => assert.equal(rt.safeExternalUrl(input), output));
  }
});

describe("findEmoticonAt", () => {
  const code = (text, index) => rt.findEmoticonAt(text, index)?.code ?? null;
  const table = [
    [":) hi", 0, ":)"],
    ["hi :)", 3, ":)"],
    ["hi :).", 3, ":)"],
    ["a:)", 1, null],
    ["7:)", 1, null],
    ["_:)", 1, null],
    [":)a", 0, null],
    [":)7", 0, null],
    [":)_", 0, null],
    ["so O:) ok", 3, "O:)"],
    ["xO:)", 1, null],
    ["see B) and 8) here", 4, "B)"],
    ["see B) and 8) here", 11, "8)"],
    [":o :p xD", 0, null],
    [":o :p xD", 3, null],
    [":o :p xD", 6, null],
    ["\u{1D400}:)", 2, ":)"],
    ["|-O", 0, "|-O"],
    ["T_T", 0, "T_T"],
    [":'(", 0, ":'("],
  ];
  for (const [text, index, expected] of table) {
    test(`${JSON.stringify(text)} @${index}`, () => assert.equal(code(text, index), expected));
  }
});

describe("format builder", () => {
  const build = (pieces) => {
    const b = new rt.FormatBuilder();
    for (const piece of pieces) {
      if (piece === "\n") b.newline();
      else b.append(piece[0], piece[1]);
    }
    return b.finish();
  };
  test("blanks and breaks only: nothing", () => {
    assert.deepEqual(build([["  ", B], "\n", [" \u00a0\t", style()], "\n"]), { body: "", format: null });
  });
  test("a bold two-letter word: one run, the three booleans only", () => {
    const out = build([["hi", B], [" there", style()]]);
    assert.equal(out.body, "hi there");
    assert.deepEqual(out.format, { v: 1, runs: [{ start: 0, end: 2, bold: true, italic: false, underline: false }] });
    assert.deepEqual(Object.keys(out.format.runs[0]), ["start", "end", "bold", "italic", "underline"]);
  });
  test("adjacent runs of one style merge; others do not", () => {
    assert.deepEqual(build([["ab", B], ["cd", B]]).format.runs, [
      { start: 0, end: 4, bold: true, italic: false, underline: false }]);
    assert.equal(build([["ab", B], ["cd", style({ bold: true, italic: true })]]).format.runs.length, 2);
    assert.equal(build([["ab", B], [" ", style()], ["cd", B]]).format.runs.length, 2);
  });
  test("leading blanks shift runs and drop those inside them", () => {
    const out = build([["  ", style({ underline: true })], [" ", style()], ["go", style({ italic: true })], ["  ", B]]);
    assert.equal(out.body, "go");
    assert.deepEqual(out.format.runs, [{ start: 0, end: 2, bold: false, italic: true, underline: false }]);
  });
  test("an emoji is one position", () => {
    assert.deepEqual(build([["😀", B], ["a", style()]]).format.runs, [
      { start: 0, end: 1, bold: true, italic: false, underline: false }]);
  });
  test("fonts, sizes and links only when allowed, in the key order", () => {
    const out = build([["x", style({ fontFamily: "Georgia", fontSize: 24, link: " https://e.test/ " })],
      ["y", style({ fontFamily: "Papyrus", fontSize: 13, link: "javascript:x" })]]);
    assert.deepEqual(out.format.runs, [
      { start: 0, end: 1, bold: false, italic: false, underline: false, fontFamily: "Georgia", fontSize: 24,
        link: "https://e.test/" },
    ]);
  });
});

describe("element styles", () => {
  const el = (tag, attrs = {}, css = {}) => ({ tag, attr: (n) => (n in attrs ? attrs[n] : null), style: css });
  const walk = (...elements) => elements.reduce((s, e) => rt.applyElementStyle(s, e), rt.emptyStyle());
  const table = [
    [[el("b")], { bold: true }],
    [[el("STRONG"), el("em"), el("u")], { bold: true, italic: true, underline: true }],
    [[el("FONT", { face: "Verdana", size: "5" })], { fontFamily: "Verdana", fontSize: 18 }],
    [[el("FONT", { face: "Papyrus", size: "7" })], {}],
    [[el("FONT", { size: "1" })], { fontSize: 10 }],
    [[el("SPAN", {}, { fontFamily: '"Comic Sans MS"', fontSize: "16px", fontWeight: "600" })],
      { fontFamily: "Comic Sans MS", fontSize: 16, bold: true }],
    [[el("SPAN", {}, { fontWeight: "500", fontStyle: "italic", textDecoration: "underline wavy" })],
      { italic: true, underline: true }],
    [[el("SPAN", {}, { fontWeight: "bold", fontSize: "13px" })], { bold: true }],
    [[el("A", { href: "https://in.test/" }), el("A", { href: "https://out.test/" })], { link: "https://in.test/" }],
    [[el("A", { href: "javascript:alert(1)" })], {}],
    // The innermost family and size decide.
    [[el("FONT", { face: "Arial", size: "2" }), el("FONT", { face: "Georgia", size: "6" })],
      { fontFamily: "Arial", fontSize: 12 }],
  ];
  for (const [elements, expected] of table) {
    test(elements.map((e) => e.tag).join(">"), () => assert.deepEqual(walk(...elements), style(expected)));
  }
  test("sameRunStyle", () => {
    const a = { bold: true, italic: false, underline: false };
    assert.equal(rt.sameRunStyle(a, { ...a }), true);
    assert.equal(rt.sameRunStyle(a, { ...a, link: "https://e.test/" }), false);
    assert.equal(rt.sameRunStyle({ ...a, fontSize: 12 }, { ...a, fontSize: 12 }), true);
  });
});

describe("render plan", () => {
  const plan = (text, format) => rt.renderPlan(text, format).map((s) => [s.text, s.run ? s.run.tag : null]);
  test("overlap, before the cursor, beyond the text, odd runs", () => {
    assert.deepEqual(plan("hello world", { runs: [
      { start: 0, end: 5, tag: "a" }, { start: 3, end: 8, tag: "b" }, { start: 1, end: 2, tag: "c" },
      { start: 9, end: 50, tag: "d" }] }),
    [["hello", "a"], [" wo", "b"], ["r", null], ["ld", "d"]]);
    assert.deepEqual(plan("abc", { runs: "nope" }), [["abc", null]]);
    assert.deepEqual(plan("abc", null), [["abc", null]]);
    assert.deepEqual(plan(null, null), []);
    assert.deepEqual(plan("abcd", { runs: [{ start: 1.5, end: "3", tag: "x" }, null, { end: 2, tag: "y" }] }),
      [["ab", "y"], ["cd", null]]);
    assert.deepEqual(plan("abcdef", { runs: [{ start: 4, end: 2, tag: "x" }, { start: 1, end: 5, tag: "y" }] }),
      [["abcd", null], ["e", "y"], ["f", null]]);
    assert.deepEqual(plan("😀😀x", { runs: [{ start: 1, end: 2, tag: "e" }] }), [["😀", null], ["😀", "e"], ["x", null]]);
  });
  test("segment style keeps only what the page accepts", () => {
    assert.deepEqual(rt.segmentStyle({ bold: true, fontFamily: "Papyrus", fontSize: 11, link: "file:///x" }),
      { link: "", bold: true, italic: false, underline: false, fontFamily: "", fontSize: 0 });
    assert.equal(rt.segmentStyle(null), null);
  });
  test("text pieces: breaks, faces, surrogate pairs", () => {
    assert.deepEqual(rt.textPieces("a:)\n😀 8)").map((p) => p.text ?? (p.br ? "<br>" : p.face.face)),
      ["a:)", "<br>", "😀 ", "geek"]);
    assert.deepEqual(rt.textPieces(":) :(").map((p) => p.text ?? p.face.face), ["smile", " ", "sad"]);
  });

  test("seeded random messages: never throws, draws the input's text", () => {
    let seed = 20260115;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const alphabet = ["a", "Z", "7", "_", " ", "\n", ":", ")", "(", "O", "B", "8", "|", "-", "'", "😀", "é", "\u{1D400}",
      ":)", "O:)", "T_T", "|-O", "<b>", "&amp;"];
    const odd = [undefined, null, -3, 2.5, "4", Infinity, NaN, 1e9];
    for (let round = 0; round < 400; round += 1) {
      let text = "";
      const parts = Math.floor(random() * 14);
      for (let i = 0; i < parts; i += 1) text += alphabet[Math.floor(random() * alphabet.length)];
      const runs = [];
      const count = Math.floor(random() * 6);
      for (let i = 0; i < count; i += 1) {
        const pick = () => (random() < 0.2 ? odd[Math.floor(random() * odd.length)] : Math.floor(random() * 16) - 2);
        runs.push({ start: pick(), end: pick(), bold: random() < 0.5, link: random() < 0.2 ? "https://e.test/" : null });
      }
      const format = random() < 0.1 ? { runs: "x" } : { v: 1, runs };
      const drawn = rt.renderPlan(text, format).map((s) => s.text).join("");
      assert.equal(drawn, text, JSON.stringify({ text, format }));
      for (const segment of rt.renderPlan(text, format)) {
        const back = rt.textPieces(segment.text).map((p) => p.text ?? (p.br ? "\n" : p.face.code)).join("");
        assert.equal(back, segment.text);
      }
    }
  });
});
