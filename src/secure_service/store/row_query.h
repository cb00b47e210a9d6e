// A row loop over a cached statement whose failures name the step that
// failed: preparing, binding, stepping or reading a row, each with its own
// text prefix followed by the database's message. No locks.
#pragma once

#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/statements.h"

namespace messenger {

struct RowQueryTexts {
  std::string_view prepare;
  std::string_view bind;
  std::string_view step;
  std::string_view row;
};

// Calls `read_row(statement)` (a DbResult<void>) for every row of `sql`.
template <class ReadRow>
lumerk::Result<void, std::string> for_each_row(Connection& connection, std::string_view sql, const SqlValues& values,
                                               const RowQueryTexts& texts, ReadRow&& read_row) {
  auto statement = prepare_cached_statement(connection, sql);
  if (!statement) return lumerk::err(db_errors::with_prefix(texts.prepare, statement.error()));
  if (auto bound = bind_row_query(*statement, values); !bound)
    return lumerk::err(db_errors::with_prefix(texts.bind, bound.error()));
  for (;;) {
    auto row = query_next_row(*statement);
    if (!row) return lumerk::err(db_errors::with_prefix(texts.step, row.error()));
    if (!*row) return {};
    if (auto read = read_row(*statement); !read) return lumerk::err(db_errors::with_prefix(texts.row, read.error()));
  }
}

}  // namespace messenger
