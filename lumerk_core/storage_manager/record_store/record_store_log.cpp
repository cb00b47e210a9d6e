#include "lumerk_core/storage_manager/record_store/record_store_log.h"

#include <string>

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

namespace {

void record_store_lock_line(std::string_view log_key, std::string_view store_name, std::string_view what,
                            std::string_view recorder_text) {
  core_log(log::Level::Debug, "stor", log_key, [&] {
    std::string line = "RecordStore(";
    line.append(store_name).append(")::").append(what).append(" lock: ").append(recorder_text);
    return line;
  });
}

}  // namespace

void log_record_store_get_subkey_lock(std::string_view log_key, std::string_view store_name,
                                      std::string_view recorder_text) {
  record_store_lock_line(log_key, store_name, "get_subkey", recorder_text);
}

void log_record_store_new_record_lock(std::string_view log_key, std::string_view store_name,
                                      std::string_view recorder_text) {
  record_store_lock_line(log_key, store_name, "new_record", recorder_text);
}

void log_record_store_set_subkey_lock(std::string_view log_key, std::string_view store_name,
                                      std::string_view recorder_text) {
  record_store_lock_line(log_key, store_name, "set_subkey", recorder_text);
}

}  // namespace lumerk
