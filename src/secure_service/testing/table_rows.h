// The one way the tests read a history table to assert on it: a statement
// of the test's own, its values bound in order, and the first column of its
// first row as an integer or a text. Tests change rows through the row
// stores and the services; the statements they still write themselves plant
// a row a row store cannot write (an old format, a corrupt value).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/store/statements.h"

namespace messenger::table_rows {

// The integer `sql` reads (a count, a flag, a seq), or -1 and a test
// failure naming the statement and the cause.
inline int64_t count(Connection& db, std::string_view sql, const SqlValues& values = {}) {
  auto n = queries::query_integer(db, sql, values);
  EXPECT_TRUE(n) << sql << ": " << (n ? std::string() : n.error().to_string());
  return n ? *n : -1;
}

// The same on a connection of its own to the state's history file.
inline int64_t count(const MessengerServiceState& state, std::string_view sql, const SqlValues& values = {}) {
  auto c = open_local_database(state.database_path);
  EXPECT_TRUE(c) << (c ? std::string() : c.error());
  return c ? count(**c, sql, values) : -1;
}

// The integer `sql` reads, nothing for no row; any other failure is a
// test failure too.
inline std::optional<int64_t> optional_integer(Connection& db, std::string_view sql, const SqlValues& values = {}) {
  auto n = queries::query_integer(db, sql, values);
  EXPECT_TRUE(n || n.error().is_no_rows()) << sql << ": " << n.error().to_string();
  return n ? std::optional<int64_t>(*n) : std::nullopt;
}

// The text `sql` reads, or "<none>" when it reads no row, a null or
// anything but a text.
inline std::string text(Connection& db, std::string_view sql, const SqlValues& values = {}) {
  auto t = queries::query_text(db, sql, values);
  return t ? *t : "<none>";
}

// The text `sql` reads, nothing for no row or a null; any other failure is
// a test failure too.
inline std::optional<std::string> optional_text(Connection& db, std::string_view sql, const SqlValues& values = {}) {
  auto t = queries::query_optional_text(db, sql, values);
  EXPECT_TRUE(t || t.error().is_no_rows()) << sql << ": " << t.error().to_string();
  return t ? *t : std::nullopt;
}

// The first column of every row `sql` reads, as texts in its order; a
// failure (a row that holds no text too) is a test failure, and the texts
// read before it are returned.
inline std::vector<std::string> texts(Connection& db, std::string_view sql, const SqlValues& values = {}) {
  std::vector<std::string> out;
  auto statement = prepare_cached_statement(db, sql);
  if (!statement) {
    ADD_FAILURE() << sql << ": " << statement.error().to_string();
    return out;
  }
  if (auto bound = bind_row_query(*statement, values); !bound) {
    ADD_FAILURE() << sql << ": " << bound.error().to_string();
    return out;
  }
  for (;;) {
    auto row = query_next_row(*statement);
    if (!row) ADD_FAILURE() << sql << ": " << row.error().to_string();
    if (!row || !*row) return out;
    auto text = read_text(*statement, 0);
    if (!text) {
      ADD_FAILURE() << sql << ": " << text.error().to_string();
      return out;
    }
    out.push_back(std::move(*text));
  }
}

// Every row of `table` as one text: each row's columns quoted (as SQL
// literals) and joined by "|", the rows joined by ";" in the order of
// `order_by` (a column, or "r" for the row's own text); "<error>" when the
// table cannot be read.
inline std::string every_row(Connection& db, std::string_view table, std::string_view order_by = "rowid") {
  auto columns = queries::query_text(
      db, "SELECT group_concat('quote(' || name || ')', '||''|''||') FROM pragma_table_info(?)", {std::string(table)});
  if (!columns) return "<error>";
  auto rows = queries::query_text(db,
                                  "SELECT COALESCE(group_concat(r, ';'), '') FROM (SELECT " + *columns + " AS r FROM " +
                                      std::string(table) + " ORDER BY " + std::string(order_by) + ")",
                                  {});
  return rows ? *rows : "<error>";
}

}  // namespace messenger::table_rows
