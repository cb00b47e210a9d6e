// The views that other modules of the page own (session and polling,
// settings, window chrome and geometry, sections, menus, palettes, ...).
// Each is inert until its module registers itself here, so this module
// calls them by name without importing them.

const noop = () => {};

export const hooks = {
  // session and polling
  initSession: null, // set by the page start to the signed-out view until the session module lands
  recordLocalActivity: noop,
  bindActivityListeners: noop,
  // settings and sounds
  applySettings: noop,
  toggleMuteAll: noop,
  // identity, diagnostics, groups
  refreshIdentitySettings: noop,
  refreshDiagnostics: async () => {},
  renderGroupPicker: noop,
  // buddy-list sections
  wireCollapsibleSections: noop,
  restoreSectionStates: noop,
  // menus and emoticon palettes
  closeActionMenu: noop,
  closeEmoticonPalettes: noop,
  // conversations
  closeAllChats: noop,
  // window chrome and in-page geometry
  enableDrag: noop,
  bindNativeWindowChrome: noop,
  applyV043CompactGeometryOnce: noop,
  restoreWindowGeometry: noop,
  watchWindowGeometry: noop,
  saveWindowGeometry: noop,
  bringToFront: noop,
  clampWindow: noop,
};

export function registerHooks(implementations) {
  for (const [name, fn] of Object.entries(implementations)) {
    if (!(name in hooks)) throw new Error(`unknown page hook ${name}`);
    if (typeof fn !== "function") throw new Error(`page hook ${name} is not a function`);
    hooks[name] = fn;
  }
}
