#include "src/secure_service/groups/manifest_record.h"

#include <utility>
#include <vector>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/groups/local_groups.h"
#include "src/secure_service/groups/manifest_building.h"
#include "src/secure_service/groups/manifest_validation.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/group_rows.h"
#include "src/secure_service/store/history_database.h"

namespace messenger {
namespace {

using lumerk::err;

// What publication takes to the network: the manifest, its JSON bytes and
// the record's stored credentials, if any.
struct PreparedManifest {
  int64_t account = 0;
  GroupManifest manifest;
  std::vector<uint8_t> payload;
  std::optional<std::string> record_key;
  std::optional<std::string> owner_keypair;
};

// Publication steps 1 to 5: the context, the manifest, the two vault
// entries and the JSON text.
lumerk::Result<PreparedManifest, std::string> prepare_manifest(MessengerServiceState& state, int64_t group_id,
                                                               bool deleted) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  PreparedManifest out;
  out.account = context->user_id;
  auto built = build_group_manifest(state, group_id, deleted);
  if (!built) return err(std::move(built.error()));
  out.manifest = std::move(*built);
  auto record_key = read_group_record_key(state, out.account, group_id);
  if (!record_key) return err(std::move(record_key.error()));
  out.record_key = std::move(*record_key);
  auto owner = read_group_owner_key(state, out.account, group_id);
  if (!owner) return err(std::move(owner.error()));
  out.owner_keypair = std::move(*owner);
  auto json = serialize_group_manifest(out.manifest);
  if (!json) return err(std::string(kEncodeGroupManifestFailed) + json.error().text);
  out.payload.assign(json->begin(), json->end());
  return out;
}

// Publication steps 7 and 8: both vault entries, then the group row.
lumerk::Result<void, std::string> remember_publication(MessengerServiceState& state, int64_t account, int64_t group_id,
                                                       bool deleted, const OwnedRecordTexts& written) {
  auto record_key = write_group_record_key(state, account, group_id, written.record_key);
  if (!record_key) return err(std::move(record_key.error()));
  auto owner = write_group_owner_key(state, account, group_id, written.owner_keypair);
  if (!owner) return err(std::move(owner.error()));
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto saved = group_rows::save_published_pointer(**connection, account, group_id, written.record_key, deleted, now);
  if (!saved) return err(db_errors::with_prefix(kSaveManifestPointerFailed, saved.error()));
  return {};
}

// Reading steps 1 to 4: the record key to fetch, or none when nothing is
// to be fetched.
lumerk::Result<std::optional<std::string>, std::string> record_to_fetch(MessengerServiceState& state, int64_t group_id,
                                                                        bool force) {
  auto group = read_group_state(state, group_id);
  if (!group) return err(std::move(group.error()));
  std::optional<std::string> fetch;
  const bool inactive = group->deleted || group->left_locally;
  const bool unpublished = trim_white_space(group->manifest_record_key).empty();
  if (!inactive && !unpublished && (force || !group_manifest_is_fresh(group->last_synced_at, utc_now())))
    fetch = std::move(group->manifest_record_key);
  return fetch;
}

// Reading steps 6 to 8 on the fetched value.
lumerk::Result<void, std::string> apply_fetched_manifest(MessengerServiceState& state, int64_t group_id,
                                                         const std::string& record_key,
                                                         const std::vector<uint8_t>& value) {
  auto manifest = parse_group_manifest(value);
  if (!manifest) return err(std::string(kGroupManifestNotJson));
  if (manifest->group_id != group_id) return err(std::string(kGroupManifestIdMismatch));
  auto validated = validate_group_manifest(state, record_key, *manifest, std::nullopt);
  if (!validated) return err(std::move(validated.error()));
  return {};
}

}  // namespace

bool group_manifest_is_fresh(const std::optional<std::string>& last_synced_at, UtcInstant now) {
  if (!last_synced_at) return false;
  auto synced = parse_rfc3339(*last_synced_at);
  if (!synced) return false;
  // In microseconds first, so that the division truncates the whole gap
  // toward zero. Far-off years cannot overflow: parsed years are 0 to 9999.
  const int64_t gap_us = (now.seconds - synced->seconds) * 1'000'000 +
                         (static_cast<int64_t>(now.micros) - static_cast<int64_t>(synced->micros));
  return gap_us / 1'000'000 <= kGroupManifestFreshSeconds;
}

lumerk::Awaitable<lumerk::Result<PublishedGroupManifest, std::string>> publish_group_manifest(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t group_id, bool deleted) {
  auto preparing = lumerk::run_blocking(
      "group manifest", [state, group_id, deleted] { return prepare_manifest(*state, group_id, deleted); });
  lumerk::Result<PreparedManifest, std::string> prepared = co_await std::move(preparing);
  lumerk::OutcomeSlot<lumerk::Result<PublishedGroupManifest, std::string>> outcome;
  if (!prepared) {
    outcome = err(std::move(prepared.error()));
  } else {
    auto publishing = service.publish_own_dht_record(std::move(prepared->payload), std::move(prepared->record_key),
                                                     std::move(prepared->owner_keypair));
    lumerk::Result<OwnedRecordTexts, std::string> written = co_await std::move(publishing);
    if (!written) {
      outcome = err(std::move(written.error()));
    } else {
      const int64_t account = prepared->account;
      auto remembering =
          lumerk::run_blocking("group manifest pointer", [state, account, group_id, deleted, texts = *written] {
            return remember_publication(*state, account, group_id, deleted, texts);
          });
      lumerk::Result<void, std::string> remembered = co_await std::move(remembering);
      if (!remembered) {
        outcome = err(std::move(remembered.error()));
      } else {
        outcome = PublishedGroupManifest{std::move(written->record_key), std::move(prepared->manifest)};
      }
    }
  }
  co_return std::move(outcome).take();
}

lumerk::Awaitable<lumerk::Result<void, std::string>> read_group_manifest(std::shared_ptr<MessengerServiceState> state,
                                                                         NetworkService service, int64_t group_id,
                                                                         bool force) {
  auto checking = lumerk::run_blocking("group manifest state",
                                       [state, group_id, force] { return record_to_fetch(*state, group_id, force); });
  lumerk::Result<std::optional<std::string>, std::string> fetch = co_await std::move(checking);
  lumerk::Result<void, std::string> outcome;
  if (!fetch) {
    outcome = err(std::move(fetch.error()));
  } else if (*fetch) {
    auto reading = service.read_dht_record_value(**fetch);
    lumerk::Result<DhtRecordValue, std::string> value = co_await std::move(reading);
    if (!value) {
      outcome = err(std::move(value.error()));
    } else {
      auto applying = lumerk::run_blocking(
          "group manifest apply", [state, group_id, record_key = std::move(**fetch), data = std::move(value->data)] {
            return apply_fetched_manifest(*state, group_id, record_key, data);
          });
      lumerk::Result<void, std::string> applied = co_await std::move(applying);
      outcome = std::move(applied);
    }
  }
  co_return outcome;
}

}  // namespace messenger
