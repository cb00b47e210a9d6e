// The page's DOM-free modules, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

// run-node-tests points PAGE_JS at a view of frontend/assets/js in which Node
// reads the files as modules, whatever its version.
const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const js = (name) => import(new URL(`${name}.js`, base));
const { readPageParams, desktopBodyClasses, signedInWindows, desktopDocumentTitle, showsUtilityWindows } =
  await js("params");
const bridge = await js("bridge");
const { fitTooltip } = await js("fit");
const storage = await js("storage");
const { formatDate } = await js("format");
const { createStore, own, state, unforcedToastAllowed } = await js("state");
const intents = await js("intents");

describe("page parameters", () => {
  const table = [
    // query, mode, shell, owns notifications, body classes, signed-in windows
    ["", "", false, true, [], ["buddyWindow"]],
    ["?desktop=", "", false, true, [], ["buddyWindow"]],
    ["?desktop=roster", "roster", true, true, ["desktop-shell-mode", "desktop-roster-mode"], ["buddyWindow"]],
    ["?desktop=chat&kind=group&id=42", "chat", true, false, ["desktop-shell-mode", "desktop-chat-mode"], []],
    ["?desktop=settings", "settings", true, false, ["desktop-shell-mode", "desktop-settings-mode"], ["settingsWindow"]],
    ["?desktop=group-create", "group-create", true, false,
      ["desktop-shell-mode", "desktop-group-create-mode"], ["groupCreateWindow"]],
    ["?desktop=bogus", "bogus", false, true, [], []],
    ["?desktop=Roster", "Roster", false, true, [], []],
  ];
  for (const [query, mode, shell, owns, classes, windows] of table) {
    test(`"${query}"`, () => {
      const p = readPageParams(query);
      assert.equal(p.desktopMode, mode);
      assert.equal(p.isDesktopShell, shell);
      assert.equal(p.ownsDesktopNotifications, owns);
      assert.deepEqual(desktopBodyClasses(p), classes);
      assert.deepEqual(signedInWindows(p.desktopMode), windows);
    });
  }

  test("kind and id read as text, missing ones as empty", () => {
    assert.deepEqual(readPageParams("?desktop=chat&kind=dm&id=007"),
      { desktopMode: "chat", desktopKind: "dm", desktopTargetId: "007", isDesktopShell: true,
        ownsDesktopNotifications: false });
    const p = readPageParams(undefined);
    assert.equal(p.desktopKind, "");
    assert.equal(p.desktopTargetId, "");
  });

  test("the pages that show the settings and group windows in themselves", () => {
    for (const mode of ["", "settings", "group-create", "chat"]) assert.equal(showsUtilityWindows(mode), true, mode);
    assert.equal(showsUtilityWindows("roster"), false);
  });

  test("document titles", () => {
    assert.equal(desktopDocumentTitle("roster"), "Tarnwick Messenger");
    assert.equal(desktopDocumentTitle("settings"), "Messenger Settings");
    assert.equal(desktopDocumentTitle("group-create"), "Create Group Chat");
    for (const mode of ["chat", "", "bogus"]) assert.equal(desktopDocumentTitle(mode), null);
  });
});

describe("bridge", () => {
  test("a missing or malformed bridge throws the start error", () => {
    const scopes = [
      {}, { tarnwickShell: null }, { tarnwickShell: {} }, { tarnwickShell: { core: {} } },
      { tarnwickShell: { core: { invoke: "not a function" } } },
      { get tarnwickShell() { throw new Error("getter"); } },
    ];
    for (const scope of scopes) {
      assert.throws(() => bridge.findInvoke(scope), { message: bridge.BRIDGE_UNAVAILABLE });
    }
  });

  test("the values the shell hands the page, or none", () => {
    const page = { appVersion: "1.2.3" };
    assert.deepEqual(bridge.findPageValues({ tarnwickShell: { core: {}, page } }), page);
    const none = [
      {}, { tarnwickShell: null }, { tarnwickShell: { core: {} } }, { tarnwickShell: { page: "1.2.3" } },
      { tarnwickShell: { page: null } }, { get tarnwickShell() { throw new Error("getter"); } },
    ];
    for (const scope of none) assert.deepEqual(bridge.findPageValues(scope), {});
  });

  test("nativeCall passes the command and an empty object by default", async () => {
    const seen = [];
    const core = { invoke(command, args) { seen.push([this === core, command, args]); return Promise.resolve(7); } };
    bridge.bindBridge(bridge.findInvoke({ tarnwickShell: { core } }));
    assert.equal(await bridge.nativeCall("desktop_close_current"), 7);
    assert.equal(await bridge.nativeCall("desktop_open_window", { mode: "settings" }), 7);
    assert.deepEqual(seen, [[true, "desktop_close_current", {}], [true, "desktop_open_window", { mode: "settings" }]]);
  });

  test("rejections become errors with a message", async () => {
    const cyclic = {};
    cyclic.self = cyclic;
    const table = [
      ["invalid args `mode`", "invalid args `mode`"],
      [new TypeError("kept"), "kept"],
      [{ code: 5 }, '{"code":5}'],
      [42, "42"],
      [cyclic, "Desktop operation failed."],
      [undefined, "Desktop operation failed."],
    ];
    for (const [reason, message] of table) {
      bridge.bindBridge(() => Promise.reject(reason));
      await assert.rejects(bridge.nativeCall("x"), (e) => e instanceof Error && e.message === message);
    }
  });
});

describe("storage", () => {
  const memory = () => {
    const m = new Map();
    return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
  };
  const throwing = {
    getItem() { throw new Error("denied"); },
    setItem() { throw new Error("quota"); },
  };

  test("per-user keys exist only while signed in", () => {
    const writeSession = own("session");
    assert.equal(state.currentUser, null);
    assert.equal(storage.userStorageKey("lastActivityMs"), null);
    writeSession({ currentUser: { id: 12 } }, null);
    assert.equal(storage.userStorageKey("section:buddyList"), "tarnmsg:12:section:buddyList");
    writeSession({ currentUser: null }, null);
    assert.equal(storage.userStorageKey("lastActivityMs"), null);
  });

  test("round trip, malformed and empty values", () => {
    const m = memory();
    storage.useStorage(m);
    storage.writeLocalJson("tarnmsg:1:geometry:roster", { w: 280, h: 480 });
    assert.deepEqual(storage.readLocalJson("tarnmsg:1:geometry:roster"), { w: 280, h: 480 });
    m.map.set("bad", "{oops");
    m.map.set("empty", "");
    assert.equal(storage.readLocalJson("bad"), null);
    assert.equal(storage.readLocalJson("empty"), null);
    assert.equal(storage.readLocalJson("absent"), null);
    assert.equal(storage.readLocalJson(null), null);
    storage.writeLocalJson(null, 1);
    assert.equal(m.map.has("null"), false);
  });

  test("a throwing or missing storage gives defaults and skips writes", () => {
    const sources = [throwing, null, () => { throw new Error("no storage"); }];
    for (const source of sources) {
      storage.useStorage(source);
      assert.equal(storage.readLocalJson("k"), null);
      assert.equal(storage.storageGet("k"), null);
      assert.equal(storage.storageSet("k", "v"), false);
      assert.doesNotThrow(() => storage.writeLocalJson("k", { a: 1 }));
    }
    const cyclic = {};
    cyclic.self = cyclic;
    storage.useStorage(memory());
    assert.doesNotThrow(() => storage.writeLocalJson("k", cyclic));
    assert.equal(storage.readLocalJson("k"), null);
  });
});

describe("formatDate", () => {
  const utc = { timeZone: "UTC" };
  test("empty and non-dates", () => {
    assert.equal(formatDate(""), "");
    assert.equal(formatDate(null), "");
    assert.equal(formatDate(undefined), "");
    assert.equal(formatDate("yesterday-ish"), "yesterday-ish");
  });
  test("a date in a fixed locale: month, day, hour and minute only", () => {
    assert.equal(formatDate("2026-03-07T14:05:09Z", "en-US", utc), "Mar 7, 2:05 PM");
    assert.equal(formatDate("2026-03-07T14:05:09Z", "en-GB", utc), "7 Mar, 14:05");
    assert.doesNotMatch(formatDate("2026-03-07T14:05:09Z", "en-US", utc), /2026|:09/);
  });
  test("numbers are times in milliseconds", () => {
    assert.equal(formatDate(0, "en-US", utc), "Jan 1, 12:00 AM");
  });
});

describe("toast filter", () => {
  const table = [
    [null, true],
    [{}, true],
    [{ alertsEnabled: true, muteAll: false }, true],
    [{ alertsEnabled: false, muteAll: false }, false],
    [{ alertsEnabled: true, muteAll: true }, false],
    [{ alertsEnabled: false, muteAll: true }, false],
  ];
  for (const [settings, shown] of table) {
    test(JSON.stringify(settings), () => assert.equal(unforcedToastAllowed(settings), shown));
  }
});

describe("tooltips of cut texts", () => {
  for (const [whole, own, cut, expected] of [
    [" Wolfeschlegel ", "", true, "Wolfeschlegel"],
    ["Dee", "Tarnwick identity: di", true, "Dee\nTarnwick identity: di"],
    ["Dee", "Tarnwick identity: di", false, "Tarnwick identity: di"],
    ["Peer unreachable.", "Peer unreachable.", true, "Peer unreachable."],
    ["fits", "", false, ""],
  ]) test(`${JSON.stringify(whole)} ${own ? "with" : "without"} a tooltip, ${cut ? "cut" : "whole"}`,
    () => assert.equal(fitTooltip(whole, own, cut), expected));
});

describe("the store", () => {
  const parts = () => ({
    notes: { note: 0, list: [], entry: null },
    other: { otherNote: "" },
  });

  test("the owner's writes reach the followers in order, and the owner waits for them", async () => {
    const { state, own, subscribe } = createStore(parts());
    const write = own("notes");
    const heard = [];
    let finish;
    const stop = subscribe("notes", (change) => heard.push(["first", change.what, state.note]));
    subscribe("notes", (change) => {
      heard.push(["second", change.what]);
      return change.what === "one" ? new Promise((resolve) => { finish = resolve; }) : undefined;
    });
    let settled = false;
    const done = write({ note: 1 }, { what: "one" }).then(() => { settled = true; });
    assert.deepEqual(heard, [["first", "one", 1], ["second", "one"]]);
    await Promise.resolve();
    assert.equal(settled, false, "waits for the second follower");
    finish();
    await done;
    assert.equal(settled, true);
    stop();
    await write(null, { what: "two" });
    assert.deepEqual(heard.slice(2), [["second", "two"]]);
    await write({ note: 3 }, null);
    assert.equal(heard.length, 3, "a write with no change tells nobody");
    assert.equal(state.note, 3);
  });

  test("a part has one owner, and only known parts are owned or followed", () => {
    const { own, subscribe } = createStore(parts());
    own("notes");
    assert.throws(() => own("notes"), /^Error: page state part notes has an owner already$/);
    assert.throws(() => own("nothing"), /^Error: page state has no part nothing$/);
    assert.throws(() => subscribe("nothing", () => {}), /^Error: page state has no part nothing$/);
  });

  test("a writer writes its own part's members only", () => {
    const { state, own } = createStore(parts());
    const write = own("notes");
    assert.throws(() => write({ otherNote: "x" }), /^TypeError: page state otherNote is not in the part notes$/);
    assert.throws(() => write({ stray: 1 }), /^TypeError: page state stray is not in the part notes$/);
    assert.equal(state.otherNote, "");
    assert.equal("stray" in state, false);
  });

  // Every way past the writer throws, and leaves the value as it was.
  const writesPastTheOwner = [
    ["a member set", (s) => { s.note = 5; }, /^TypeError: page state note: only its part's owner writes it, through own\(\)$/],
    ["a member added", (s) => { s.stray = 5; }, /^TypeError: page state stray: only its part's owner/],
    ["a member deleted", (s) => { delete s.note; }, /^TypeError: page state note: only its part's owner/],
    ["a member counted up", (s) => { s.note += 1; }, /^TypeError: page state note: only its part's owner/],
    ["the store assigned to", (s) => Object.assign(s, { note: 5 }), /^TypeError: page state note: only its part's owner/],
    ["a property defined", (s) => Object.defineProperty(s, "note", { value: 5 }), /^TypeError: page state note/],
    ["an array pushed to", (s) => s.list.push(1), TypeError],
    ["an array sorted", (s) => s.list.sort((a, b) => b.id - a.id), TypeError],
    ["an entry changed in place", (s) => { s.entry.unread = 0; }, TypeError],
    ["a nested entry changed", (s) => { s.entry.peer.name = "x"; }, TypeError],
    ["an array's entry changed", (s) => { s.list[0].id = 9; }, TypeError],
  ];
  for (const [what, writePast, error] of writesPastTheOwner) {
    test(`a write past the owner throws: ${what}`, () => {
      const { state, own } = createStore(parts());
      const given = { unread: 2, peer: { name: "n" } };
      own("notes")({ note: 4, list: [{ id: 1 }, { id: 2 }], entry: given }, null);
      const before = JSON.stringify(state);
      assert.throws(() => writePast(state), error);
      assert.equal(JSON.stringify(state), before);
      assert.equal(given.unread, 2);
    });
  }

  test("a follower's failure reaches the owner", async () => {
    const { own, subscribe } = createStore(parts());
    const write = own("notes");
    subscribe("notes", async () => { throw new Error("view failed"); });
    await assert.rejects(write(null, {}), /view failed/);
  });

  test("the page's own store is a frozen view too", () => {
    assert.throws(() => { state.roster = []; }, /^TypeError: page state roster: only its part's owner/);
    assert.throws(() => state.openChats.push("dm:1"), TypeError);
    assert.deepEqual(state.roster, []);
  });
});


describe("the intents", () => {
  test("a raised intent calls its one carrier with what it was given and answers its answer", () => {
    const heard = [];
    intents.carryOut(intents.openConversation, (isGroup, entry) => {
      heard.push([isGroup, entry]);
      return "opened";
    });
    assert.equal(intents.openConversation(true, { id: "12" }), "opened");
    assert.deepEqual(heard, [[true, { id: "12" }]]);
    assert.throws(() => intents.carryOut(intents.openConversation, () => {}),
      /^Error: the intent openConversation is carried out already$/);
    assert.equal(intents.openConversation(false, { id: 2 }), "opened", "the first carrier stays");
  });

  test("an intent nobody carries out throws when raised", () => {
    assert.throws(() => intents.closeConversation("dm:2"), /^Error: no view carries out the intent closeConversation$/);
  });

  test("only an intent of the intents module is carried out", () => {
    for (const raise of [() => {}, null, undefined, "openConversation"]) {
      assert.throws(() => intents.carryOut(raise, () => {}), /^Error: carryOut takes an intent of intents.js$/);
    }
  });
});
