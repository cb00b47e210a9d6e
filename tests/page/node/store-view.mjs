// The page's store as the store run (store-guard.mjs) shows it to the
// page's modules: the same store, read through deep read-only views. Every
// write through a view, at any depth and however it is spelled (an
// assignment, Reflect's, Object's, an array method, a new prototype,
// freezing), throws, and is counted, so that a write a caller swallowed
// still shows. The shipped page reads the store's frozen values directly;
// these views only stand between them in this run.
const real = await import(new URL(import.meta.url).searchParams.get("store"));

// What this module passes on besides the store's view and writer; an export
// the store gains is refused until it is passed on too.
const PASSED_ON = ["createStore", "unforcedToastAllowed"];
const unknown = Object.keys(real).filter((name) => !["state", "own", "subscribe", ...PASSED_ON].includes(name));
if (unknown.length) throw new Error(`the store's view does not pass on ${unknown.join(", ")}`);

let refused = 0;
let lastRefused = "";
const refuse = (what) => {
  refused += 1;
  lastRefused = `page state ${String(what)}: only its part's owner writes it, through own()`;
  throw new TypeError(lastRefused);
};

// Each view (a proxy) and the value it shows; the view of each value, made
// once so that a value read twice is the same view.
const viewed = new WeakMap();
const views = new WeakMap();

// The read-only view of `value`: what it reads is a view too. Its target
// is an empty stand-in, so that what it shows may be views of the frozen
// members it holds.
function viewOf(value) {
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return value;
  if (typeof value === "function") return value;
  if (views.has(value)) return views.get(value);
  const view = new Proxy(Array.isArray(value) ? [] : Object.create(null), {
    get: (_, key) => viewOf(Reflect.get(value, key)),
    has: (_, key) => Reflect.has(value, key),
    ownKeys: () => Reflect.ownKeys(value),
    getOwnPropertyDescriptor: (target, key) => {
      const shown = Reflect.getOwnPropertyDescriptor(value, key);
      if (!shown) return undefined;
      if ("value" in shown) shown.value = viewOf(shown.value);
      // An array's length is fixed on the stand-in: it has to be told as
      // the stand-in has it.
      const fixed = Reflect.getOwnPropertyDescriptor(target, key);
      return fixed && !fixed.configurable ? { ...shown, configurable: false, writable: true } : { ...shown, configurable: true };
    },
    getPrototypeOf: () => Reflect.getPrototypeOf(value),
    set: (_, key) => refuse(key),
    deleteProperty: (_, key) => refuse(key),
    defineProperty: (_, key) => refuse(key),
    setPrototypeOf: () => refuse("prototype"),
    preventExtensions: () => refuse("extensions"),
  });
  views.set(value, view);
  viewed.set(view, value);
  return view;
}

// A new value handed to a writer may hold views read from the store (a
// list spread with one more entry): they are handed on as the values they
// show, as the shipped store would have been given them.
function shown(value) {
  if (value === null || typeof value !== "object") return value;
  if (viewed.has(value)) return viewed.get(value);
  if (Object.isFrozen(value)) return value;
  for (const key of Object.keys(value)) value[key] = shown(value[key]);
  return value;
}

export const state = viewOf(real.state);
export const subscribe = real.subscribe;
// The store's own claim: a second claim of a part throws there.
export const own = (part) => {
  const write = real.own(part);
  return (members, change) => write(shown(members), change);
};
export const { createStore, unforcedToastAllowed } = real;

// The writes refused so far: their count and the last one's text.
export const refusals = () => ({ count: refused, last: lastRefused });
