// The page's modules talk in one direction: no circle among their imports
// or among the calls they make into each other, no view importing a view
// (views raise intents instead), an import chain of six modules at most,
// each part of the state's store with one owner and no write into it past
// that owner's writer, which no module exports, and each intent carried
// out by one view.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { MAX_DEPTH, faultsOf, findCircle, longestChain, moduleGraph, readModules } from "./module-graph.mjs";

const folder = process.env.PAGE_JS ?? fileURLToPath(new URL("../../../frontend/assets/js/", import.meta.url));
const modules = readModules(folder);
const graph = moduleGraph(modules);
const { imports, calls, parts, carries } = graph;

test("the page's graph has no fault", () => {
  assert.ok(imports.size > 25, "the modules were read");
  assert.ok(imports.has("app"), "the entry module was read");
  assert.deepEqual(faultsOf(graph), []);
  assert.ok(longestChain(imports).length <= MAX_DEPTH);
  assert.deepEqual([...calls.get("buddy").keys()].includes("intents"), true, "calls are found");
});

test("the page has no hooks.js, and no module imports one", () => {
  assert.equal(existsSync(`${folder}/hooks.js`), false);
  for (const [name, list] of imports) assert.ok(!list.includes("hooks"), name);
});

test("every part of the store has one owner", () => {
  const owners = new Map();
  for (const [name, { owns }] of parts) for (const part of owns) owners.set(part, [...(owners.get(part) ?? []), name]);
  assert.deepEqual([...owners.keys()].sort(), ["chats", "diagnostics", "lists", "page", "session", "settings", "sounds"]);
});

test("every intent is carried out by one view", () => {
  const intents = readFileSync(`${folder}/intents.js`, "utf8");
  const declared = [...intents.matchAll(/^export const ([\w$]+) = intent\("([\w$]+)"\);/gm)];
  assert.ok(declared.length > 10, "the intents were read");
  for (const [, name, text] of declared) assert.equal(name, text);
  const carried = [...carries.values()].flat().sort();
  assert.deepEqual(carried, declared.map((m) => m[1]).sort());
});

// Each planted fault, made in a copy of the page's modules, is found.
const plantings = [
  ["a view importing a view", "buddy", (s) => `import { openDirectChat } from "./chat.js";\n${s}\nopenDirectChat();`,
    "the view buddy imports the view chat"],
  ["a shared module importing a view", "session", (s) => `import { renderRoster } from "./buddy.js";\n${s}`,
    "session (shared) imports the view buddy"],
  ["a member of the store set", "buddy", (s) => `${s}\nstate.roster = [];`,
    "buddy writes the store past its owner: state.roster ="],
  ["an entry changed in place", "chat", (s) => `${s}\nstate.roster[0].unread = 0;`,
    "chat writes the store past its owner: state.roster[0].unread ="],
  ["a store member counted up", "windows", (s) => `${s}\nstate.zCounter += 1;`,
    "windows writes the store past its owner: state.zCounter +="],
  ["the store assigned to", "groups", (s) => `${s}\nObject.assign(state, { groupCreateRunning: true });`,
    "groups writes the store past its owner: Object.assign(state"],
  ["a held map changed", "session", (s) => `${s}\nstate.priorUnread.set(1, 0);`,
    "session writes the store past its owner: state.priorUnread.set("],
  // What holds the store: an alias, a member or entry read from it, a
  // destructured member, a renamed import, the module's namespace, a row
  // found in a list, a loop's or a callback's element.
  ["an alias of the store", "buddy", (s) => `${s}\nconst s = state;\ns.roster = [];`,
    "buddy writes the store past its owner: s.roster ="],
  ["a list read from the store", "chat", (s) => `${s}\nconst list = state.roster;\nlist.push({});`,
    "chat writes the store past its owner: list.push("],
  ["a destructured member", "groups", (s) => `${s}\nconst { roster, groups: held } = state;\nheld[0].name = "x";`,
    "groups writes the store past its owner: held[0].name ="],
  ["a renamed import", "settings",
    (s) => `${s.replace('import { state, subscribe } from "./state.js";', 'import { state as store, subscribe } from "./state.js";')}\nstore.settings.muteAll = true;`,
    "settings writes the store past its owner: store.settings.muteAll ="],
  ["the module's namespace", "storage", (s) => `import * as pageState from "./state.js";\n${s}\ndelete pageState.state.currentUser.id;`,
    "storage writes the store past its owner: delete pageState.state.currentUser"],
  ["a row found in a list", "buddy",
    (s) => `${s}\nconst row = state.roster.find((b) => b.id === 1);\nObject.assign(row, { unread: 0 });`,
    "buddy writes the store past its owner: Object.assign(row"],
  ["a loop's element", "windows", (s) => `${s}\nfor (const open of state.openChats) open.minimized = true;`,
    "windows writes the store past its owner: open.minimized ="],
  ["a callback's element", "identity", (s) => `${s}\nstate.roster.forEach((entry) => { entry.unread += 1; });`,
    "identity writes the store past its owner: entry.unread +="],
  ["a second owner of a part", "buddy", (s) => `${s}\nconst writeLists = own("lists");`,
    "the part lists has owners buddy, session"],
  ["a second carrier of an intent", "buddy", (s) => `${s}\ncarryOut(openConversation, () => {});`,
    "the intent openConversation is carried out by buddy, chat"],
  ["an intent nobody carries out", "buddy", (s) => s.replace("intents.openConversation(false, buddy) }", "intents.noSuchIntent(buddy) }"),
    "buddy raises noSuchIntent, which no view carries out"],
  ["a chain too long", "format", (s) => `import { el } from "./windows.js";\n${s}\nel();`,
    "an import chain of"],
  // However the module names what it imports or claims.
  ["an import in single quotes", "buddy", (s) => `import { openDirectChat } from './chat.js';\n${s}`,
    "the view buddy imports the view chat"],
  ["a dynamic import", "groups", (s) => `${s}\nexport const later = () => import("./chat.js");`,
    "the view groups imports the view chat"],
  ["a second owner claimed in single quotes", "windows", (s) => `import { own } from './state.js';\n${s}\nown('lists');`,
    "the part lists has owners session, windows"],
  ["a dynamic import of a template", "settings", (s) => `${s}\nexport const later = () => import(\`./js/buddy.js\`);`,
    "the view settings imports the view buddy"],
  ["an import for its effect alone", "identity", (s) => `${s}\nimport './contacts.js';`,
    "the view identity imports the view contacts"],
  ["a re-export in single quotes", "menu", (s) => `${s}\nexport { renderLists } from './buddy.js';`,
    "menu (shared) imports the view buddy"],
  ["a namespace import spread over lines after a comment", "views",
    (s) => `/* the chat, for its pane */ import * as talk\n  from\n  './chat.js';\n${s}\ntalk.openDirectChat();`,
    "views (shared) imports the view chat"],
  ["a dynamic import of a name made at run time", "buddy", (s) => `${s}\nexport const later = (name) => import("./" + name + ".js");`,
    'buddy imports a module it names at run time: import("./" + name + ".js")'],
  ["a writer exported", "sounds", (s) => s.replace("const writeSounds = own(", "export const writeSounds = own("),
    "sounds exports the writer writeSounds"],
  ["a writer exported by name", "security", (s) => `${s}\nexport { writeDiagnostics };`,
    "security exports the writer writeDiagnostics"],
  ["a part followed in single quotes that nobody owns", "chrome",
    (s) => `import { subscribe as hear } from './state.js';\n${s}\nhear('nothing', () => {});`,
    "chrome follows nothing, which has no owner"],
];
// Writes into what the store does not hold are no fault: a copy, a count.
const harmless = [
  ["a copy of a member", "settings", (s) => `${s}\nconst copy = { ...state.settings };\ncopy.muteAll = true;`],
  ["a name that held a row, reused in another function", "buddy",
    (s) => `${s}\nfunction first() { const row = state.roster[0]; return row?.id; }\n` +
      "function made() { const row = {}; row.type = 1; return row; }"],
  ["a list made anew", "buddy", (s) => `${s}\nconst names = [];\nfor (const b of [1, 2]) names.push(b);\nnames.sort();`],
];
for (const [what, name, plant] of harmless) {
  test(`no fault is found: ${what}`, () => {
    const planted = new Map(modules);
    planted.set(name, plant(modules.get(name)));
    assert.deepEqual(faultsOf(moduleGraph(planted)), []);
  });
}

for (const [what, name, plant, fault] of plantings) {
  test(`a planted fault is found: ${what}`, () => {
    const planted = new Map(modules);
    planted.set(name, plant(modules.get(name)));
    assert.notEqual(planted.get(name), modules.get(name), "the fault was planted");
    const faults = faultsOf(moduleGraph(planted));
    assert.ok(faults.some((f) => f.startsWith(fault)), `${fault} in ${JSON.stringify(faults)}`);
  });
}

test("an import or a claim in a comment or a string is none", () => {
  const planted = new Map(modules);
  planted.set("buddy", `${modules.get("buddy")}\n// import { x } from './chat.js';\n/* own('lists'); */\n` +
    "const said = \"import('./chat.js')\";\nconst told = `own('lists')`;");
  assert.deepEqual(faultsOf(moduleGraph(planted)), []);
});

test("a module that does not parse is named", () => {
  const planted = new Map(modules);
  planted.set("buddy", `${modules.get("buddy")}\nconst = ;`);
  assert.throws(() => moduleGraph(planted), /^Error: buddy does not parse: Unexpected token/);
});

test("writes made through the writer or in a string are not store writes", () => {
  const planted = new Map(modules);
  planted.set("buddy", `${modules.get("buddy")}\nconst note = "state.roster = []";\nconst same = state.roster === null;`);
  assert.deepEqual(faultsOf(moduleGraph(planted)), []);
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
