// Window keys, restore bounds, the clamp: imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const geo = await import(new URL("geometry-logic.js", base));
const { readPageParams } = await import(new URL("params.js", base));

const viewport = { width: 1000, height: 700 };

describe("restore bounds in a 1000x700 viewport", () => {
  const table = [
    [{ width: 100, height: 100 }, { width: 260, height: 220 }],
    [{ width: 5000, height: 5000 }, { width: 984, height: 684 }],
    [{ width: 400, height: 300, left: 20, top: 30 }, { width: 400, height: 300, left: 20, top: 30 }],
    [{ width: "400", height: 300 }, { height: 300 }],
    [{ width: null, height: NaN, left: 5, top: 6 }, { left: 5, top: 6 }],
    [{ width: 300, height: 300, left: 5 }, { width: 300, height: 300 }],
    [{ width: 300, height: 300, left: Infinity, top: 2 }, { width: 300, height: 300 }],
    [[], {}],
    [null, {}],
    ["x", {}],
  ];
  for (const [record, bounds] of table) {
    test(JSON.stringify(record), () => assert.deepEqual(geo.restoreBounds(record, viewport), bounds));
  }
  test("no position without the flag", () => {
    assert.deepEqual(geo.restoreBounds({ width: 300, height: 400, left: 1, top: 2 }, viewport, false),
      { width: 300, height: 400 });
  });
});

describe("clamp", () => {
  const table = [
    [{ left: -50, top: 900, width: 300, height: 200 }, { left: 4, top: 496 }],
    [{ left: 100, top: 100, width: 300, height: 200 }, { left: 100, top: 100 }],
    [{ left: 990, top: -3, width: 300, height: 200 }, { left: 696, top: 4 }],
    [{ left: 300, top: 300, width: 1200, height: 900 }, { left: 4, top: 4 }],
    [{ left: 300, top: 300, width: 1200, height: 200 }, { left: 4, top: 300 }],
  ];
  for (const [rect, place] of table) {
    test(JSON.stringify(rect), () => assert.deepEqual(geo.clampPosition(rect, viewport), place));
  }
});

describe("records and keys", () => {
  test("geometry record rounds, with or without position", () => {
    const rect = { left: 10.4, top: 20.6, width: 300.5, height: 199.49 };
    assert.deepEqual(geo.geometryRecord(rect), { width: 301, height: 199, left: 10, top: 21 });
    assert.deepEqual(geo.geometryRecord(rect, false), { width: 301, height: 199 });
    assert.equal(geo.geometrySuffix("chat:dm:7"), "geometry:chat:dm:7");
  });

  test("pin and compact keys per native window", () => {
    const keys = (query) => {
      const p = readPageParams(query);
      return [geo.alwaysOnTopKey(p), geo.compactGeometryKey(p)];
    };
    const table = [
      ["?desktop=roster", ["tarnmsg:v044:always-on-top:roster", "tarnmsg:v043-compact-geometry:roster:main"]],
      ["?desktop=settings", ["tarnmsg:v044:always-on-top:settings", null]],
      ["?desktop=group-create", ["tarnmsg:v044:always-on-top:group-create", null]],
      ["?desktop=chat&kind=dm&id=12",
        ["tarnmsg:v044:always-on-top:chat:dm:12", "tarnmsg:v043-compact-geometry:chat:dm:12"]],
      ["?desktop=chat&kind=group&id=12",
        ["tarnmsg:v044:always-on-top:chat:group:12", "tarnmsg:v043-compact-geometry:chat:group:12"]],
      ["", [null, null]],
      ["?desktop=bogus", [null, null]],
    ];
    for (const [query, expected] of table) assert.deepEqual(keys(query), expected, query);
    const all = table.flatMap(([, k]) => k).filter((k) => k !== null);
    assert.equal(new Set(all).size, all.length, "every key is distinct");
  });
});
