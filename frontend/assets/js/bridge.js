// The page's one way to the host: the shell's invoke function. No DOM access
// here, so Node's tests import it as shipped.

export const BRIDGE_UNAVAILABLE =
  "Tarnwick secure desktop bridge is unavailable. This trusted client cannot fall back to browser/plaintext transport.";

// The global the desktop shell's bridge script defines: an object whose
// `core.invoke(command, args)` answers a promise. Read here and nowhere else.
export const BRIDGE_GLOBAL = "tarnwickShell";

let invokeFn = null;

// A member of the bridge global in `scope` (the page's window), null when
// there is none or reading it throws.
function bridgeMember(scope, name) {
  try {
    return scope?.[BRIDGE_GLOBAL]?.[name] ?? null;
  } catch {
    return null;
  }
}

// Takes the invoke function from `scope`; throws the bridge error when
// there is none.
export function findInvoke(scope) {
  const core = bridgeMember(scope, "core");
  const invoke = core?.invoke;
  if (typeof invoke !== "function") throw new Error(BRIDGE_UNAVAILABLE);
  return (command, args) => invoke.call(core, command, args);
}

// What the shell hands the page with its bridge, as it stood when the
// window was made ({appVersion}); an empty object when it gave nothing.
export function findPageValues(scope) {
  const page = bridgeMember(scope, "page");
  return page && typeof page === "object" ? page : {};
}

// Tells the shell the page's first view is up: it keeps what the user typed
// or clicked until then and applies it now. Nothing when the shell has no
// such call.
export function tellViewShown(scope) {
  const viewShown = bridgeMember(scope, "viewShown");
  if (typeof viewShown !== "function") return;
  try {
    viewShown.call(scope[BRIDGE_GLOBAL]);
  } catch {
    // The shell then applies what it kept after its own time-out.
  }
}

export function bindBridge(invoke) {
  invokeFn = invoke;
}

export function bridgeBound() {
  return invokeFn !== null;
}

// Turns whatever the host rejected with into an Error with a message.
export function nativeError(reason) {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  try {
    const text = JSON.stringify(reason);
    if (typeof text === "string") return new Error(text);
  } catch {
    // falls through to the generic message
  }
  return new Error("Desktop operation failed.");
}

export async function nativeCall(command, args = {}) {
  if (!invokeFn) throw new Error(BRIDGE_UNAVAILABLE);
  try {
    return await invokeFn(command, args ?? {});
  } catch (reason) {
    throw nativeError(reason);
  }
}
