// Window chrome and in-page geometry decisions that need no DOM: the native
// window's storage keys, the bounds a stored record restores to, the clamp
// into the viewport and the stacking counter. Node's tests import it as
// shipped.

export const NARROW_QUERY = "(max-width: 760px)";
export const MIN_RESTORED_WIDTH = 260;
export const MIN_RESTORED_HEIGHT = 220;
const RESTORE_MARGIN = 16;
const CLAMP_MARGIN = 4;

// The native window's own suffix: "chat:" kind ":" id in the chat mode,
// otherwise the mode.
function windowSuffix(params) {
  if (params.desktopMode === "chat") return `chat:${params.desktopKind}:${params.desktopTargetId}`;
  return params.desktopMode;
}

// The always-on-top preference of a native window, shared by every user of
// the device; null outside the window modes.
export function alwaysOnTopKey(params) {
  if (!params.isDesktopShell) return null;
  return `tarnmsg:v044:always-on-top:${windowSuffix(params)}`;
}

// The mark of the one-time compact geometry: roster and chat windows only.
export function compactGeometryKey(params) {
  if (!params.isDesktopShell) return null;
  if (params.desktopMode === "roster") return "tarnmsg:v043-compact-geometry:roster:main";
  if (params.desktopMode === "chat") {
    return `tarnmsg:v043-compact-geometry:chat:${params.desktopKind}:${params.desktopTargetId}`;
  }
  return null;
}

export function isRecord(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

// The per-user storage suffix of an in-page window's geometry.
export function geometrySuffix(windowKey) {
  return `geometry:${windowKey}`;
}

// The record stored for a rendered rectangle.
export function geometryRecord(rect, includePosition = true) {
  const record = { width: Math.round(rect.width), height: Math.round(rect.height) };
  if (includePosition) {
    record.left = Math.round(rect.left);
    record.top = Math.round(rect.top);
  }
  return record;
}

// What a stored record restores in a viewport: a finite width and height,
// bounded to the minimum and to the viewport less 16; with the position flag
// and both finite, left and top. A member that is not a finite number is
// left out, so the window keeps what it has.
export function restoreBounds(record, viewport, includePosition = true) {
  const out = {};
  if (!isRecord(record)) return out;
  const width = Number.isFinite(record.width) ? record.width : null;
  const height = Number.isFinite(record.height) ? record.height : null;
  if (width !== null) {
    out.width = Math.max(MIN_RESTORED_WIDTH, Math.min(width, viewport.width - RESTORE_MARGIN));
  }
  if (height !== null) {
    out.height = Math.max(MIN_RESTORED_HEIGHT, Math.min(height, viewport.height - RESTORE_MARGIN));
  }
  if (includePosition && Number.isFinite(record.left) && Number.isFinite(record.top)) {
    out.left = record.left;
    out.top = record.top;
  }
  return out;
}

// The place that keeps a rectangle inside the viewport with a 4-pixel
// margin; a window larger than the viewport goes to 4, 4.
export function clampPosition(rect, viewport) {
  const maxLeft = Math.max(0, viewport.width - rect.width - CLAMP_MARGIN);
  const maxTop = Math.max(0, viewport.height - rect.height - CLAMP_MARGIN);
  return {
    left: Math.max(CLAMP_MARGIN, Math.min(rect.left, maxLeft)),
    top: Math.max(CLAMP_MARGIN, Math.min(rect.top, maxTop)),
  };
}
