// The buddy list's DOM-free decisions, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const logic = await import(new URL("buddy-logic.js", base));
const { buddyDisplayName } = await import(new URL("format.js", base));
const collator = logic.makeCollator("en");

const b = (id, username, extra = {}) => ({ id, username, status: "online", ...extra });
const shape = (view) => ({
  count: view.count,
  headings: view.headings,
  empty: view.empty,
  categories: view.categories.map((c) => [c.name, c.buddies.map((x) => x.id)]),
});

describe("names and categories", () => {
  for (const [user, name, category] of [
    [{ alias: "  Dee ", username: "di", category: " Family " }, "Dee", "Family"],
    [{ alias: "   ", username: "di", category: "" }, "di", "Buddies"],
    [{}, "Buddy", "Buddies"],
    [null, "Buddy", "Buddies"],
  ]) {
    test(JSON.stringify(user), () => {
      assert.equal(buddyDisplayName(user), name);
      assert.equal(logic.buddyCategory(user), category);
    });
  }
});

describe("roster grouping", () => {
  const table = [
    ["all Buddies: no headings", [b(1, "bo", { category: "Buddies" }), b(2, "al")], "",
      { count: "2/2", headings: false, empty: "", categories: [["Buddies", [2, 1]]] }],
    ["two in Family", [b(1, "bo", { category: "Family" }), b(2, "al", { category: "Family", status: "offline" })], "",
      { count: "1/2", headings: true, empty: "", categories: [["Family", [2, 1]]] }],
    ["friends and Friends: first seen order", [b(1, "a", { category: "friends" }), b(2, "b", { category: "Friends" }),
      b(3, "c", { category: "Alpha" })], "",
    { count: "3/3", headings: true, empty: "", categories: [["Alpha", [3]], ["friends", [1]], ["Friends", [2]]] }],
    ["equal names keep order", [b(5, "Ann"), b(4, "ann"), b(3, "ÀNN"), b(2, "bob")], "",
      { count: "4/4", headings: false, empty: "", categories: [["Buddies", [5, 4, 3, 2]]] }],
    ["filter by category keeps counts", [b(1, "bo", { category: "Family" }), b(2, "al"),
      b(3, "cy", { status: "offline" })], " FAM ",
    { count: "2/3", headings: true, empty: "", categories: [["Family", [1]]] }],
    ["filter by alias", [b(1, "bo", { alias: "Robert" }), b(2, "al")], "rob",
      { count: "2/2", headings: false, empty: "", categories: [["Buddies", [1]]] }],
    ["filter with no match", [b(1, "bo")], "zz",
      { count: "1/1", headings: false, empty: "No buddies match that filter.", categories: [] }],
    ["no buddies", [], "", { count: "0/0", headings: false, empty: "No buddies yet. Paste a Tarnwick contact invite above.",
      categories: [] }],
  ];
  for (const [name, roster, filter, expected] of table) {
    test(name, () => assert.deepEqual(shape(logic.rosterView(roster, filter, collator)), expected));
  }
});

describe("status texts", () => {
  for (const [user, line] of [
    [{ status: "away", awayMessage: "lunch", idleMinutes: 5 }, "Away \u2014 lunch \u2022 Idle 5m"],
    [{ status: "away", awayMessage: "" }, "Away"],
    [{ status: "online", idleMinutes: 12 }, "Available \u2022 Idle 12m"],
    [{ status: "online", idleMinutes: 0 }, "Available"],
    [{ status: "online", idleMinutes: null }, "Available"],
    [{ status: "invisible", idleMinutes: 4 }, "Invisible"],
    [{ status: "offline", idleMinutes: 4 }, "Offline"],
    [{ status: "busy" }, "Offline"],
  ]) {
    test(line, () => assert.equal(logic.statusText(user), line));
  }
});

describe("requests", () => {
  test("incoming first, an id both ways once as incoming", () => {
    const list = [{ id: 1, direction: "outgoing" }, { id: 2, direction: "incoming" }, { id: 3, direction: "outgoing" },
      { id: 1, direction: "incoming" }, null];
    assert.deepEqual(logic.orderRequests(list).map((r) => [r.id, r.direction]),
      [[2, "incoming"], [1, "incoming"], [3, "outgoing"]]);
  });
  for (const [request, line] of [
    [{ direction: "incoming", fingerprint: "ab-cd" }, "Incoming \u2022 abcd"],
    [{ direction: "outgoing", sent: true, fingerprint: "" }, "Sent \u2022 \u2014"],
    [{ direction: "outgoing", sent: false, fingerprint: "0123456789abcdef" }, "Waiting to send \u2022 012345...abcdef"],
  ]) {
    test(line, () => assert.equal(logic.requestSubline(request), line));
  }
});

describe("short fingerprints", () => {
  for (const [value, short] of [
    [null, "\u2014"], ["", "\u2014"], ["zz-yy", "\u2014"], ["ab12-cd34-ef56", "ab12cd34ef56"],
    ["AB12-cd34-ef56-7", "AB12cd...4ef567"], ["0011-2233-4455-6677-8899", "001122...778899"],
  ]) {
    test(String(value), () => assert.equal(logic.shortFingerprint(value), short));
  }
});

describe("notices and placing", () => {
  for (const [answer, line] of [
    [{ alreadyBuddy: true, contact: { username: "bo" } }, "bo is already a buddy."],
    [{ alreadyBuddy: true }, "Contact is already a buddy."],
    [{ sent: true, contact: { username: "bo" } }, "Contact request sent to bo."],
    [{ sent: false }, "Contact request saved for contact and will retry over Lumerk."],
  ]) {
    test(line, () => assert.equal(logic.importToast(answer), line));
  }
  test("menu stays 6 px inside", () => {
    const view = { width: 280, height: 480 };
    const menu = { width: 150, height: 120 };
    assert.deepEqual(logic.menuPosition({ left: 250, bottom: 470 }, menu, view), { left: 124, top: 354 });
    assert.deepEqual(logic.menuPosition({ left: 0, bottom: 20 }, menu, view), { left: 6, top: 22 });
  });
  test("group sub-line", () => {
    assert.equal(logic.groupSubline({ memberCount: 3, role: "owner" }), "3 members \u2022 owner");
    assert.equal(logic.groupSubline({ memberCount: 1, role: "member" }), "1 members");
  });
});

describe("the rows the Buddies section builds", () => {
  test("the roster view as one run of rows", () => {
    const view = logic.rosterView([b(1, "bo", { category: "Family" }), b(2, "al"), b(3, "cy")], "", collator);
    assert.deepEqual(logic.rosterRows(view).map((r) => r.heading ?? r.buddy.username),
      ["Buddies (2)", "al", "cy", "Family (1)", "bo"]);
    assert.deepEqual(logic.rosterRows(view).map((r) => r.key), ["category:Buddies", "2", "3", "category:Family", "1"]);
    const plain = logic.rosterView([b(7, "al")], "", collator);
    assert.deepEqual(logic.rosterRows(plain), [{ key: "7", buddy: plain.categories[0].buddies[0] }]);
  });

  test("offsets", () => {
    assert.deepEqual(logic.rowOffsets([]), [0]);
    assert.deepEqual(logic.rowOffsets([20, 10.5, 10]), [0, 20, 30.5, 40.5]);
  });

  // a plan as text: the rows' indices, "~h" for a gap of h pixels
  const text = (plan) => plan.map((p) => (p.gap === undefined ? String(p.row) : `~${p.gap}`)).join(" ");
  const ten = logic.rowOffsets(new Array(10).fill(10));
  const table = [
    // name, offsets, view top, bottom, keep, plan (margin 1)
    ["no rows", [0], 0, 480, [], ""],
    ["one row", logic.rowOffsets([35]), 0, 480, [], "0"],
    ["one row past the view", logic.rowOffsets([35]), 100, 400, [], "0"],
    ["at the top", ten, 0, 30, [], "0 1 2 3 ~50 9"],
    ["in the middle", ten, 45, 65, [], "0 ~20 3 4 5 6 7 ~10 9"],
    ["on row edges", ten, 50, 60, [], "0 ~30 4 5 6 ~20 9"],
    ["at the end, the view longer", ten, 80, 120, [], "0 ~60 7 8 9"],
    ["all in view", ten, -50, 200, [], "0 1 2 3 4 5 6 7 8 9"],
    ["the list below the view", ten, -100, -10, [], "0 1 ~70 9"],
    ["the list above the view", ten, 150, 300, [], "0 ~70 8 9"],
    ["not laid out", ten, 0, 0, [], "0 1 ~70 9"],
    ["a focused row far away", ten, 0, 20, [6], "0 1 2 ~20 5 6 7 ~10 9"],
    ["the focused row last", ten, 0, 20, [9], "0 1 2 ~50 8 9"],
    ["a focused row gone", ten, 0, 20, [-1, 12], "0 1 2 ~60 9"],
    ["rows of other heights", logic.rowOffsets([20, 10, 10, 40, 10, 10]), 25, 35, [], "0 1 2 3 ~10 5"],
  ];
  for (const [name, offsets, top, bottom, keep, plan] of table) {
    test(name, () => assert.equal(text(logic.rowWindow(offsets, top, bottom, 1, keep)), plan));
  }

  test("every plan is as tall as the list and builds each row the view meets", () => {
    const heights = Array.from({ length: 60 }, (_, i) => [35, 35, 19, 35, 52][i % 5]);
    const offsets = logic.rowOffsets(heights);
    const total = offsets[60];
    for (let top = -300; top < total + 300; top += 7) {
      for (const [size, margin, keep] of [[300, 4, []], [13, 0, [30]], [900, 2, [59]]]) {
        const plan = logic.rowWindow(offsets, top, top + size, margin, keep);
        const rows = plan.filter((p) => p.gap === undefined).map((p) => p.row);
        const where = `top ${top}, size ${size}`;
        assert.equal(plan.reduce((sum, p) => sum + (p.gap ?? heights[p.row]), 0), total, where);
        assert.ok(rows.every((r, i) => i === 0 || r > rows[i - 1]), where);
        assert.ok(plan.every((p, i) => p.gap === undefined || plan[i - 1].gap === undefined), where);
        for (let i = 0; i < 60; i++) {
          if (offsets[i + 1] > top && offsets[i] < top + size) assert.ok(rows.includes(i), `${where}: row ${i}`);
        }
        for (const k of keep) assert.ok(rows.includes(k - 1) && rows.includes(k), `${where}: kept ${k}`);
      }
    }
  });
});
