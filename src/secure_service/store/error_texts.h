// The error texts of database failures: a fixed prefix naming the failed step,
// followed by the cause's own message.
#pragma once

#include <string>
#include <string_view>

#include "src/secure_service/store/statements.h"

namespace messenger::db_errors {

inline std::string with_prefix(std::string_view prefix, const DbError& cause) {
  return std::string(prefix) + cause.to_string();
}

#define MESSENGER_DB_ERROR_TEXT(name, prefix)          \
  inline constexpr std::string_view k_##name = prefix; \
  inline std::string name(const DbError& cause) { return with_prefix(k_##name, cause); }

MESSENGER_DB_ERROR_TEXT(inspect_prior_identity, "Could not inspect prior local identity state: ")
MESSENGER_DB_ERROR_TEXT(migrate_messenger_identity, "Could not migrate local Messenger identity: ")
MESSENGER_DB_ERROR_TEXT(add_alias_storage, "Could not add local buddy alias storage: ")
MESSENGER_DB_ERROR_TEXT(add_category_storage, "Could not add local buddy category storage: ")
MESSENGER_DB_ERROR_TEXT(migrate_original_identity, "Could not migrate the original local identity: ")
MESSENGER_DB_ERROR_TEXT(inspect_active_identity, "Could not inspect active local identity state: ")
MESSENGER_DB_ERROR_TEXT(inspect_sign_out_state, "Could not inspect local sign-out state: ")
MESSENGER_DB_ERROR_TEXT(locate_migrated_identity, "Could not locate the migrated local identity: ")
MESSENGER_DB_ERROR_TEXT(activate_migrated_identity, "Could not activate the migrated local identity: ")
MESSENGER_DB_ERROR_TEXT(inspect_receipt_schema, "Could not inspect delivery receipt schema: ")
MESSENGER_DB_ERROR_TEXT(inspect_receipt_columns, "Could not inspect delivery receipt columns: ")
MESSENGER_DB_ERROR_TEXT(read_receipt_column, "Could not read delivery receipt column: ")
MESSENGER_DB_ERROR_TEXT(add_read_receipt_storage, "Could not add secure read receipt storage: ")
// The start-up migration of the pending read receipts' hand-over columns.
MESSENGER_DB_ERROR_TEXT(inspect_pending_read_schema, "Could not inspect pending read receipt schema: ")
MESSENGER_DB_ERROR_TEXT(inspect_pending_read_columns, "Could not inspect pending read receipt columns: ")
MESSENGER_DB_ERROR_TEXT(read_pending_read_column, "Could not read pending read receipt column: ")
MESSENGER_DB_ERROR_TEXT(add_pending_read_handover_storage, "Could not add pending read receipt hand-over storage: ")
// The start-up migration of a contact request's failure kind.
MESSENGER_DB_ERROR_TEXT(inspect_request_schema, "Could not inspect contact request schema: ")
MESSENGER_DB_ERROR_TEXT(inspect_request_columns, "Could not inspect contact request columns: ")
MESSENGER_DB_ERROR_TEXT(read_request_column, "Could not read contact request column: ")
MESSENGER_DB_ERROR_TEXT(add_request_error_kind_storage, "Could not add contact request failure kind storage: ")
MESSENGER_DB_ERROR_TEXT(update_peer_security_state, "Could not update peer security state: ")
MESSENGER_DB_ERROR_TEXT(pin_peer_identity, "Could not pin peer encryption identity: ")
// The start-up migration's reading of the buddy columns.
MESSENGER_DB_ERROR_TEXT(inspect_contact_schema, "Could not inspect local contact schema: ")
MESSENGER_DB_ERROR_TEXT(inspect_contact_columns, "Could not inspect local contact columns: ")
MESSENGER_DB_ERROR_TEXT(read_contact_column, "Could not read local contact column: ")
// The contact migration.
MESSENGER_DB_ERROR_TEXT(inspect_contact_migration, "Could not inspect local contact migration state: ")
MESSENGER_DB_ERROR_TEXT(migrate_dm_contacts, "Could not migrate prior direct-message contacts: ")
MESSENGER_DB_ERROR_TEXT(save_contact_migration, "Could not save local contact migration state: ")

#undef MESSENGER_DB_ERROR_TEXT

// The file's own steps; their causes are file-system or SQLite messages.
inline constexpr std::string_view k_create_data_directory = "Could not create secure Messenger data directory: ";
inline constexpr std::string_view k_open_database = "Could not open encrypted local message database: ";
inline constexpr std::string_view k_configure_database = "Could not configure local message database: ";
inline constexpr std::string_view k_initialize_database = "Could not initialize encrypted local message database: ";

}  // namespace messenger::db_errors
