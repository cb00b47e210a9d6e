// The named intents by which one view asks for what another view does: a
// view never imports another view; it raises the intent here, and the one
// view that carries it out took it with `carryOut` when it was bound.
// Raising an intent calls that view's function at once and answers what it
// answers; raising one no view carries out is a fault and throws. No DOM
// access here.

const carriers = new Map();

function intent(name) {
  const raise = (...args) => {
    const carry = carriers.get(name);
    if (!carry) throw new Error(`no view carries out the intent ${name}`);
    return carry(...args);
  };
  Object.defineProperty(raise, "intent", { value: name });
  return raise;
}

// `carry` carries out the intent `raise` from now on; an intent has one.
export function carryOut(raise, carry) {
  const name = raise?.intent;
  if (typeof name !== "string") throw new Error("carryOut takes an intent of intents.js");
  if (carriers.has(name)) throw new Error(`the intent ${name} is carried out already`);
  carriers.set(name, carry);
}

// ---- conversations (chat.js) ----

// (isGroup, entry): the buddy's or group's conversation, opened or shown.
export const openConversation = intent("openConversation");
// (key): the conversation window of `key` closed.
export const closeConversation = intent("closeConversation");
// (chat): the conversation's transcript fetched again.
export const refreshConversation = intent("refreshConversation");
// (): every open conversation fetched again.
export const refreshOpenConversations = intent("refreshOpenConversations");
// (keys): the transcripts of these conversations (of all of them: null)
// emptied, to be fetched anew; their history is gone.
export const resetTranscripts = intent("resetTranscripts");

// ---- buddies, requests and groups (contacts.js) ----

// (request, action): "accept", "decline", "block" or "retry".
export const answerRequest = intent("answerRequest");
// (user): the buddy details dialog; the local alias and category dialog.
export const showBuddyInfo = intent("showBuddyInfo");
export const editBuddy = intent("editBuddy");
// (userId, name): after the user's confirmation.
export const removeBuddy = intent("removeBuddy");
export const blockUser = intent("blockUser");
export const unblockUser = intent("unblockUser");
// (group): after the user's confirmation.
export const leaveGroup = intent("leaveGroup");
export const deleteGroup = intent("deleteGroup");

// ---- group members (groups.js) ----

// (chat): the members dialog of a group conversation window.
export const showGroupMembers = intent("showGroupMembers");

// ---- security (security.js) ----

// (buddy) and (group): the safety-code dialogs.
export const showSafetyCode = intent("showSafetyCode");
export const showGroupSafetyCodes = intent("showGroupSafetyCodes");
// (): the host's diagnostics read again (and the version they carry).
export const refreshDiagnostics = intent("refreshDiagnostics");
// (): the own contact invite box filled again.
export const refreshOwnInvite = intent("refreshOwnInvite");

// ---- the identity pane (identity.js) ----

// (): the identity card written again.
export const refreshIdentityCard = intent("refreshIdentityCard");
