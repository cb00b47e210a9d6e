// The bridge's action call, imported from frontend/ as shipped: the
// parameters as texts, the failures that send the page to sign-in, the
// actions that wait on the network, and api() with the hooks the session
// sets (here the test's own).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const bridge = await import(new URL("bridge.js", base));

describe("action parameters", () => {
  const table = [
    [{ peer: 12, flag: true, off: false, gone: null, missing: undefined, after: "40" },
      { peer: "12", flag: "true", off: "false", after: "40" }],
    [{ group: "12", after: 0 }, { group: "12", after: "0" }],
    [{ id: -3.5, big: 9007199254740993n }, { id: "-3.5", big: "9007199254740993" }],
    [null, {}],
    [undefined, {}],
    [{}, {}],
  ];
  for (const [params, sent] of table) {
    test(String(params && Object.keys(params)), () => {
      const out = bridge.rebuildParams(params);
      assert.deepEqual(out, sent);
      assert.deepEqual(Object.keys(out), Object.keys(sent), "members keep their order");
    });
  }
});

describe("failures that send the page to sign-in", () => {
  const table = [
    ["roster", "Secure messaging is not initialized for this account.", true],
    ["heartbeat", "Secure messaging is not initialized for this account.", true],
    ["session", "Secure messaging is not initialized for this account.", false],
    ["roster", "secure messaging is not initialized for this account.", false],
    ["roster", "Secure messaging is not initialized for this account. ", false],
    ["messages", "Local encrypted message history could not be authenticated.", false],
    ["identity_sign_up", "A local identity named 'ann' already exists. Use Sign In instead.", false],
    ["roster", "Please sign in again (authentication required).", false],
    ["roster", "", false],
    ["roster", undefined, false],
  ];
  for (const [action, message, drops] of table) {
    test(`${action}: ${JSON.stringify(message)}`, () => assert.equal(bridge.dropsToSignIn(action, message), drops));
  }
});

describe("actions that wait on the network", () => {
  const table = [
    ["import_contact", "Still looking the invite up on Lumerk\u2026"],
    ["contact_accept", "Still checking the contact on Lumerk and sending the answer\u2026"],
    ["contact_decline", "Still sending the answer over Lumerk\u2026"],
    ["contact_retry", "Still sending the contact request over Lumerk\u2026"],
    ["send", "Still sending the message over Lumerk\u2026"],
    ["group_send", "Still sending the message over Lumerk\u2026"],
    ["delete_message", "Still sending the deletion over Lumerk\u2026"],
    ["group_create", "Still updating the group on Lumerk\u2026"],
    ["group_add_members", "Still updating the group on Lumerk\u2026"],
    ["group_remove_member", "Still updating the group on Lumerk\u2026"],
    ["group_leave", "Still updating the group on Lumerk\u2026"],
    ["group_delete", "Still updating the group on Lumerk\u2026"],
    ["identity_pair_start", "Still publishing the pairing code on Lumerk\u2026"],
    ["identity_pair_send", "Still sending the identity to the new device over Lumerk\u2026"],
    ["logout", "Still telling Lumerk that this device goes offline\u2026"],
    // Answered from this device, or background work nobody waits on.
    ["session", null], ["roster", null], ["messages", null], ["heartbeat", null], ["typing", null],
    ["contact_invite", null], ["contact_block", null], ["remove_buddy", null], ["save_settings", null],
    ["identity_export_backup", null], ["identity_import_backup", null], ["identity_pair_status", null],
    ["toString", null], ["__proto__", null], [undefined, null],
  ];
  for (const [action, sentence] of table) {
    test(String(action), () => assert.equal(bridge.networkWaitSentence(action), sentence));
  }
  test("the bound is 8 s", () => assert.equal(bridge.NETWORK_WAIT_MS, 8000));

  // A clock the test moves by hand.
  function manualTimers() {
    const timers = { now: 0, due: new Map(), next: 1 };
    timers.setTimeout = (fn, ms) => {
      timers.due.set(timers.next, { fn, at: timers.now + ms });
      return timers.next++;
    };
    timers.clearTimeout = (id) => timers.due.delete(id);
    timers.advance = (ms) => {
      timers.now += ms;
      for (const [id, t] of [...timers.due]) {
        if (t.at <= timers.now) {
          timers.due.delete(id);
          t.fn();
        }
      }
    };
    return timers;
  }
  const settle = async () => {
    for (let k = 0; k < 5; k += 1) await Promise.resolve();
  };

  test("a call that waits past the bound says so once, and still answers", async () => {
    const timers = manualTimers();
    let slow = 0;
    let answer;
    const done = bridge.boundedWait(new Promise((resolve) => { answer = resolve; }), 8000, () => { slow += 1; }, timers);
    timers.advance(7999);
    assert.equal(slow, 0);
    timers.advance(1);
    assert.equal(slow, 1);
    timers.advance(60000);
    assert.equal(slow, 1);
    answer("sent");
    assert.equal(await done, "sent");
  });
  test("an answer within the bound says nothing, and its timer is gone", async () => {
    const timers = manualTimers();
    let slow = 0;
    const done = bridge.boundedWait(Promise.resolve("ok"), 8000, () => { slow += 1; }, timers);
    assert.equal(await done, "ok");
    assert.equal(timers.due.size, 0);
    timers.advance(9000);
    assert.equal(slow, 0);
  });
  test("a failure passes through and takes its timer with it", async () => {
    const timers = manualTimers();
    let slow = 0;
    let refuse;
    const done = bridge.boundedWait(new Promise((_, reject) => { refuse = reject; }), 8000, () => { slow += 1; }, timers);
    timers.advance(3000);
    refuse(new Error("Lumerk is not ready."));
    await assert.rejects(done, /Lumerk is not ready\./);
    await settle();
    assert.equal(timers.due.size, 0);
    timers.advance(9000);
    assert.equal(slow, 0);
  });
});

describe("api() and its hooks", () => {
  const NOT_SIGNED_IN = "Secure messaging is not initialized for this account.";
  const seen = [];
  const answers = new Map();
  bridge.bindBridge(async (command, args) => {
    seen.push([command, args]);
    const answer = answers.get(args.action);
    if (answer instanceof Error) throw answer;
    return answer ?? new Promise(() => {});
  });

  test("before the session hooks it, api() refuses and calls nothing", async () => {
    await assert.rejects(bridge.api("roster"), /^Error: the bridge's api\(\) is not hooked/);
    assert.deepEqual(seen, []);
  });

  const waited = [];
  let signedOut = 0;
  test("the hooks are set once; a second setting is refused and changes nothing", () => {
    assert.throws(() => bridge.hookApi({ waited: () => {} }), /needs both hooks/);
    bridge.hookApi({ waited: (sentence) => waited.push(sentence), signedOut: () => { signedOut += 1; } });
    assert.throws(() => bridge.hookApi({ waited: () => {}, signedOut: () => {} }), /hooked already/);
  });

  test("an action still waiting at 8 s shows its sentence through the hook, once", async (t) => {
    t.mock.timers.enable({ apis: ["setTimeout"] });
    waited.length = 0;
    const control = { disabled: false };
    let settle;
    answers.set("send", new Promise((resolve) => { settle = resolve; }));
    const done = bridge.api("send", { method: "POST", body: { text: "hi" }, params: { peer: 4 }, control });
    await Promise.resolve();
    assert.deepEqual(seen.at(-1), ["desktop_api", { action: "send", method: "POST", body: { text: "hi" }, params: { peer: "4" } }]);
    assert.equal(control.disabled, true);
    t.mock.timers.tick(7999);
    assert.deepEqual(waited, []);
    t.mock.timers.tick(1);
    t.mock.timers.tick(60000);
    assert.deepEqual(waited, ["Still sending the message over Lumerk\u2026"]);
    settle({ ok: true });
    assert.deepEqual(await done, { ok: true });
    assert.equal(control.disabled, false);
  });

  const failures = [
    ["roster", NOT_SIGNED_IN, 1],
    ["heartbeat", NOT_SIGNED_IN, 1],
    ["session", NOT_SIGNED_IN, 0],
    ["login", NOT_SIGNED_IN, 0],
    ["messages", "Local encrypted message history could not be authenticated.", 0],
  ];
  for (const [action, text, drops] of failures) {
    test(`a failed ${action} (${text}) drops to sign-in ${drops} times and still fails`, async () => {
      signedOut = 0;
      answers.set(action, new Error(text));
      await assert.rejects(bridge.api(action), (error) => error.message === text);
      assert.equal(signedOut, drops);
    });
  }
});
