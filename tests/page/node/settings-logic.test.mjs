// The settings window's DOM-free decisions, imported from frontend/ as shipped.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const base = process.env.PAGE_JS
  ? new URL(`file://${process.env.PAGE_JS.replace(/\/?$/, "/")}`)
  : new URL("../../../frontend/assets/js/", import.meta.url);
const logic = await import(new URL("settings-logic.js", base));
const { defaultLocalSettings } = await import(new URL("session-logic.js", base));

describe("readable sound names", () => {
  const table = [
    ["123456-buddy_signon.wav", "Buddy Sign On"],
    ["123456-buddy_signon.WAV", "Buddy Sign On"],
    ["00042-door.Mp3", "Door"],
    ["555555555 chime.ogg", "Chime"],
    ["12345_-_bell.m4a", "Bell"],
    ["1234-ring.wav", "1234 Ring"],
    ["1234567890-ring.wav", "1234567890 Ring"],
    ["123456door.wav", "123456door"],
    ["incomingMessage.mp3", "Incoming Message"],
    ["v3Beta.wav", "V3 Beta"],
    ["im-alert.wav", "IM Alert"],
    ["new_sms.mp3", "New SMS"],
    ["ui.click.wav", "UI Click"],
    ["open_url.wav", "Open URL"],
    ["buddy-logoff.wav", "Buddy Log Off"],
    ["buddy-logon.wav", "Buddy Log On"],
    ["buddy-signoff.wav", "Buddy Sign Off"],
    ["--my...__ bell  .flac", "My Bell Flac"],
    ["aBC.wav", "A BC"],
    ["sound.wav.mp3", "Sound Wav"],
    ["", ""],
  ];
  for (const [file, label] of table) {
    test(JSON.stringify(file), () => assert.equal(logic.prettySoundName(file), label));
  }
});

describe("loudness", () => {
  const noSlider = () => null;
  const sliders = (values) => (key) => (key in values ? values[key] : null);
  const table = [
    ["a kind reads its stored setting", "outgoing", { volumeOutgoing: 40 }, noSlider, 0.4],
    ["each kind its own key", "buddyOffline", { volumeBuddyOffline: 10, volumeIncoming: 90 }, noSlider, 0.1],
    ["an unknown kind is incoming", "chime", { volumeIncoming: 20 }, noSlider, 0.2],
    ["the default kind is incoming", undefined, { volumeIncoming: 30 }, noSlider, 0.3],
    ["a kind prefers the stored value to the slider", "incoming", { volumeIncoming: 30 },
      sliders({ volumeIncoming: "90" }), 0.3],
    ["a volume key prefers its slider", "volumeIncoming", { volumeIncoming: 30 },
      sliders({ volumeIncoming: "90" }), 0.9],
    ["a volume key without a slider reads the setting", "volumeBuddyOnline", { volumeBuddyOnline: 55 }, noSlider, 0.55],
    ["nothing stored: the slider", "incoming", {}, sliders({ volumeIncoming: "45" }), 0.45],
    ["nothing at all: 75", "incoming", null, noSlider, 0.75],
    ["not a number: 75", "incoming", { volumeIncoming: "loud" }, noSlider, 0.75],
    ["an empty text: 75", "incoming", { volumeIncoming: "" }, noSlider, 0.75],
    ["infinite: 75", "incoming", { volumeIncoming: Infinity }, noSlider, 0.75],
    ["a numeric text counts", "incoming", { volumeIncoming: "60" }, noSlider, 0.6],
    ["clamped above", "incoming", { volumeIncoming: 250 }, noSlider, 1],
    ["clamped below", "incoming", { volumeIncoming: -5 }, noSlider, 0],
    ["zero is silent", "incoming", { volumeIncoming: 0 }, noSlider, 0],
  ];
  for (const [name, kind, settings, slider, gain] of table) {
    test(name, () => assert.equal(logic.soundVolume(kind, settings, slider), gain));
  }
  test("percentage outputs", () => {
    assert.equal(logic.volumeOutputText("75"), "75%");
    assert.equal(logic.volumeOutputText(32.6), "33%");
  });
});

describe("whether a sound plays", () => {
  const on = { soundsEnabled: true, muteAll: false };
  const table = [
    ["sounds on", "a.mp3", on, false, true],
    ["sounds off", "a.mp3", { soundsEnabled: false }, false, false],
    ["settings not known yet", "a.mp3", null, false, false],
    ["everything muted", "a.mp3", { soundsEnabled: true, muteAll: true }, false, false],
    ["none", "none", on, false, false],
    ["empty", "", on, false, false],
    ["not a text", undefined, on, false, false],
    ["a preview with sounds off", "a.mp3", { soundsEnabled: false, muteAll: true }, true, true],
    ["a preview of none", "none", on, true, false],
  ];
  for (const [name, file, settings, force, plays] of table) {
    test(name, () => assert.equal(logic.soundAllowed(file, settings, force), plays));
  }
  test("the path encodes the file name", () => {
    assert.equal(logic.soundPath("12 a&b#?.mp3"), "./assets/sounds/12%20a%26b%23%3F.mp3");
  });
});

describe("the sound catalogue and selects", () => {
  const none = ["none", "None"];
  const table = [
    ["with a byte-order mark", "\uFEFF{\r\n\"sounds\": [{\"file\": \"1.mp3\", \"label\": \"One\"}]}\r\n",
      [none, ["1.mp3", "One"]]],
    ["catalogue order kept", "{\"sounds\": [{\"file\": \"b.mp3\", \"label\": \"B\"}, {\"file\": \"a.mp3\", \"label\": \"A\"}]}",
      [none, ["b.mp3", "B"], ["a.mp3", "A"]]],
    ["no label: the readable name", "{\"sounds\": [{\"file\": \"123456-door_bell.mp3\"}]}",
      [none, ["123456-door_bell.mp3", "Door Bell"]]],
    ["entries without a file skipped", "{\"sounds\": [{\"label\": \"x\"}, 3, null, {\"file\": \"\"}, {\"file\": \"none\"}]}",
      [none]],
    ["not JSON", "<html>404</html>", [none]],
    ["no array", "{\"sounds\": {\"file\": \"a.mp3\"}}", [none]],
    ["no sounds member", "{}", [none]],
    ["not an object", "[1, 2]", [none]],
    ["empty", "", [none]],
  ];
  for (const [name, text, choices] of table) {
    test(name, () => assert.deepEqual(logic.soundChoicesFrom(text), choices));
  }
  const choices = [none, ["a.mp3", "A"]];
  test("a listed file is chosen as it stands", () => {
    assert.deepEqual(logic.soundSelectOptions(choices, "a.mp3"), { options: choices, value: "a.mp3" });
  });
  test("a file not listed is added once, marked missing", () => {
    const { options, value } = logic.soundSelectOptions(choices, "123456-buddy_signon.wav");
    assert.equal(value, "123456-buddy_signon.wav");
    assert.deepEqual(options.slice(2), [["123456-buddy_signon.wav", "Buddy Sign On (missing)"]]);
    assert.equal(options.length, 3);
  });
  test("empty or missing is none", () => {
    assert.deepEqual(logic.soundSelectOptions(choices, ""), { options: choices, value: "none" });
    assert.deepEqual(logic.soundSelectOptions([none], undefined), { options: [none], value: "none" });
  });
});

describe("the settings in the form and back", () => {
  test("seventeen keys, the fallback's keys", () => {
    assert.equal(logic.SETTINGS_KEYS.length, 17);
    assert.deepEqual([...logic.SETTINGS_KEYS].sort(), Object.keys(defaultLocalSettings()).sort());
  });
  const table = [
    ["volumeIncoming", {}, 75], ["volumeIncoming", { volumeIncoming: 20 }, 20],
    ["idleMinutes", {}, 10], ["idleMinutes", { idleMinutes: 30 }, 30],
    ["messageRetentionDays", {}, 0], ["messageRetentionDays", { messageRetentionDays: 7 }, 7],
    ["soundOutgoing", {}, "none"], ["soundOutgoing", { soundOutgoing: "" }, "none"],
    ["soundOutgoing", { soundOutgoing: "a.mp3" }, "a.mp3"],
    ["muteAll", { muteAll: 1 }, true], ["muteAll", {}, false],
  ];
  for (const [key, settings, value] of table) {
    test(`${key} from ${JSON.stringify(settings)}`, () => assert.equal(logic.controlValue(key, settings), value));
  }
  test("the save body carries every key with its type", () => {
    const raw = { idleMinutes: "15", messageRetentionDays: "90", soundIncoming: "a.mp3", soundOutgoing: "" };
    const body = logic.settingsBody((key, kind) => (kind === "boolean" ? key === "muteAll" : raw[key] ?? "40"));
    assert.deepEqual(Object.keys(body), logic.SETTINGS_KEYS);
    assert.equal(body.muteAll, true);
    assert.equal(body.alertsEnabled, false);
    assert.equal(body.idleMinutes, 15);
    assert.equal(body.messageRetentionDays, 90);
    assert.equal(body.volumeBuddyOffline, 40);
    assert.equal(body.soundIncoming, "a.mp3");
    assert.equal(body.soundOutgoing, "none");
  });
});

describe("clearing history", () => {
  test("entries: buddies by display name, then groups", () => {
    const entries = logic.historyEntries(
      [{ id: 3, username: "di", alias: " Dee " }, { id: 2, username: "cy" }, null],
      [{ id: "12", name: "Weekend" }]);
    assert.deepEqual(entries, [
      { type: "dm", targetId: 3, text: "Buddy: Dee" },
      { type: "dm", targetId: 2, text: "Buddy: cy" },
      { type: "group", targetId: 12, text: "Group: Weekend" },
    ]);
    assert.deepEqual(logic.historyEntries([], undefined), []);
  });
  test("only the two types with a finite id above 0", () => {
    const chats = logic.historyTargets([
      { type: "dm", targetId: "2" }, { type: "group", targetId: "12" }, { type: "channel", targetId: "4" },
      { type: "dm", targetId: "0" }, { type: "dm", targetId: "-3" }, { type: "dm", targetId: "NaN" },
      { type: "group", targetId: "" }, { type: "dm", targetId: "Infinity" }, { type: "dm", targetId: undefined },
    ]);
    assert.deepEqual(chats, [{ type: "dm", targetId: 2 }, { type: "group", targetId: 12 }]);
  });
  test("the question", () => {
    assert.equal(logic.historyQuestion(1),
      "Clear encrypted local message history for this conversation? Other participants' local copies are not affected.");
    assert.equal(logic.historyQuestion(3),
      "Clear encrypted local message history for these 3 conversations? Other participants' local copies are not affected.");
  });
  const results = [[1, "1 local message record removed."], [0, "0 local message records removed."],
    [5, "5 local message records removed."], [undefined, "0 local message records removed."]];
  for (const [deleted, tail] of results) {
    test(`result for ${deleted}`, () => assert.equal(logic.historyResult(deleted), `History cleared. ${tail}`));
  }
});

describe("updates", () => {
  test("an update available", () => {
    assert.deepEqual(logic.updateCheckOutcome({ available: true, currentVersion: "1.2.0", version: "1.3.0" }),
      { versionRow: "v1.2.0", status: "Version 1.3.0 is available.", offer: "1.3.0" });
  });
  test("up to date; a missing current version reads 1.0.0", () => {
    assert.deepEqual(logic.updateCheckOutcome({ available: false }),
      { versionRow: "v1.0.0", status: "Tarnwick Messenger is up to date.", offer: null });
    assert.equal(logic.updateCheckOutcome(null).offer, null);
  });
  test("installed and failure texts", () => {
    assert.equal(logic.updateInstalledText({ version: "1.3.0" }), "Version 1.3.0 installed. Restarting\u2026");
    assert.equal(logic.failureText(new Error(""), logic.UPDATE_CHECK_FAILED), "Update check failed.");
    assert.equal(logic.failureText("", logic.UPDATE_INSTALL_FAILED), "Update installation failed.");
    assert.equal(logic.failureText(new Error("Signature invalid."), "x"), "Signature invalid.");
  });
});

describe("the identity pane", () => {
  const table = [
    ["a mismatch first, even when short", "short", "other", "Backup passphrases do not match."],
    ["11 units", "abcdefghijk", "abcdefghijk", "Backup passphrase must be at least 12 characters."],
    ["12 units", "abcdefghijkl", "abcdefghijkl", null],
    ["a non-BMP character counts 2", "abcdefghij\u{1F600}", "abcdefghij\u{1F600}", null],
    ["11 code points in 12 units", "abcdefghi\u{1F600}x", "abcdefghi\u{1F600}x", null],
    ["10 ASCII and one BMP character: 11", "abcdefghij\u00E9", "abcdefghij\u00E9", "Backup passphrase must be at least 12 characters."],
    ["spaces count as typed", "            ", "            ", null],
  ];
  for (const [name, passphrase, confirmation, refusal] of table) {
    test(name, () => assert.equal(logic.backupPassphraseError(passphrase, confirmation), refusal));
  }
  test("sent texts", () => {
    assert.equal(logic.identitySentText({ message: "", fingerprint: "" }), "Identity sent. Fingerprint: \u2014");
    assert.equal(logic.identitySentText({ message: "Encrypted identity transfer sent over Lumerk.", fingerprint: "ab12" }),
      "Encrypted identity transfer sent over Lumerk. Fingerprint: ab12");
  });
  test("generated texts", () => {
    assert.equal(logic.backupGeneratedText({ username: "ann" }, { username: "bob" }), "Encrypted backup generated for ann.");
    assert.equal(logic.backupGeneratedText({}, { username: "bob" }), "Encrypted backup generated for bob.");
    assert.equal(logic.backupGeneratedText(null, null), "Encrypted backup generated for identity.");
  });
  test("the card", () => {
    assert.deepEqual(logic.identityCardTexts(null, null), { name: "\u2014", fingerprint: "\u2014" });
    assert.deepEqual(logic.identityCardTexts({ username: "ann" }, { fingerprint: "a1" }), { name: "ann", fingerprint: "a1" });
  });
});
