#include "src/secure_service/accounts/settings/history_retention.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/settings/identity_settings.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/read_receipt_rows.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kStartCleanupFailed = "Could not start automatic history cleanup: ";
constexpr std::string_view kPruneDeliveryFailed = "Could not prune old secure delivery state: ";
constexpr std::string_view kPruneReceiptsFailed = "Could not prune old pending read receipts: ";
constexpr std::string_view kPruneMessagesFailed = "Could not automatically prune encrypted local history: ";
constexpr std::string_view kCommitCleanupFailed = "Could not commit automatic history cleanup: ";

// 0000-01-01T00:00:00Z: the earliest time the time texts write.
constexpr int64_t kEarliestWrittenTime = -62167219200;

// True while the last run lies less than the interval back.
bool ran_within_the_hour(MessengerServiceState& state) {
  const auto now = MonotonicInstant::clock::now();
  return state.last_retention_run.with([&](const std::optional<MonotonicInstant>& last) {
    return last.has_value() && now - *last < kRetentionInterval;
  });
}

// The cutoff text `days` before now, or none when it falls before year 0.
std::optional<std::string> retention_cutoff(int64_t days) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t span = 0;
  int64_t cutoff = 0;
  if (__builtin_mul_overflow(days, int64_t{86400}, &span) || __builtin_sub_overflow(now, span, &cutoff) ||
      cutoff < kEarliestWrittenTime)
    return std::nullopt;
  return format_rfc3339_utc(cutoff);
}

// The three deletes in one transaction: the rows of messages deleted.
lumerk::Result<int64_t, std::string> prune_history(MessengerServiceState& state, int64_t account,
                                                   const std::string& cutoff) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto transaction = begin_deferred_transaction(**connection);
  if (!transaction) return err(db_errors::with_prefix(kStartCleanupFailed, transaction.error()));
  Connection& c = transaction->connection();
  if (auto pruned = delivery_receipt_rows::delete_for_messages_before(c, account, cutoff); !pruned)
    return err(db_errors::with_prefix(kPruneDeliveryFailed, pruned.error()));
  if (auto pruned = read_receipt_rows::delete_created_before(c, account, cutoff); !pruned)
    return err(db_errors::with_prefix(kPruneReceiptsFailed, pruned.error()));
  auto messages = message_rows::delete_created_before(c, account, cutoff);
  if (!messages) return err(db_errors::with_prefix(kPruneMessagesFailed, messages.error()));
  if (auto committed = commit_transaction(std::move(*transaction)); !committed)
    return err(db_errors::with_prefix(kCommitCleanupFailed, committed.error()));
  return *messages;
}

}  // namespace

int64_t retention_days(const nlohmann::json& settings) {
  const auto found = settings.find("messageRetentionDays");
  if (found == settings.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto days = found->get<uint64_t>();
    return days <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(days) : 0;
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return 0;
}

lumerk::Result<int64_t, std::string> run_history_retention_cleanup(MessengerServiceState& state, bool force) {
  if (!force && ran_within_the_hour(state)) return int64_t{0};
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto identity = read_local_identity(state, context->user_id);
  if (!identity) return err(std::move(identity.error()));
  if (!*identity) return err(std::string(kProfileMissing));
  const int64_t days = retention_days(stored_identity_settings((*identity)->settings_json));
  state.last_retention_run.set(MonotonicInstant::clock::now());
  if (days < 1) return int64_t{0};
  const auto cutoff = retention_cutoff(days);
  if (!cutoff) return int64_t{0};
  return prune_history(state, context->user_id, *cutoff);
}

}  // namespace messenger
