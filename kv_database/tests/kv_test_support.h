// Shared by the database's tests: a direct SQLite connection to inspect and
// tamper with files, and short forms for the handle's calls.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kv_database/key_value_database.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::kvtest {

inline ByteBuffer b(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }
inline std::string str(const ByteBuffer& v) { return std::string(v.begin(), v.end()); }

// A plain SQLite connection of the test itself.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open failed";
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* handle() { return db_; }
  int exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    sqlite3_free(msg);
    return rc;
  }
  // Every row's first column as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto v = column(sql);
    return v.empty() ? "<no row>" : v.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// A temp folder, a runtime for the awaited calls, and shorthands.
class KvTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "db.sqlite") const { return (dir_.path() / name).string(); }

  KeyValueDatabase open(uint32_t columns, KeyValueDatabaseConfig config = {}, const std::string& name = "db.sqlite") {
    auto db = KeyValueDatabase::open(path(name), KeyValueDatabase::config_with_columns(config, columns));
    if (!db) throw std::runtime_error("open failed: " + db.error().to_string());
    return *db;
  }

  Result<void, DBTransactionError> write(const KeyValueDatabase& db, DBTransaction tx) {
    return rt_.block_on(db.write(std::move(tx)));
  }
  Result<std::optional<ByteBuffer>, IoError> get(const KeyValueDatabase& db, uint32_t col, std::string_view key) {
    return rt_.block_on(db.get(col, as_bytes(key)));
  }
  // The value as text, "<absent>" for nothing, "<error: …>" for an error.
  std::string value(const KeyValueDatabase& db, uint32_t col, std::string_view key) {
    auto r = get(db, col, key);
    if (!r) return "<error: " + r.error().to_string() + ">";
    return *r ? str(**r) : "<absent>";
  }
  Result<std::vector<ByteBuffer>, IoError> keys(const KeyValueDatabase& db, uint32_t col) {
    return rt_.block_on(db.get_keys(col));
  }

  lumerk::testing::TempDir dir_;
  Runtime rt_{2, 2};
};

inline DBTransaction batch(std::initializer_list<DBTransactionOp> ops) {
  DBTransaction tx;
  for (const auto& op : ops) tx.ops.push_back(op);
  return tx;
}
inline DBTransactionOp ins(uint32_t col, std::string_view k, std::string_view v) {
  return DBTransactionOp::Insert{col, b(k), b(v)};
}
inline DBTransactionOp del(uint32_t col, std::string_view k) { return DBTransactionOp::Delete{col, b(k)}; }
inline DBTransactionOp del_prefix(uint32_t col, std::string_view p) { return DBTransactionOp::DeletePrefix{col, b(p)}; }

}  // namespace lumerk::kvtest
