#include "src/secure_service/contacts/buddy_list.h"

#include <utility>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

using lumerk::err;

// The buddy row checked and its key read, with the text check_buddy awaits
// the lookup for.
struct CheckedBuddy {
  std::string username;
  std::string key_text;
  std::vector<uint8_t> public_key;
};

// Steps 1 to 6 of check_buddy: every database step, the connection closed
// when this returns.
lumerk::Result<CheckedBuddy, std::string> checked_buddy(MessengerServiceState& state, int64_t peer_user_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  queries::TextTextInteger row;
  {
    auto connection = open_local_database(state.database_path);
    if (!connection) return err(std::move(connection.error()));
    auto read = contact_rows::contact(**connection, context->user_id, peer_user_id);
    if (!read) {
      if (read.error().is_no_rows()) return err(std::string(kNotAcceptedBuddy));
      return err(db_errors::with_prefix(kReadBuddyStateFailed, read.error()));
    }
    row = std::move(*read);
  }
  if (row.third != 0 || is_contact_blocked(state, *context, peer_user_id)) return err(std::string(kBuddyBlocked));
  auto pinned = lookup_pinned_peer(state, peer_user_id);
  if (!pinned) return err(std::move(pinned.error()));
  if (!*pinned) return err(std::string(kBuddyNotPinned));
  if ((*pinned)->public_key != row.second) return err(std::string(kBuddyPinMismatch));
  auto key = parse_secure_public_key(row.second);
  if (!key) return err(std::move(key.error()));
  return CheckedBuddy{std::move(row.first), std::move(row.second), std::move(*key)};
}

}  // namespace

lumerk::Result<bool, std::string> read_buddy_state(MessengerServiceState& state, const SecureContext& context,
                                                   int64_t peer_user_id, std::string_view sender_public_key) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto row = contact_rows::key_and_blocked(**connection, context.user_id, peer_user_id);
  if (!row) {
    if (row.error().is_no_rows()) return false;
    return err(db_errors::with_prefix(kReadBuddyStateFailed, row.error()));
  }
  if (row->first != sender_public_key) return err(std::string(kBuddyKeyConflict));
  return row->second == 0;
}

bool is_contact_blocked(MessengerServiceState& state, const SecureContext& context, int64_t peer_user_id,
                        std::optional<std::string_view> public_key) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return false;
  // A failed read of the buddy row goes on to the blocked requesters.
  auto blocked = contact_rows::blocked_flag(**connection, context.user_id, peer_user_id);
  if (blocked && *blocked != 0) return true;
  auto found = contact_rows::blocked_identity(**connection, context.user_id, peer_user_id, public_key);
  return found.has_value();
}

lumerk::Awaitable<lumerk::Result<BuddyRoute, RouteFailure>> check_buddy(std::shared_ptr<MessengerServiceState> state,
                                                                        NetworkService service, int64_t peer_user_id) {
  auto checking =
      lumerk::run_blocking("buddy check", [state, peer_user_id] { return checked_buddy(*state, peer_user_id); });
  lumerk::Result<CheckedBuddy, std::string> checked = co_await std::move(checking);
  lumerk::OutcomeSlot<lumerk::Result<BuddyRoute, RouteFailure>> outcome;
  if (!checked) {
    outcome = err(RouteFailure(std::move(checked.error())));
  } else {
    auto looking = lookup_peer_rendezvous(state, std::move(service), peer_user_id, checked->key_text);
    lumerk::Result<PeerRendezvousRoutes, RouteFailure> found = co_await std::move(looking);
    if (!found) {
      outcome = err(std::move(found.error()));
    } else {
      BuddyRoute route;
      route.username = std::move(checked->username);
      route.public_key = std::move(checked->public_key);
      route.routes = std::move(found->routes);
      route.rendezvous_records = found->records_used;
      outcome = std::move(route);
    }
  }
  co_return std::move(outcome).take();
}

std::string_view buddy_display_name(std::string_view alias, std::string_view username) {
  return trim_white_space(alias).empty() ? username : alias;
}

std::string shown_buddy_name(MessengerServiceState& state, int64_t peer_user_id) {
  auto context = active_secure_context(state);
  if (!context) return std::string(kUnnamedBuddy);
  auto connection = open_local_database(state.database_path);
  if (!connection) return std::string(kUnnamedBuddy);
  auto name = contact_rows::display_name(**connection, context->user_id, peer_user_id);
  return name ? std::move(*name) : std::string(kUnnamedBuddy);
}

}  // namespace messenger
