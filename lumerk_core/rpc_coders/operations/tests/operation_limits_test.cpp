// Every count and size limit of the question and statement details, at the
// limit and one past it, through the decoder (with its Ignore text) and the
// local constructor (with its own text).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk::operation_limits_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using QDetail = wire::Question::Detail;
using SDetail = wire::Statement::Detail;

const Capability kRout = Capability::from_chars("ROUT");

// `n` separate ranges; past `limit` each is reversed, so that only a
// length check made before any range is read can name the length.
void fill_ranges(capnp::List<wire::SubkeyRange>::Builder list, std::size_t limit) {
  const bool reversed = list.size() > limit;
  for (unsigned i = 0; i < list.size(); ++i) {
    list[i].setStart(2 * i + (reversed ? 1 : 0));
    list[i].setEnd(2 * i);
  }
}

template <class T>
RPCResult<void> status(const RPCResult<T>& r) {
  if (r) return {};
  return err(r.error());
}

TEST(OperationLimits, AcceptedAtTheLimitAndRefusedPastIt) {
  struct Row {
    std::string name;
    std::size_t accepted, refused;
    bool statement;
    std::function<Bytes(std::size_t)> wire;
    RPCError decode_error;
    std::function<RPCResult<void>(std::size_t)> build;
    std::optional<RPCError> build_error;  // none: the constructor has no such limit
  };
  const Row rows[] = {
      {"FindNodeQ capabilities", 64, 65, false,
       [](std::size_t n) {
         return question_with([&](QDetail::Builder d) {
           auto b = d.initFindNodeQ();
           encode_typed_key(hash_coordinate(), b.initHashCoordinate());
           auto list = b.initCapabilities(static_cast<unsigned>(n));
           for (unsigned i = 0; i < n; ++i) list.set(i, capability_to_wire(kRout));
         });
       },
       RPCError::ignore("cap_reader length > MAX_CAPABILITIES"),
       [](std::size_t n) {
         return status(RPCOperationFindNodeQ::create(hash_coordinate(), std::vector<Capability>(n, kRout)));
       },
       RPCError::internal("capabilities length too long")},
      {"AppCallQ message", 32768, 32769, false,
       [](std::size_t n) {
         return question_with([&](QDetail::Builder d) { d.initAppCallQ().setMessage(data_of(Bytes(n, 1))); });
       },
       RPCError::ignore("mr length > MAX_APP_CALL_Q_MESSAGE_LEN"),
       [](std::size_t n) { return status(RPCOperationAppCallQ::create(Bytes(n, 1))); },
       RPCError::internal("AppCallQ message too long to set")},
      {"AppMessage message", 32768, 32769, true,
       [](std::size_t n) {
         return statement_with([&](SDetail::Builder d) { d.initAppMessage().setMessage(data_of(Bytes(n, 1))); });
       },
       RPCError::ignore("mr length > MAX_APP_MESSAGE_MESSAGE_LEN"),
       [](std::size_t n) { return status(set_app_message(Bytes(n, 1))); },
       RPCError::internal("AppMessage message too long to set")},
      {"WatchValueQ subkey ranges", 512, 513, false,
       [](std::size_t n) {
         return question_with([&](QDetail::Builder d) {
           auto b = d.initWatchValueQ();
           encode_typed_key(record_key(), b.initKey());
           fill_ranges(b.initSubkeys(static_cast<unsigned>(n)), 512);
           b.setCount(1);
         });
       },
       RPCError::ignore("sk_reader length > MAX_WATCH_VALUE_Q_SUBKEY_RANGES_LEN"),
       [](std::size_t n) {
         return status(RPCOperationWatchValueQ::create(record_key(), separate_ranges(n), 0, 1, std::nullopt));
       },
       RPCError::internal("WatchValueQ subkeys length too long")},
      {"InspectValueQ subkey ranges", 512, 513, false,
       [](std::size_t n) {
         return question_with([&](QDetail::Builder d) {
           auto b = d.initInspectValueQ();
           encode_typed_key(record_key(), b.initKey());
           fill_ranges(b.initSubkeys(static_cast<unsigned>(n)), 512);
         });
       },
       RPCError::ignore("sk_reader length > MAX_INSPECT_VALUE_Q_SUBKEY_RANGES_LEN"),
       [](std::size_t n) { return status(RPCOperationInspectValueQ::create(record_key(), separate_ranges(n), false)); },
       std::nullopt},
      {"ValueChanged subkey ranges", 512, 513, true,
       [](std::size_t n) {
         return statement_with([&](SDetail::Builder d) {
           auto b = d.initValueChanged();
           encode_typed_key(record_key(), b.initKey());
           fill_ranges(b.initSubkeys(static_cast<unsigned>(n)), 512);
           b.setWatchId(1);
         });
       },
       RPCError::ignore("sk_reader length > MAX_VALUE_CHANGED_SUBKEY_RANGES_LEN"),
       [](std::size_t n) { return status(set_value_changed(record_key(), separate_ranges(n), 0, 1, std::nullopt)); },
       RPCError::internal("ValueChanged subkey ranges length too long")},
      {"TransactCommandQ seqs", 1024, 1025, false,
       [](std::size_t n) {
         return question_with([&](QDetail::Builder d) {
           auto b = d.initTransactCommandQ();
           encode_typed_key(record_key(), b.initKey());
           b.setTransactionId(1);
           b.initSeqs(static_cast<unsigned>(n));
         });
       },
       RPCError::ignore("seqs_reader length > MAX_TRANSACT_COMMAND_Q_SEQS_LEN"),
       [](std::size_t n) {
         return status(RPCOperationTransactCommandQ::create(record_key(), 1, TransactCommand::End,
                                                            std::vector<std::optional<ValueSeqNum>>(n, 0), std::nullopt,
                                                            nullptr));
       },
       RPCError::protocol("encoded TransactCommandQ seqs length too long")},
  };
  const auto validate_dial_info_wire = [](std::size_t n) {
    return statement_with([&](SDetail::Builder d) {
      auto b = d.initValidateDialInfo();
      (void)encode_dial_info(kDialInfo, b.initDialInfo());
      b.setReceipt(data_of(Bytes(n, 1)));
    });
  };
  const auto return_receipt_wire = [](std::size_t n) {
    return statement_with([&](SDetail::Builder d) { d.initReturnReceipt().setReceipt(data_of(Bytes(n, 1))); });
  };
  const auto validate_dial_info_build = [](std::size_t n) {
    return status(set_validate_dial_info(kDialInfo, Bytes(n, 1), false));
  };
  const auto return_receipt_build = [](std::size_t n) { return status(set_return_receipt(Bytes(n, 1))); };
  const Row receipts[] = {
      {"ValidateDialInfo short receipt", 130, 129, true, validate_dial_info_wire,
       RPCError::ignore("rcpt_reader length < RCP0_MIN_RECEIPT_SIZE"), validate_dial_info_build,
       RPCError::internal("ValidateDialInfo receipt too short to set")},
      {"ValidateDialInfo long receipt", 1380, 1381, true, validate_dial_info_wire,
       RPCError::ignore("rcpt_reader length > RCP0_MAX_RECEIPT_SIZE"), validate_dial_info_build,
       RPCError::internal("ValidateDialInfo receipt too long to set")},
      {"ReturnReceipt short receipt", 130, 129, true, return_receipt_wire,
       RPCError::ignore("rr length < RCP0_MIN_RECEIPT_SIZE"), return_receipt_build,
       RPCError::protocol("ReturnReceipt receipt too short to set")},
      {"ReturnReceipt long receipt", 1380, 1381, true, return_receipt_wire,
       RPCError::ignore("rr length > RCP0_MAX_RECEIPT_SIZE"), return_receipt_build,
       RPCError::protocol("ReturnReceipt receipt too long to set")},
  };
  const OperationDecodeContext context{nullptr, RoutingDomain::PublicInternet};
  const auto decode = [&](const Row& row, std::size_t n) -> RPCResult<void> {
    if (row.statement) return status(decode_statement_bytes(row.wire(n), context));
    return status(decode_question_bytes(row.wire(n), context));
  };
  std::vector<const Row*> all;
  for (const auto& r : rows) all.push_back(&r);
  for (const auto& r : receipts) all.push_back(&r);
  for (const Row* row : all) {
    SCOPED_TRACE(row->name);
    const auto at_limit = decode(*row, row->accepted);
    EXPECT_TRUE(at_limit) << at_limit.error().to_string();
    EXPECT_EQ(decode(*row, row->refused), err(row->decode_error));
    const auto built_at_limit = row->build(row->accepted);
    EXPECT_TRUE(built_at_limit) << built_at_limit.error().to_string();
    if (row->build_error)
      EXPECT_EQ(row->build(row->refused), err(*row->build_error));
    else
      EXPECT_TRUE(row->build(row->refused));
  }
}

}  // namespace
}  // namespace lumerk::operation_limits_test
