#include "src/secure_service/desktop_api/message_actions.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/contacts/buddy_list.h"
#include "src/secure_service/conversations/direct_conversation.h"
#include "src/secure_service/conversations/group_views.h"
#include "src/secure_service/conversations/message_sending.h"
#include "src/secure_service/conversations/read_receipt_resend.h"
#include "src/secure_service/conversations/recipients.h"
#include "src/secure_service/conversations/retry_queue.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/desktop_api/decimal_integer.h"
#include "src/secure_service/desktop_api/failure_sentences.h"
#include "src/secure_service/formats/message_format.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/history/local_history.h"

// The names of this file stay apart from the other files of the library,
// which a unity build compiles with it.
namespace messenger::message_actions_impl {
namespace {

using lumerk::err;
using nlohmann::json;
using MessageCall = std::shared_ptr<const ActionCall>;

// The checks both sends make before they look for recipients: the text,
// its format, the signed-in identity and its key pair, in that order.
lumerk::Result<OutgoingMessage, std::string> outgoing_message(MessengerServiceState& state, const ActionCall& call) {
  const std::string* body = call.arguments.text("body");
  auto text = checked_message_text(body ? std::string_view(*body) : std::string_view());
  if (!text) return err(std::move(text.error()));
  auto format = parse_message_format(*text, call.arguments.value("format"));
  if (!format) return err(std::move(format.error()));
  auto context = sending_identity(state);
  if (!context) return err(std::move(context.error()));
  return OutgoingMessage{std::move(*text), std::move(*format), std::move(*context)};
}

json sent_answer(const SentMessage& sent) {
  return json{{"ok", true}, {"id", sent.seq}, {"wireId", sent.wire_id}, {"pendingDelivery", true}};
}

// `send` before its failures are worded.
lumerk::Awaitable<lumerk::Result<json, RouteFailure>> send_direct(MessageCall call, int64_t peer_user_id) {
  lumerk::OutcomeSlot<lumerk::Result<json, RouteFailure>> outcome;
  lumerk::Result<OutgoingMessage, std::string> message = outgoing_message(*call->state, *call);
  if (!message) {
    outcome = err(RouteFailure(std::move(message.error())));
  } else {
    auto sending = send_direct_message(call->state, call->network, std::move(*message), peer_user_id);
    lumerk::Result<SentDirectMessage, RouteFailure> sent = co_await std::move(sending);
    if (!sent) {
      outcome = err(std::move(sent.error()));
    } else {
      json answer = sent_answer(sent->sent);
      answer["routeDiscoverySource"] = sent->route_discovery_source;
      answer["rendezvousRecords"] = sent->rendezvous_records;
      outcome = std::move(answer);
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> send_action(MessageCall call) {
  const int64_t peer_user_id = call->arguments.integer("peerId").value_or(0);
  auto sending = send_direct(call, peer_user_id);
  lumerk::Result<json, RouteFailure> sent = co_await std::move(sending);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (sent) {
    outcome = AnswerValue(std::move(*sent));
  } else {
    auto wording = lumerk::run_blocking("send failure wording",
                                        [state = call->state, peer_user_id, error = std::move(sent.error())] {
                                          return send_failure_wording(*state, peer_user_id, error);
                                        });
    std::string worded = co_await std::move(wording);
    outcome = err(std::move(worded));
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<ActionOutcome> group_send_action(MessageCall call) {
  const int64_t group_id = call->arguments.integer("groupId").value_or(0);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  lumerk::Result<OutgoingMessage, std::string> message = outgoing_message(*call->state, *call);
  if (!message) {
    outcome = err(std::move(message.error()));
  } else {
    auto sending = send_group_message(call->state, call->network, std::move(*message), group_id);
    lumerk::Result<SentMessage, std::string> sent = co_await std::move(sending);
    if (!sent) {
      outcome = err(std::move(sent.error()));
    } else {
      outcome = AnswerValue(sent_answer(*sent));
    }
  }
  co_return std::move(outcome).take();
}

// What the line of a fetch tells when the sender of some receipts could not
// be resolved or reached: those receipts stay pending for a later fetch.
std::string unsent_receipts_text(uint64_t unsent, uint64_t handed) {
  return std::to_string(unsent) + " of " + std::to_string(handed) +
         " read receipts could not be sent and stay pending.";
}

// `messages` and `group_messages`: the page as fetched, after the read
// receipts of what it marked read were sent. A failure of the sending, or
// receipts it left unsent, is one line.
lumerk::Awaitable<ActionOutcome> conversation_page_action(MessageCall call, std::string conversation_type) {
  const bool direct = conversation_type == kConversationDm;
  const int64_t target_id = call->arguments.integer(direct ? "peer" : "group").value_or(0);
  const int64_t after = call->arguments.integer("after").value_or(0);
  auto fetching = lumerk::run_blocking("conversation page", [state = call->state, direct, target_id, after] {
    return direct ? direct_conversation_page(*state, target_id, after)
                  : group_conversation_page(*state, target_id, after);
  });
  lumerk::Result<ConversationView, std::string> page = co_await std::move(fetching);
  lumerk::OutcomeSlot<ActionOutcome> outcome;
  if (!page) {
    outcome = err(std::move(page.error()));
  } else {
    std::vector<PendingReadReceipt> receipts = std::move(page->newly_read);
    const uint64_t handed = receipts.size();
    if (!receipts.empty()) {
      auto sending =
          send_pending_read_receipts(call->state, call->network, conversation_type, target_id, std::move(receipts));
      lumerk::Result<uint64_t, std::string> sent = co_await std::move(sending);
      std::optional<std::string> missed;
      if (!sent)
        missed = std::move(sent.error());
      else if (*sent < handed)
        missed = unsent_receipts_text(handed - *sent, handed);
      if (missed)
        write_error_line(std::string(direct ? kReadReceiptSendFailed : kGroupReadReceiptSendFailed) + *missed);
    }
    outcome = AnswerValue(AnswerText{std::move(page->text)});
  }
  co_return std::move(outcome).take();
}

}  // namespace
}  // namespace messenger::message_actions_impl

namespace messenger {

lumerk::Result<std::string, std::string> checked_message_text(std::string_view body) {
  const std::string_view text = trim_white_space(body);
  if (text.empty()) return lumerk::err(std::string(kMessageEmpty));
  if (char_count(text) > kMaxMessageChars) return lumerk::err(std::string(kMessageTooLong));
  return std::string(text);
}

std::string send_failure_wording(MessengerServiceState& state, int64_t peer_user_id, const RouteFailure& error) {
  state.last_peer_route_error.set(std::string(first_scalars(error.text, kMaxPeerRouteErrorChars)));
  if (!error.peer_away) return action_failure_sentence("send", error);
  return shown_buddy_name(state, peer_user_id) + std::string(kBuddyOffline);
}

std::vector<ActionRow> message_action_rows() {
  using message_actions_impl::MessageCall;
  using K = ArgumentKind;
  constexpr std::string_view missing_peer = "Missing peer ID.";
  constexpr std::string_view missing_group = "Missing group ID.";
  return {
      {"messages",
       {{K::parameter_integer, "peer", missing_peer}, {K::optional_parameter_integer, "after"}},
       [](MessageCall call) {
         return message_actions_impl::conversation_page_action(std::move(call), std::string(kConversationDm));
       }},
      {"group_messages",
       {{K::parameter_integer, "group", missing_group}, {K::optional_parameter_integer, "after"}},
       [](MessageCall call) {
         return message_actions_impl::conversation_page_action(std::move(call), std::string(kConversationGroup));
       }},
      {"send",
       {{K::integer, "peerId"}, {K::text, "body"}, {K::optional_value, "format"}},
       [](MessageCall call) { return message_actions_impl::send_action(std::move(call)); }},
      {"group_send",
       {{K::optional_value, "format"}, {K::integer, "groupId"}, {K::text, "body"}},
       [](MessageCall call) { return message_actions_impl::group_send_action(std::move(call)); }},
  };
}

}  // namespace messenger
