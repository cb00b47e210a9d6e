#include "src/secure_service/groups/bootstrap_queue.h"

#include <utility>
#include <variant>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/manifest_building.h"
#include "src/secure_service/groups/member_delivery.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_bootstrap_rows.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kQueueFailed = "Could not queue group bootstrap delivery: ";
constexpr RowQueryTexts kPendingTexts{
    "Could not prepare pending group bootstrap query: ", "Could not read pending group bootstrap state: ",
    "Could not read pending group bootstrap member: ", "Could not read pending group bootstrap member: "};
constexpr std::string_view kCountFailed = "Could not count pending group bootstrap deliveries: ";
constexpr std::string_view kInspectFailed = "Could not inspect pending group bootstrap delivery: ";
constexpr std::string_view kMarkDeliveredFailed = "Could not mark group bootstrap delivered: ";
constexpr std::string_view kMarkFailedFailed = "Could not update group bootstrap retry state: ";
constexpr RowQueryTexts kQueueTexts{
    "Could not prepare group bootstrap retry queue: ", "Could not read group bootstrap retry queue: ",
    "Could not read pending group bootstrap delivery: ", "Could not read pending group bootstrap delivery: "};
constexpr std::string_view kInspectMemberFailed = "Could not inspect pending group member: ";
constexpr std::string_view kEncodePendingNoticeFailed = "Could not encode pending group manifest notice: ";
constexpr std::string_view kDeleteRowFailed = "Could not delete group bootstrap delivery: ";

// The due (group, member) pairs, in serving order.
using DuePairs = std::vector<std::pair<int64_t, int64_t>>;

lumerk::Result<DuePairs, std::string> due_pairs(MessengerServiceState& state, int64_t account, const std::string& now) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  return group_bootstrap_rows::due(**connection, account, now, kQueueTexts);
}

// What the pass does with one pair: nothing more (the row was deleted), or
// send this event to this member.
struct SkipRow {};
struct ServeRow {
  std::string member_public_key;
  SecureEvent event;
};
using RowStep = std::variant<SkipRow, ServeRow>;

lumerk::Result<RowStep, std::string> delete_row(Connection& db, int64_t account, int64_t group_id,
                                                int64_t peer_user_id) {
  auto deleted = group_bootstrap_rows::clear_member(db, account, group_id, peer_user_id);
  if (!deleted) return err(db_errors::with_prefix(kDeleteRowFailed, deleted.error()));
  return RowStep{SkipRow{}};
}

// Pass steps 3.1 to 3.4 for one pair.
lumerk::Result<RowStep, std::string> prepare_row(MessengerServiceState& state, const SecureContext& context,
                                                 int64_t group_id, int64_t peer_user_id) {
  const int64_t account = context.user_id;
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto group = read_group_state(db, account, group_id);
  // Only a group that is gone for good drops the row; a read that failed
  // (a busy database) keeps it for a later pass.
  if (!group && group.error() == kGroupNotFound) return delete_row(db, account, group_id, peer_user_id);
  if (!group) return err(std::move(group.error()));
  const bool served = !group->deleted && !group->left_locally && group->owner_user_id == account &&
                      group->role == "owner" && !trim_white_space(group->manifest_record_key).empty();
  if (!served) return delete_row(db, account, group_id, peer_user_id);
  auto member = group_rows::active_member(db, account, group_id, peer_user_id);
  if (!member && member.error().is_no_rows()) return delete_row(db, account, group_id, peer_user_id);
  if (!member) return err(db_errors::with_prefix(kInspectMemberFailed, member.error()));
  connection->reset();
  auto manifest = build_group_manifest(state, group_id, false);
  if (!manifest) return err(std::move(manifest.error()));
  auto body = serialize_group_manifest_notice(GroupManifestNotice{group->manifest_record_key, std::move(*manifest)});
  if (!body) return err(std::string(kEncodePendingNoticeFailed) + body.error().text);
  return RowStep{
      ServeRow{std::move(member->second), new_group_event(context, "group_manifest", group_id, std::move(*body))}};
}

}  // namespace

lumerk::Result<void, std::string> queue_group_bootstrap_delivery(MessengerServiceState& state, int64_t group_id,
                                                                 int64_t peer_user_id, int64_t required_revision) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  const std::string now = now_rfc3339();
  auto queued = group_bootstrap_rows::queue_member(*step->connection, step->account, group_id, peer_user_id,
                                                   required_revision, now);
  if (!queued) return err(db_errors::with_prefix(kQueueFailed, queued.error()));
  return {};
}

lumerk::Result<std::set<int64_t>, std::string> pending_group_bootstrap_members(MessengerServiceState& state,
                                                                               int64_t group_id) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  return group_bootstrap_rows::pending_members(*step->connection, step->account, group_id, kPendingTexts);
}

lumerk::Result<int64_t, std::string> count_pending_group_bootstrap(MessengerServiceState& state, int64_t group_id) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  auto count = group_bootstrap_rows::count_pending(*step->connection, step->account, group_id);
  if (!count) return err(db_errors::with_prefix(kCountFailed, count.error()));
  return *count;
}

lumerk::Result<void, std::string> record_group_bootstrap_attempt(MessengerServiceState& state, int64_t group_id,
                                                                 int64_t peer_user_id, bool delivered,
                                                                 std::optional<std::string> error) {
  return record_group_bootstrap_attempt_at(state, group_id, peer_user_id, delivered, std::move(error),
                                           utc_now().seconds);
}

lumerk::Result<void, std::string> record_group_bootstrap_attempt_at(MessengerServiceState& state, int64_t group_id,
                                                                    int64_t peer_user_id, bool delivered,
                                                                    std::optional<std::string> error,
                                                                    int64_t now_seconds) {
  auto step = begin_group_step(state);
  if (!step) return err(std::move(step.error()));
  Connection& db = *step->connection;
  const int64_t account = step->account;
  auto attempts = group_bootstrap_rows::pending_attempts(db, account, group_id, peer_user_id);
  if (!attempts && attempts.error().is_no_rows()) return {};
  if (!attempts) return err(db_errors::with_prefix(kInspectFailed, attempts.error()));
  const std::string now = format_rfc3339_utc(now_seconds);
  if (delivered) {
    auto marked = group_bootstrap_rows::mark_delivered(db, account, group_id, peer_user_id, *attempts + 1, now);
    if (!marked) return err(db_errors::with_prefix(kMarkDeliveredFailed, marked.error()));
    return {};
  }
  SqlValue stored_error = Null{};
  if (error) stored_error = std::string(first_scalars(*error, kGroupBootstrapErrorScalars));
  auto marked = group_bootstrap_rows::mark_failed(db, account, group_id, peer_user_id, *attempts + 1,
                                                  format_rfc3339_utc(now_seconds + kGroupBootstrapRetrySeconds),
                                                  std::move(stored_error), now);
  if (!marked) return err(db_errors::with_prefix(kMarkFailedFailed, marked.error()));
  return {};
}

lumerk::Awaitable<lumerk::Result<void, std::string>> group_bootstrap_retry_pass(
    std::shared_ptr<MessengerServiceState> state, NetworkService service) {
  auto passing = group_bootstrap_retry_pass_at(std::move(state), std::move(service), utc_now().seconds);
  lumerk::Result<void, std::string> passed = co_await std::move(passing);
  co_return passed;
}

lumerk::Awaitable<lumerk::Result<void, std::string>> group_bootstrap_retry_pass_at(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t now_seconds) {
  lumerk::Result<void, std::string> outcome;
  auto context = active_secure_context(*state);
  if (context && context->identity_keypair) {
    const int64_t account = context->user_id;
    auto reading = lumerk::run_blocking("group bootstrap queue", [state, account, now_seconds] {
      return due_pairs(*state, account, format_rfc3339_utc(now_seconds));
    });
    lumerk::Result<DuePairs, std::string> pairs = co_await std::move(reading);
    if (!pairs) outcome = err(std::move(pairs.error()));
    for (std::size_t i = 0; outcome && i < pairs->size(); ++i) {
      const int64_t group_id = (*pairs)[i].first;
      const int64_t peer_user_id = (*pairs)[i].second;
      auto preparing = lumerk::run_blocking("group bootstrap row", [state, ctx = *context, group_id, peer_user_id] {
        return prepare_row(*state, ctx, group_id, peer_user_id);
      });
      lumerk::Result<RowStep, std::string> step = co_await std::move(preparing);
      if (!step) {
        outcome = err(std::move(step.error()));
      } else if (auto* serve = std::get_if<ServeRow>(&*step)) {
        auto delivering =
            deliver_to_group_member(state, service, std::move(serve->member_public_key), peer_user_id, serve->event);
        lumerk::Result<void, RouteFailure> delivered = co_await std::move(delivering);
        std::optional<std::string> failure;
        if (!delivered) failure = std::move(delivered.error().text);
        auto recording = lumerk::run_blocking(
            "group bootstrap outcome", [state, group_id, peer_user_id, failure = std::move(failure), now_seconds] {
              return record_group_bootstrap_attempt_at(*state, group_id, peer_user_id, !failure, failure, now_seconds);
            });
        lumerk::Result<void, std::string> recorded = co_await std::move(recording);
        if (!recorded) outcome = err(std::move(recorded.error()));
      }
    }
  }
  co_return outcome;
}

}  // namespace messenger
