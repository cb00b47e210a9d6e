#include "src/secure_service/contacts/buddy_management.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/contact_request_rows.h"
#include "src/secure_service/store/contact_rows.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;

constexpr std::string_view kUpdateDetailsFailed = "Could not update local buddy details: ";
constexpr std::string_view kUpdateMuteFailed = "Could not update local conversation mute: ";
constexpr std::string_view kRemoveContactFailed = "Could not remove local contact: ";
constexpr std::string_view kBlockContactFailed = "Could not block local contact: ";
constexpr std::string_view kUnblockContactFailed = "Could not unblock local contact: ";
constexpr std::string_view kUnblockIdentityFailed = "Could not unblock pending identity: ";
constexpr std::string_view kReadPendingRequestFailed = "Could not read pending contact request: ";
constexpr std::string_view kBlockIdentityFailed = "Could not block pending identity: ";
constexpr std::string_view kClearRequestsFailed = "Could not clear blocked contact request: ";
constexpr RowQueryTexts kBlockListTexts{"Could not prepare local block list: ", "Could not read local block list: ",
                                        "Could not read local block list: ", "Could not read blocked contact: "};

// The signed-in account's id and a connection of its own.
struct AccountStep {
  int64_t account = 0;
  std::unique_ptr<Connection> connection;
};

lumerk::Result<AccountStep, std::string> begin_account_step(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  return AccountStep{context->user_id, std::move(*connection)};
}

// One row store call on the account's buddy row of `peer_user_id`, whose
// failure is `prefix` and the cause; {"ok": true}.
template <class Run>
ManagementAnswer single_buddy_statement(MessengerServiceState& state, int64_t peer_user_id, Run&& run,
                                        std::string_view prefix) {
  auto step = begin_account_step(state);
  if (!step) return err(std::move(step.error()));
  auto done = run(*step->connection, step->account, peer_user_id);
  if (!done) return err(db_errors::with_prefix(prefix, done.error()));
  return json{{"ok", true}};
}

}  // namespace

ManagementAnswer update_contact_details(MessengerServiceState& state, int64_t peer_user_id, std::string_view alias,
                                        std::string_view category) {
  std::string stored_alias(first_scalars(trim_white_space(alias), kMaxAliasChars));
  std::string stored_category(first_scalars(trim_white_space(category), kMaxCategoryChars));
  if (stored_category.empty()) stored_category = kDefaultCategory;
  auto step = begin_account_step(state);
  if (!step) return err(std::move(step.error()));
  auto changed = contact_rows::update_details(*step->connection, step->account, peer_user_id, stored_alias,
                                              stored_category, now_rfc3339());
  if (!changed) return err(db_errors::with_prefix(kUpdateDetailsFailed, changed.error()));
  if (*changed == 0) return err(std::string(kBuddyNotListed));
  return json{{"ok", true}, {"alias", std::move(stored_alias)}, {"category", std::move(stored_category)}};
}

ManagementAnswer set_conversation_mute(MessengerServiceState& state, int64_t peer_user_id, bool muted) {
  auto step = begin_account_step(state);
  if (!step) return err(std::move(step.error()));
  auto done = contact_rows::set_muted(*step->connection, step->account, peer_user_id, muted, now_rfc3339());
  if (!done) return err(db_errors::with_prefix(kUpdateMuteFailed, done.error()));
  return json{{"ok", true}, {"muted", muted}, {"forever", muted}, {"mutedUntil", nullptr}};
}

ManagementAnswer remove_contact(MessengerServiceState& state, int64_t peer_user_id) {
  return single_buddy_statement(state, peer_user_id, contact_rows::remove, kRemoveContactFailed);
}

ManagementAnswer block_contact(MessengerServiceState& state, int64_t peer_user_id) {
  return single_buddy_statement(
      state, peer_user_id,
      [](Connection& db, int64_t account, int64_t peer) {
        return contact_rows::block(db, account, peer, now_rfc3339());
      },
      kBlockContactFailed);
}

ManagementAnswer unblock_contact(MessengerServiceState& state, int64_t peer_user_id) {
  auto step = begin_account_step(state);
  if (!step) return err(std::move(step.error()));
  auto unflagged = contact_rows::unblock(*step->connection, step->account, peer_user_id, now_rfc3339());
  if (!unflagged) return err(db_errors::with_prefix(kUnblockContactFailed, unflagged.error()));
  auto forgotten = contact_rows::forget_blocked_identity(*step->connection, step->account, peer_user_id);
  if (!forgotten) return err(db_errors::with_prefix(kUnblockIdentityFailed, forgotten.error()));
  return json{{"ok", true}};
}

ManagementAnswer block_pending_request(MessengerServiceState& state, int64_t peer_user_id) {
  int64_t account = 0;
  std::pair<std::string, std::string> request;
  {
    auto step = begin_account_step(state);
    if (!step) return err(std::move(step.error()));
    account = step->account;
    auto read = contact_request_rows::pending_incoming(*step->connection, account, peer_user_id);
    if (!read) {
      if (read.error().is_no_rows()) return err(std::string(kRequestNotPending));
      return err(db_errors::with_prefix(kReadPendingRequestFailed, read.error()));
    }
    request = std::move(*read);
  }
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto blocked = contact_rows::block_identity(**connection, account, peer_user_id, request.first, request.second, now);
  if (!blocked) return err(db_errors::with_prefix(kBlockIdentityFailed, blocked.error()));
  // A buddy row of the requester, if any, is flagged as best effort.
  (void)contact_rows::block(**connection, account, peer_user_id, now);
  auto cleared = contact_request_rows::clear_peer(**connection, account, peer_user_id);
  if (!cleared) return err(db_errors::with_prefix(kClearRequestsFailed, cleared.error()));
  return json{{"ok", true}};
}

ManagementAnswer blocked_contact_list(MessengerServiceState& state) {
  auto step = begin_account_step(state);
  if (!step) return err(std::move(step.error()));
  json users = json::array();
  auto read = contact_rows::blocked_users(*step->connection, step->account, kBlockListTexts);
  if (!read) return err(std::move(read.error()));
  for (contact_rows::BlockedUser& user : *read)
    users.push_back(json{{"id", user.peer_user_id}, {"username", std::move(user.username)}});
  return json{{"ok", true}, {"users", std::move(users)}};
}

}  // namespace messenger
