// The history database on real files in temporary folders: the schema of a
// first start, the constraints, the statement layer's outcomes, transactions,
// waiting for a busy file, the start-up and contact migrations of an older
// file, and a writer killed in the middle of its transactions.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lumerk_tools/testing/killed_child.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"

namespace messenger {
namespace {

namespace fs = std::filesystem;
using Kind = DbError::Kind;

// Every row of `sql` with its columns as text joined by "|" (NULL as "~").
std::vector<std::string> rows(Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(c.handle()) << " in " << sql;
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      const auto* t = sqlite3_column_text(stmt, i);
      row += t == nullptr ? "~" : reinterpret_cast<const char*>(t);
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string one(Connection& c, std::string_view sql) {
  auto r = rows(c, sql);
  return r.empty() ? "<none>" : r.front();
}

class HistoryDatabase : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "secure-history.sqlite3") { return (dir_.path() / name).string(); }

  std::unique_ptr<Connection> open(const std::string& p) {
    auto c = open_local_database(p);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // A started file and a connection to it.
  std::unique_ptr<Connection> started(const std::string& p) {
    auto state = init_local_schema(p);
    EXPECT_TRUE(state) << state.error();
    return open(p);
  }

  lumerk::testing::TempDir dir_;
};

// Each table's columns as "name TYPE [NN] [=default] [PKn]" and each index as
// "name table(columns) [unique]", from the file itself.
std::map<std::string, std::string> schema_shape(Connection& c) {
  std::map<std::string, std::string> shape;
  for (const auto& table : rows(c, "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'")) {
    std::string columns;
    for (const auto& col : rows(c, "PRAGMA table_info(" + table + ")")) {
      std::vector<std::string> f;
      std::stringstream ss(col);
      for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
      columns += (columns.empty() ? "" : ", ") + f[1] + " " + f[2] + (f[3] == "1" ? " NN" : "") +
                 (f[4] != "~" ? " =" + f[4] : "") + (f[5] != "0" ? " PK" + f[5] : "");
    }
    shape["table " + table] = columns;
  }
  for (const auto& idx : rows(c, "SELECT name,tbl_name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")) {
    const auto name = idx.substr(0, idx.find('|'));
    std::string cols;
    for (const auto& k : rows(c, "SELECT name,coll FROM pragma_index_xinfo('" + name + "') WHERE key=1")) {
      const auto bar = k.find('|');
      cols += (cols.empty() ? "" : ",") + k.substr(0, bar) +
              (k.substr(bar + 1) == "BINARY" ? "" : " " + k.substr(bar + 1));
    }
    const bool unique = one(c, "SELECT \"unique\" FROM pragma_index_list('" + idx.substr(idx.find('|') + 1) +
                                   "') WHERE name='" + name + "'") == "1";
    shape["index " + name] = idx.substr(idx.find('|') + 1) + "(" + cols + ")" + (unique ? " unique" : "");
  }
  return shape;
}

TEST_F(HistoryDatabase, FirstStartMakesTheFolderAndTheSchemaAndASecondStartChangesNothing) {
  const std::string file = (dir_.path() / "data" / "tarnwick.messenger" / "secure-history.sqlite3").string();
  auto state = init_local_schema(file);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)->database_path, file);
  EXPECT_TRUE(fs::is_regular_file(file));

  auto c = open(file);
  const std::map<std::string, std::string> expected = {
      {"table secure_messages",
       "seq INTEGER PK1, wire_id TEXT NN, account_user_id INTEGER NN, conversation_type TEXT NN, target_id INTEGER "
       "NN, sender_user_id INTEGER NN, sender_username TEXT NN, body_nonce BLOB NN, body_cipher BLOB NN, created_at "
       "TEXT NN, is_self INTEGER NN =0, read_at TEXT"},
      {"index idx_secure_messages_conversation", "secure_messages(account_user_id,conversation_type,target_id,seq)"},
      {"index idx_secure_messages_unread",
       "secure_messages(account_user_id,conversation_type,target_id,is_self,read_at)"},
      {"index idx_secure_messages_retention", "secure_messages(account_user_id,created_at)"},
      {"table secure_peers",
       "account_user_id INTEGER NN PK1, peer_user_id INTEGER NN PK2, username TEXT NN, public_key TEXT NN, verified "
       "INTEGER NN =0, first_seen_at TEXT NN, updated_at TEXT NN"},
      {"table secure_quarantine",
       "id INTEGER PK1, account_user_id INTEGER NN, sender_public_key TEXT NN, payload BLOB NN, reason TEXT NN, "
       "received_at TEXT NN"},
      {"table secure_delivery_receipts",
       "account_user_id INTEGER NN PK1, wire_id TEXT NN PK2, recipient_user_id INTEGER NN PK3, delivered_at TEXT, "
       "attempt_count INTEGER NN =0, next_attempt_at TEXT, failed INTEGER NN =0, last_handoff_ok INTEGER NN =0, "
       "last_error TEXT, read_at TEXT"},
      {"index idx_secure_delivery_pending",
       "secure_delivery_receipts(account_user_id,delivered_at,failed,next_attempt_at)"},
      {"table secure_pending_read_receipts",
       "account_user_id INTEGER NN PK1, wire_id TEXT NN PK2, conversation_type TEXT NN, target_id INTEGER NN, "
       "sender_user_id INTEGER NN, created_at TEXT NN, receipt_wire_id TEXT, handed_at TEXT"},
      {"index idx_secure_pending_reads_conversation",
       "secure_pending_read_receipts(account_user_id,conversation_type,target_id,created_at)"},
      {"table secure_blocked_events",
       "account_user_id INTEGER NN PK1, wire_id TEXT NN PK2, sender_user_id INTEGER NN, consumed_at TEXT NN"},
      {"table secure_peer_rendezvous",
       "account_user_id INTEGER NN PK1, peer_user_id INTEGER NN PK2, device_id TEXT NN PK3, device_name TEXT NN "
       "='', record_key TEXT NN, app_version TEXT NN ='', last_seen_at TEXT, first_seen_at TEXT NN, updated_at "
       "TEXT NN"},
      {"index idx_secure_peer_rendezvous_peer", "secure_peer_rendezvous(account_user_id,peer_user_id)"},
      {"table secure_peer_identity_records",
       "account_user_id INTEGER NN PK1, peer_user_id INTEGER NN PK2, record_key TEXT NN, updated_at TEXT NN"},
      {"table local_profile",
       "singleton INTEGER PK1, user_id INTEGER NN, username TEXT NN, status TEXT NN ='online', away_message TEXT "
       "NN ='', settings_json TEXT NN ='{}', created_at TEXT NN, updated_at TEXT NN"},
      {"table local_identities",
       "user_id INTEGER PK1, username TEXT NN, status TEXT NN ='online', away_message TEXT NN ='', settings_json "
       "TEXT NN ='{}', created_at TEXT NN, updated_at TEXT NN"},
      {"index idx_local_identities_username", "local_identities(username NOCASE) unique"},
      {"table local_contacts",
       "account_user_id INTEGER NN PK1, peer_user_id INTEGER NN PK2, username TEXT NN, public_key TEXT NN, blocked "
       "INTEGER NN =0, muted INTEGER NN =0, alias TEXT NN ='', category TEXT NN ='Buddies', added_at TEXT NN, "
       "updated_at TEXT NN"},
      {"index idx_local_contacts_visible", "local_contacts(account_user_id,blocked,username)"},
      {"table local_contact_requests",
       "account_user_id INTEGER NN PK1, peer_user_id INTEGER NN PK2, direction TEXT NN PK3, request_id TEXT NN, "
       "username TEXT NN, public_key TEXT NN, identity_record_key TEXT NN ='', status TEXT NN ='pending', "
       "created_at TEXT NN, updated_at TEXT NN, last_sent_at TEXT, next_attempt_at TEXT, last_error TEXT, "
       "last_error_kind TEXT NN =''"},
      {"index idx_local_contact_requests_pending", "local_contact_requests(account_user_id,status,direction,username)"},
      {"table local_blocked_identities",
       "account_user_id INTEGER NN PK1, peer_user_id INTEGER NN PK2, username TEXT NN, public_key TEXT NN, "
       "created_at TEXT NN, updated_at TEXT NN"},
      {"table local_groups",
       "account_user_id INTEGER NN PK1, group_id INTEGER NN PK2, name TEXT NN, owner_user_id INTEGER NN, role TEXT "
       "NN, manifest_record_key TEXT NN ='', revision INTEGER NN =1, deleted INTEGER NN =0, left_locally INTEGER NN "
       "=0, muted INTEGER NN =0, created_at TEXT NN, updated_at TEXT NN, last_synced_at TEXT"},
      {"index idx_local_groups_visible", "local_groups(account_user_id,deleted,left_locally,name)"},
      {"table local_group_members",
       "account_user_id INTEGER NN PK1, group_id INTEGER NN PK2, peer_user_id INTEGER NN PK3, username TEXT NN, "
       "public_key TEXT NN, role TEXT NN, active INTEGER NN =1, updated_at TEXT NN"},
      {"index idx_local_group_members_group", "local_group_members(account_user_id,group_id,active,username)"},
      {"table local_group_bootstrap_delivery",
       "account_user_id INTEGER NN PK1, group_id INTEGER NN PK2, peer_user_id INTEGER NN PK3, required_revision "
       "INTEGER NN, delivered_at TEXT, attempt_count INTEGER NN =0, next_attempt_at TEXT, last_error TEXT, "
       "updated_at TEXT NN"},
      {"index idx_local_group_bootstrap_pending",
       "local_group_bootstrap_delivery(account_user_id,delivered_at,next_attempt_at)"},
      {"table local_meta", "key TEXT PK1, value TEXT NN"},
  };
  EXPECT_EQ(schema_shape(*c), expected);
  EXPECT_EQ(rows(*c, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'"),
            std::vector<std::string>{"17"});
  EXPECT_EQ(one(*c, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), "12");
  EXPECT_EQ(one(*c, "SELECT count(*) FROM local_meta"), "0");
  EXPECT_EQ(one(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(*c, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(one(*c, "PRAGMA foreign_keys"), "0");
  const std::string version = one(*c, "PRAGMA schema_version");
  c.reset();

  ASSERT_TRUE(init_local_schema(file));
  c = open(file);
  EXPECT_EQ(one(*c, "PRAGMA schema_version"), version);
}

TEST_F(HistoryDatabase, FailuresOfTheStartStepCarryTheirTexts) {
  // A file where the folder should be.
  std::ofstream(path("blocker")) << "x";
  auto no_folder = init_local_schema(path("blocker") + "/sub/secure-history.sqlite3");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().rfind(db_errors::k_create_data_directory, 0), 0u) << no_folder.error();
  // A folder where the file should be.
  fs::create_directories(path("folder"));
  auto no_file = open_local_database(path("folder"));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().rfind(db_errors::k_open_database, 0), 0u) << no_file.error();
  // Not a database.
  std::ofstream(path("garbage.sqlite3")) << std::string(4096, 'g');
  auto garbage = init_local_schema(path("garbage.sqlite3"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("Could not ")) << garbage.error();
}

TEST_F(HistoryDatabase, StartedStateKeepsTheLogWhileItLivesAndCheckpointsItAtItsEnd) {
  const std::string file = path();
  auto state = init_local_schema(file);
  ASSERT_TRUE(state) << state.error();
  const std::string wal = file + "-wal";
  for (int i = 0; i < 3; ++i) {
    auto c = open(file);
    ASSERT_TRUE(execute_cached(*c, "INSERT INTO local_meta(key,value) VALUES(?,'v')", {"k" + std::to_string(i)}));
  }
  // Each operation's connection has closed, none of them the file's last:
  // the log with the three commits stays, and a new connection reads them.
  EXPECT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  EXPECT_EQ(one(*open(file), "SELECT count(*) FROM local_meta WHERE key LIKE 'k%'"), "3");
  // The state's end closes the last connection: the log is checkpointed into
  // the file and removed.
  state->reset();
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_EQ(one(*open(file), "SELECT count(*) FROM local_meta WHERE key LIKE 'k%'"), "3");
}

TEST_F(HistoryDatabase, ConstraintsRefuseOutsideValues) {
  auto c = started(path());
  struct Case {
    const char* what;
    std::string good;
    std::string bad;
  };
  const std::vector<Case> cases = {
      {"message kind",
       "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
       "sender_username,body_nonce,body_cipher,created_at) VALUES('w-ok',1,'dm',2,2,'b',x'',x'','t')",
       "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
       "sender_username,body_nonce,body_cipher,created_at) VALUES('w-bad',1,'DM',2,2,'b',x'',x'','t')"},
      {"owed receipt kind", "INSERT INTO secure_pending_read_receipts VALUES(1,'w1','group',2,3,'t',NULL,NULL)",
       "INSERT INTO secure_pending_read_receipts VALUES(1,'w2','channel',2,3,'t',NULL,NULL)"},
      {"request direction",
       "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
       "created_at,updated_at) VALUES(1,2,'incoming','r','u','k','t','t')",
       "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
       "created_at,updated_at) VALUES(1,3,'sideways','r','u','k','t','t')"},
      {"request status",
       "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
       "status,created_at,updated_at) VALUES(1,4,'outgoing','r','u','k','declined','t','t')",
       "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
       "status,created_at,updated_at) VALUES(1,5,'outgoing','r','u','k','lost','t','t')"},
      {"group role",
       "INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
       "VALUES(1,1,'g',1,'owner','t','t')",
       "INSERT INTO local_groups(account_user_id,group_id,name,owner_user_id,role,created_at,updated_at) "
       "VALUES(1,2,'g',1,'admin','t','t')"},
      {"member role",
       "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,updated_at) "
       "VALUES(1,1,2,'u','k','member','t')",
       "INSERT INTO local_group_members(account_user_id,group_id,peer_user_id,username,public_key,role,updated_at) "
       "VALUES(1,1,3,'u','k','','t')"},
      {"old profile singleton",
       "INSERT INTO local_profile(singleton,user_id,username,created_at,updated_at) VALUES(1,7,'p','t','t')",
       "INSERT INTO local_profile(singleton,user_id,username,created_at,updated_at) VALUES(2,8,'q','t','t')"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(execute_without_parameters(*c, k.good));
    auto bad = execute_without_parameters(*c, k.bad);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Database);
    EXPECT_EQ(bad.error().code, SQLITE_CONSTRAINT_CHECK) << bad.error().to_string();
  }

  const char* identity = "INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(?,?,'t','t')";
  EXPECT_TRUE(execute_cached(*c, identity, {int64_t{1}, std::string("Alice")}));
  auto alice = execute_cached(*c, identity, {int64_t{2}, std::string("alice")});
  ASSERT_FALSE(alice);
  EXPECT_EQ(alice.error().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_TRUE(execute_cached(*c, identity, {int64_t{3}, std::string("Émile")}));
  EXPECT_TRUE(execute_cached(*c, identity, {int64_t{4}, std::string("émile")}));

  // One wire id, even for two identities, is stored once.
  const char* message =
      "INSERT OR IGNORE INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,sender_user_id,"
      "sender_username,body_nonce,body_cipher,created_at) VALUES('w-twice',?,'dm',2,2,'b',x'00',x'00','t')";
  EXPECT_EQ(execute_cached(*c, message, {int64_t{1}}).value(), 1);
  EXPECT_EQ(execute_cached(*c, message, {int64_t{9}}).value(), 0);
  EXPECT_EQ(one(*c, "SELECT count(*) FROM secure_messages WHERE wire_id='w-twice'"), "1");
}

TEST_F(HistoryDatabase, StatementLayerOutcomes) {
  auto c = started(path());
  const char* insert = "INSERT INTO local_meta(key,value) VALUES(?,?||?)";
  for (const auto& values : {SqlValues{std::string("a"), std::string("b")},
                             SqlValues{std::string("a"), std::string("b"), std::string("c"), std::string("d")}}) {
    auto wrong = execute_cached(*c, insert, values);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::WrongParameterCount);
  }
  EXPECT_EQ(one(*c, "SELECT count(*) FROM local_meta"), "0");
  EXPECT_EQ(execute_cached(*c, insert, {std::string("a"), std::string("b"), std::string("c")}).value(), 1);
  EXPECT_EQ(one(*c, "SELECT value FROM local_meta WHERE key='a'"), "bc");

  auto select = execute_without_parameters(*c, "SELECT 1");
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().kind, Kind::StatementReturnedRows);

  struct Text {
    const char* sql;
    bool single;
  };
  for (const auto& t :
       {Text{"SELECT 1; SELECT 2", false}, Text{"SELECT 1;SELECT 2;", false}, Text{"SELECT 1; -- a comment", true},
        Text{"SELECT 1 /* note */ ;  \n", true}, Text{"SELECT 1", true}}) {
    SCOPED_TRACE(t.sql);
    auto r = query_row(*c, t.sql, {}, queries::integer_row);
    if (t.single) {
      EXPECT_EQ(r.value(), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::MultipleStatements);
    }
  }
  auto second_statement_runs_not = execute_without_parameters(*c, "DELETE FROM local_meta; DELETE FROM local_meta");
  EXPECT_FALSE(second_statement_runs_not);
  EXPECT_EQ(one(*c, "SELECT count(*) FROM local_meta"), "1");

  auto none = queries::active_user_id(*c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
  auto broken = query_row(*c, "SELECT value FROM no_such_table", {}, queries::text_row);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Database);
  EXPECT_NE(broken.error().to_string().find("no such table"), std::string::npos);

  auto null_text = query_row(*c, "SELECT NULL", {}, queries::text_row);
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().kind, Kind::ColumnType);
  EXPECT_EQ(query_row(*c, "SELECT NULL", {}, queries::optional_text_row).value(), std::nullopt);
  EXPECT_EQ(query_row(*c, "SELECT 5", {}, queries::text_row).error().kind, Kind::ColumnType);
  EXPECT_EQ(query_row(*c, "SELECT 'x'", {}, queries::integer_row).error().kind, Kind::ColumnType);
  EXPECT_EQ(query_row(*c, "SELECT CAST(x'ff' AS TEXT)", {}, queries::text_row).error().kind, Kind::ColumnType);

  // Empty values stay empty, not NULL; values come back as bound.
  ASSERT_TRUE(execute_cached(*c,
                             "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,"
                             "received_at) VALUES(?,?,?,?,?)",
                             {int64_t{-9007199254740991}, std::string(), Blob{}, std::string("r"), Null{}})
                  .has_value() == false);  // received_at is NOT NULL
  ASSERT_TRUE(execute_cached(*c,
                             "INSERT INTO secure_quarantine(account_user_id,sender_public_key,payload,reason,"
                             "received_at) VALUES(?,?,?,?,?)",
                             {int64_t{-9007199254740991}, std::string(), Blob{}, std::string("r"), std::string("t")}));
  auto back = query_row(*c, "SELECT account_user_id,sender_public_key,payload,typeof(payload) FROM secure_quarantine",
                        {}, [](CachedStatement& s) -> DbResult<std::string> {
                          auto id = read_integer(s, 0);
                          auto key = read_text(s, 1);
                          auto blob = read_blob(s, 2);
                          auto type = read_text(s, 3);
                          if (!id || !key || !blob || !type) return lumerk::err(DbError::of(Kind::ColumnType));
                          return std::to_string(*id) + "/" + *key + "/" + std::to_string(blob->size()) + "/" + *type;
                        });
  EXPECT_EQ(back.value(), "-9007199254740991//0/blob");
  EXPECT_EQ(query_row(*c, "SELECT ?", {Blob{1, 0, 2}}, [](CachedStatement& s) { return read_blob(s, 0); }).value(),
            (Blob{1, 0, 2}));
  EXPECT_EQ(query_row(*c, "SELECT typeof(?)", {2.5}, queries::text_row).value(), "real");

  // The last-seen query for a peer without devices: one row, no value.
  EXPECT_EQ(queries::query_optional_text(*c, queries::kPeerLastSeen, {int64_t{1}, int64_t{2}}).value(), std::nullopt);

  // A row loop over several rows, the statement reset at its end.
  auto loop = prepare_cached_statement(*c, "SELECT value FROM (SELECT 1 AS value UNION SELECT 2) WHERE value>=?");
  ASSERT_TRUE(loop);
  ASSERT_TRUE(bind_row_query(*loop, {int64_t{1}}));
  std::vector<int64_t> seen;
  while (query_next_row(*loop).value()) seen.push_back(read_integer(*loop, 0).value());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(bind_row_query(*loop, {}).error().kind, Kind::WrongParameterCount);
}

TEST_F(HistoryDatabase, StatementCacheKeepsSixteenTextsAndEvictsTheLeastRecentlyUsed) {
  auto c = started(path());
  auto text = [](int i) { return "SELECT " + std::to_string(i); };
  auto cached = [&] {
    std::set<std::string> texts;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c->handle(), nullptr); s; s = sqlite3_next_stmt(c->handle(), s))
      texts.insert(sqlite3_sql(s));
    return texts;
  };
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(query_row(*c, text(i), {}, queries::integer_row).value(), i);
  EXPECT_EQ(cached().size(), 16u);
  ASSERT_TRUE(query_row(*c, text(1), {}, queries::integer_row));  // 2 is now the least recently used
  ASSERT_TRUE(query_row(*c, text(17), {}, queries::integer_row));
  auto now = cached();
  EXPECT_EQ(now.size(), 16u);
  EXPECT_TRUE(now.contains(text(1)));
  EXPECT_TRUE(now.contains(text(17)));
  EXPECT_FALSE(now.contains(text(2)));
}

TEST_F(HistoryDatabase, AbandonedTransactionRollsBackAndAFailedCommitLeavesNoneOpen) {
  auto c = started(path());
  ASSERT_TRUE(execute_without_parameters(*c, "INSERT INTO local_meta(key,value) VALUES('kept','1')"));
  {
    auto t = begin_deferred_transaction(*c);
    ASSERT_TRUE(t);
    ASSERT_TRUE(execute_without_parameters(*c, "INSERT INTO local_meta(key,value) VALUES('gone','1')"));
    ASSERT_TRUE(execute_without_parameters(*c, "UPDATE local_meta SET value='2' WHERE key='kept'"));
    auto failed = execute_without_parameters(*c, "INSERT INTO local_meta(key,value) VALUES('kept','3')");
    ASSERT_FALSE(failed);  // the failure abandons the transaction
  }
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(rows(*c, "SELECT key,value FROM local_meta"), std::vector<std::string>{"kept|1"});

  // A deferred foreign key makes COMMIT itself fail (test-only tables).
  ASSERT_TRUE(execute_batch(*c, "PRAGMA foreign_keys=ON;"
                                "CREATE TABLE test_parent(id INTEGER PRIMARY KEY);"
                                "CREATE TABLE test_child(parent INTEGER REFERENCES test_parent(id) "
                                "DEFERRABLE INITIALLY DEFERRED);"));
  auto t = begin_deferred_transaction(*c);
  ASSERT_TRUE(t);
  ASSERT_TRUE(execute_without_parameters(*c, "INSERT INTO test_child VALUES(42)"));
  auto committed = commit_transaction(std::move(*t));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY) << committed.error().to_string();
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(one(*c, "SELECT count(*) FROM test_child"), "0");

  auto ok = begin_deferred_transaction(*c);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(execute_without_parameters(*c, "INSERT INTO local_meta(key,value) VALUES('new','1')"));
  ASSERT_TRUE(commit_transaction(std::move(*ok)));
  EXPECT_EQ(one(*open(path()), "SELECT value FROM local_meta WHERE key='new'"), "1");
}

TEST_F(HistoryDatabase, WriterWaitsForABusyFileUpToFiveSeconds) {
  const std::string file = path();
  ASSERT_TRUE(init_local_schema(file));
  struct Case {
    int hold_ms;
    bool succeeds;
  };
  for (const auto& k : {Case{1000, true}, Case{6000, false}}) {
    SCOPED_TRACE(k.hold_ms);
    // A fresh marker each time, so the migration's write has work to do.
    auto c = open(file);
    ASSERT_TRUE(execute_without_parameters(*c, "DELETE FROM local_meta"));
    std::atomic<bool> locked{false};
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    // The lock is held for hold_ms from the writer's start, and, where the
    // writer is to give up, on until it has: a busy machine that starts the
    // writer late or wakes the holder late changes neither outcome.
    std::thread holder([&] {
      auto h = open(file);
      ASSERT_TRUE(execute_batch(*h, "BEGIN IMMEDIATE"));
      locked = true;
      while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(k.hold_ms));
      while (!k.succeeds && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(execute_batch(*h, "ROLLBACK"));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!locked && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(locked);
    const auto start = std::chrono::steady_clock::now();
    started = true;
    auto result = migrate_prior_contacts(file, 100);
    const auto waited = std::chrono::steady_clock::now() - start;
    returned = true;
    holder.join();
    if (k.succeeds) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_GE(waited, std::chrono::milliseconds(500));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().rfind(db_errors::k_migrate_dm_contacts, 0), 0u) << result.error();
      EXPECT_NE(result.error().find("locked"), std::string::npos) << result.error();
      EXPECT_GE(waited, std::chrono::milliseconds(4900));
    }
  }
}

// --- Migrations of an older file ---

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OldHistory : public HistoryDatabase {
 protected:
  // The older file, then `extra` SQL on it.
  std::string make_old_file(const std::string& extra) {
    const std::string file = path("old-" + std::to_string(counter_++) + ".sqlite3");
    auto script = read_file(lumerk::testing::source_dir() / "src/secure_service/store/tests/old_history.sql");
    EXPECT_FALSE(script.empty());
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    char* message = nullptr;
    if (sqlite3_exec(db, (script + extra).c_str(), nullptr, nullptr, &message) != SQLITE_OK) ADD_FAILURE() << message;
    sqlite3_free(message);
    sqlite3_close(db);
    return file;
  }

  // Every row of every table, for comparing whole files.
  std::vector<std::string> dump(Connection& c) {
    std::vector<std::string> all = rows(c, "SELECT type,name,sql FROM sqlite_master ORDER BY name");
    for (const auto& t : rows(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
      for (const auto& r : rows(c, "SELECT * FROM " + t)) all.push_back(t + ": " + r);
    return all;
  }
  int counter_ = 0;
};

TEST_F(OldHistory, StartUpBringsOlderFilesToTheCurrentSchema) {
  const std::string kProfile = "100|Olga|away|back soon|{\"theme\":\"dark\"}|2025-01-02T03:04:05Z|2025-02-03T04:05:06Z";
  struct Case {
    const char* what;
    std::string extra;
    std::string identities;  // rows of local_identities by user_id
    std::string active;      // "active_user_id" after the start
    std::string clara;       // alias|category of the buddy already filed
  };
  const std::vector<Case> cases = {
      {"the original file", "", kProfile, "100", "|Buddies"},
      {"alias without category",
       "ALTER TABLE local_contacts ADD COLUMN alias TEXT NOT NULL DEFAULT '';"
       "UPDATE local_contacts SET alias='Cee';",
       kProfile, "100", "Cee|Buddies"},
      {"signed out", "INSERT INTO local_meta VALUES('signed_out','1');", kProfile, "<none>", "|Buddies"},
      {"signed out other than 1", "INSERT INTO local_meta VALUES('signed_out','0');", kProfile, "100", "|Buddies"},
      {"profile name taken by another identity ignoring case",
       "INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(7,'OLGA','2025-03-01T00:00:00Z',"
       "'2025-03-01T00:00:00Z');",
       "7|OLGA|online||{}|2025-03-01T00:00:00Z|2025-03-01T00:00:00Z", "7", "|Buddies"},
      {"two identities, none active",
       "DELETE FROM local_profile;"
       "INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(8,'Late','2025-05-01T00:00:00Z',"
       "'t'),(9,'Early','2025-04-01T00:00:00Z','t');",
       "8|Late|online||{}|2025-05-01T00:00:00Z|t\n9|Early|online||{}|2025-04-01T00:00:00Z|t", "9", "|Buddies"},
      {"active id of a deleted identity", "INSERT INTO local_meta VALUES('active_user_id','555');", kProfile, "555",
       "|Buddies"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string file = make_old_file(k.extra);
    auto state = init_local_schema(file);
    ASSERT_TRUE(state) << state.error();
    auto c = open(file);
    std::string identities;
    for (const auto& r : rows(*c, "SELECT * FROM local_identities ORDER BY user_id"))
      identities += (identities.empty() ? "" : "\n") + r;
    EXPECT_EQ(identities, k.identities);
    EXPECT_EQ(one(*c, "SELECT value FROM local_meta WHERE key='active_user_id'"), k.active);
    EXPECT_EQ(one(*c, "SELECT alias,category FROM local_contacts WHERE peer_user_id=203"), k.clara);
    EXPECT_EQ(one(*c, "SELECT count(*) FROM pragma_table_info('secure_delivery_receipts') WHERE name='read_at'"), "1");
    EXPECT_EQ(one(*c, "SELECT read_at FROM secure_delivery_receipts"), "~");
    EXPECT_EQ(one(*c, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'"), "17");

    // A second start changes nothing.
    const auto before = dump(*c);
    c.reset();
    ASSERT_TRUE(init_local_schema(file));
    c = open(file);
    EXPECT_EQ(dump(*c), before);
  }
}

// A contact request's last failure was kept as text alone; the start adds
// its kind beside it once, from what the text tells, and the rows keep
// their texts.
TEST_F(OldHistory, OlderContactRequestFailuresGetTheKindTheirTextTells) {
  const struct {
    const char* what;
    const char* last_error;  // NULL: none
    const char* kind;
  } rows[] = {
      {"no failure", nullptr, ""},
      {"another failure", "Lumerk delivery failed.", ""},
      {"the devices unreached",
       "Peer DHT rendezvous lookup failed: Desk: DHT rendezvous record is expired; Laptop: Could not read peer "
       "Lumerk DHT rendezvous value: Timeout",
       "unreached"},
      {"this node offline",
       "Peer DHT rendezvous lookup failed: Desk: Could not read peer Lumerk DHT rendezvous value: TryAgain: offline, "
       "try again later",
       "offline"},
      {"no node", "Peer DHT rendezvous lookup failed: Desk: Lumerk is not ready.", "offline"},
      {"offline words before the notes only", "Lumerk is not ready. Peer DHT rendezvous lookup failed: Desk: gone",
       "unreached"},
      {"no device known", "No cached Lumerk DHT rendezvous pointer is available for this peer yet.", ""},
      {"a row cut inside its prefix", "Peer DHT rendezvous lookup fail", ""},
  };
  // The table as files kept it before the kind.
  std::string extra =
      "CREATE TABLE local_contact_requests (account_user_id INTEGER NOT NULL, peer_user_id INTEGER NOT NULL, "
      "direction TEXT NOT NULL CHECK(direction IN ('incoming','outgoing')), request_id TEXT NOT NULL, username TEXT "
      "NOT NULL, public_key TEXT NOT NULL, identity_record_key TEXT NOT NULL DEFAULT '', status TEXT NOT NULL "
      "DEFAULT 'pending' CHECK(status IN ('pending','accepted','declined')), created_at TEXT NOT NULL, updated_at "
      "TEXT NOT NULL, last_sent_at TEXT, next_attempt_at TEXT, last_error TEXT, PRIMARY KEY(account_user_id, "
      "peer_user_id, direction));";
  int64_t peer = 300;
  for (const auto& r : rows) {
    const std::string error = r.last_error ? "'" + std::string(r.last_error) + "'" : "NULL";
    extra += "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,"
             "public_key,created_at,updated_at,last_error) VALUES(100," +
             std::to_string(peer++) + ",'outgoing','r','u','k','t','t'," + error + ");";
  }
  const std::string file = make_old_file(extra);
  ASSERT_TRUE(init_local_schema(file));
  auto c = open(file);
  peer = 300;
  for (const auto& r : rows) {
    const std::string at = "FROM local_contact_requests WHERE peer_user_id=" + std::to_string(peer++);
    EXPECT_EQ(one(*c, "SELECT last_error_kind " + at), r.kind) << r.what;
    EXPECT_EQ(one(*c, "SELECT last_error " + at), r.last_error ? r.last_error : "~") << r.what;
  }

  // A second start changes nothing, a row's own kind included.
  ASSERT_TRUE(execute_without_parameters(*c, "UPDATE local_contact_requests SET last_error_kind='offline' WHERE "
                                             "peer_user_id=301"));
  const auto before = dump(*c);
  c.reset();
  ASSERT_TRUE(init_local_schema(file));
  c = open(file);
  EXPECT_EQ(dump(*c), before);
}

TEST_F(OldHistory, ContactMigrationFilesDirectMessagePeersOncePerFile) {
  const std::string file = make_old_file("");
  ASSERT_TRUE(init_local_schema(file));
  auto c = open(file);
  ASSERT_TRUE(execute_without_parameters(*c, "UPDATE local_contacts SET alias='Cee' WHERE peer_user_id=203"));

  auto added = migrate_prior_contacts(file, 100);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(rows(*c, "SELECT peer_user_id,username,public_key,blocked,muted,alias,category FROM local_contacts "
                     "ORDER BY peer_user_id"),
            (std::vector<std::string>{"201|Anna|key-A|0|0||Buddies", "203|Clara|key-C|0|0|Cee|Buddies"}));
  const auto added_at = one(*c, "SELECT added_at||'/'||updated_at FROM local_contacts WHERE peer_user_id=201");
  EXPECT_EQ(added_at.size(), 41u) << added_at;
  const auto marker = one(*c, "SELECT value FROM local_meta WHERE key='v0.6-dm-contacts-migrated'");
  EXPECT_EQ(marker.size(), 20u) << marker;

  // With the marker set, even a buddy removed since is not filed again.
  ASSERT_TRUE(execute_without_parameters(*c, "DELETE FROM local_contacts WHERE peer_user_id=201"));
  for (int64_t account : {100, 7}) {
    auto again = migrate_prior_contacts(file, account);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
  }
  EXPECT_EQ(rows(*c, "SELECT count(*) FROM local_contacts"), std::vector<std::string>{"1"});
  EXPECT_EQ(one(*c, "SELECT value FROM local_meta WHERE key='v0.6-dm-contacts-migrated'"), marker);
}

// --- A writer killed with SIGKILL ---

TEST_F(HistoryDatabase, KilledWriterLosesNoReportedCommit) {
  constexpr int kRows = 50;
  const std::string writer = lumerk::testing::program_beside_this_one("messenger_history_writer").string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string file = path("crash" + std::to_string(round) + ".sqlite3");
    const lumerk::testing::KilledChild child = lumerk::testing::run_and_kill(
        writer, {file, std::to_string(kRows)}, [round](int64_t last) { return last >= 10 + round * 7; });
    EXPECT_TRUE(child.killed_by_signal) << "the writer ended before it was killed";
    const std::optional<int64_t> last = child.last;
    ASSERT_TRUE(last) << "the writer reported no commit";

    auto c = open(file);
    EXPECT_EQ(one(*c, "PRAGMA integrity_check"), "ok");
    // Every batch is whole or absent, and every reported one is there.
    const auto batches = rows(*c, "SELECT substr(key,7) FROM local_meta WHERE key LIKE 'batch/%'");
    std::set<int64_t> present;
    for (const auto& b : batches) present.insert(std::stoll(b));
    for (int64_t b = 0; b <= *last; ++b) EXPECT_TRUE(present.contains(b)) << "batch " << b;
    for (const auto& r : rows(*c, "SELECT value,count(*) FROM local_meta WHERE key LIKE 'row/%' GROUP BY value")) {
      const auto bar = r.find('|');
      EXPECT_TRUE(present.contains(std::stoll(r.substr(0, bar)))) << r;
      EXPECT_EQ(r.substr(bar + 1), std::to_string(kRows)) << r;
    }
  }
}

}  // namespace
}  // namespace messenger
