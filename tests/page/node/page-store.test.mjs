// Every function the page's modules export, run once against the page's own
// store (as a signed-in page holds it: a user and one entry in each list),
// writes nothing into it past a part's owner: the store's view in the run
// (store-view.mjs) refuses any such write, and the run names the module and
// the function that made it, also where the write was swallowed or made
// after an await.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

import { runAgainstStore } from "./store-guard.mjs";

const folder = process.env.PAGE_JS ?? fileURLToPath(new URL("../../../frontend/assets/js/", import.meta.url));

test("no function of the page writes its store past an owner", async () => {
  const { writes, ran } = await runAgainstStore(folder);
  assert.ok(ran > 300, `the modules' functions were run (${ran})`);
  assert.deepEqual(writes, []);
});

// A copy of the page's modules with `text` added to the module `name`.
const copies = mkdtempSync(join(tmpdir(), "page-store-"));
after(() => rmSync(copies, { recursive: true, force: true }));
let copied = 0;
function plantedCopy(name, text) {
  const root = join(copies, String((copied += 1)));
  cpSync(folder, join(root, "js"), { recursive: true, dereference: true });
  cpSync(join(folder, "..", "app.js"), join(root, "app.js"), { dereference: true });
  writeFileSync(join(root, "package.json"), '{"type": "module"}\n');
  const file = join(root, "js", `${name}.js`);
  writeFileSync(file, `${readFileSync(file, "utf8")}\n${text}\n`);
  return join(root, "js");
}

const refused = (member) => `page state ${member}: only its part's owner writes it, through own()`;
const plantings = [
  ["Reflect.set", "buddy", "export function plantedSet() { Reflect.set(state.roster, 0, {}); }",
    `buddy.plantedSet: ${refused(0)}`],
  ["a write through a function's parameter", "chat",
    "function emptied(list) { list.splice(0); }\nexport function plantedEmpty() { emptied(state.openChats); }",
    `chat.plantedEmpty: ${refused("length")}`],
  ["a write through a class member", "groups",
    "export class PlantedRows { constructor() { this.rows = state.groups; } add() { this.rows.push({ id: 1 }); } }",
    `groups.PlantedRows.add: ${refused(1)}`],
  ["a write its function swallowed", "settings",
    "export function plantedQuiet() { try { state.roster.push(1); } catch { /* nothing */ } }",
    `settings.plantedQuiet: ${refused(1)}`],
  ["a write after an await", "identity",
    "export async function plantedLater() { await null; Reflect.deleteProperty(state, 'roster'); }",
    `identity.plantedLater (later): ${refused("roster")}`],
  ["a property defined on a list", "windows",
    "export function plantedDefine() { Object.defineProperty(state.openChats, 'open', { value: 1 }); }",
    `windows.plantedDefine: ${refused("open")}`],
  ["a borrowed array method", "security",
    "export const plantedBorrow = () => Array.prototype.unshift.call(state.blockedUsers, 1);",
    `security.plantedBorrow: ${refused(1)}`],
  ["a write through what a function returned", "groups",
    "const rows = () => state.roster;\nexport function plantedReturned() { rows().push(1); }",
    `groups.plantedReturned: ${refused(1)}`],
  ["a write through an object holding a list", "chrome",
    "const box = { list: state.openChats };\nexport function plantedBoxed() { box.list.push(1); }",
    `chrome.plantedBoxed: ${refused(0)}`],
  ["a write through a parameter's default, destructured", "views",
    "export function plantedDefault({ groups } = state) { Reflect.apply(Array.prototype.push, groups, [1]); }",
    `views.plantedDefault: ${refused(1)}`],
  // The store holds a signed-in page's rows while each function runs.
  ["an entry of a list changed in place", "buddy",
    "export function plantedRead() { Reflect.set(state.roster[0], 'unread', 0); }",
    `buddy.plantedRead: ${refused("unread")}`],
  ["the signed-in user's name changed", "settings",
    "export function plantedName() { const { currentUser: me } = state; me.username += '!'; }",
    `settings.plantedName: ${refused("username")}`],
  ["a write made while the module loads", "storage", "Object.assign(state.pendingRequests, [1]);",
    `storage (loading): ${refused(0)}`],
  ["a second claim of a part, in single quotes", "windows", "import { own } from './state.js';\nown('lists');",
    "windows (loading): page state part lists has an owner already"],
  // Spellings a frozen value alone refuses quietly or with the engine's
  // own message only: the store itself set through Reflect, a list emptied
  // by its length or filled in place, a row assigned over, a new prototype.
  ["Reflect.set on the store itself", "chat", "export function plantedOver() { Reflect.set(state, 'roster', []); }",
    `chat.plantedOver: ${refused("roster")}`],
  ["a list emptied by its length", "buddy", "export function plantedLength() { state.groups.length = 0; }",
    `buddy.plantedLength: ${refused("length")}`],
  ["a list filled in place", "groups", "export const plantedFill = () => state.roster.fill(null);",
    `groups.plantedFill: ${refused(0)}`],
  ["a row assigned over", "settings",
    "export function plantedAssign() { Object.assign(state.currentUser, { username: 'x' }); }",
    `settings.plantedAssign: ${refused("username")}`],
  ["a new prototype for a row", "chrome",
    "export function plantedPrototype() { Reflect.setPrototypeOf(state.pendingRequests[0], null); }",
    `chrome.plantedPrototype: ${refused("prototype")}`],
];
for (const [what, name, text, write] of plantings) {
  test(`a planted write is named: ${what}`, async () => {
    const { writes } = await runAgainstStore(plantedCopy(name, text));
    assert.deepEqual(writes, [write]);
  });
}
