#include "src/secure_service/groups/membership_change.h"

#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/groups/bootstrap_queue.h"
#include "src/secure_service/groups/manifest_notices.h"
#include "src/secure_service/groups/manifest_record.h"

namespace messenger {

lumerk::Awaitable<lumerk::Result<void, std::string>> commit_membership_change(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t group_id, MembershipUndo undo,
    std::vector<int64_t> added, std::string notice_line) {
  auto publishing = publish_group_manifest(state, network, group_id, false);
  lumerk::Result<PublishedGroupManifest, std::string> published = co_await std::move(publishing);
  lumerk::Result<void, std::string> outcome;
  if (!published) {
    auto undoing = lumerk::run_blocking("group undo", std::move(undo));
    lumerk::Result<void, std::string> undone = co_await std::move(undoing);
    outcome = lumerk::err(undone ? std::move(published.error()) : std::move(undone.error()));
  } else {
    const int64_t revision = published->manifest.revision;
    auto queueing = lumerk::run_blocking("group bootstrap queue", [state, group_id, added, revision] {
      for (int64_t member : added) {
        auto queued = queue_group_bootstrap_delivery(*state, group_id, member, revision);
        if (!queued) return queued;
      }
      return lumerk::Result<void, std::string>{};
    });
    outcome = co_await std::move(queueing);
    if (outcome) {
      auto notifying = send_group_manifest_notices(state, network, std::move(*published));
      lumerk::Result<void, std::string> notified = co_await std::move(notifying);
      if (!notified && !notice_line.empty()) write_error_line(notice_line + notified.error());
    }
  }
  co_return outcome;
}

}  // namespace messenger
