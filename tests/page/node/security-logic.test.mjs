// The security views' and group dialogs' DOM-free decisions, imported from
// frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const logic = await import(new URL("security-logic.js", base));

const HEX64 = "0123456789abcdef".repeat(4);

describe("short hashes and evidence values", () => {
  const hashes = [
    [undefined, "\u2014"],
    [null, "\u2014"],
    ["", "\u2014"],
    ["a".repeat(24), "a".repeat(24)],
    ["b".repeat(25), "b".repeat(12) + "\u2026" + "b".repeat(8)],
    [HEX64, "0123456789ab\u202689abcdef"],
  ];
  for (const [value, shown] of hashes) {
    test(`shortHash ${JSON.stringify(value)}`, () => assert.equal(logic.shortHash(value), shown));
  }
  const values = [[null, "\u2014"], [undefined, "\u2014"], ["", "\u2014"], [0, "0"], [false, "false"], [" ", " "], [443, "443"]];
  for (const [value, shown] of values) {
    test(`setDiag ${JSON.stringify(value)}`, () => assert.equal(logic.diagText(value), shown));
  }
});

const rowsOf = (answer) => Object.fromEntries(logic.evidenceRows(answer).map(([id, value]) => [id, logic.diagText(value)]));

describe("the evidence of a diagnostics answer", () => {
  const full = {
    appVersion: "1.2.3",
    lumerk: {
      listenerPort: 40123, startupError: "", status: "Lumerk online (relay)", publicInternetReady: true,
      privateRouteActive: true, privateRouteFingerprint: "rt-55aa", dhtReads: 12, dhtWrites: 4, dhtFailures: 1,
      txAppMessages: 9, txFailures: 3, rxAppMessages: 7, lastTxPayloadSha256: HEX64, lastRxPayloadSha256: "ab12",
    },
    secure: {
      lastPeerRouteError: "peer 4 unreachable", ownRendezvousRecordKey: "k".repeat(40),
      lastRendezvousPublishedAt: "2026-12-28T03:00:00Z", lastRouteDiscoverySource: "dht",
      cachedRendezvousRecords: 2, lastRouteRegisteredAt: "2026-12-28T03:00:01Z", authenticatedDecrypts: 30,
      decryptFailures: 0, deliveredRecipients: 28, pendingDeliveries: 1, failedDeliveries: 2, retries: 5, quarantine: 0,
    },
    runtime: { centralServerDependency: false },
    logFile: "/home/ann/.local/state/tarnwick.messenger/tarnwick-messenger.log",
  };

  test("a full answer, in the order written", () => {
    const rows = logic.evidenceRows(full);
    assert.deepEqual(rows.map(([id]) => id).slice(0, 4), ["appVersionGeneral", "appVersionRoster", "diagAppVersion", "diagLumerkPort"]);
    assert.equal(rows.length, 27);
    assert.deepEqual(rowsOf(full), {
      appVersionGeneral: "v1.2.3", appVersionRoster: "v1.2.3", diagAppVersion: "1.2.3", diagLumerkPort: "40123",
      diagLumerkStartupError: "None", diagPeerRouteError: "peer 4 unreachable", diagLumerkState: "Lumerk online (relay)",
      diagRoute: "rt-55aa", diagDhtRecord: "k".repeat(32) + "\u2026", diagDhtPublished: "2026-12-28T03:00:00Z",
      diagRouteDiscovery: "dht", diagDhtRw: "12 / 4", diagDhtFailures: "1", diagDhtCached: "2",
      diagRegistration: "2026-12-28T03:00:01Z", diagTx: "9 (3 failed)", diagRx: "7", diagDecrypts: "30",
      diagDecryptFailures: "0", diagAcks: "28", diagPending: "1 / 2", diagRetries: "5", diagQuarantine: "0",
      diagLastTxHash: "0123456789ab\u202689abcdef", diagLastRxHash: "ab12", diagCentralDependency: "NONE",
      diagLogFile: "/home/ann/.local/state/tarnwick.messenger/tarnwick-messenger.log",
    });
  });

  test("an empty answer gives every fallback", () => {
    for (const answer of [{}, null, "not an object"]) {
      assert.deepEqual(rowsOf(answer), {
        appVersionGeneral: "v1.0.0", appVersionRoster: "v1.0.0", diagAppVersion: "1.0.0", diagLumerkPort: "\u2014",
        diagLumerkStartupError: "None", diagPeerRouteError: "None", diagLumerkState: "Lumerk not ready",
        diagRoute: "INACTIVE", diagDhtRecord: "Not published", diagDhtPublished: "Not published this session",
        diagRouteDiscovery: "No route lookup yet", diagDhtRw: "0 / 0", diagDhtFailures: "0", diagDhtCached: "0",
        diagRegistration: "Not registered this session", diagTx: "0", diagRx: "0", diagDecrypts: "0",
        diagDecryptFailures: "0", diagAcks: "0", diagPending: "0 / 0", diagRetries: "0", diagQuarantine: "0",
        diagLastTxHash: "\u2014", diagLastRxHash: "\u2014", diagCentralDependency: "UNEXPECTED",
        diagLogFile: "\u2014",
      });
    }
  });

  test("a partial answer", () => {
    const rows = rowsOf({
      lumerk: { publicInternetReady: true, privateRouteActive: true, txAppMessages: 5, txFailures: 0, dhtReads: 3 },
      secure: { ownRendezvousRecordKey: "r".repeat(32) },
      runtime: {},
    });
    assert.equal(rows.diagLumerkState, "Lumerk online");
    assert.equal(rows.diagRoute, "ACTIVE", "an active route without a fingerprint");
    assert.equal(rows.diagTx, "5", "no failures: the sent count alone");
    assert.equal(rows.diagDhtRw, "3 / 0");
    assert.equal(rows.diagDhtRecord, "r".repeat(32), "32 characters show whole");
    assert.equal(rows.diagCentralDependency, "UNEXPECTED", "a missing centralServerDependency");
    assert.equal(rowsOf({ runtime: { centralServerDependency: 0 } }).diagCentralDependency, "UNEXPECTED");
    assert.equal(logic.diagnosticsFailure("bridge gone"), "Diagnostics unavailable: bridge gone");
  });
});

describe("the proof", () => {
  const cy = { id: 2, username: "cy", status: "online" };
  const di = { id: 3, username: "di", status: "away", alias: "Dee" };
  const bob = { id: 1, username: "bob", status: "offline" };

  test("the buddy choice", () => {
    assert.deepEqual(logic.proofPeerOptions([bob, cy, di]), [{ value: "2", text: "cy" }, { value: "3", text: "di" }]);
    assert.deepEqual(logic.proofPeerOptions([bob, { ...cy, status: "offline" }]),
      [{ value: "1", text: "bob (offline)" }, { value: "2", text: "cy (offline)" }]);
    assert.deepEqual(logic.proofPeerOptions([]), []);
    assert.deepEqual(logic.proofPeerOptions(null), []);
  });

  test("the report of a passing answer, line by line", () => {
    const answer = {
      ok: true, result: "LUMERK DHT DISCOVERY + E2EE ROUND TRIP VERIFIED", peerUsername: "cy", centralServerDependency: false,
      routeDiscoverySource: "dht", dhtRendezvousRecordsUsed: 1, dhtLookupObserved: true, dhtReadsDuringProof: 2,
      routeCount: 1, lumerkTxObserved: true, lumerkTxAppMessagesDuringProof: 1, lumerkRxObserved: true,
      lumerkRxAppMessagesDuringProof: 1, responseReceived: true, ciphertextMatch: true, txCiphertextSha256: HEX64,
      peerReceivedCiphertextSha256: HEX64, plaintextMatch: true, txPlaintextSha256: "f".repeat(64),
      peerDecryptedPlaintextSha256: "f".repeat(64),
    };
    assert.deepEqual(logic.proofReport(answer, 2), [
      "LUMERK DHT DISCOVERY + E2EE ROUND TRIP VERIFIED",
      "Peer: cy",
      "Central server dependency: NONE (PASS)",
      "Route discovery source: dht",
      "Lumerk DHT rendezvous records used: 1",
      "Actual Lumerk DHT read observed: PASS (2)",
      "Lumerk routes used: 1",
      "Actual Lumerk AppMessage TX observed: PASS (1)",
      "Actual Lumerk AppMessage RX observed: PASS (1)",
      "Challenge response received: PASS",
      "Ciphertext hash match: PASS",
      `  TX:   ${HEX64}`,
      `  Peer: ${HEX64}`,
      "Decrypted random challenge hash match: PASS",
      `  TX:   ${"f".repeat(64)}`,
      `  Peer: ${"f".repeat(64)}`,
      "Central-server network calls during DHT lookup + transport: 0 (not present in runtime)",
    ]);
  });

  test("the report of a failing answer, line by line", () => {
    assert.deepEqual(logic.proofReport({ ok: false, dhtLookupObserved: true, lumerkTxObserved: false }, 3), [
      "FAILED",
      "Peer: 3",
      "Central server dependency: UNEXPECTED",
      "Route discovery source: \u2014",
      "Lumerk DHT rendezvous records used: 0",
      "Actual Lumerk DHT read observed: PASS (0)",
      "Lumerk routes used: 0",
      "Actual Lumerk AppMessage TX observed: FAIL",
      "Actual Lumerk AppMessage RX observed: FAIL",
      "Challenge response received: FAIL",
      "Ciphertext hash match: FAIL",
      "  TX:   \u2014",
      "  Peer: \u2014",
      "Decrypted random challenge hash match: FAIL",
      "  TX:   \u2014",
      "  Peer: \u2014",
      "Central-server network calls during DHT lookup + transport: 0 (not present in runtime)",
    ]);
    assert.equal(logic.proofReport({ ok: true }, 3)[0], "VERIFIED");
    assert.equal(logic.proofReport({ result: "SECURE TRANSPORT PROOF FAILED", ok: true }, 3)[0], "SECURE TRANSPORT PROOF FAILED");
  });

  test("the failure report", () => {
    assert.deepEqual(logic.proofFailureReport("No live Lumerk route for that buddy."),
      ["SECURE TRANSPORT PROOF FAILED", "No live Lumerk route for that buddy."]);
  });
});

describe("safety-code texts", () => {
  const answer = { username: "cy", safetyCode: "12345 67890", verified: false };
  const explanation = "cy safety code:\n\n12345 67890\n\nOptional verification: compare this code with the other person over a separate trusted channel or in person.\nBoth devices must show the same code. Messaging already uses the pinned first-seen identity.";

  test("a buddy", () => {
    assert.equal(logic.peerSafetyExplanation(answer), explanation);
    assert.equal(logic.peerVerifiedMessage(answer), `${explanation}\n\n\u2713 This identity is verified on this device.`);
    assert.equal(logic.peerVerifyQuestion(answer), `${explanation}\n\nDo the codes match exactly?`);
    assert.equal(logic.peerVerifiedNotice({ username: "cy" }), "cy verified for end-to-end encrypted messages.");
  });

  test("a group's members and the closing count", () => {
    const missing = { id: 4, username: "eve", verified: false, missingIdentity: true };
    const verified = { id: 5, username: "fay", verified: true, safetyCode: "111", fingerprint: "aa" };
    const open = { id: 6, peerId: 16, username: "gil", verified: false, safetyCode: "222", fingerprint: "bb" };
    assert.deepEqual([missing, verified, open].map(logic.memberStep), ["missing", "skip", "ask"]);
    assert.equal(logic.memberStep({ username: "x", verified: true }), "missing", "no code counts as missing");
    assert.equal(logic.memberMissingText(missing),
      "eve: secure identity is not available yet. They must sign in with the secure desktop client first.");
    assert.equal(logic.memberQuestion(open),
      "gil safety code:\n\n222\n\nOptional verification: compare this code with that member over a separate trusted channel or in person.\n\nDo the codes match exactly?");
    assert.deepEqual([logic.memberPeerId(open), logic.memberPeerId(verified)], [16, 5]);
    assert.equal(logic.groupClosingNotice([missing, verified, open]), "2 group member identities are not manually verified (optional).");
    assert.equal(logic.groupClosingNotice([missing, verified]), "1 group member identity is not manually verified (optional).");
    assert.equal(logic.groupClosingNotice([verified]), "All available group identities are manually verified.");
    assert.deepEqual(logic.groupMembersOf({ members: "nope" }), []);
    assert.deepEqual(logic.groupMembersOf(null), []);
  });
});

describe("group creation and the members dialog", () => {
  test("checklist rows", () => {
    assert.deepEqual(logic.memberOption({ id: 3, username: "di", alias: "  Dee " }),
      { value: "3", text: "Dee", title: "Tarnwick identity: di" });
    assert.deepEqual(logic.memberOption({ id: 2, username: "cy", alias: "   " }), { value: "2", text: "cy", title: null });
    assert.deepEqual(logic.memberOption({ id: 9 }), { value: "9", text: "Buddy", title: null });
  });

  test("the created texts", () => {
    const table = [[undefined, "Group created."], [0, "Group created."], [1, "Group created. 1 member is waiting for delivery."],
      [3, "Group created. 3 members are waiting for delivery."], ["2", "Group created. 2 members are waiting for delivery."]];
    for (const [pending, shown] of table) assert.equal(logic.groupCreatedText(pending), shown);
  });

  test("who owns, who is removable, labels", () => {
    const me = { id: 7 };
    assert.equal(logic.isGroupOwner({ role: "owner" }, me), true);
    assert.equal(logic.isGroupOwner({ role: "member", ownerUserId: "7" }, me), true);
    assert.equal(logic.isGroupOwner({ role: "member", ownerUserId: 8 }, me), false);
    assert.equal(logic.isGroupOwner({ role: "member" }, me), false);
    assert.equal(logic.memberRemovable({ id: 8, role: "member" }, me), true);
    assert.equal(logic.memberRemovable({ id: 8, role: "owner" }, me), false);
    assert.equal(logic.memberRemovable({ id: "7", role: "member" }, me), false);
    assert.equal(logic.memberLabel({ username: "ann", role: "owner", bootstrapPending: true }), "ann (owner) (pending)");
    assert.equal(logic.memberLabel({ username: "cy", role: "member", bootstrapPending: false }), "cy");
    assert.equal(logic.removeQuestion({ username: "cy" }, { name: "Weekend" }), 'Remove cy from "Weekend"?');
    assert.equal(logic.removedNotice({ username: "cy" }, { name: "Weekend" }), "cy removed from Weekend.");
  });

  test("eligible buddies and the added notice", () => {
    const roster = [{ id: 2 }, { id: 3 }, { id: 4 }];
    assert.deepEqual(logic.eligibleBuddies(roster, [{ id: "2" }, { id: 3 }]), [{ id: 4 }]);
    const group = { name: "Weekend" };
    assert.equal(logic.addedNotice({ added: 2, pendingBootstrapCount: 1 }, 2, group),
      "2 buddies added to Weekend. 1 waiting for delivery.");
    assert.equal(logic.addedNotice({ added: 1 }, 3, group), "1 buddy added to Weekend.");
    assert.equal(logic.addedNotice({}, 3, group), "3 buddies added to Weekend.");
    assert.equal(logic.addedNotice(null, 1, group), "1 buddy added to Weekend.");
  });
});
