// The sign-in window's DOM-free decisions, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const logic = await import(new URL("auth-logic.js", base));

describe("views", () => {
  for (const [view, shown] of [["signup", "signup"], ["recover", "recover"], ["login", "login"],
    ["", "login"], [undefined, "login"], ["Recover", "login"], ["settings", "login"]]) {
    test(`${String(view)} shows ${shown}`, () => assert.equal(logic.authViewOf(view), shown));
  }
});

describe("pairing expiry", () => {
  for (const [seconds, minutes] of [[600, 10], [undefined, 10], [0, 10], [null, 10], [150, 3], [89, 1],
    [29, 0], [3600, 60], ["120", 2]]) {
    test(`${String(seconds)} s gives ${minutes} minutes`, () => {
      assert.equal(logic.pairingStartStatus(seconds), `Waiting for transfer. Code expires in ${minutes} minutes.`);
    });
  }
});

describe("pairing poll answers", () => {
  const user = { id: 3, username: "ann" };
  const table = [
    ["host message wins", { message: "Waiting over Lumerk", active: true, pairingCode: "tkmpair1:x" },
      { status: "Waiting over Lumerk", code: "tkmpair1:x", session: null, pairedName: "" }],
    ["active without message", { active: true, pairingCode: "" },
      { status: "Waiting for identity transfer\u2026", code: null, session: null, pairedName: "" }],
    ["idle", { active: false }, { status: "", code: null, session: null, pairedName: "" }],
    ["no answer", null, { status: "", code: null, session: null, pairedName: "" }],
    ["completed without a session", { completed: true, message: "Done" },
      { status: "Done", code: null, session: null, pairedName: "" }],
    ["completed, not authenticated", { completed: true, session: { authenticated: false, user } },
      { status: "", code: null, session: null, pairedName: "" }],
    ["completed without a user", { completed: true, session: { authenticated: true, user: null } },
      { status: "", code: null, session: null, pairedName: "" }],
    ["completed with the answer's name", { completed: true, username: "Ann B", session: { authenticated: true, user } },
      { status: "", code: null, session: { authenticated: true, user }, pairedName: "Ann B" }],
    ["completed with the session's name", { completed: true, username: "", session: { authenticated: true, user } },
      { status: "", code: null, session: { authenticated: true, user }, pairedName: "ann" }],
  ];
  for (const [name, answer, outcome] of table) {
    test(name, () => assert.deepEqual(logic.pairingPollOutcome(answer), outcome));
  }
  test("toast text", () => assert.equal(logic.pairedToast("ann"), "Paired identity ann."));
});
