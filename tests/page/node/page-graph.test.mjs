// The page's modules talk in one direction: no circle among their imports
// or among the calls they make into each other, and each part of the
// state's store has one owner.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { findCircle, moduleGraph, readModules } from "./module-graph.mjs";

const folder = process.env.PAGE_JS ?? fileURLToPath(new URL("../../../frontend/assets/js/", import.meta.url));
const { imports, calls, parts } = moduleGraph(readModules(folder));

test("no circle in the imports or the calls", () => {
  assert.equal(findCircle(imports), null);
  assert.equal(findCircle(new Map([...calls].map(([name, made]) => [name, [...made.keys()]]))), null);
  assert.ok(imports.size > 25, "the modules were read");
  assert.deepEqual([...calls.get("buddy").keys()].includes("chat"), true, "calls are found");
});

test("no late-bound registry of view functions", () => {
  assert.equal(existsSync(`${folder}/hooks.js`), false);
  for (const [name, list] of imports) assert.ok(!list.includes("hooks"), name);
});

test("every part of the store has one owner", () => {
  const owners = new Map();
  for (const [name, { owns }] of parts) for (const part of owns) owners.set(part, [...(owners.get(part) ?? []), name]);
  for (const [part, list] of owners) assert.equal(list.length, 1, part);
  for (const [name, { follows }] of parts) for (const part of follows) assert.ok(owners.has(part), `${name} follows ${part}`);
  assert.deepEqual([...owners.keys()].sort(), ["lists", "session", "settings", "sounds"]);
});

test("the circle finder finds one", () => {
  assert.deepEqual(findCircle(new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]]])), ["a", "b", "c", "a"]);
  assert.equal(findCircle(new Map([["a", ["b", "c"]], ["b", ["c"]], ["c", []]])), null);
});

test("every element the page resolves at start is in the one markup every window loads", () => {
  const dom = readFileSync(`${folder}/dom.js`, "utf8");
  const list = dom.slice(dom.indexOf("const IDS = ["), dom.indexOf("];", dom.indexOf("const IDS = [")));
  const ids = [...list.matchAll(/"([A-Za-z0-9]+)"/g)].map((m) => m[1]);
  assert.ok(ids.length > 50, "the ids were read");
  const markup = readFileSync(`${folder}/../../index.html`, "utf8");
  const missing = ids.filter((id) => !markup.includes(`id="${id}"`));
  assert.deepEqual(missing, []);
});
