#include "src/secure_service/store/peer_pointer_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/store/queries.h"

namespace messenger::peer_pointer_rows {
namespace {

using lumerk::err;

constexpr std::string_view kMarkIdentityRecord =
    "UPDATE secure_peer_identity_records SET updated_at=? WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kTrimRequesterRecords =
    "DELETE FROM secure_peer_identity_records WHERE account_user_id=? AND peer_user_id IN (SELECT peer_user_id "
    "FROM local_contact_requests WHERE account_user_id=? AND direction='incoming' AND status='pending' ORDER BY "
    "created_at DESC, rowid DESC LIMIT -1 OFFSET ?) AND peer_user_id NOT IN (SELECT peer_user_id FROM "
    "local_contacts WHERE account_user_id=?)";
constexpr std::string_view kUpsertGroupDevice =
    "INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,app_version,"
    "last_seen_at,first_seen_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?) ON "
    "CONFLICT(account_user_id,peer_user_id,device_id) DO UPDATE SET device_name=excluded.device_name,"
    "record_key=excluded.record_key,app_version=excluded.app_version,last_seen_at=excluded.last_seen_at,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kDevices =
    "SELECT device_id,device_name,record_key FROM secure_peer_rendezvous WHERE account_user_id=? AND "
    "peer_user_id=? ORDER BY updated_at DESC";
constexpr std::string_view kMarkDeviceSeen =
    "UPDATE secure_peer_rendezvous SET last_seen_at=? WHERE account_user_id=? AND peer_user_id=? AND device_id=?";

constexpr std::string_view kDeviceCount = "SELECT COUNT(*) FROM secure_peer_rendezvous WHERE account_user_id=?";

}  // namespace

DbResult<int64_t> device_count(Connection& db, int64_t account) {
  return queries::query_integer(db, kDeviceCount, {account});
}

DbResult<int64_t> upsert_identity_record(Connection& db, int64_t account, int64_t peer, const std::string& record_key,
                                         const std::string& now) {
  return execute_cached(db, queries::kUpsertPeerIdentityRecord, {account, peer, record_key, now});
}

DbResult<std::string> identity_record_key(Connection& db, int64_t account, int64_t peer) {
  return queries::query_text(db, queries::kPeerIdentityRecordKey, {account, peer});
}

DbResult<int64_t> mark_identity_record(Connection& db, int64_t account, int64_t peer, const std::string& now) {
  return execute_cached(db, kMarkIdentityRecord, {now, account, peer});
}

DbResult<int64_t> trim_requester_records(Connection& db, int64_t account, int64_t kept) {
  return execute_cached(db, kTrimRequesterRecords, {account, account, kept, account});
}

DbResult<int64_t> upsert_rendezvous(Connection& db, int64_t account, int64_t peer, const DevicePointer& device,
                                    const std::string& now) {
  return execute_cached(db, queries::kUpsertPeerRendezvous,
                        {account, peer, device.device_id, device.device_name, device.record_key, now, now});
}

DbResult<int64_t> upsert_group_device(Connection& db, int64_t account, int64_t peer, const DevicePointer& device,
                                      const std::string& now) {
  return execute_cached(
      db, kUpsertGroupDevice,
      {account, peer, device.device_id, device.device_name, device.record_key, std::string(), Null{}, now, now});
}

lumerk::Result<std::vector<DevicePointer>, std::string> devices(Connection& db, int64_t account, int64_t peer,
                                                                const RowQueryTexts& texts) {
  std::vector<DevicePointer> rows;
  auto read = for_each_row(db, kDevices, {account, peer}, texts, [&](CachedStatement& s) -> DbResult<void> {
    auto row = queries::three_texts_row(s);
    if (!row) return err(std::move(row.error()));
    rows.push_back(DevicePointer{std::move((*row)[0]), std::move((*row)[1]), std::move((*row)[2])});
    return {};
  });
  if (!read) return err(std::move(read.error()));
  return rows;
}

DbResult<int64_t> mark_device_seen(Connection& db, int64_t account, int64_t peer, const std::string& device_id,
                                   const std::string& now) {
  return execute_cached(db, kMarkDeviceSeen, {now, account, peer, device_id});
}

DbResult<std::optional<std::string>> last_seen(Connection& db, int64_t account, int64_t peer) {
  return queries::query_optional_text(db, queries::kPeerLastSeen, {account, peer});
}

}  // namespace messenger::peer_pointer_rows
