// The conversation windows' DOM-free decisions, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const logic = await import(new URL("chat-logic.js", base));

const group = { isGroup: true, group: { id: "77", name: "Crew" } };
const direct = { isGroup: false, peer: { id: 5, username: "ann", alias: "Annie" } };

describe("receipts", () => {
  const table = [
    [group, { recipientCount: 3, deliveredCount: 3, readCount: 3 }, "Read by all"],
    [group, { recipientCount: 3, deliveredCount: 3, readCount: 1 }, "Read by 1/3"],
    [group, { recipientCount: 3, deliveredCount: 3, readCount: 0 }, "Delivered to all"],
    [group, { recipientCount: 3, deliveredCount: 2 }, "Delivered to 2/3"],
    [group, { recipientCount: 3, deliveryFailed: true }, "Delivery incomplete"],
    [group, { recipientCount: 3, retrying: true }, "Retrying\u2026"],
    [group, { recipientCount: 0 }, "Sent"],
    [group, { recipientCount: "3", readCount: "3" }, "Read by all"],
    [group, null, "Sent"],
    [direct, { readAt: "2026-01-01T10:00:00Z", deliveredAt: "2026-01-01T09:00:00Z" }, "Read"],
    [direct, { readAt: null, deliveredAt: "2026-01-01T09:00:00Z" }, "Delivered"],
    [direct, { deliveryFailed: true }, "Not delivered"],
    [direct, { retrying: true }, "Retrying\u2026"],
    [direct, {}, "Sent"],
    [direct, undefined, "Sent"],
  ];
  for (const [chat, receipt, expected] of table) {
    test(`${chat.isGroup ? "group" : "direct"} ${JSON.stringify(receipt)}`, () => {
      const line = logic.receiptText(chat, receipt);
      assert.equal(line, expected);
      assert.equal(logic.receiptIsRead(line), expected.startsWith("Read"));
    });
  }
  test("is-read only for texts beginning with Read", () => {
    assert.equal(logic.receiptIsRead("Read by 1/3"), true);
    assert.equal(logic.receiptIsRead("Delivered to all"), false);
    assert.equal(logic.receiptIsRead("Sent"), false);
  });
});

describe("unread divider", () => {
  for (const [value, expected] of [
    [3, "3 unread messages"], [1, "1 unread message"], ["2", "2 unread messages"],
    [undefined, "Unread messages"], [0, "Unread messages"], [null, "Unread messages"], ["x", "Unread messages"],
  ]) test(String(value), () => assert.equal(logic.unreadDividerText(value), expected));
});

// What the transcript's list tells a screen reader it holds.
describe("transcript label", () => {
  for (const [count, expected] of [[0, "0 messages"], [1, "1 message"], [2, "2 messages"], [10000, "10,000 messages"],
    [undefined, "0 messages"], ["x", "0 messages"]]) {
    test(String(count), () => assert.equal(logic.transcriptLabel(count), expected));
  }
});

test("only a full page of history says more may follow", () => {
  assert.deepEqual([0, 1, 299, 300].map(logic.morePagesFollow), [false, false, false, true]);
});

describe("typing line", () => {
  for (const [chat, data, expected] of [
    [group, { typingUsers: ["bo"] }, "bo is typing\u2026"],
    [group, { typingUsers: ["bo", "cy"] }, "bo and cy are typing\u2026"],
    [group, { typingUsers: ["bo", "cy", "di"] }, "3 people are typing\u2026"],
    [group, { typingUsers: [] }, ""],
    [group, { typingUsers: "bo" }, ""],
    [group, {}, ""],
    [direct, { typing: true }, "Annie is typing\u2026"],
    [{ isGroup: false, peer: { id: 5, username: "ann" } }, { typing: true }, "ann is typing\u2026"],
    [{ isGroup: false, peer: null }, { typing: true }, "Buddy is typing\u2026"],
    [direct, { typing: false }, ""],
    [direct, { typing: "yes" }, ""],
  ]) test(`${JSON.stringify(chat.peer ?? chat.group)} ${JSON.stringify(data)}`, () =>
    assert.equal(logic.typingLineText(chat, data), expected));
});

describe("conversation address", () => {
  for (const [chat, type, target] of [
    [group, "group", "77"],
    [{ isGroup: true, group: null }, "group", ""],
    [direct, "dm", 5],
    [{ isGroup: false, peer: null }, "dm", 0],
    [{ isGroup: false, peer: { id: "9" } }, "dm", 9],
  ]) test(JSON.stringify(chat), () => {
    assert.equal(logic.conversationType(chat), type);
    assert.equal(logic.conversationTargetId(chat), target);
    assert.equal(logic.hasTarget(chat), target !== "" && target !== 0);
  });
});

describe("mute", () => {
  test("descriptions", () => {
    const fmt = (d) => d.toISOString();
    assert.equal(logic.muteDescription({ muted: false, forever: true }, fmt), "");
    assert.equal(logic.muteDescription({ muted: true, forever: true }, fmt), "Muted until you turn notifications back on.");
    assert.equal(logic.muteDescription({ muted: true, forever: false, mutedUntil: "2026-03-01T10:00:00.000Z" }, fmt),
      "Muted until 2026-03-01T10:00:00.000Z.");
    assert.equal(logic.muteDescription({ muted: true, forever: false, mutedUntil: "soon" }, fmt), "Notifications muted.");
    assert.equal(logic.muteDescription({ muted: true, forever: false, mutedUntil: null }, fmt), "Notifications muted.");
  });
  test("menu options follow the state", () => {
    assert.deepEqual(logic.muteMenuOptions({ muted: true }), [["Unmute Notifications", "off"]]);
    assert.deepEqual(logic.muteMenuOptions({ muted: false }).map((o) => o[1]), ["1h", "tomorrow", "forever"]);
  });
  test("request bodies in a fixed time zone", () => {
    // TZ is fixed by the runner's environment below; the local times are built with it.
    const at1430 = new Date(2026, 5, 10, 14, 30, 0, 0);
    const hour = logic.muteRequest(direct, "1h", at1430);
    assert.deepEqual(hour, { type: "dm", targetId: 5, mode: "until", until: new Date(2026, 5, 10, 15, 30).toISOString() });
    assert.match(hour.until, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const eve = new Date(2026, 11, 31, 22, 15, 0, 0);
    assert.deepEqual(logic.muteRequest(group, "tomorrow", eve),
      { type: "group", targetId: "77", mode: "until", until: new Date(2027, 0, 1, 8, 0, 0, 0).toISOString() });
    assert.deepEqual(logic.muteRequest(group, "forever"), { type: "group", targetId: "77", mode: "forever" });
    assert.deepEqual(logic.muteRequest(group, "whatever"), { type: "group", targetId: "77", mode: "off" });
  });
  test("14:30 and 31 December in Berlin, written in UTC", () => {
    // A child Node in a fixed time zone, importing the module as shipped.
    const script = `const l = await import(${JSON.stringify(new URL("chat-logic.js", base).href)});
      const d = { isGroup: false, peer: { id: 5 } };
      console.log(JSON.stringify([l.muteRequest(d, "1h", new Date(2026, 0, 15, 14, 30)).until,
        l.muteRequest(d, "tomorrow", new Date(2026, 11, 31, 9, 0)).until]));`;
    const out = execFileSync(process.execPath, ["--preserve-symlinks", "--input-type=module", "-e", script],
      { env: { ...process.env, TZ: "Europe/Berlin" }, encoding: "utf8" });
    assert.deepEqual(JSON.parse(out), ["2026-01-15T14:30:00.000Z", "2027-01-01T07:00:00.000Z"]);
  });
  test("answers and entries", () => {
    assert.deepEqual(logic.muteFromAnswer(undefined), { muted: false, forever: false, mutedUntil: null });
    assert.deepEqual(logic.muteFromAnswer({ muted: 1, forever: 0 }), { muted: true, forever: false, mutedUntil: null });
    assert.deepEqual(logic.muteFromEntry({ muted: true, muteUntil: "x", muteForever: true }),
      { muted: true, forever: true, mutedUntil: "x" });
    assert.equal(logic.muteNotice({ muted: true }), "Conversation notifications muted.");
    assert.equal(logic.muteNotice({ muted: false }), "Conversation notifications restored.");
  });
});

describe("first position", () => {
  const list = { left: 12, top: 40, right: 332, bottom: 640 };
  test("stagger from the list's right edge", () => {
    assert.deepEqual(logic.defaultChatPosition(0, 1400, list), { left: 344, top: 40 });
    assert.deepEqual(logic.defaultChatPosition(2, 1400, list), { left: 388, top: 84 });
  });
  test("the seventh lands on the first", () =>
    assert.deepEqual(logic.defaultChatPosition(6, 1400, list), logic.defaultChatPosition(0, 1400, list)));
  test("kept inside the viewport", () => {
    // 1000 wide: width bounded to 330, left at most 1000 - 330 - 12.
    assert.deepEqual(logic.defaultChatPosition(5, 1000, { left: 300, top: 0, right: 620 }), { left: 658, top: 110 });
    assert.deepEqual(logic.defaultChatPosition(0, 800, { left: 0, top: -50, right: 700 }), { left: 458, top: 12 });
  });
  test("narrow viewport: 0, 0", () => {
    assert.deepEqual(logic.defaultChatPosition(3, 760, list), { left: 0, top: 0 });
    assert.deepEqual(logic.defaultChatPosition(3, 500, list), { left: 0, top: 0 });
  });
});

describe("refresh failures and small texts", () => {
  const gone = "This group is no longer active on this device.";
  const removed = "This identity is no longer a member of the group.";
  for (const [message, last, isGroup, expected] of [
    ["Secure identity is not available on this device.", "", false, "close"],
    ["Conversation NOT FOUND", undefined, true, "close"],
    // a direct conversation shows such a text as a notice; a group window ends
    [gone, undefined, false, "notice"],
    [gone, gone, false, "none"],
    [gone, undefined, true, "ended"],
    [removed, removed, true, "ended"],
    [removed + " ", undefined, true, "notice"],
    ["Other", gone, true, "notice"],
  ]) {
    test(`${message} after ${last}${isGroup ? " (group)" : ""}`,
      () => assert.equal(logic.refreshFailureAction(message, last, isGroup), expected));
  }
  test("messages", () => {
    assert.equal(logic.refreshErrorMessage(new Error("")), "Unknown secure chat history error.");
    assert.equal(logic.refreshErrorMessage(new Error("x")), "x");
    assert.equal(logic.memberStripText([{ username: "ann", role: "owner" }, { username: "bo", role: "member" }]),
      "ann (owner), bo");
    assert.equal(logic.initialGroupStrip({ memberCount: 1 }), "1 members");
    assert.equal(logic.clearChatQuestion(direct), "Clear chat history in ann? This only clears it from your account.");
    assert.equal(logic.clearChatQuestion(group), "Clear chat history in Crew? This only clears it from your account.");
    assert.equal(logic.isNearBottom(440, 100, 600), true);
    assert.equal(logic.isNearBottom(439, 100, 600), false);
  });
});

// A controllable clock and timers.
function clock() {
  const env = { t: 0, timers: new Map(), next: 1, sent: [], signed: true };
  env.now = () => env.t;
  env.signedIn = () => env.signed;
  env.report = (active) => env.sent.push([env.t, active]);
  env.setTimer = (fn, ms) => { const id = env.next++; env.timers.set(id, [env.t + ms, fn]); return id; };
  env.clearTimer = (id) => env.timers.delete(id);
  env.advance = (to) => {
    for (;;) {
      const due = [...env.timers].filter(([, [at]]) => at <= to).sort((a, b) => a[1][0] - b[1][0])[0];
      if (!due) break;
      env.timers.delete(due[0]);
      env.t = due[1][0];
      due[1][1]();
    }
    env.t = to;
  };
  return env;
}
const record = (chat) => ({ ...chat, typingActive: false, typingStopTimer: null, lastTypingSentAt: 0 });

describe("typing reports", () => {
  test("five seconds of typing: true about every 1.4 s, one false 2.8 s after the last change", () => {
    const env = clock();
    const chat = record(direct);
    env.t = 10000;
    for (let t = 10000; t <= 15000; t += 100) {
      env.advance(t);
      logic.scheduleTyping(chat, true, env);
    }
    env.advance(30000);
    assert.deepEqual(env.sent, [[10000, true], [11400, true], [12800, true], [14200, true], [17800, false]]);
    assert.equal(chat.typingActive, false);
  });
  test("emptying and leaving send false at once, once", () => {
    const env = clock();
    const chat = record(group);
    env.t = 5000;
    logic.scheduleTyping(chat, true, env);
    env.advance(5500);
    logic.scheduleTyping(chat, false, env);
    logic.stopTyping(chat, env);
    env.advance(20000);
    assert.deepEqual(env.sent, [[5000, true], [5500, false]]);
  });
  for (const chat of [{ isGroup: false, peer: { id: 0 } }, { isGroup: true, group: null }, { isGroup: true, group: { id: "" } }]) {
    test(`no target ${JSON.stringify(chat)} sends nothing`, () => {
      const env = clock();
      const r = record(chat);
      env.t = 5000;
      logic.scheduleTyping(r, true, env);
      env.advance(20000);
      assert.deepEqual(env.sent, []);
    });
  }
  test("nobody signed in sends nothing", () => {
    const env = clock();
    env.signed = false;
    env.t = 5000;
    logic.scheduleTyping(record(direct), true, env);
    env.advance(20000);
    assert.deepEqual(env.sent, []);
  });
});
