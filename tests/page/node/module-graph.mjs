// The page's module graph, read from the modules' own text: the imports of
// each module, the calls it makes into the modules it imports (a name
// imported from a module and then called), and the store's parts each
// module owns or follows. `node module-graph.mjs [folder]` prints it; the
// page-graph test checks it has no circle.
import { readdirSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";

const IMPORT = /^import\s+(?:([\w$]+)|\*\s+as\s+([\w$]+)|\{([^}]*)\})\s+from\s+"\.\/([\w-]+)\.js";/gm;
const EXPORT_FROM = /^export\s+\{[^}]*\}\s+from\s+"\.\/([\w-]+)\.js";/gm;

export function readModules(folder) {
  const modules = new Map();
  for (const file of readdirSync(folder).filter((f) => f.endsWith(".js")).sort()) {
    modules.set(basename(file, ".js"), readFileSync(join(folder, file), "utf8"));
  }
  return modules;
}

export function moduleGraph(modules) {
  const imports = new Map();
  const calls = new Map();
  const parts = new Map();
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
  }
  return { imports, calls, parts };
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
  const { imports, calls, parts } = moduleGraph(readModules(folder));
  console.log("module: imports | calls (module: functions)");
  for (const [name, list] of imports) {
    const made = [...calls.get(name)].map(([to, fns]) => `${to}: ${fns.join(", ")}`);
    console.log(`${name}: ${list.join(", ") || "-"}\n    calls ${made.join("; ") || "-"}`);
  }
  console.log("\nstore parts: owner -> followers");
  const followers = new Map();
  for (const [name, { follows }] of parts) for (const p of follows) followers.set(p, [...(followers.get(p) ?? []), name]);
  for (const [name, { owns }] of parts) for (const p of owns) console.log(`${p}: ${name} -> ${(followers.get(p) ?? []).join(", ")}`);
  const callEdges = new Map([...calls].map(([n, c]) => [n, [...c.keys()]]));
  console.log(`\ncircle in the imports: ${findCircle(imports)?.join(" -> ") ?? "none"}`);
  console.log(`circle in the calls: ${findCircle(callEdges)?.join(" -> ") ?? "none"}`);
}
