#include "src/secure_service/store/backup_rows.h"

#include <sqlite3.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/portable_statements.h"

namespace messenger::backup_rows {
namespace {

using lumerk::err;

// Reads the columns of the current row left to right; the first failure
// sticks and the rest are skipped.
class Columns {
 public:
  explicit Columns(CachedStatement& statement) : statement_(statement) {}

  // Texts are assigned from the statement's own bytes, so a record read
  // again keeps the room its texts already have.
  Columns& integer(int64_t& out) { return take(read_integer(statement_, next_++), out); }
  Columns& text(std::string& out) {
    auto view = read_text_view(statement_, next_++);
    if (!error_ && !view) error_ = std::move(view.error());
    if (!error_) out.assign(*view);
    return *this;
  }
  Columns& optional_text(std::optional<std::string>& out) {
    if (!error_ && sqlite3_column_type(statement_.get(), next_) == SQLITE_NULL) {
      ++next_;
      out.reset();
      return *this;
    }
    if (!out) out.emplace();
    return text(*out);
  }
  // A blob, carried as standard Base64 with padding.
  Columns& blob(std::string& out) {
    auto bytes = read_blob_view(statement_, next_++);
    if (!error_ && !bytes) error_ = std::move(bytes.error());
    if (!error_) assign_base64(out, *bytes);
    return *this;
  }
  const std::optional<DbError>& error() const { return error_; }

 private:
  template <class T, class V>
  Columns& take(DbResult<V> value, T& out) {
    if (error_) return *this;
    if (!value) {
      error_ = std::move(value.error());
    } else {
      out = std::move(*value);
    }
    return *this;
  }

  CachedStatement& statement_;
  int next_ = 0;
  std::optional<DbError> error_;
};

void read_columns(Columns& c, PortableContact& r) {
  c.integer(r.peer_user_id)
      .text(r.username)
      .text(r.public_key)
      .integer(r.blocked)
      .integer(r.muted)
      .text(r.alias)
      .text(r.category)
      .text(r.added_at)
      .text(r.updated_at);
}
void read_columns(Columns& c, PortableContactRequest& r) {
  c.integer(r.peer_user_id)
      .text(r.direction)
      .text(r.request_id)
      .text(r.username)
      .text(r.public_key)
      .text(r.identity_record_key)
      .text(r.status)
      .text(r.created_at)
      .text(r.updated_at)
      .optional_text(r.last_sent_at)
      .optional_text(r.next_attempt_at)
      .optional_text(r.last_error);
}
void read_columns(Columns& c, PortableBlockedIdentity& r) {
  c.integer(r.peer_user_id).text(r.username).text(r.public_key).text(r.created_at).text(r.updated_at);
}
void read_columns(Columns& c, PortablePeer& r) {
  c.integer(r.peer_user_id)
      .text(r.username)
      .text(r.public_key)
      .integer(r.verified)
      .text(r.first_seen_at)
      .text(r.updated_at);
}
void read_columns(Columns& c, PortablePeerRendezvous& r) {
  c.integer(r.peer_user_id)
      .text(r.device_id)
      .text(r.device_name)
      .text(r.record_key)
      .text(r.app_version)
      .optional_text(r.last_seen_at)
      .text(r.first_seen_at)
      .text(r.updated_at);
}
void read_columns(Columns& c, PortablePeerIdentityRecord& r) {
  c.integer(r.peer_user_id).text(r.record_key).text(r.updated_at);
}
void read_columns(Columns& c, PortableGroup& r) {
  c.integer(r.group_id)
      .text(r.name)
      .integer(r.owner_user_id)
      .text(r.role)
      .text(r.manifest_record_key)
      .integer(r.revision)
      .integer(r.deleted)
      .integer(r.left_locally)
      .integer(r.muted)
      .text(r.created_at)
      .text(r.updated_at)
      .optional_text(r.last_synced_at);
}
void read_columns(Columns& c, PortableGroupMember& r) {
  c.integer(r.group_id)
      .integer(r.peer_user_id)
      .text(r.username)
      .text(r.public_key)
      .text(r.role)
      .integer(r.active)
      .text(r.updated_at);
}
void read_columns(Columns& c, PortableMessage& r) {
  c.text(r.wire_id)
      .text(r.conversation_type)
      .integer(r.target_id)
      .integer(r.sender_user_id)
      .text(r.sender_username)
      .blob(r.body_nonce)
      .blob(r.body_cipher)
      .text(r.created_at)
      .integer(r.is_self)
      .optional_text(r.read_at);
}
void read_columns(Columns& c, PortableReceipt& r) {
  c.text(r.wire_id)
      .integer(r.recipient_user_id)
      .optional_text(r.delivered_at)
      .optional_text(r.read_at)
      .integer(r.attempt_count)
      .optional_text(r.next_attempt_at)
      .integer(r.failed)
      .integer(r.last_handoff_ok)
      .optional_text(r.last_error);
}

// Each table's read and restore statements, chosen by its row type.
struct Statements {
  std::string_view read;
  std::string_view restore;
};
constexpr Statements statements_of(const PortableContact*) {
  return {portable_statements::kReadContacts, portable_statements::kRestoreContacts};
}
constexpr Statements statements_of(const PortableContactRequest*) {
  return {portable_statements::kReadContactRequests, portable_statements::kRestoreContactRequests};
}
constexpr Statements statements_of(const PortableBlockedIdentity*) {
  return {portable_statements::kReadBlockedIdentities, portable_statements::kRestoreBlockedIdentities};
}
constexpr Statements statements_of(const PortablePeer*) {
  return {portable_statements::kReadPeers, portable_statements::kRestorePeers};
}
constexpr Statements statements_of(const PortablePeerRendezvous*) {
  return {portable_statements::kReadPeerRendezvous, portable_statements::kRestorePeerRendezvous};
}
constexpr Statements statements_of(const PortablePeerIdentityRecord*) {
  return {portable_statements::kReadPeerIdentityRecords, portable_statements::kRestorePeerIdentityRecords};
}
constexpr Statements statements_of(const PortableGroup*) {
  return {portable_statements::kReadGroups, portable_statements::kRestoreGroups};
}
constexpr Statements statements_of(const PortableGroupMember*) {
  return {portable_statements::kReadGroupMembers, portable_statements::kRestoreGroupMembers};
}
constexpr Statements statements_of(const PortableMessage*) {
  return {portable_statements::kReadMessages, portable_statements::kRestoreMessages};
}
constexpr Statements statements_of(const RestoredMessage*) {
  return statements_of(static_cast<PortableMessage*>(nullptr));
}
constexpr Statements statements_of(const PortableReceipt*) {
  return {portable_statements::kReadReceipts, portable_statements::kRestoreReceipts};
}
template <class Row>
constexpr Statements kStatements = statements_of(static_cast<const Row*>(nullptr));

constexpr std::string_view kReadStatements[] = {
    kStatements<PortableContact>.read,         kStatements<PortableContactRequest>.read,
    kStatements<PortableBlockedIdentity>.read, kStatements<PortablePeer>.read,
    kStatements<PortablePeerRendezvous>.read,  kStatements<PortablePeerIdentityRecord>.read,
    kStatements<PortableGroup>.read,           kStatements<PortableGroupMember>.read,
    kStatements<PortableMessage>.read,         kStatements<PortableReceipt>.read};

// Binds one row's values to positions 1..n of a statement prepared once
// for its table, texts and blobs without copies (the row outlives the
// step); the first failure sticks.
class RowBinder {
 public:
  explicit RowBinder(CachedStatement& statement) : statement_(statement) {}

  template <class... Vs>
  DbResult<void> row(const Vs&... values) {
    next_ = 1;
    error_.reset();
    (bind(values), ...);
    if (error_) return lumerk::err(std::move(*error_));
    if (next_ - 1 != statement_.parameter_count()) return lumerk::err(DbError::of(DbError::Kind::WrongParameterCount));
    return {};
  }

 private:
  template <class V>
  void bind(const V& v) {
    if (error_ || next_ > statement_.parameter_count()) {
      ++next_;
      return;
    }
    const int at = next_++;
    lumerk::Result<void, lumerk::DatabaseError> bound;
    if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      if (!v) {
        if (const int rc = sqlite3_bind_null(statement_.get(), at); rc != SQLITE_OK) {
          error_ = sqlite_failure(rc);
        }
        return;
      }
      bound = statement_.bind_text(at, *v);
    } else if constexpr (std::is_same_v<V, std::string>) {
      bound = statement_.bind_text(at, v);
    } else if constexpr (std::is_same_v<V, Blob>) {
      bound = statement_.bind_blob(at, v);
    } else {
      static_assert(std::is_integral_v<V>, "a row value is an integer, a text, an optional text or a blob");
      if (const int rc = sqlite3_bind_int64(statement_.get(), at, static_cast<int64_t>(v)); rc != SQLITE_OK) {
        error_ = sqlite_failure(rc);
      }
      return;
    }
    if (!bound) error_ = DbError::from(bound.error());
  }
  DbError sqlite_failure(int rc) const {
    sqlite3* db = sqlite3_db_handle(statement_.get());
    int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_OK) code = rc;
    return DbError{DbError::Kind::Database, code, sqlite3_errmsg(db)};
  }

  CachedStatement& statement_;
  int next_ = 1;
  std::optional<DbError> error_;
};

// One row's values in the order of its restore statement's placeholders.
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortableContact& r) {
  return b.row(a, r.peer_user_id, r.username, r.public_key, r.blocked, r.muted, r.alias, r.category, r.added_at,
               r.updated_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortableContactRequest& r) {
  return b.row(a, r.peer_user_id, r.direction, r.request_id, r.username, r.public_key, r.identity_record_key, r.status,
               r.created_at, r.updated_at, r.last_sent_at, r.next_attempt_at, r.last_error);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortableBlockedIdentity& r) {
  return b.row(a, r.peer_user_id, r.username, r.public_key, r.created_at, r.updated_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortablePeer& r) {
  return b.row(a, r.peer_user_id, r.username, r.public_key, r.verified, r.first_seen_at, r.updated_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortablePeerRendezvous& r) {
  return b.row(a, r.peer_user_id, r.device_id, r.device_name, r.record_key, r.app_version, r.last_seen_at,
               r.first_seen_at, r.updated_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortablePeerIdentityRecord& r) {
  return b.row(a, r.peer_user_id, r.record_key, r.updated_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortableGroup& r) {
  return b.row(a, r.group_id, r.name, r.owner_user_id, r.role, r.manifest_record_key, r.revision, r.deleted,
               r.left_locally, r.muted, r.created_at, r.updated_at, r.last_synced_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortableGroupMember& r) {
  return b.row(a, r.group_id, r.peer_user_id, r.username, r.public_key, r.role, r.active, r.updated_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const RestoredMessage& m) {
  const PortableMessage& r = *m.row;
  return b.row(r.wire_id, a, r.conversation_type, r.target_id, r.sender_user_id, r.sender_username, m.nonce, m.cipher,
               r.created_at, r.is_self, r.read_at);
}
DbResult<void> bind_row(RowBinder& b, int64_t a, const PortableReceipt& r) {
  return b.row(a, r.wire_id, r.recipient_user_id, r.delivered_at, r.read_at, r.attempt_count, r.next_attempt_at,
               r.failed, r.last_handoff_ok, r.last_error);
}

}  // namespace

template <class Row>
lumerk::Result<void, std::string> read(Connection& db, int64_t account, const RowQueryTexts& texts, Row& record,
                                       const std::function<void(Row&)>& take) {
  auto statement = prepare_cached_statement(db, kStatements<Row>.read);
  if (!statement) return err(db_errors::with_prefix(texts.prepare, statement.error()));
  if (auto bound = bind_row_query(*statement, {account}); !bound) {
    return err(db_errors::with_prefix(texts.bind, bound.error()));
  }
  for (;;) {
    auto row = query_next_row(*statement);
    if (!row) return err(db_errors::with_prefix(texts.step, row.error()));
    if (!*row) return {};
    Columns columns(*statement);
    read_columns(columns, record);
    if (columns.error()) {
      DbError cause = *columns.error();
      (void)statement->reset();
      return err(db_errors::with_prefix(texts.row, cause));
    }
    take(record);
  }
}

std::span<const std::string_view> read_statements() { return kReadStatements; }

template <class Row>
DbResult<void> restore(Connection& db, int64_t account, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  auto statement = prepare_cached_statement(db, kStatements<Row>.restore);
  if (!statement) return err(std::move(statement.error()));
  RowBinder binder(*statement);
  for (const Row& row : rows) {
    if (auto bound = bind_row(binder, account, row); !bound) return bound;
    auto ran = statement->run_for_effect();
    auto reset = statement->reset();
    if (!ran) return err(DbError::from(ran.error()));
    if (!reset) return err(DbError::from(reset.error()));
  }
  return {};
}

#define MESSENGER_BACKUP_ROWS(Row)                                                                       \
  template lumerk::Result<void, std::string> read<Row>(Connection&, int64_t, const RowQueryTexts&, Row&, \
                                                       const std::function<void(Row&)>&);                \
  template DbResult<void> restore<Row>(Connection&, int64_t, const std::vector<Row>&);
MESSENGER_BACKUP_ROWS(PortableContact)
MESSENGER_BACKUP_ROWS(PortableContactRequest)
MESSENGER_BACKUP_ROWS(PortableBlockedIdentity)
MESSENGER_BACKUP_ROWS(PortablePeer)
MESSENGER_BACKUP_ROWS(PortablePeerRendezvous)
MESSENGER_BACKUP_ROWS(PortablePeerIdentityRecord)
MESSENGER_BACKUP_ROWS(PortableGroup)
MESSENGER_BACKUP_ROWS(PortableGroupMember)
MESSENGER_BACKUP_ROWS(PortableReceipt)
#undef MESSENGER_BACKUP_ROWS
template lumerk::Result<void, std::string> read<PortableMessage>(Connection&, int64_t, const RowQueryTexts&,
                                                                 PortableMessage&,
                                                                 const std::function<void(PortableMessage&)>&);
template DbResult<void> restore<RestoredMessage>(Connection&, int64_t, const std::vector<RestoredMessage>&);

}  // namespace messenger::backup_rows
