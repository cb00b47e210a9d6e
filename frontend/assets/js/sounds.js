// The sounds: the catalogue of choices (the state's part "sounds", which
// the settings window's selects follow, read as a session is entered),
// playing one at its loudness, and a refresh's notices (each a toast and
// its sound).

import { els } from "./dom.js";
import * as logic from "./settings-logic.js";
import { own, state, subscribe } from "./state.js";
import { toast } from "./views.js";

const writeSounds = own("sounds");
// "None" alone until the catalogue is read.
writeSounds({ soundChoices: [logic.NO_SOUND_CHOICE] }, null);

// The catalogue's text, read once a page (null when there is none).
let catalogue = null;

function readCatalogue() {
  catalogue ??= fetch(logic.CATALOG_PATH, { cache: "no-store" })
    .then((response) => (response.ok ? response.text() : null))
    .catch(() => null);
  return catalogue;
}

// Starts reading the catalogue, so that entering a session need not wait
// for it.
export function prefetchSoundChoices() {
  readCatalogue();
}

export async function loadSoundChoices() {
  const text = await readCatalogue();
  // no catalogue: "None" alone
  const choices = text === null ? [logic.NO_SOUND_CHOICE] : logic.soundChoicesFrom(text);
  await writeSounds({ soundChoices: choices });
}

function slider(key) {
  const input = els.settingsForm?.elements?.namedItem(key);
  return input && input.nodeType === 1 && input.type === "range" ? input : null;
}

// The loudness of a kind of sound: the settings window's slider while there
// is one, else the setting.
export function soundVolume(kind = "incoming") {
  return logic.soundVolume(kind, state.settings, (key) => {
    const input = slider(key);
    return input ? input.value : null;
  });
}

// Plays one sound file; each play its own element, so sounds overlap.
export function playSound(file, kind = "incoming", force = false) {
  if (!logic.soundAllowed(file, state.settings, force)) return null;
  const audio = new Audio(logic.soundPath(file));
  audio.volume = soundVolume(kind);
  const refused = () => toast(logic.SOUND_FAILED);
  try {
    const started = audio.play();
    if (started && typeof started.catch === "function") started.catch(refused);
  } catch {
    refused();
  }
  return audio;
}

export function bindSounds() {
  subscribe("session", ({ phase }) => (phase === "entering" ? loadSoundChoices() : undefined));
  subscribe("lists", ({ notices }) => {
    for (const notice of notices ?? []) {
      toast(notice.text);
      playSound(state.settings?.[notice.sound], notice.kind);
    }
  });
}
