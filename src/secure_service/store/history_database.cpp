#include "src/secure_service/store/history_database.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/store/contact_request_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/queries.h"

namespace messenger {

using lumerk::err;

const std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS secure_messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  wire_id TEXT NOT NULL UNIQUE,
  account_user_id INTEGER NOT NULL,
  conversation_type TEXT NOT NULL CHECK(conversation_type IN ('dm','group')),
  target_id INTEGER NOT NULL,
  sender_user_id INTEGER NOT NULL,
  sender_username TEXT NOT NULL,
  body_nonce BLOB NOT NULL,
  body_cipher BLOB NOT NULL,
  created_at TEXT NOT NULL,
  is_self INTEGER NOT NULL DEFAULT 0,
  read_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_secure_messages_conversation ON secure_messages(account_user_id, conversation_type, target_id, seq);
CREATE INDEX IF NOT EXISTS idx_secure_messages_unread ON secure_messages(account_user_id, conversation_type, target_id, is_self, read_at);
CREATE INDEX IF NOT EXISTS idx_secure_messages_retention ON secure_messages(account_user_id, created_at);
CREATE TABLE IF NOT EXISTS secure_peers (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  first_seen_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id)
);
CREATE TABLE IF NOT EXISTS secure_quarantine (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_user_id INTEGER NOT NULL,
  sender_public_key TEXT NOT NULL,
  payload BLOB NOT NULL,
  reason TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS secure_blocked_events (
  account_user_id INTEGER NOT NULL,
  wire_id TEXT NOT NULL,
  sender_user_id INTEGER NOT NULL,
  consumed_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, wire_id)
);
CREATE TABLE IF NOT EXISTS secure_delivery_receipts (
  account_user_id INTEGER NOT NULL,
  wire_id TEXT NOT NULL,
  recipient_user_id INTEGER NOT NULL,
  delivered_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT,
  failed INTEGER NOT NULL DEFAULT 0,
  last_handoff_ok INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  read_at TEXT,
  PRIMARY KEY(account_user_id, wire_id, recipient_user_id)
);
CREATE INDEX IF NOT EXISTS idx_secure_delivery_pending ON secure_delivery_receipts(account_user_id, delivered_at, failed, next_attempt_at);
CREATE TABLE IF NOT EXISTS secure_pending_read_receipts (
  account_user_id INTEGER NOT NULL,
  wire_id TEXT NOT NULL,
  conversation_type TEXT NOT NULL CHECK(conversation_type IN ('dm','group')),
  target_id INTEGER NOT NULL,
  sender_user_id INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  receipt_wire_id TEXT,
  handed_at TEXT,
  PRIMARY KEY(account_user_id, wire_id)
);
CREATE INDEX IF NOT EXISTS idx_secure_pending_reads_conversation ON secure_pending_read_receipts(account_user_id, conversation_type, target_id, created_at);
CREATE TABLE IF NOT EXISTS secure_peer_rendezvous (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  record_key TEXT NOT NULL,
  app_version TEXT NOT NULL DEFAULT '',
  last_seen_at TEXT,
  first_seen_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id, device_id)
);
CREATE INDEX IF NOT EXISTS idx_secure_peer_rendezvous_peer ON secure_peer_rendezvous(account_user_id, peer_user_id);
CREATE TABLE IF NOT EXISTS secure_peer_identity_records (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  record_key TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id)
);
CREATE TABLE IF NOT EXISTS local_profile (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  user_id INTEGER NOT NULL UNIQUE,
  username TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'online',
  away_message TEXT NOT NULL DEFAULT '',
  settings_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_identities (
  user_id INTEGER PRIMARY KEY,
  username TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'online',
  away_message TEXT NOT NULL DEFAULT '',
  settings_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_local_identities_username ON local_identities(username COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS local_contacts (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  blocked INTEGER NOT NULL DEFAULT 0,
  muted INTEGER NOT NULL DEFAULT 0,
  alias TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT 'Buddies',
  added_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id)
);
CREATE INDEX IF NOT EXISTS idx_local_contacts_visible ON local_contacts(account_user_id, blocked, username);
CREATE TABLE IF NOT EXISTS local_contact_requests (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  direction TEXT NOT NULL CHECK(direction IN ('incoming','outgoing')),
  request_id TEXT NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  identity_record_key TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','accepted','declined')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_sent_at TEXT,
  next_attempt_at TEXT,
  last_error TEXT,
  last_error_kind TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(account_user_id, peer_user_id, direction)
);
CREATE INDEX IF NOT EXISTS idx_local_contact_requests_pending ON local_contact_requests(account_user_id, status, direction, username);
CREATE TABLE IF NOT EXISTS local_blocked_identities (
  account_user_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, peer_user_id)
);
CREATE TABLE IF NOT EXISTS local_groups (
  account_user_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  owner_user_id INTEGER NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('owner','member')),
  manifest_record_key TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  left_locally INTEGER NOT NULL DEFAULT 0,
  muted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_synced_at TEXT,
  PRIMARY KEY(account_user_id, group_id)
);
CREATE INDEX IF NOT EXISTS idx_local_groups_visible ON local_groups(account_user_id, deleted, left_locally, name);
CREATE TABLE IF NOT EXISTS local_group_members (
  account_user_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  public_key TEXT NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('owner','member')),
  active INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, group_id, peer_user_id)
);
CREATE INDEX IF NOT EXISTS idx_local_group_members_group ON local_group_members(account_user_id, group_id, active, username);
CREATE TABLE IF NOT EXISTS local_group_bootstrap_delivery (
  account_user_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  peer_user_id INTEGER NOT NULL,
  required_revision INTEGER NOT NULL,
  delivered_at TEXT,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT,
  last_error TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(account_user_id, group_id, peer_user_id)
);
CREATE INDEX IF NOT EXISTS idx_local_group_bootstrap_pending ON local_group_bootstrap_delivery(account_user_id, delivered_at, next_attempt_at);
CREATE TABLE IF NOT EXISTS local_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The column names of a table, from "PRAGMA table_info(...)". The three
// prefixes name the failing part: preparing, binding, stepping or reading.
struct ColumnSetTexts {
  std::string (*prepare)(const DbError&);
  std::string (*bind)(const DbError&);
  std::string (*read)(const DbError&);
};

Result<std::set<std::string>, std::string> column_set(Connection& c, std::string_view pragma,
                                                      const ColumnSetTexts& texts) {
  auto statement = prepare_cached_statement(c, pragma);
  if (!statement) return err(texts.prepare(statement.error()));
  if (auto bound = bind_row_query(*statement, {}); !bound) return err(texts.bind(bound.error()));
  std::set<std::string> names;
  for (;;) {
    auto row = query_next_row(*statement);
    if (!row) return err(texts.read(row.error()));
    if (!*row) return names;
    auto name = read_text(*statement, 1);
    if (!name) return err(texts.read(name.error()));
    names.insert(std::move(*name));
  }
}

// An absent row is no value; other failures pass through.
DbResult<std::optional<std::string>> optional_row(DbResult<std::string> row) {
  if (row) return std::optional<std::string>(std::move(*row));
  if (row.error().is_no_rows()) return std::optional<std::string>();
  return err(std::move(row.error()));
}

Result<void, std::string> run_startup_migrations(Connection& c) {
  namespace e = db_errors;
  auto contacts = column_set(c, "PRAGMA table_info(local_contacts)",
                             {e::inspect_contact_schema, e::inspect_contact_columns, e::read_contact_column});
  if (!contacts) return err(std::move(contacts.error()));
  if (!contacts->contains("alias")) {
    auto added = execute_without_parameters(c, "ALTER TABLE local_contacts ADD COLUMN alias TEXT NOT NULL DEFAULT ''");
    if (!added) return err(e::add_alias_storage(added.error()));
  }
  if (!contacts->contains("category")) {
    auto added =
        execute_without_parameters(c, "ALTER TABLE local_contacts ADD COLUMN category TEXT NOT NULL DEFAULT 'Buddies'");
    if (!added) return err(e::add_category_storage(added.error()));
  }
  auto copied = execute_without_parameters(
      c, "INSERT OR IGNORE INTO local_identities(user_id,username,status,away_message,settings_json,created_at,"
         "updated_at) SELECT user_id,username,status,away_message,settings_json,created_at,updated_at FROM "
         "local_profile WHERE singleton=1");
  if (!copied) return err(e::migrate_original_identity(copied.error()));

  auto active = optional_row(queries::active_user_id(c));
  if (!active) return err(e::inspect_active_identity(active.error()));
  auto signed_out = optional_row(queries::signed_out_flag(c));
  if (!signed_out) return err(e::inspect_sign_out_state(signed_out.error()));
  if (!*active && *signed_out != std::optional<std::string>("1")) {
    auto first = queries::first_identity_user_id(c);
    if (!first && !first.error().is_no_rows()) return err(e::locate_migrated_identity(first.error()));
    if (first) {
      auto set = execute_cached(c, "INSERT OR REPLACE INTO local_meta(key,value) VALUES('active_user_id',?)",
                                {std::to_string(*first)});
      if (!set) return err(e::activate_migrated_identity(set.error()));
    }
  }

  auto receipts = column_set(c, "PRAGMA table_info(secure_delivery_receipts)",
                             {e::inspect_receipt_schema, e::inspect_receipt_columns, e::read_receipt_column});
  if (!receipts) return err(std::move(receipts.error()));
  if (!receipts->contains("read_at")) {
    auto added = execute_without_parameters(c, "ALTER TABLE secure_delivery_receipts ADD COLUMN read_at TEXT");
    if (!added) return err(e::add_read_receipt_storage(added.error()));
  }

  // A read receipt's row stays after its hand-over until the peer
  // acknowledges it: the wire id it went out under and when.
  auto pending_reads =
      column_set(c, "PRAGMA table_info(secure_pending_read_receipts)",
                 {e::inspect_pending_read_schema, e::inspect_pending_read_columns, e::read_pending_read_column});
  if (!pending_reads) return err(std::move(pending_reads.error()));
  for (const char* column : {"receipt_wire_id", "handed_at"}) {
    if (pending_reads->contains(column)) continue;
    auto added = execute_without_parameters(
        c, std::string("ALTER TABLE secure_pending_read_receipts ADD COLUMN ") + column + " TEXT");
    if (!added) return err(e::add_pending_read_handover_storage(added.error()));
  }

  // A contact request's last failure keeps its kind beside its text; the
  // rows from before are given the kind their text tells, in the same
  // transaction as the column.
  auto requests = column_set(c, "PRAGMA table_info(local_contact_requests)",
                             {e::inspect_request_schema, e::inspect_request_columns, e::read_request_column});
  if (!requests) return err(std::move(requests.error()));
  if (!requests->contains("last_error_kind")) {
    auto added = execute_batch(
        c, "BEGIN IMMEDIATE;ALTER TABLE local_contact_requests ADD COLUMN last_error_kind TEXT NOT NULL DEFAULT '';"
           "UPDATE local_contact_requests SET last_error_kind=" MESSENGER_STORED_ERROR_KIND("last_error") ";COMMIT");
    if (!added) {
      (void)execute_batch(c, "ROLLBACK");
      return err(e::add_request_error_kind_storage(added.error()));
    }
  }
  return {};
}

}  // namespace

Result<std::string, std::string> default_history_database_path() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return err(std::string("Could not resolve the application data directory: neither XDG_DATA_HOME nor HOME is set."));
  }
  return (base / kAppIdentifier / kHistoryFileName).string();
}

Result<std::unique_ptr<Connection>, std::string> open_local_database(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return err(std::string(db_errors::k_open_database) + "the path holds a NUL character");
  auto connection = Connection::open(path, kOpenFlags);
  if (!connection) return err(std::string(db_errors::k_open_database) + DbError::from(connection.error()).to_string());
  if (auto wal = execute_batch(**connection, "PRAGMA journal_mode=WAL"); !wal)
    return err(std::string(db_errors::k_configure_database) + wal.error().to_string());
  if (auto busy = execute_batch(**connection, "PRAGMA busy_timeout=5000"); !busy)
    return err(std::string(db_errors::k_configure_database) + busy.error().to_string());
  return std::move(*connection);
}

Result<std::unique_ptr<Connection>, std::string> create_local_schema(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(std::string(db_errors::k_create_data_directory) + ec.message());
  }
  auto connection = open_local_database(path);
  if (!connection) return err(std::move(connection.error()));
  if (auto schema = execute_batch(**connection, kSchemaBatch); !schema)
    return err(std::string(db_errors::k_initialize_database) + schema.error().to_string());
  if (auto migrated = run_startup_migrations(**connection); !migrated) return err(std::move(migrated.error()));
  return std::move(*connection);
}

Result<int64_t, std::string> migrate_prior_contacts(const std::string& path, int64_t account_user_id) {
  namespace e = db_errors;
  constexpr std::string_view kMarker = "v0.6-dm-contacts-migrated";
  auto connection = open_local_database(path);
  if (!connection) return err(std::move(connection.error()));
  Connection& c = **connection;
  auto marker = query_row(c, "SELECT value FROM local_meta WHERE key=?", {std::string(kMarker)}, queries::text_row);
  if (marker) return int64_t{0};
  if (!marker.error().is_no_rows()) return err(e::inspect_contact_migration(marker.error()));
  const std::string now = now_rfc3339();
  auto added = execute_cached(
      c,
      "INSERT OR IGNORE INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,muted,"
      "added_at,updated_at) SELECT ?,p.peer_user_id,p.username,p.public_key,0,0,?,? FROM secure_peers p WHERE "
      "p.account_user_id=? AND EXISTS(SELECT 1 FROM secure_messages m WHERE m.account_user_id=? AND "
      "m.conversation_type='dm' AND m.target_id=p.peer_user_id)",
      {account_user_id, now, now, account_user_id, account_user_id});
  if (!added) return err(e::migrate_dm_contacts(added.error()));
  auto saved = execute_cached(c, "INSERT OR REPLACE INTO local_meta(key,value) VALUES(?,?)",
                              {std::string(kMarker), now_rfc3339()});
  if (!saved) return err(e::save_contact_migration(saved.error()));
  return *added;
}

}  // namespace messenger
