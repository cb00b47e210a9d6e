// The views that other modules of the page own (sign-in, the own area,
// settings and sounds, the lists, window chrome and geometry, sections,
// menus, palettes, conversations).
// Each is inert until its module registers itself here, so this module
// calls them by name without importing them.

const noop = () => {};

export const hooks = {
  // sign-in views
  showAuthView: noop,
  // the own area of the buddy list
  updateAwayUi: noop,
  // settings and sounds
  applySettings: noop,
  toggleMuteAll: noop,
  fillSoundSelects: noop,
  loadSoundChoices: async () => {},
  playSound: noop,
  // the lists of a refresh, in the order they render
  renderPendingRequests: noop,
  renderRoster: noop,
  renderGroups: noop,
  renderBlocked: noop,
  renderProofPeerOptions: noop,
  renderHistoryPicker: noop,
  // identity, diagnostics, groups
  refreshIdentitySettings: noop,
  refreshDiagnostics: async () => {},
  refreshOwnContactInvite: async () => {},
  renderGroupPicker: noop,
  // buddy-list sections
  wireCollapsibleSections: noop,
  restoreSectionStates: noop,
  // menus and emoticon palettes
  closeActionMenu: noop,
  closeEmoticonPalettes: noop,
  // conversations
  closeAllChats: noop,
  closeChat: noop,
  openDirectChat: noop,
  openGroupChat: noop,
  refreshOpenChats: async () => {},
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
