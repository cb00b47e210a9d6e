#include "src/secure_service/groups/manifest_notices.h"

#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/chat_events/chat_events.h"
#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/member_delivery.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_bootstrap_rows.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kEncodeManifestNoticeFailed = "Could not encode group manifest notice: ";
constexpr std::string_view kPartialDeliveryLine = "[Secure] group manifest partial delivery: ";
constexpr std::string_view kLeaveFailedLine = "[Secure] group leave processing failed: ";

constexpr std::string_view kRemoveMemberFailed = "Could not remove group member: ";
constexpr std::string_view kClearBootstrapFailed = "Could not clear pending group bootstrap for leaving member: ";
constexpr std::string_view kAdvanceRevisionFailed = "Could not advance group manifest revision: ";

// One member the notice goes to.
struct NoticeRecipient {
  int64_t user_id = 0;
  std::string username;
  std::string public_key;
};

// The event every recipient gets, and the recipients in manifest order.
struct PreparedNotices {
  SecureEvent event;
  std::vector<NoticeRecipient> recipients;
};

lumerk::Result<PreparedNotices, std::string> prepare_notices(MessengerServiceState& state,
                                                             const PublishedGroupManifest& published) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto body = serialize_group_manifest_notice(GroupManifestNotice{published.record_key, published.manifest});
  if (!body) return err(std::string(kEncodeManifestNoticeFailed) + body.error().text);
  PreparedNotices out;
  out.event = new_group_event(*context, "group_manifest", published.manifest.group_id, std::move(*body));
  for (const GroupMemberManifest& member : published.manifest.members)
    if (member.user_id != context->user_id)
      out.recipients.push_back(NoticeRecipient{member.user_id, member.username, member.encryption_public_key});
  return out;
}

// Leave steps 1 to 5: true when the member was deactivated (and the rest
// committed), false when it was not an active member.
lumerk::Result<bool, std::string> deactivate_leaving_member(MessengerServiceState& state, int64_t group_id,
                                                            int64_t member_user_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  const int64_t account = context->user_id;
  auto group = read_group_state(state, group_id);
  if (!group) return err(std::move(group.error()));
  if (group->deleted || group->owner_user_id != account || group->role != "owner")
    return err(std::string(kNotActiveGroupOwner));
  if (member_user_id == group->owner_user_id) return err(std::string(kOwnerCannotLeave));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto changed = group_rows::deactivate_if_active(db, account, group_id, member_user_id, now_rfc3339());
  if (!changed) return err(db_errors::with_prefix(kRemoveMemberFailed, changed.error()));
  if (*changed == 0) return false;
  auto cleared = group_bootstrap_rows::clear_member(db, account, group_id, member_user_id);
  if (!cleared) return err(db_errors::with_prefix(kClearBootstrapFailed, cleared.error()));
  auto advanced = group_rows::set_revision(db, account, group_id, group->revision + 1, now_rfc3339());
  if (!advanced) return err(db_errors::with_prefix(kAdvanceRevisionFailed, advanced.error()));
  return true;
}

}  // namespace

lumerk::Awaitable<lumerk::Result<void, std::string>> send_group_manifest_notices(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, PublishedGroupManifest published) {
  auto preparing =
      lumerk::run_blocking("group manifest notice", [state, published] { return prepare_notices(*state, published); });
  lumerk::Result<PreparedNotices, std::string> prepared = co_await std::move(preparing);
  lumerk::Result<void, std::string> outcome;
  if (!prepared) {
    outcome = err(std::move(prepared.error()));
  } else {
    const int64_t group_id = published.manifest.group_id;
    std::string failures;
    for (NoticeRecipient& member : prepared->recipients) {
      auto delivering = deliver_to_group_member(state, service, member.public_key, member.user_id, prepared->event);
      lumerk::Result<void, RouteFailure> delivered = co_await std::move(delivering);
      std::optional<std::string> failure;
      if (!delivered) {
        failure = std::move(delivered.error().text);
        if (!failures.empty()) failures += "; ";
        failures += member.username + ": " + *failure;
      }
      const int64_t peer = member.user_id;
      auto recording = lumerk::run_blocking("group manifest notice outcome", [state, group_id, peer, failure] {
        return record_group_bootstrap_attempt(*state, group_id, peer, !failure, failure);
      });
      lumerk::Result<void, std::string> recorded = co_await std::move(recording);
      (void)recorded;
    }
    if (!failures.empty()) write_error_line(std::string(kPartialDeliveryLine) + failures);
  }
  co_return outcome;
}

lumerk::Awaitable<void> group_leave_task(std::shared_ptr<MessengerServiceState> state, NetworkService service,
                                         int64_t group_id, int64_t member_user_id) {
  auto leaving = lumerk::run_blocking("group leave", [state, group_id, member_user_id] {
    return deactivate_leaving_member(*state, group_id, member_user_id);
  });
  lumerk::Result<bool, std::string> left = co_await std::move(leaving);
  std::optional<std::string> failure;
  if (!left) {
    failure = std::move(left.error());
  } else if (*left) {
    auto publishing = publish_group_manifest(state, service, group_id, false);
    lumerk::Result<PublishedGroupManifest, std::string> published = co_await std::move(publishing);
    if (!published) {
      failure = std::move(published.error());
    } else {
      auto notifying = send_group_manifest_notices(state, service, std::move(*published));
      lumerk::Result<void, std::string> notified = co_await std::move(notifying);
      if (!notified) failure = std::move(notified.error());
    }
  }
  if (failure) write_error_line(std::string(kLeaveFailedLine) + *failure);
  co_return;
}

}  // namespace messenger
