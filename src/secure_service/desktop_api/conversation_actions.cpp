#include "src/secure_service/desktop_api/conversation_actions.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/conversations/message_sending.h"
#include "src/secure_service/conversations/own_message_deletion.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/groups/local_groups.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using CallPtr = std::shared_ptr<const ActionCall>;

AnswerValue ok_answer() { return AnswerValue(json{{"ok", true}}); }

ActionOutcome outcome_of(lumerk::Result<json, std::string> answer) {
  if (!answer) return err(std::move(answer.error()));
  return AnswerValue(std::move(*answer));
}

// The conversation a call names by its `type` and `targetId`.
struct Conversation {
  std::string type;
  int64_t target_id = 0;
};

Conversation conversation_of(const ActionCall& call) {
  const std::string* type = call.arguments.text("type");
  return Conversation{type ? *type : std::string(), call.arguments.integer("targetId").value_or(0)};
}

lumerk::Awaitable<ActionOutcome> typing_action(CallPtr call) {
  const Conversation conversation = conversation_of(*call);
  lumerk::Result<SecureContext, std::string> context = active_secure_context(*call->state);
  lumerk::Result<IdentityKeyPair, std::string> keys = err(std::string());
  if (context) keys = identity_unavailable_error(*context);
  ActionOutcome outcome = ok_answer();
  if (!context) {
    outcome = err(std::move(context.error()));
  } else if (!keys) {
    outcome = err(std::move(keys.error()));
  } else {
    SecureEvent event =
        new_typing_event(*context, conversation.type, conversation.target_id, call->arguments.flag("active"));
    auto sending = send_conversation_notice(call->state, call->network, *context, conversation.type,
                                            conversation.target_id, std::move(event));
    lumerk::Result<void, std::string> sent = co_await std::move(sending);
    if (!sent) outcome = err(std::move(sent.error()));
  }
  co_return outcome;
}

lumerk::Awaitable<ActionOutcome> delete_message_action(CallPtr call) {
  const Conversation conversation = conversation_of(*call);
  const int64_t seq = call->arguments.integer("messageId").value_or(0);
  auto deleting = delete_own_message(call->state, call->network, conversation.type, conversation.target_id, seq);
  lumerk::Result<void, std::string> deleted = co_await std::move(deleting);
  ActionOutcome outcome = ok_answer();
  if (!deleted) outcome = err(std::move(deleted.error()));
  co_return outcome;
}

lumerk::Awaitable<ActionOutcome> clear_chat_action(CallPtr call) {
  const Conversation conversation = conversation_of(*call);
  auto clearing = lumerk::run_blocking("clear chat", [state = call->state, conversation] {
    return clear_conversation(*state, conversation.type, conversation.target_id);
  });
  lumerk::Result<void, std::string> cleared = co_await std::move(clearing);
  ActionOutcome outcome = ok_answer();
  if (!cleared) outcome = err(std::move(cleared.error()));
  co_return outcome;
}

// The listed conversations in order; the reader of the argument has checked
// each element's type and target.
std::vector<ConversationRef> conversation_refs(const json* chats) {
  std::vector<ConversationRef> refs;
  if (!chats || !chats->is_array()) return refs;
  refs.reserve(chats->size());
  for (const json& chat : *chats)
    refs.push_back(ConversationRef{chat.at("type").get<std::string>(), chat.at("targetId").get<int64_t>()});
  return refs;
}

lumerk::Awaitable<ActionOutcome> clear_chats_action(CallPtr call) {
  auto clearing = lumerk::run_blocking("clear chats",
                                       [state = call->state, refs = conversation_refs(call->arguments.value("chats"))] {
                                         return clear_conversations(*state, refs);
                                       });
  lumerk::Result<int64_t, std::string> deleted = co_await std::move(clearing);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (deleted) {
    outcome = AnswerValue(json{{"ok", true}, {"deleted", *deleted}});
  } else {
    outcome = err(std::move(deleted.error()));
  }
  co_return std::move(outcome).take();
}

// Every mode but "off" mutes (the reader gives "off" for an absent or
// non-text mode); a mute lasts until it is turned off.
lumerk::Awaitable<ActionOutcome> conversation_mute_action(CallPtr call) {
  const Conversation conversation = conversation_of(*call);
  const std::string* mode = call->arguments.text("mode");
  const bool muted = mode && *mode != "off";
  auto muting = lumerk::run_blocking("conversation mute", [state = call->state, conversation, muted] {
    return conversation.type == kConversationGroup ? set_group_mute(*state, conversation.target_id, muted)
                                                   : set_conversation_mute(*state, conversation.target_id, muted);
  });
  lumerk::Result<json, std::string> mute = co_await std::move(muting);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (mute) {
    outcome = AnswerValue(json{{"ok", true}, {"mute", std::move(*mute)}});
  } else {
    outcome = err(std::move(mute.error()));
  }
  co_return std::move(outcome).take();
}

// The session's settings with `muteAll` set, saved; settings that are not
// an object are passed on as they are.
lumerk::Result<json, std::string> save_mute_all(MessengerServiceState& state, bool mute_all) {
  auto session = activate_local_identity(state);
  if (!session) return err(std::move(session.error()));
  json settings = session->is_object() && session->contains("settings") ? (*session)["settings"] : json::object();
  if (settings.is_object()) settings["muteAll"] = mute_all;
  return save_identity_settings(state, settings);
}

lumerk::Awaitable<ActionOutcome> toggle_mute_all_action(CallPtr call) {
  auto saving = lumerk::run_blocking("mute all", [state = call->state, mute_all = call->arguments.flag("muteAll")] {
    return save_mute_all(*state, mute_all);
  });
  lumerk::Result<json, std::string> saved = co_await std::move(saving);
  co_return outcome_of(std::move(saved));
}

}  // namespace

std::vector<ActionRow> conversation_action_rows() {
  using K = ArgumentKind;
  return {
      {"typing",
       {{K::text, "type"}, {K::integer, "targetId"}, {K::optional_boolean, "active"}},
       [](CallPtr call) { return typing_action(std::move(call)); }},
      {"delete_message",
       {{K::text, "type"}, {K::integer, "targetId"}, {K::integer, "messageId"}},
       [](CallPtr call) { return delete_message_action(std::move(call)); }},
      {"clear_chat",
       {{K::text, "type"}, {K::integer, "targetId"}},
       [](CallPtr call) { return clear_chat_action(std::move(call)); }},
      {"clear_chats",
       {{K::conversation_list, "chats", kConversationsMissing}},
       [](CallPtr call) { return clear_chats_action(std::move(call)); }},
      {"conversation_mute",
       {{K::text, "type"}, {K::integer, "targetId"}, {K::optional_text, "mode", "off"}},
       [](CallPtr call) { return conversation_mute_action(std::move(call)); }},
      {"toggle_mute_all",
       {{K::optional_boolean, "muteAll"}},
       [](CallPtr call) { return toggle_mute_all_action(std::move(call)); }},
  };
}

}  // namespace messenger
