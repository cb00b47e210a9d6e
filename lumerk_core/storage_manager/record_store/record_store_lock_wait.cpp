#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"

#include <string>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

void lock_wait_line(const RecordStoreSettings& store, std::string_view operation, std::string_view message) {
  core_log(log::Level::Debug, "stor", store.log_key, [&] {
    std::string line = "RecordStore(";
    line.append(store.name).append(")::").append(operation).append(" lock: ").append(message);
    return line;
  });
}

}  // namespace

void log_get_subkey_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "get_subkey", message);
}
void log_inspect_record_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "inspect_record", message);
}
void log_new_record_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "new_record", message);
}
void log_begin_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "begin_inbound_transaction", message);
}
void log_inbound_transaction_get_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "inbound_transaction_get", message);
}
void log_inbound_transaction_set_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "inbound_transaction_set", message);
}
void log_end_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "end_inbound_transaction", message);
}
void log_rollback_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "rollback_inbound_transaction", message);
}
void log_commit_inbound_transaction_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "commit_inbound_transaction", message);
}
void log_set_subkeys_multiple_records_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "set_subkeys_multiple_records", message);
}
void log_set_subkey_lock(const RecordStoreSettings& store, std::string_view message) {
  lock_wait_line(store, "set_subkey", message);
}

}  // namespace lumerk
