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

export async function loadSoundChoices() {
  let choices = [logic.NO_SOUND_CHOICE];
  try {
    const response = await fetch(logic.CATALOG_PATH, { cache: "no-store" });
    if (response.ok) choices = logic.soundChoicesFrom(await response.text());
  } catch {
    // no catalogue: "None" alone
  }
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
