// The page's module graph, read from a parse of the modules: the imports of
// each module (static, re-exported and dynamic), the calls it makes into the modules it imports (a name
// imported from a module and then called), the store's parts each module
// owns or follows, the intents it carries out, and the writes it makes
// into the store past its writer. `node module-graph.mjs [folder]` prints
// it with the longest import chain and its faults, and exits 1 when there
// is one; the page-graph test checks the same.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

// The JavaScript parser: Debian's node-acorn (scripts/install-deps).
const ACORN = "/usr/share/nodejs/acorn/dist/acorn.mjs";
if (!existsSync(ACORN)) throw new Error(`module-graph: no JavaScript parser at ${ACORN} (scripts/install-deps installs node-acorn)`);
const { parse } = await import(ACORN);

// The module a specifier names: "./x.js" or "./js/x.js" is the page's x;
// anything else is kept whole, so that it shows as a module with no role.
const moduleNamed = (specifier) => specifier.match(/^\.\/(?:js\/)?([\w-]+)\.js$/)?.[1] ?? specifier;

// The text of a literal or of a template with nothing put in, or null.
function fixedText(node) {
  if (node?.type === "Literal" && typeof node.value === "string") return node.value;
  if (node?.type === "TemplateLiteral" && node.expressions.length === 0) return node.quasis[0].value.cooked;
  return null;
}

// Every node of `tree`, parents before children, in source order.
function* nodesOf(tree) {
  const stack = [tree];
  while (stack.length) {
    const node = stack.pop();
    yield node;
    const children = [];
    for (const [key, value] of Object.entries(node)) {
      if (key === "type" || key === "start" || key === "end") continue;
      for (const child of Array.isArray(value) ? value : [value]) {
        if (child && typeof child.type === "string") children.push(child);
      }
    }
    stack.push(...children.reverse());
  }
}

// A module's parse: its imports ({from, default, namespace, names: [[name,
// local]], dynamic}), its names for the store's `own`, `subscribe` and
// `state`, and its text with imports and comments blanked out (for the
// scan of store writes below). A module that does not parse throws with
// its name.
export function parseModule(name, source) {
  const comments = [];
  let tree;
  try {
    tree = parse(source, { ecmaVersion: "latest", sourceType: "module", onComment: comments });
  } catch (error) {
    throw new Error(`${name} does not parse: ${error.message}`);
  }
  const imports = [];
  const computed = [];
  const blanks = comments.map((c) => [c.start, c.end]);
  const nodes = [...nodesOf(tree)];
  for (const node of nodes) {
    if (node.type === "ImportDeclaration") {
      const entry = { from: moduleNamed(node.source.value), default: null, namespace: null, names: [], dynamic: false };
      for (const spec of node.specifiers) {
        if (spec.type === "ImportDefaultSpecifier") entry.default = spec.local.name;
        else if (spec.type === "ImportNamespaceSpecifier") entry.namespace = spec.local.name;
        else entry.names.push([spec.imported.name ?? spec.imported.value, spec.local.name]);
      }
      imports.push(entry);
      blanks.push([node.start, node.end]);
    } else if ((node.type === "ExportNamedDeclaration" || node.type === "ExportAllDeclaration") && node.source) {
      imports.push({ from: moduleNamed(node.source.value), default: null, namespace: null, names: [], dynamic: false });
    } else if (node.type === "ImportExpression") {
      const text = fixedText(node.source);
      if (text === null) computed.push(source.slice(node.start, node.end));
      else imports.push({ from: moduleNamed(text), default: null, namespace: null, names: [], dynamic: true });
    }
  }
  let body = source;
  for (const [from, to] of blanks) body = body.slice(0, from) + body.slice(from, to).replace(/[^\n]/g, " ") + body.slice(to);
  return { tree: nodes, imports, computed, body };
}

// Whether a call's callee is `exported` of `module`, among `imports`: a
// local name of a named import, or a member of anything by that name, or
// the bare name itself (the store's calls are counted wherever they might
// be).
function callsTo(imports, module, exported) {
  const locals = new Set();
  for (const entry of imports) {
    if (entry.from !== module) continue;
    for (const [name, local] of entry.names) if (name === exported) locals.add(local);
  }
  locals.add(exported);
  return (callee) =>
    (callee.type === "Identifier" && locals.has(callee.name)) ||
    (callee.type === "MemberExpression" && fixedText(callee.computed ? callee.property : { type: "Literal", value: callee.property.name }) === exported);
}

// The modules of the page's script folder, and "app", the entry module the
// page loads, from beside it.
export function readModules(folder) {
  const modules = new Map();
  const entry = join(folder, "..", "app.js");
  if (existsSync(entry)) modules.set("app", readFileSync(entry, "utf8"));
  for (const file of readdirSync(folder).filter((f) => f.endsWith(".js")).sort()) {
    modules.set(basename(file, ".js"), readFileSync(join(folder, file), "utf8"));
  }
  return modules;
}

// What each module is. A view renders a window or pane of its own from the
// store and raises intents for what other views do: it imports no view.
// Below the views nothing imports one; the entry alone binds them all. An
// import chain is at most MAX_DEPTH modules long, the entry's included.
// The DOM-free logic modules are the ones named "-logic".
export const ROLES = {
  entry: ["app", "start"],
  view: ["auth", "buddy", "chat", "contacts", "groups", "identity", "security", "settings"],
  shared: ["chrome", "fit", "listeners", "menu", "richtext", "session", "sounds", "storage", "views", "windows"],
  base: ["intents", "bridge", "dom", "format", "params", "row-window", "state"],
};
export const MAX_DEPTH = 6;

export function roleOf(name) {
  if (name.endsWith("-logic")) return "logic";
  return Object.keys(ROLES).find((role) => ROLES[role].includes(name)) ?? null;
}

// A write into the store past the writer `own` gave: an assignment to a
// member of what holds the store (or to something inside one), `delete`,
// `++`/`--`, Object.assign onto it, or a mutating method called on what it
// holds. `held` is the pattern of a name that holds it.
function writePatterns(held) {
  const root = `(?<![\\w$.])(?:${held})(?![\\w$])`;
  const chain = "(?:\\??\\.[\\w$]+|\\[[^\\]]*\\])";
  return [
    new RegExp(`${root}${chain}+\\s*(?:[-+*/%&|^]|\\*\\*|<<|>>>?|&&|\\|\\||\\?\\?)?=(?![=>])`, "g"),
    new RegExp(`(?:\\+\\+|--)\\s*${root}${chain}+|${root}${chain}+\\s*(?:\\+\\+|--)`, "g"),
    new RegExp(`(?<![\\w$.])delete\\s+${root}${chain}`, "g"),
    new RegExp(`Object\\.(?:assign|defineProperty|defineProperties|setPrototypeOf)\\(\\s*${root}`, "g"),
    new RegExp(`${root}${chain}*\\.(?:push|pop|shift|unshift|splice|sort|reverse|fill|copyWithin|set|delete|clear|add)\\s*\\(`, "g"),
  ];
}

// Where the block that holds `at` ends in `code`.
function blockEnd(code, at) {
  let depth = 0;
  for (let i = at; i < code.length; i += 1) {
    if (code[i] === "{") depth += 1;
    else if (code[i] === "}" && depth-- === 0) return i;
  }
  return code.length;
}

// The names under which a module's `code` reaches the store, each with the
// span of the code where it does ({name, from, to}): `state` as imported
// (`imports`, as parseModule gives them; also renamed, or through the module's namespace), in the
// whole module, and every name given something read from it, from there
// to the end of its block: an alias, a member or an entry (also through ?.
// and find()), a destructured member, a loop's or a callback's element.
export function storeHolders(imports, code) {
  const held = [];
  for (const { from, namespace, names } of imports) {
    if (from !== "state") continue;
    if (namespace) held.push({ name: `${namespace}.state`, from: 0, to: code.length });
    for (const [name, local] of names) if (name === "state") held.push({ name: local, from: 0, to: code.length });
  }
  const bindings = (pattern) => [...pattern.replace(/\.\.\./g, "").matchAll(/(?:^|[{,[]|:)\s*([\w$]+)\s*(?==|,|}|]|$)/g)]
    .map((m) => m[1]);
  const seen = new Set();
  for (let k = 0; k < held.length; k += 1) {
    const holder = held[k];
    const root = `(?<![\\w$.])${escapeName(holder.name)}(?![\\w$])`;
    const read = `${root}(?:\\??\\.[\\w$]+|\\[[^\\]]*\\]|\\.(?:find|findLast|at)\\([^;]*?\\))*`;
    const given = [
      new RegExp(`(?:(?:const|let|var)\\s+|(?<![\\w$.]))([\\w$]+)\\s*=\\s*${read}\\s*(?:[;,)\\n]|$)`, "gm"),
      new RegExp(`(?:const|let|var)\\s*(\\{[^}]*\\}|\\[[^\\]]*\\])\\s*=\\s*${read}`, "g"),
      new RegExp(`for\\s*\\(\\s*(?:const|let|var)\\s+([\\w$]+|\\{[^}]*\\}|\\[[^\\]]*\\])\\s+of\\s+${read}`, "g"),
      new RegExp(`${read}\\.(?:forEach|map|filter|find|findLast|findIndex|some|every|flatMap|reduce|reduceRight)\\(\\s*(?:async\\s+)?(?:function\\s*)?\\(?\\s*([\\w$]+|\\{[^}]*\\}|\\[[^\\]]*\\])`, "g"),
    ];
    for (const pattern of given) {
      for (const m of code.matchAll(pattern)) {
        if (m.index < holder.from || m.index >= holder.to) continue;
        for (const name of bindings(m[1])) {
          const to = Math.min(holder.to, blockEnd(code, m.index));
          const key = `${name}@${m.index}`;
          if (seen.has(key)) continue;
          seen.add(key);
          held.push({ name, from: m.index, to });
        }
      }
    }
  }
  return held;
}

const escapeName = (name) => name.replace(/[.$]/g, (c) => `\\${c}`);

export function moduleGraph(modules) {
  const imports = new Map();
  const calls = new Map();
  const parts = new Map();
  const carries = new Map();
  const storeWrites = new Map();
  const computed = new Map();
  const exportedWriters = [];
  for (const [name, source] of modules) {
    const parsed = parseModule(name, source);
    if (parsed.computed.length) computed.set(name, parsed.computed);
    const callNodes = parsed.tree.filter((node) => node.type === "CallExpression");
    const imported = new Set(parsed.imports.map((entry) => entry.from));
    const called = new Map();
    for (const entry of parsed.imports) {
      const used = new Set(called.get(entry.from) ?? []);
      for (const [, local] of entry.names) {
        if (callNodes.some(({ callee }) => callee.type === "Identifier" && callee.name === local)) used.add(local);
      }
      if (entry.namespace) {
        for (const { callee } of callNodes) {
          if (callee.type === "MemberExpression" && !callee.computed && callee.object.type === "Identifier" &&
            callee.object.name === entry.namespace) used.add(callee.property.name);
        }
      }
      if (used.size) called.set(entry.from, [...used].sort());
    }
    imports.set(name, [...imported].sort());
    calls.set(name, called);
    // The parts claimed and followed, by the literal naming them; a part
    // named otherwise shows as its text, which is no part.
    const partsCalled = (isCall) => callNodes.filter(({ callee }) => isCall(callee))
      .map((node) => fixedText(node.arguments[0]) ?? source.slice(node.arguments[0]?.start ?? node.start, node.arguments[0]?.end ?? node.end));
    const owns = partsCalled(callsTo(parsed.imports, "state", "own"));
    // A writer stays with its owner: none is exported.
    const isOwn = callsTo(parsed.imports, "state", "own");
    const claims = (node) => node?.type === "CallExpression" && isOwn(node.callee);
    const exportedNames = new Set();
    for (const node of parsed.tree) {
      if (node.type === "ExportNamedDeclaration" && !node.source) {
        for (const spec of node.specifiers) exportedNames.add(spec.local.name);
        for (const made of node.declaration?.declarations ?? []) if (claims(made.init)) exportedWriters.push(`${name} exports the writer ${made.id.name}`);
      } else if (node.type === "ExportDefaultDeclaration" && claims(node.declaration)) {
        exportedWriters.push(`${name} exports a writer as its default`);
      }
    }
    for (const node of parsed.tree) {
      if (node.type === "VariableDeclarator" && claims(node.init) && exportedNames.has(node.id.name)) {
        exportedWriters.push(`${name} exports the writer ${node.id.name}`);
      }
    }
    const follows = [...new Set(partsCalled(callsTo(parsed.imports, "state", "subscribe")))];
    if (owns.length || follows.length) parts.set(name, { owns, follows });
    const carried = callNodes.filter(({ callee }) => callsTo(parsed.imports, "intents", "carryOut")(callee))
      .map(({ arguments: [raised] }) => (raised?.type === "MemberExpression" ? raised.property.name : raised?.name));
    if (carried.length && name !== "intents") carries.set(name, carried);
    if (name !== "state") {
      const code = parsed.body.replace(/"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`/g, (text) => `"${" ".repeat(text.length - 2)}"`);
      const writes = [];
      for (const { name: holder, from, to } of storeHolders(parsed.imports, code)) {
        for (const pattern of writePatterns(escapeName(holder))) {
          for (const m of code.matchAll(pattern)) if (m.index >= from && m.index < to) writes.push([m.index, m[0].trim()]);
        }
      }
      writes.sort((x, y) => x[0] - y[0]);
      if (writes.length) storeWrites.set(name, [...new Set(writes.map((w) => w[1]))]);
    }
  }
  return { imports, calls, parts, carries, storeWrites, computed, exportedWriters };
}

// The longest chain of imports (a list of modules, the first importing the
// second and so on); the graph has no circle.
export function longestChain(imports) {
  const memo = new Map();
  const chainFrom = (name) => {
    if (memo.has(name)) return memo.get(name);
    let best = [];
    for (const next of imports.get(name) ?? []) {
      const chain = chainFrom(next);
      if (chain.length > best.length) best = chain;
    }
    const chain = [name, ...best];
    memo.set(name, chain);
    return chain;
  };
  let longest = [];
  for (const name of imports.keys()) {
    const chain = chainFrom(name);
    if (chain.length > longest.length) longest = chain;
  }
  return longest;
}

// Each fault of the graph as one sentence; none for a sound page.
export function faultsOf({ imports, calls, parts, carries, storeWrites, computed = new Map(), exportedWriters = [] }) {
  const faults = [...exportedWriters];
  for (const [name, list] of computed) faults.push(`${name} imports a module it names at run time: ${list.join("; ")}`);
  const circle = findCircle(imports);
  if (circle) faults.push(`a circle in the imports: ${circle.join(" -> ")}`);
  const callCircle = findCircle(new Map([...calls].map(([n, c]) => [n, [...c.keys()]])));
  if (callCircle) faults.push(`a circle in the calls: ${callCircle.join(" -> ")}`);
  for (const [name, list] of imports) {
    const role = roleOf(name);
    if (role === null) faults.push(`${name} has no role in ROLES`);
    for (const to of list) {
      if (roleOf(to) !== "view" || role === "entry") continue;
      faults.push(role === "view" ? `the view ${name} imports the view ${to}` : `${name} (${role}) imports the view ${to}`);
    }
  }
  if (!circle) {
    const chain = longestChain(imports);
    if (chain.length > MAX_DEPTH) faults.push(`an import chain of ${chain.length} modules: ${chain.join(" -> ")}`);
  }
  const owners = new Map();
  for (const [name, { owns }] of parts) for (const part of owns) owners.set(part, [...(owners.get(part) ?? []), name]);
  for (const [part, list] of owners) if (list.length > 1) faults.push(`the part ${part} has owners ${list.join(", ")}`);
  for (const [name, { follows }] of parts) {
    for (const part of follows) if (!owners.has(part)) faults.push(`${name} follows ${part}, which has no owner`);
  }
  for (const [name, writes] of storeWrites) faults.push(`${name} writes the store past its owner: ${writes.join("; ")}`);
  const carriers = new Map();
  for (const [name, list] of carries) for (const intent of list) carriers.set(intent, [...(carriers.get(intent) ?? []), name]);
  for (const [intent, list] of carriers) if (list.length > 1) faults.push(`the intent ${intent} is carried out by ${list.join(", ")}`);
  for (const [name, made] of calls) {
    for (const intent of made.get("intents") ?? []) {
      if (intent !== "carryOut" && !carriers.has(intent)) faults.push(`${name} raises ${intent}, which no view carries out`);
    }
  }
  return faults;
}

// A circle in `edges` (name -> names), as the list of its modules, or null.
export function findCircle(edges) {
  const state = new Map();
  const path = [];
  const visit = (node) => {
    state.set(node, "open");
    path.push(node);
    for (const next of edges.get(node) ?? []) {
      if (state.get(next) === "open") return [...path.slice(path.indexOf(next)), next];
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(node, "done");
    return null;
  };
  for (const node of edges.keys()) {
    if (!state.has(node)) {
      const found = visit(node);
      if (found) return found;
    }
  }
  return null;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const folder = process.argv[2] ?? fileURLToPath(new URL("../../../frontend/assets/js/", import.meta.url));
  const graph = moduleGraph(readModules(folder));
  const { imports, calls, parts, carries } = graph;
  console.log("module: imports | calls (module: functions)");
  for (const [name, list] of imports) {
    const made = [...calls.get(name)].map(([to, fns]) => `${to}: ${fns.join(", ")}`);
    console.log(`${name}: ${list.join(", ") || "-"}\n    calls ${made.join("; ") || "-"}`);
  }
  console.log("\nstore parts: owner -> followers");
  const followers = new Map();
  for (const [name, { follows }] of parts) for (const p of follows) followers.set(p, [...(followers.get(p) ?? []), name]);
  for (const [name, { owns }] of parts) for (const p of owns) console.log(`${p}: ${name} -> ${(followers.get(p) ?? []).join(", ")}`);
  console.log("\nintents: carrier <- raisers");
  const raisers = new Map();
  for (const [name, made] of calls) for (const intent of made.get("intents") ?? []) raisers.set(intent, [...(raisers.get(intent) ?? []), name]);
  for (const [name, list] of carries) for (const intent of list) console.log(`${intent}: ${name} <- ${(raisers.get(intent) ?? []).join(", ")}`);
  const callEdges = new Map([...calls].map(([n, c]) => [n, [...c.keys()]]));
  console.log(`\ncircle in the imports: ${findCircle(imports)?.join(" -> ") ?? "none"}`);
  console.log(`circle in the calls: ${findCircle(callEdges)?.join(" -> ") ?? "none"}`);
  const views = [...imports].filter(([name]) => roleOf(name) === "view");
  const viewImports = views.flatMap(([name, list]) => list.filter((to) => roleOf(to) === "view").map((to) => `${name} -> ${to}`));
  console.log(`view -> view imports: ${viewImports.join(", ") || "none"}`);
  if (!findCircle(imports)) {
    const chain = longestChain(imports);
    console.log(`longest import chain: ${chain.length} modules of ${imports.size}: ${chain.join(" -> ")}`);
  }
  const faults = faultsOf(graph);
  console.log(`faults: ${faults.length ? "" : "none"}`);
  for (const fault of faults) console.log(`  ${fault}`);
  if (faults.length) process.exitCode = 1;
}
