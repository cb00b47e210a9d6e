// Runs every function the page's modules export once against the page's
// own store, under Node, each with the store as a signed-in page holds it,
// and answers the writes the store refused, each with the module and the
// function that made it. A class is made with no
// arguments and each of its methods called once. The page's timers are
// held (never run) while the functions run, and a function that answers a
// promise is given a short while to settle. The modules import the store
// through store-view.mjs (the hooks of store-view-hooks.mjs answer their
// imports of it), whose deep read-only views refuse and count every write.
import { readdirSync } from "node:fs";
import { register } from "node:module";
import { basename, join } from "node:path";
import { pathToFileURL } from "node:url";

register("./store-view-hooks.mjs", import.meta.url);

// The least of a DOM the modules reach at once: no element is found, and
// what is made holds nothing. What needs more fails on it, which is no
// store write.
function domStandIn() {
  const element = () => ({
    style: {},
    dataset: {},
    children: [],
    textContent: "",
    value: "",
    classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
    addEventListener() {},
    removeEventListener() {},
    append() {},
    appendChild: (child) => child,
    querySelector: () => null,
    querySelectorAll: () => [],
    setAttribute() {},
    getAttribute: () => null,
    removeAttribute() {},
    getBoundingClientRect: () => ({ left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 }),
  });
  const document = {
    title: "",
    hidden: false,
    visibilityState: "visible",
    body: element(),
    documentElement: element(),
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: element,
    createTextNode: (text) => ({ textContent: text }),
    addEventListener() {},
    removeEventListener() {},
  };
  const window = {
    document,
    location: { search: "", hash: "", href: "app://page/index.html" },
    innerWidth: 800,
    innerHeight: 600,
    addEventListener() {},
    removeEventListener() {},
    matchMedia: () => ({ matches: false, addEventListener() {}, removeEventListener() {} }),
  };
  return { window, document };
}

const TIMERS = ["setTimeout", "setInterval", "requestAnimationFrame", "queueMicrotask"];

// The modules of `folder` (the page's js/ folder, seen by Node as modules)
// and the entry app.js beside it, in name order, the entry last.
export function pageModules(folder) {
  const names = readdirSync(folder).filter((f) => f.endsWith(".js")).sort();
  return [...names.map((f) => [basename(f, ".js"), join(folder, f)]), ["app", join(folder, "..", "app.js")]];
}

// Runs the modules of `folder` against their store. Answers
// {writes: ["module.function: text", ...], ran: count of functions run}.
export async function runAgainstStore(folder, settle = 50) {
  const realSetTimeout = globalThis.setTimeout;
  const { window, document } = domStandIn();
  const saved = new Map(["window", "document", ...TIMERS].map((name) => [name, globalThis[name]]));
  const writes = [];
  let ran = 0;
  const pending = [];
  let named = 0;
  const refusedWrite = (error) => error instanceof TypeError && /^page state .*: only its part's owner writes it/.test(error.message);
  try {
    globalThis.window = window;
    globalThis.document = document;
    for (const name of TIMERS) globalThis[name] = () => 0;
    const modules = new Map();
    const state = await import(pathToFileURL(join(folder, "state.js")).href);
    let seen = state.refusals().count;
    // Whether `where` made a refused write since the last look, thrown or
    // swallowed.
    const look = (where, error) => {
      const { count, last } = state.refusals();
      if (count > seen || refusedWrite(error)) writes.push(`${where}: ${count > seen ? last : error.message}`);
      seen = count;
    };
    const loadFailures = new Set();
    for (const [name, path] of pageModules(folder)) {
      try {
        modules.set(name, await import(pathToFileURL(path).href));
        look(`${name} (loading)`);
      } catch (error) {
        // A module that failed to load fails every module importing it,
        // with the same error: the first one made it. A second claim of a
        // part fails the module that made it.
        // Its first importer sees the failure first: the module named is
        // the one its stack shows outside the store.
        if (loadFailures.has(error)) continue;
        loadFailures.add(error);
        const maker = String(error?.stack).match(/\/([\w-]+)\.js:\d+(?::\d+)?\)?\n?/g)
          ?.map((at) => at.match(/([\w-]+)\.js/)[1]).find((file) => file !== "state") ?? name;
        if (/^page state /.test(error?.message)) {
          writes.push(`${maker} (loading): ${error.message}`);
          seen = state.refusals().count;
        } else {
          look(`${maker} (loading)`, error);
        }
      }
    }
    // The store as a signed-in page holds it, written by the page's own
    // session start over a stand-in bridge: a user, settings and one entry
    // in each list.
    const answers = {
      session: { authenticated: true, user: { id: 1, username: "ann" }, settings: { alertsEnabled: true, muteAll: false },
        network: { status: "online" } },
      roster: { users: [{ id: 2, username: "dee", status: "online", unread: 1 }] },
      groups: { groups: [{ id: 7, name: "team", unread: 1 }] },
      contact_requests: { users: [{ id: 3, username: "fay", direction: "incoming" }] },
      blocked_users: { users: [{ id: 4, username: "gus" }] },
    };
    const invoke = async (command, args) => structuredClone(answers[args?.action] ?? {});
    // Written again before each function, as one before may have signed
    // out, emptied a list or unbound the bridge.
    let late = 0;
    const seed = async () => {
      modules.get("bridge")?.bindBridge?.(invoke);
      for (const step of ["initSession", "refreshAll"]) {
        try {
          await modules.get("session")?.[step]?.();
        } catch {
          // What the stand-in DOM lacks stops a step; the store keeps what it got.
        }
      }
      // What was refused meanwhile came from a function still running
      // (after an await): its rejection names it, or the count at the end.
      const { count } = state.refusals();
      late += count - seen;
      seen = count;
    };
    const call = async (where, run) => {
      await seed();
      ran += 1;
      try {
        const answer = run();
        look(where);
        // Which promise made a write after an await shows by its
        // rejection; one swallowed there shows in the count at the end.
        if (answer && typeof answer.then === "function") {
          pending.push(Promise.resolve(answer).catch((error) => {
            if (!refusedWrite(error)) return;
            writes.push(`${where} (later): ${error.message}`);
            named += 1;
          }));
        }
      } catch (error) {
        look(where, error);
      }
    };
    for (const [name, exports] of modules) {
      for (const [exported, value] of Object.entries(exports)) {
        if (typeof value !== "function") continue;
        const where = `${name}.${exported}`;
        if (/^class[\s{]/.test(Function.prototype.toString.call(value))) {
          let made = null;
          await call(`${where} (made)`, () => { made = new value(); });
          if (!made) continue;
          for (const method of Object.getOwnPropertyNames(value.prototype)) {
            if (method !== "constructor" && typeof value.prototype[method] === "function") {
              await call(`${where}.${method}`, () => made[method]());
            }
          }
        } else {
          await call(where, () => value());
        }
      }
    }
    await Promise.race([Promise.allSettled(pending), new Promise((resolve) => realSetTimeout(resolve, settle))]);
    const { count, last } = state.refusals();
    if (late + count - seen > named) writes.push(`a function that settled later: ${last}`);
  } finally {
    for (const [name, value] of saved) {
      if (value === undefined) delete globalThis[name];
      else globalThis[name] = value;
    }
  }
  return { writes, ran };
}
