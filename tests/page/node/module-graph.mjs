// The page's module graph, read from the modules' own text: the imports of
// each module, the calls it makes into the modules it imports (a name
// imported from a module and then called), the store's parts each module
// owns or follows, the intents it carries out, and the writes it makes
// into the store past its writer. `node module-graph.mjs [folder]` prints
// it with the longest import chain and its faults, and exits 1 when there
// is one; the page-graph test checks the same.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

const IMPORT = /^import\s+(?:([\w$]+)|\*\s+as\s+([\w$]+)|\{([^}]*)\})\s+from\s+"\.\/(?:js\/)?([\w-]+)\.js";/gm;
const EXPORT_FROM = /^export\s+\{[^}]*\}\s+from\s+"\.\/([\w-]+)\.js";/gm;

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
  base: ["actions", "bridge", "dom", "format", "params", "state"],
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
// in `source` (also renamed, or through the module's namespace), in the
// whole module, and every name given something read from it, from there
// to the end of its block: an alias, a member or an entry (also through ?.
// and find()), a destructured member, a loop's or a callback's element.
export function storeHolders(source, code = source) {
  const held = [];
  for (const m of source.matchAll(IMPORT)) {
    const [, , namespace, names, from] = m;
    if (from !== "state") continue;
    if (namespace) held.push({ name: `${namespace}.state`, from: 0, to: code.length });
    for (const entry of (names ?? "").split(",").map((n) => n.trim()).filter(Boolean)) {
      const [name, local = name] = entry.split(/\s+as\s+/);
      if (name === "state") held.push({ name: local, from: 0, to: code.length });
    }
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
  for (const [name, source] of modules) {
    const body = source.replace(IMPORT, "").replace(/^\s*\/\/.*$/gm, "");
    const imported = new Set();
    const called = new Map();
    for (const m of source.matchAll(IMPORT)) {
      const [, , namespace, names, from] = m;
      imported.add(from);
      const callsOf = (pattern) => new RegExp(`(?<![\\w$.])${pattern}\\s*\\(`).test(body);
      const used = [];
      if (namespace) {
        for (const n of new Set([...body.matchAll(new RegExp(`(?<![\\w$.])${namespace}\\.([\\w$]+)\\s*\\(`, "g"))].map((x) => x[1]))) used.push(n);
      } else if (names) {
        for (const entry of names.split(",").map((n) => n.trim()).filter(Boolean)) {
          const local = entry.split(/\s+as\s+/).pop();
          if (callsOf(local)) used.push(local);
        }
      }
      if (used.length) called.set(from, used.sort());
    }
    for (const m of source.matchAll(EXPORT_FROM)) imported.add(m[1]);
    imports.set(name, [...imported].sort());
    calls.set(name, called);
    const owns = [...body.matchAll(/(?<![\w$.])own\("([\w-]+)"\)/g)].map((m) => m[1]);
    const follows = [...new Set([...body.matchAll(/(?<![\w$.])subscribe\("([\w-]+)"/g)].map((m) => m[1]))];
    if (owns.length || follows.length) parts.set(name, { owns, follows });
    const carried = [...body.matchAll(/(?<![\w$.])(?:[\w$]+\.)?carryOut\(\s*(?:[\w$]+\.)?([\w$]+)/g)].map((m) => m[1]);
    if (carried.length && name !== "actions") carries.set(name, carried);
    if (name !== "state") {
      const code = body.replace(/"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g, '""');
      const writes = [];
      for (const { name: holder, from, to } of storeHolders(source, code)) {
        for (const pattern of writePatterns(escapeName(holder))) {
          for (const m of code.matchAll(pattern)) if (m.index >= from && m.index < to) writes.push([m.index, m[0].trim()]);
        }
      }
      writes.sort((x, y) => x[0] - y[0]);
      if (writes.length) storeWrites.set(name, [...new Set(writes.map((w) => w[1]))]);
    }
  }
  return { imports, calls, parts, carries, storeWrites };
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
export function faultsOf({ imports, calls, parts, carries, storeWrites }) {
  const faults = [];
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
    for (const intent of made.get("actions") ?? []) {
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
  for (const [name, made] of calls) for (const intent of made.get("actions") ?? []) raisers.set(intent, [...(raisers.get(intent) ?? []), name]);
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
