// The record store's lines for its timed lock waits: when the duration
// recorder of a wait reports, the store logs one of these at debug level
// under "stor", with the core's log key.
#pragma once

#include <string_view>

namespace lumerk {

// "RecordStore(<name>)::get_subkey lock: <recorder text>"
void log_record_store_get_subkey_lock(std::string_view log_key, std::string_view store_name,
                                      std::string_view recorder_text);
// "RecordStore(<name>)::new_record lock: <recorder text>"
void log_record_store_new_record_lock(std::string_view log_key, std::string_view store_name,
                                      std::string_view recorder_text);
// "RecordStore(<name>)::set_subkey lock: <recorder text>"
void log_record_store_set_subkey_lock(std::string_view log_key, std::string_view store_name,
                                      std::string_view recorder_text);

}  // namespace lumerk
