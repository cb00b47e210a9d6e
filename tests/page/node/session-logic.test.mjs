// The live cycle's DOM-free decisions, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const logic = await import(new URL("session-logic.js", base));

describe("stale presence", () => {
  const previous = [
    { id: 7, username: "ann", status: "online", awayMessage: "", idleMinutes: 0,
      presenceDeviceId: "dev-a", presenceUpdatedAt: "t1", unread: 0 },
    { id: 8, username: "bob", status: "away", awayMessage: "lunch", idleMinutes: 12,
      presenceDeviceId: "dev-b", presenceUpdatedAt: "t2", unread: 1 },
  ];
  test("a stale buddy from the previous list keeps its presence, nothing else", () => {
    const next = logic.mergeStaleRoster(previous, [
      { id: "7", username: "ann", alias: "Annie", status: "offline", presenceStale: true, awayMessage: "x",
        idleMinutes: 99, presenceDeviceId: null, presenceUpdatedAt: null, unread: 4 },
      { id: 8, username: "bob", status: "offline", presenceStale: false, unread: 2 },
      { id: 9, username: "cy", status: "offline", presenceStale: true },
    ]);
    assert.deepEqual(next[0], { id: "7", username: "ann", alias: "Annie", status: "online", presenceStale: true,
      awayMessage: "", idleMinutes: 0, presenceDeviceId: "dev-a", presenceUpdatedAt: "t1", unread: 4 });
    assert.deepEqual(next[1], { id: 8, username: "bob", status: "offline", presenceStale: false, unread: 2 });
    assert.deepEqual(next[2], { id: 9, username: "cy", status: "offline", presenceStale: true });
    assert.equal(previous[0].unread, 0, "the previous list is left alone");
  });
  test("missing or odd lists", () => {
    assert.deepEqual(logic.mergeStaleRoster(undefined, null), []);
    assert.deepEqual(logic.mergeStaleRoster([null], [{ id: 1, presenceStale: true }]), [{ id: 1, presenceStale: true }]);
  });
});

describe("presence transitions", () => {
  const buddy = (id, status, extra = {}) => ({ id, username: `user${id}`, status, ...extra });
  test("debug lines and notices against the previous statuses", () => {
    const prior = new Map();
    logic.resetPresence(prior, [buddy(1, "offline"), buddy(2, "online"), buddy(3, "away"), buddy(4, "online")]);
    const { debugLines, notices } = logic.presenceTransitions(prior, [
      buddy(1, "away", { alias: "  Ann  ", presenceDeviceId: "d1", presenceUpdatedAt: "2026-01-15T09:30:00Z" }),
      buddy(2, "away"),
      buddy(3, "offline", { alias: "   " }),
      buddy(4, "online"),
      buddy(5, "online"),
    ]);
    assert.deepEqual(debugLines, [
      "REMOTE_OBSERVATION peer=1 previous=offline status=away device=d1 updated=2026-01-15T09:30:00Z",
      "REMOTE_OBSERVATION peer=2 previous=online status=away device=none updated=none",
      "REMOTE_OBSERVATION peer=3 previous=away status=offline device=none updated=none",
    ]);
    assert.deepEqual(notices, [
      { text: "Ann signed on.", sound: "soundBuddyOnline", kind: "buddyOnline" },
      { text: "user3 signed off.", sound: "soundBuddyOffline", kind: "buddyOffline" },
    ]);
    assert.deepEqual([...prior], [["1", "away"], ["2", "away"], ["3", "offline"], ["4", "online"], ["5", "online"]]);
  });
  test("notices off: the debug lines stay; a nameless buddy is Buddy", () => {
    const prior = new Map([["1", "offline"]]);
    const off = logic.presenceTransitions(prior, [{ id: 1, status: "online" }], false);
    assert.equal(off.debugLines.length, 1);
    assert.deepEqual(off.notices, []);
    prior.set("1", "offline");
    assert.equal(logic.presenceTransitions(prior, [{ id: 1, status: "online" }]).notices[0].text, "Buddy signed on.");
  });
});

describe("unread transitions", () => {
  const none = () => false;
  const setUp = () => {
    const unread = new Map();
    const groupUnread = new Map();
    logic.resetUnread(unread, groupUnread,
      [{ id: 1, unread: 2 }, { id: 2 }, { id: 3, unread: 1 }, { id: 4, unread: 0 }],
      [{ id: "12", unread: "1" }, { id: "13", unread: 0 }]);
    return { unread, groupUnread };
  };
  test("rises give one notice each, in the plural or singular form", () => {
    const { unread, groupUnread } = setUp();
    assert.deepEqual([...unread], [["1", 2], ["2", 0], ["3", 1], ["4", 0]]);
    const notices = logic.unreadTransitions(unread, groupUnread,
      [{ id: 1, username: "ann", unread: 5 }, { id: 2, username: "bob", alias: "Bobby", unread: 1 },
        { id: 3, username: "cy", unread: 0 }, { id: 4, username: "di", unread: "x" }],
      [{ id: "12", name: "Weekend", unread: 2 }, { id: "13", name: "Work", unread: 4 }], none);
    assert.deepEqual(notices.map((n) => n.text), [
      "3 new messages from ann.", "1 new message from Bobby.",
      "1 new group message in Weekend.", "4 new group messages in Work.",
    ]);
    assert.ok(notices.every((n) => n.sound === "soundIncoming" && n.kind === "incoming"));
    assert.deepEqual([...unread], [["1", 5], ["2", 1], ["3", 0], ["4", 0]]);
    assert.deepEqual([...groupUnread], [["12", 2], ["13", 4]]);
  });
  test("an open or muted conversation raises none but moves the count on", () => {
    const { unread, groupUnread } = setUp();
    const open = new Set(["dm:1", "group:12"]);
    const notices = logic.unreadTransitions(unread, groupUnread,
      [{ id: 1, unread: 9 }, { id: 2, unread: 3, muted: true }],
      [{ id: "12", name: "Weekend", unread: 5 }, { id: "13", name: "Work", unread: 2, muted: true }],
      (k) => open.has(k));
    assert.deepEqual(notices, []);
    assert.equal(unread.get("1"), 9);
    assert.equal(groupUnread.get("13"), 2);
  });
});

describe("connection line, debug line, activity, heartbeat", () => {
  test("labels", () => {
    assert.equal(logic.connectedLabelFor(null), "Connected \u2022 secure transport initializing");
    assert.equal(logic.connectedLabelFor({ ready: true }), "Connecting to Lumerk\u2026");
    assert.equal(logic.connectedLabelFor({ ready: false, reason: "locked" }), "Lumerk \u2022 secure identity locked");
  });
  test("the network's state: E2EE only with the private route active", () => {
    const ready = { ready: true };
    const cases = [
      [{ line: "Connecting to Lumerk\u2026", privateRouteActive: false }, "Connecting to Lumerk\u2026", true],
      [{ line: "Lumerk unreachable: no bootstrap node answered", privateRouteActive: false },
        "Lumerk unreachable: no bootstrap node answered", true],
      [{ line: null, privateRouteActive: false }, "Connecting to Lumerk\u2026", true],
      [{ line: null, privateRouteActive: true }, "Lumerk \u2022 E2EE", false],
      // The host keeps the route's flag while it stops and after the
      // network was lost: its line says what is the matter.
      [{ line: "Lumerk: stopping\u2026", privateRouteActive: true }, "Lumerk: stopping\u2026", true],
      [{ line: "Connecting to Lumerk\u2026", privateRouteActive: true }, "Connecting to Lumerk\u2026", true],
      [{ line: "Lumerk unreachable: no bootstrap node answered", privateRouteActive: true },
        "Lumerk unreachable: no bootstrap node answered", true],
      // No word of the network yet: the route is not known to be up.
      [null, "Connecting to Lumerk\u2026", true],
      [{}, "Connecting to Lumerk\u2026", true],
    ];
    for (const [network, text, bad] of cases) {
      assert.deepEqual(logic.connectionLineFor(ready, network), { text, bad }, JSON.stringify(network));
    }
    // A locked identity says so whatever the network does.
    assert.deepEqual(logic.connectionLineFor({ ready: false }, { line: null, privateRouteActive: true }),
      { text: "Lumerk \u2022 secure identity locked", bad: true });
  });
  test("debug line", () => {
    assert.equal(logic.presenceDebugLine(Date.UTC(2026, 0, 15, 9, 30, 1, 7), "LOCAL_ACTION status=away"),
      "2026-01-15T09:30:01.007Z LOCAL_ACTION status=away");
  });
  test("activity stamp", () => {
    const table = [["1768469400000", 1768469400000], ["0", 5], ["-4", 5], ["NaN", 5], ["", 5], [null, 5],
      ["Infinity", 5], ["12abc", 5]];
    for (const [text, ms] of table) assert.equal(logic.activityFromStamp(text, 5), ms, String(text));
    assert.equal(logic.activityWriteDue(1000, 1749), false);
    assert.equal(logic.activityWriteDue(1000, 1750), true);
    assert.equal(logic.activityWriteDue(0, 1_700_000_000_000), true);
  });
  test("heartbeat body", () => {
    assert.deepEqual(logic.heartbeatBody("away", "  at lunch  ", 42),
      { status: "away", awayMessage: "at lunch", lastActivityMs: 42 });
    assert.deepEqual(logic.heartbeatBody("online", "at lunch"), { status: "online", awayMessage: "" });
  });
  test("fallback settings: seventeen keys", () => {
    const s = logic.defaultLocalSettings();
    assert.equal(Object.keys(s).length, 17);
    for (const key of ["soundIncoming", "soundOutgoing", "soundBuddyOnline", "soundBuddyOffline"]) {
      assert.equal(s[key], "none", `${key} names no sound, as the host's defaults do`);
    }
    assert.notEqual(logic.defaultLocalSettings(), s, "a fresh object each time");
  });
});

describe("nudges", () => {
  // A poll that ends when the test lets it; counts how many started.
  function gatedPoll() {
    const poll = { started: 0, release: [] };
    poll.run = () => {
      poll.started += 1;
      return new Promise((resolve) => poll.release.push(resolve));
    };
    poll.finish = async () => {
      poll.release.shift()?.();
      for (let k = 0; k < 5; k += 1) await Promise.resolve();
    };
    return poll;
  }
  const settle = async () => {
    for (let k = 0; k < 5; k += 1) await Promise.resolve();
  };

  test("a nudge runs the poll at once", async () => {
    const poll = gatedPoll();
    const nudge = logic.coalesced(poll.run);
    nudge();
    await settle();
    assert.equal(poll.started, 1);
    await poll.finish();
  });
  test("a burst while a poll runs costs one more poll, not one per nudge", async () => {
    const poll = gatedPoll();
    const nudge = logic.coalesced(poll.run);
    for (let k = 0; k < 20; k += 1) nudge();
    await settle();
    assert.equal(poll.started, 1);
    await poll.finish();
    assert.equal(poll.started, 2, "what arrived during the first poll is read by one more");
    await poll.finish();
    assert.equal(poll.started, 2, "and then it is quiet");
    nudge();
    await settle();
    assert.equal(poll.started, 3, "a later nudge polls again");
    await poll.finish();
  });
  test("a failing poll leaves later nudges working", async () => {
    let runs = 0;
    const nudge = logic.coalesced(() => {
      runs += 1;
      throw new Error("host gone");
    });
    await nudge();
    await nudge();
    assert.equal(runs, 2);
  });
});
