// The page's window mode, read once from its address. No DOM access here:
// Node's tests import this module as shipped.

export const DESKTOP_MODES = Object.freeze(["roster", "chat", "settings", "group-create"]);

// Reads `desktop`, `kind` and `id` from a query string ("?desktop=chat&...");
// a missing parameter reads as the empty text.
export function readPageParams(search) {
  const query = new URLSearchParams(typeof search === "string" ? search : "");
  const desktopMode = query.get("desktop") ?? "";
  const desktopKind = query.get("kind") ?? "";
  const desktopTargetId = query.get("id") ?? "";
  const isDesktopShell = DESKTOP_MODES.includes(desktopMode);
  // The roster window owns notifications; so does a page in no window mode
  // (including an unknown one).
  const ownsDesktopNotifications = desktopMode === "roster" || !isDesktopShell;
  return { desktopMode, desktopKind, desktopTargetId, isDesktopShell, ownsDesktopNotifications };
}

// The body classes of a window mode; none outside the four modes.
export function desktopBodyClasses(params) {
  if (!params.isDesktopShell) return [];
  return ["desktop-shell-mode", `desktop-${params.desktopMode}-mode`];
}

// Which of the static windows the signed-in view shows in a mode. An unknown
// mode shows none of them.
export function signedInWindows(desktopMode) {
  switch (desktopMode) {
    case "":
    case "roster":
      return ["buddyWindow"];
    case "settings":
      return ["settingsWindow"];
    case "group-create":
      return ["groupCreateWindow"];
    default:
      return [];
  }
}

// Whether the page shows the settings and group-creation windows in itself:
// the roster's page opens them as windows of their own (each its own page),
// so its copies of them are never shown.
export function showsUtilityWindows(desktopMode) {
  return desktopMode !== "roster";
}

// Document titles of the modes that have a fixed one; null leaves the title.
export function desktopDocumentTitle(desktopMode) {
  switch (desktopMode) {
    case "roster":
      return "Tarnwick Messenger";
    case "settings":
      return "Messenger Settings";
    case "group-create":
      return "Create Group Chat";
    default:
      return null;
  }
}
