// The page's one way to the host: the shell's invoke function, and the
// action call `api` with its rules (the parameters as texts, the notice of
// an action still waiting on the network, the failures that mean nobody is
// signed in). No DOM access here, so Node's tests import it as shipped.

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

// ---- the action calls ----

// The host's answers that mean nobody is signed in on it. Only these send a
// signed-in page back to the sign-in view; a refusal that merely mentions
// signing in ("... Use Sign In instead.") or authentication does not.
export const NOT_SIGNED_IN_TEXTS = Object.freeze([
  "Secure messaging is not initialized for this account.",
]);

// The host reads action parameters only as texts: members that are null or
// undefined are dropped, every other value is sent as its text form.
export function rebuildParams(params) {
  const out = {};
  if (params === null || params === undefined || typeof params !== "object") return out;
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    out[key] = String(value);
  }
  return out;
}

// Whether a failed action sends the page to the sign-in view. The session
// action itself never does: its failure is shown where it was asked.
export function dropsToSignIn(action, message) {
  if (action === "session" || action === "login") return false;
  return NOT_SIGNED_IN_TEXTS.includes(String(message ?? ""));
}

// The actions that wait on the network before they answer (record reads
// and writes, routes, sends), and what the window says once one has waited
// NETWORK_WAIT_MS: that it is still at it, and on what. The others answer
// from this device at once, or run in the background (the polls, the
// heartbeat, typing).
export const NETWORK_WAIT_MS = 8000;
const GROUP_WAIT = "Still updating the group on Lumerk\u2026";
const MESSAGE_WAIT = "Still sending the message over Lumerk\u2026";
export const NETWORK_WAITS = Object.freeze({
  import_contact: "Still looking the invite up on Lumerk\u2026",
  contact_accept: "Still checking the contact on Lumerk and sending the answer\u2026",
  contact_decline: "Still sending the answer over Lumerk\u2026",
  contact_retry: "Still sending the contact request over Lumerk\u2026",
  send: MESSAGE_WAIT,
  group_send: MESSAGE_WAIT,
  delete_message: "Still sending the deletion over Lumerk\u2026",
  group_create: GROUP_WAIT,
  group_add_members: GROUP_WAIT,
  group_remove_member: GROUP_WAIT,
  group_leave: GROUP_WAIT,
  group_delete: GROUP_WAIT,
  identity_pair_start: "Still publishing the pairing code on Lumerk\u2026",
  identity_pair_send: "Still sending the identity to the new device over Lumerk\u2026",
  logout: "Still telling Lumerk that this device goes offline\u2026",
});

// The sentence of an action that waits on the network; null for the others.
export function networkWaitSentence(action) {
  return typeof action === "string" && Object.hasOwn(NETWORK_WAITS, action) ? NETWORK_WAITS[action] : null;
}

// What `pending` settles with; `slow()` runs once if it has not settled
// within `ms`. The timer goes when it settles, either way.
export async function boundedWait(pending, ms, slow, timers = globalThis) {
  const timer = timers.setTimeout(slow, ms);
  try {
    return await pending;
  } finally {
    timers.clearTimeout(timer);
  }
}

// What api() leaves to the page above the bridge, set once by the session as
// it loads (hookApi): `waited(sentence)` shows that an action is still
// waiting on the network, `signedOut()` drops the page to the sign-in view.
let apiHooks = null;

// Sets api()'s hooks; a second call is refused, as a second owner of a part
// of the store is.
export function hookApi({ waited, signedOut } = {}) {
  if (apiHooks) throw new Error("the bridge's api() is hooked already");
  if (typeof waited !== "function" || typeof signedOut !== "function") {
    throw new TypeError("the bridge's api() needs both hooks: waited(sentence) and signedOut()");
  }
  apiHooks = Object.freeze({ waited, signedOut });
}

// Calls the host's action `action`. One that waits on the network says so
// once it has waited NETWORK_WAIT_MS (the `waited` hook with its sentence),
// and `control`, when given (the button that started it), stays disabled
// until it answers. A failure that means nobody is signed in on the host
// drops the page to sign-in (the `signedOut` hook); the caller still gets it.
export async function api(action, { method = "GET", body = null, params = {}, control = null } = {}) {
  if (!apiHooks) throw new Error("the bridge's api() is not hooked: the session hooks it as it loads");
  const hooks = apiHooks;
  const sentence = networkWaitSentence(action);
  if (control) control.disabled = true;
  try {
    const call = nativeCall("desktop_api", { action, method, body, params: rebuildParams(params) });
    return await (sentence ? boundedWait(call, NETWORK_WAIT_MS, () => hooks.waited(sentence)) : call);
  } catch (error) {
    if (dropsToSignIn(action, error.message)) hooks.signedOut();
    throw error;
  } finally {
    if (control) control.disabled = false;
  }
}
