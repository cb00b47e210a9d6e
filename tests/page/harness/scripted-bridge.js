// The page harness's stand-in for the desktop shell's bridge script. The
// harness server puts `window.__harnessConfig = {...}` in front of this file
// and serves both before the page's own script.
//
// window.__pageHarness:
//   calls       every invoke, in order: {id, command, action, args, outcome}
//   rules       "command" or "desktop_api:action" -> {value} | {error} | {hold: true}
//               | {answer: (args) => value}, a function a test sets in the page
//   settle(id, {value} | {error})   answers a held call
//   errors      uncaught errors and unhandled rejections of the page
//   violations  content security policy violations
//   clock       present when the test asked for a manual clock: tick(ms), now()
//   sounds      every audio start: {src, volume}; with the set-up's `audio`
//               "record" nothing is heard, "refuse" rejects each start as
//               the engine does for a file it cannot play, "real" plays
(function () {
  "use strict";
  const config = window.__harnessConfig || {};
  const harness = {
    calls: [],
    rules: Object.assign({}, config.rules || {}),
    errors: [],
    violations: [],
    held: new Map(),
  };
  window.__pageHarness = harness;

  window.addEventListener("error", (event) => {
    // The engine's notice that a resize notification waits for the next
    // frame is an error event with no error behind it: nothing failed.
    if (!event.error && String(event.message).startsWith("ResizeObserver loop")) return;
    harness.errors.push(String(event.message || (event.error && event.error.message) || event));
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    harness.errors.push("unhandled rejection: " + (reason && reason.message ? reason.message : String(reason)));
  });
  document.addEventListener("securitypolicyviolation", (event) => {
    harness.violations.push({
      directive: event.violatedDirective,
      blocked: event.blockedURI,
      sample: event.sample || "",
    });
  });

  // Storage: emptied unless the test keeps what an earlier load left, then
  // the seeded items, then the failure mode.
  if (!config.keepStorage) {
    try { window.localStorage.clear(); } catch (e) { harness.errors.push("clear: " + e.message); }
  }
  for (const [key, value] of Object.entries(config.storageItems || {})) {
    try { window.localStorage.setItem(key, value); } catch (e) { harness.errors.push("seed: " + e.message); }
  }
  if (config.storage === "throw") {
    const fail = function () { throw new DOMException("storage refused by the harness", "SecurityError"); };
    for (const name of ["getItem", "setItem", "removeItem", "key", "clear"]) {
      Storage.prototype[name] = fail;
    }
  }

  harness.sounds = [];
  if (config.audio !== "real") {
    const refuse = config.audio === "refuse";
    HTMLMediaElement.prototype.play = function () {
      harness.sounds.push({ src: this.getAttribute("src"), volume: this.volume });
      return refuse ? Promise.reject(new DOMException("refused by the harness", "NotSupportedError")) : Promise.resolve();
    };
  }

  // A manual clock: timers run only when the test ticks it.
  if (config.clock) {
    let now = typeof config.clock === "number" ? config.clock : Date.UTC(2026, 0, 15, 9, 30);
    let nextTimer = 1;
    const timers = new Map();
    const RealDate = Date;
    const schedule = (fn, ms, args, repeat) => {
      const id = nextTimer++;
      const delay = Math.max(0, Number(ms) || 0);
      timers.set(id, { fn, at: now + delay, delay, args, repeat });
      return id;
    };
    // WebKitWebDriver arms each asynchronous script's time-out with the
    // page's setTimeout and never clears it; on the manual clock a long tick
    // would fire it into a later script. Those stay on real time.
    const realSetTimeout = window.setTimeout.bind(window);
    const isDriverTimeout = (fn) => typeof fn === "function" && String(fn).includes("JavaScriptTimeout");
    window.setTimeout = (fn, ms, ...args) =>
      isDriverTimeout(fn) ? -realSetTimeout(fn, ms, ...args) : schedule(fn, ms, args, false);
    window.setInterval = (fn, ms, ...args) => schedule(fn, ms, args, true);
    const realClearTimeout = window.clearTimeout.bind(window);
    window.clearTimeout = window.clearInterval = (id) => {
      if (typeof id === "number" && id < 0) realClearTimeout(-id);
      else timers.delete(id);
    };
    class ManualDate extends RealDate {
      constructor(...args) { if (args.length === 0) super(now); else super(...args); }
      static now() { return now; }
    }
    window.Date = ManualDate;
    harness.clock = {
      now: () => now,
      pending: () => timers.size,
      // the pending timers, for a test that needs to know what is waiting
      list: () => Array.from(timers.values(), (t) => ({ delay: t.delay, repeat: t.repeat, fn: String(t.fn).slice(0, 120) })),
      tick(ms) {
        const end = now + Math.max(0, Number(ms) || 0);
        for (;;) {
          let dueId = null;
          let due = null;
          for (const [id, t] of timers) {
            if (t.at <= end && (due === null || t.at < due.at || (t.at === due.at && id < dueId))) {
              dueId = id;
              due = t;
            }
          }
          if (due === null) break;
          now = due.at;
          if (due.repeat) due.at = now + Math.max(1, due.delay);
          else timers.delete(dueId);
          try {
            if (typeof due.fn === "function") due.fn(...due.args);
          } catch (e) {
            harness.errors.push("timer: " + e.message);
          }
        }
        now = end;
        return now;
      },
    };
  }

  const copy = (value) => {
    try { return JSON.parse(JSON.stringify(value === undefined ? null : value)); } catch (e) { return String(value); }
  };

  harness.settle = function (id, outcome) {
    const entry = harness.held.get(id);
    if (!entry) return false;
    harness.held.delete(id);
    const call = harness.calls.find((c) => c.id === id);
    if (outcome && Object.prototype.hasOwnProperty.call(outcome, "error")) {
      call.outcome = "rejected";
      entry.reject(outcome.error);
    } else {
      call.outcome = "answered";
      entry.resolve(copy(outcome ? outcome.value : null));
    }
    return true;
  };

  if (config.bridge === false) return;

  const invoke = function (command, args) {
    const action = command === "desktop_api" && args ? args.action : undefined;
    const call = { id: harness.calls.length + 1, command, action, args: copy(args), outcome: "pending" };
    harness.calls.push(call);
    const rule = (action !== undefined && harness.rules["desktop_api:" + action]) || harness.rules[command];
    return new Promise((resolve, reject) => {
      if (!rule) {
        call.outcome = "rejected";
        reject("no harness rule for " + (action !== undefined ? "desktop_api:" + action : command));
      } else if (rule.hold) {
        call.outcome = "held";
        harness.held.set(call.id, { resolve, reject });
      } else if (typeof rule.answer === "function") {
        call.outcome = "answered";
        resolve(copy(rule.answer(copy(args))));
      } else if (Object.prototype.hasOwnProperty.call(rule, "error")) {
        call.outcome = "rejected";
        reject(rule.error);
      } else {
        call.outcome = "answered";
        resolve(copy(rule.value));
      }
    });
  };
  window.tarnwickShell = Object.freeze({ core: Object.freeze({ invoke }), page: Object.freeze(config.page || {}) });
})();
