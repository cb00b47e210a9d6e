// The rows an identity backup moves, one history table a portable row type
// (formats/portable): the read of an account's rows in a fixed order and the
// write that restores them. No locks; the caller holds the transaction that
// makes a read one snapshot or a restore all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/portable/portable_rows.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

namespace messenger::backup_rows {

// Reads the account's rows of `Row`'s table into `record`, one row at a
// time, and hands each to `take`; a text of the record keeps its room from
// row to row unless `take` moves it away. A failure is the text of its step
// (preparing, binding, stepping, reading a row's columns) followed by the
// cause.
template <class Row>
lumerk::Result<void, std::string> read(Connection& db, int64_t account, const RowQueryTexts& texts, Row& record,
                                       const std::function<void(Row&)>& take);

// The read statements, in the order of the portable state's lists.
std::span<const std::string_view> read_statements();

// A message to restore, its nonce and cipher decoded.
struct RestoredMessage {
  const PortableMessage* row = nullptr;
  Blob nonce;
  Blob cipher;
};

// Writes the rows under the account through one statement, each bound,
// stepped once and reset; the first failure ends it. A row replaces a row of
// the same key, but a message whose wire id is stored already (under any
// identity, or earlier in these rows) is skipped.
template <class Row>
DbResult<void> restore(Connection& db, int64_t account, const std::vector<Row>& rows);

}  // namespace messenger::backup_rows
