// The checks of decoded operations: every DHT answer check against a double
// of the DHT's record checks with fixed verdicts, and the dispatch by kind
// with its context rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::operation_validate_test {
namespace {

using namespace testing;

// Fixed verdicts; each call is noted as "descriptor", "value@subkey" or
// "schema".
class DHTRecordChecksDouble final : public DHTRecordChecks {
 public:
  APIResult<void> validate_descriptor(const SignedValueDescriptor&, const CryptoSystem&,
                                      const OpaqueRecordKey&) const override {
    calls.push_back("descriptor");
    return descriptor_verdict;
  }
  APIResult<bool> validate_value(const SignedValueData&, const SignedValueDescriptor& d, uint32_t subkey,
                                 const CryptoSystem&) const override {
    calls.push_back("value@" + std::to_string(subkey) + (d.schema_data == held_schema ? "/held" : ""));
    return value_verdict;
  }
  APIResult<uint32_t> subkey_count(std::span<const uint8_t>) const override {
    calls.push_back("schema");
    return count;
  }

  APIResult<void> descriptor_verdict{};
  APIResult<bool> value_verdict{true};
  APIResult<uint32_t> count{4};
  std::vector<uint8_t> held_schema;
  mutable std::vector<std::string> calls;
};

SignedValueData validate_value_seq(uint32_t seq) { return signed_value(seq); }

SignedValueDescriptor validate_other_schema() {
  SignedValueDescriptor d = descriptor();
  d.schema_data = {9, 9};
  return d;
}

SignedValueDescriptor validate_other_signature() {
  SignedValueDescriptor d = descriptor();
  d.signature = Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x01)));
  return d;
}

const OpaqueRecordKey kForeignKindRecord(CryptoKind::from_chars("ABCD"), BareOpaqueRecordKey(key_bytes()));

class OperationValidateTest : public ::testing::Test {
 protected:
  OperationValidateTest() { checks->held_schema = descriptor().schema_data; }
  ~OperationValidateTest() override { registry->release_all(); }

  static DescriptorMode have() {
    return DescriptorMode::have(std::make_shared<const SignedValueDescriptor>(descriptor()));
  }

  ValidateTransactCommandContext command_context(TransactCommand command, std::optional<uint32_t> subkey,
                                                 std::optional<uint32_t> sent_seq = std::nullopt) const {
    SharedSignedValueData sent;
    if (sent_seq) sent = std::make_shared<const SignedValueData>(validate_value_seq(*sent_seq));
    return ValidateTransactCommandContext{record_key(), command,
                                          std::make_shared<const SignedValueDescriptor>(descriptor()), subkey, sent};
  }
  static RPCOperationTransactCommandA command_answer(std::optional<SeqList> seqs, std::optional<uint32_t> subkey,
                                                     std::optional<uint32_t> seq = std::nullopt) {
    SharedSignedValueData value;
    if (seq) value = std::make_shared<const SignedValueData>(validate_value_seq(*seq));
    return ok(RPCOperationTransactCommandA::create(true, 10, std::move(seqs), subkey, value));
  }

  RPCResult<void> run(const RPCOperation& operation, SharedValidateContext context) {
    return rt.block_on(validate_operation(operation, OperationValidateContext{registry, std::move(context)}));
  }
  static RPCOperation answer(RPCAnswerDetail detail) {
    return RPCOperation(7, SenderPeerInfo{}, RPCOperationKind::answer(RPCAnswer(std::move(detail))));
  }
  static RPCOperation question(RPCQuestionDetail detail) {
    return RPCOperation(7, SenderPeerInfo{},
                        RPCOperationKind::question(RPCQuestion(RespondTo::sender(), std::move(detail))));
  }

  Runtime rt{1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  std::shared_ptr<DHTRecordChecksDouble> checks = std::make_shared<DHTRecordChecksDouble>();
};

TEST_F(OperationValidateTest, AnswerChecks) {
  const auto bad_api = LumerkAPIError::generic("bad signature");
  struct Row {
    std::string name;
    std::function<void(DHTRecordChecksDouble&)> verdicts;
    std::function<RPCResult<void>(const CryptoSystem&, const DHTRecordChecks&)> check;
    std::string error;  // empty: passes
    std::vector<std::string> calls;
  };
  const auto none = [](DHTRecordChecksDouble&) {};
  const auto get = [](std::optional<SignedValueData> value, std::optional<SignedValueDescriptor> d, DescriptorMode mode,
                      OpaqueRecordKey key = record_key()) {
    return [=](const CryptoSystem& s, const DHTRecordChecks& c) {
      return validate_get_value_a(ok(RPCOperationGetValueA::create(true, value, {}, d)),
                                  ValidateGetValueContext{key, mode, 2}, s, c);
    };
  };
  const auto inspect = [](std::size_t seqs, ValueSubkeyRangeSet asked, std::optional<SignedValueDescriptor> d,
                          DescriptorMode mode) {
    return [=](const CryptoSystem& s, const DHTRecordChecks& c) {
      return validate_inspect_value_a(ok(RPCOperationInspectValueA::create(true, SeqList(seqs, 1), {}, d)),
                                      ValidateInspectValueContext{record_key(), mode, asked}, s, c);
    };
  };
  const auto command = [](ValidateTransactCommandContext context, RPCOperationTransactCommandA a) {
    return [context, a](const CryptoSystem& s, const DHTRecordChecks& c) {
      return validate_transact_command_a(a, context, s, c);
    };
  };
  const Row rows[] = {
      {"GetValueA carrying nothing", none, get(std::nullopt, std::nullopt, DescriptorMode::want()), "", {}},
      {"GetValueA of a record of another kind",
       none,
       get(std::nullopt, std::nullopt, DescriptorMode::want(), kForeignKindRecord),
       "unsupported cryptosystem",
       {}},
      {"GetValueA descriptor refused",
       [&](auto& d) { d.descriptor_verdict = err(bad_api); },
       get(std::nullopt, descriptor(), DescriptorMode::want()),
       bad_api.to_string(),
       {"descriptor"}},
      {"GetValueA descriptor of other schema bytes",
       none,
       get(std::nullopt, validate_other_schema(), have()),
       "GetValue descriptor does not match last descriptor",
       {"descriptor"}},
      {"GetValueA descriptor differing only in its signature",
       none,
       get(std::nullopt, validate_other_signature(), have()),
       "",
       {"descriptor"}},
      {"GetValueA value without any descriptor",
       none,
       get(validate_value_seq(1), std::nullopt, DescriptorMode::want()),
       "no last descriptor, requires a descriptor",
       {}},
      {"GetValueA value under the held descriptor",
       none,
       get(validate_value_seq(1), std::nullopt, have()),
       "",
       {"value@2/held"}},
      {"GetValueA value under its own descriptor",
       none,
       get(validate_value_seq(1), validate_other_schema(), DescriptorMode::want()),
       "",
       {"descriptor", "value@2"}},
      {"GetValueA value refused",
       [](auto& d) { d.value_verdict = false; },
       get(validate_value_seq(1), std::nullopt, have()),
       "signed value data did not validate",
       {"value@2/held"}},
      {"GetValueA value check fails",
       [&](auto& d) { d.value_verdict = err(bad_api); },
       get(validate_value_seq(1), std::nullopt, have()),
       bad_api.to_string(),
       {"value@2/held"}},
      {"SetValueA checks the held descriptor",
       [&](auto& d) { d.descriptor_verdict = err(bad_api); },
       [](const CryptoSystem& s, const DHTRecordChecks& c) {
         return validate_set_value_a(ok(RPCOperationSetValueA::create(true, false, std::nullopt, {})),
                                     ValidateSetValueContext{record_key(), descriptor(), 5}, s, c);
       },
       bad_api.to_string(),
       {"descriptor"}},
      {"SetValueA value for the subkey written",
       none,
       [](const CryptoSystem& s, const DHTRecordChecks& c) {
         return validate_set_value_a(ok(RPCOperationSetValueA::create(false, false, validate_value_seq(9), {})),
                                     ValidateSetValueContext{record_key(), descriptor(), 5}, s, c);
       },
       "",
       {"descriptor", "value@5/held"}},
      {"InspectValueA 3 seqs for 3 subkeys", none, inspect(3, ranges({{0, 2}}), std::nullopt, have()), "", {}},
      {"InspectValueA 4 seqs for 3 subkeys",
       none,
       inspect(4, ranges({{0, 2}}), std::nullopt, have()),
       "InspectValue seqs length is greater than subkeys requested: 4 > 3: " +
           ValidateInspectValueContext{record_key(), have(), ranges({{0, 2}})}.debug_text(true),
       {}},
      {"InspectValueA 1024 seqs for all subkeys", none, inspect(1024, {}, std::nullopt, have()), "", {}},
      {"InspectValueA 1024 seqs for 2000 subkeys",
       none,
       inspect(1024, ranges({{0, 1999}}), std::nullopt, have()),
       "",
       {}},
      {"InspectValueA descriptor of other schema bytes",
       none,
       inspect(1, {}, validate_other_schema(), have()),
       "InspectValue descriptor does not match last descriptor",
       {"descriptor"}},
      {"TransactBeginA descriptor of another owner",
       none,
       [](const CryptoSystem& s, const DHTRecordChecks& c) {
         SignedValueDescriptor d = descriptor();
         d.owner = PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x67)));
         return validate_transact_begin_a(ok(RPCOperationTransactBeginA::create(true, false, d, 3, 10, {}, {})),
                                          ValidateTransactBeginContext{record_key(), have()}, s, c);
       },
       "TransactBegin descriptor does not match last descriptor",
       {"descriptor"}},
      {"TransactCommandA of an invalid transaction",
       none,
       [](const CryptoSystem& s, const DHTRecordChecks& c) {
         ValidateTransactCommandContext context{kForeignKindRecord, TransactCommand::Set, nullptr, 1, nullptr};
         return validate_transact_command_a(
             ok(RPCOperationTransactCommandA::create(false, 0, std::nullopt, std::nullopt, nullptr)), context, s, c);
       },
       "",
       {}},
      {"Commit with seqs",
       none,
       command(command_context(TransactCommand::Commit, {}), command_answer(SeqList(4), {})),
       "seqs must not be specified for this command",
       {}},
      {"End with a subkey",
       none,
       command(command_context(TransactCommand::End, {}), command_answer({}, 1)),
       "subkey must not be specified for this command",
       {}},
      {"Rollback with a value",
       none,
       command(command_context(TransactCommand::Rollback, {}), command_answer({}, std::nullopt, 1)),
       "value must not be specified for this command",
       {}},
      {"Rollback and End without the record's descriptor",
       none,
       [](const CryptoSystem& s, const DHTRecordChecks& c) {
         for (TransactCommand command : {TransactCommand::Rollback, TransactCommand::End}) {
           ValidateTransactCommandContext context{record_key(), command, nullptr, std::nullopt, nullptr};
           auto checked = validate_transact_command_a(
               ok(RPCOperationTransactCommandA::create(true, 0, std::nullopt, std::nullopt, nullptr)), context, s, c);
           if (!checked) return checked;
         }
         return RPCResult<void>{};
       },
       "",
       {}},
      {"Get without subkey for a named one",
       none,
       command(command_context(TransactCommand::Get, 1), command_answer({}, {})),
       "subkey returned did not match requested subkey for get",
       {}},
      {"Get without subkey for none",
       none,
       command(command_context(TransactCommand::Get, {}), command_answer({}, {})),
       "",
       {"schema"}},
      {"Get with seqs of the schema's count",
       none,
       command(command_context(TransactCommand::Get, 1), command_answer(SeqList(4), 1)),
       "",
       {"schema"}},
      {"Get with seqs of another count",
       none,
       command(command_context(TransactCommand::Get, 1), command_answer(SeqList(3), 1)),
       "seqs list mismatch",
       {"schema"}},
      {"Get of the subkey count",
       none,
       command(command_context(TransactCommand::Get, 4), command_answer({}, 4)),
       "subkey out of range",
       {"schema"}},
      {"Get with a value and no subkey",
       none,
       command(command_context(TransactCommand::Get, {}), command_answer({}, std::nullopt, 3)),
       "value specified without subkey",
       {"schema"}},
      {"Get whose schema does not decode",
       [&](auto& d) { d.count = err(bad_api); },
       command(command_context(TransactCommand::Get, {}), command_answer({}, {})),
       bad_api.to_string(),
       {"schema"}},
      {"Set without subkey",
       none,
       command(command_context(TransactCommand::Set, 1), command_answer({}, {})),
       "subkey must be specified",
       {}},
      {"Set of another subkey",
       none,
       command(command_context(TransactCommand::Set, 1), command_answer({}, 2)),
       "subkey returned did not match requested subkey for set",
       {}},
      {"Set returning seq 5 for 6 sent",
       none,
       command(command_context(TransactCommand::Set, 1, 6), command_answer({}, 1, 5)),
       "value returned did not have equal or greater sequence number",
       {}},
      {"Set returning seq 5 for 5 sent",
       none,
       command(command_context(TransactCommand::Set, 1, 5), command_answer({}, 1, 5)),
       "",
       {"schema", "value@1/held"}},
      {"Set returning seq 5 for 4 sent",
       none,
       command(command_context(TransactCommand::Set, 1, 4), command_answer({}, 1, 5)),
       "",
       {"schema", "value@1/held"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto double_checks = DHTRecordChecksDouble();
    double_checks.held_schema = descriptor().schema_data;
    row.verdicts(double_checks);
    const auto result = row.check(*cs, double_checks);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      EXPECT_EQ(result, err(RPCError::protocol(row.error)));
    }
    EXPECT_EQ(double_checks.calls, row.calls);
  }
}

TEST_F(OperationValidateTest, DispatchAndContexts) {
  registry->register_component<DHTRecordChecks>(checks);
  const auto get_context = std::make_shared<const ValidateContext>(
      ValidateContext{ValidateGetValueContext{record_key(), DescriptorMode::want(), 0}});
  const auto set_context =
      std::make_shared<const ValidateContext>(ValidateContext{ValidateSetValueContext{record_key(), descriptor(), 0}});
  const RPCOperation get_a =
      answer(RPCAnswerDetail{ok(RPCOperationGetValueA::create(true, std::nullopt, {}, std::nullopt))});

  EXPECT_TRUE(run(get_a, get_context));
  EXPECT_EQ(run(get_a, set_context), err(RPCError::ignore("Wrong context type for GetValueA")));
  EXPECT_EQ(run(get_a, nullptr), err(RPCError::ignore("missing question context for GetValueA")));
  const RPCOperation command_a = answer(RPCAnswerDetail{command_answer({}, {})});
  EXPECT_EQ(run(command_a, get_context), err(RPCError::ignore("Wrong context type for TransactCommandA")));

  // Answers of the other questions look at no context.
  EXPECT_TRUE(run(answer(RPCAnswerDetail{ok(RPCOperationStatusA::create(std::nullopt, std::nullopt))}), set_context));

  // Questions: TransactBeginQ's record and descriptor, TransactCommandQ's
  // fields; the others pass.
  const auto begin_q = [](OpaqueRecordKey key, std::optional<SignedValueDescriptor> d) {
    return question(RPCQuestionDetail{ok(RPCOperationTransactBeginQ::create(std::move(key), std::move(d), false))});
  };
  EXPECT_TRUE(run(begin_q(record_key(), descriptor()), nullptr));
  EXPECT_EQ(checks->calls, std::vector<std::string>{"descriptor"});
  EXPECT_EQ(run(begin_q(kForeignKindRecord, std::nullopt), nullptr),
            err(RPCError::protocol("unsupported cryptosystem")));
  checks->descriptor_verdict = err(LumerkAPIError::generic("not the owner"));
  EXPECT_EQ(run(begin_q(record_key(), descriptor()), nullptr),
            err(RPCError::protocol(LumerkAPIError::generic("not the owner").to_string())));
  const RPCOperation command_q = question(RPCQuestionDetail{
      ok(RPCOperationTransactCommandQ::create(record_key(), 5, TransactCommand::Commit, std::nullopt, 3, nullptr))});
  EXPECT_EQ(run(command_q, nullptr).error().kind(), RPCErrorKind::Protocol);
  EXPECT_TRUE(run(question(RPCQuestionDetail{ok(RPCOperationStatusQ::create(std::nullopt))}), nullptr));
}

// The check without a wait gives the awaited check's outcome for every kind
// but TransactBeginQ and the five DHT answers, which it leaves to the wait.
TEST_F(OperationValidateTest, KindsCheckedWithoutAWait) {
  registry->register_component<DHTRecordChecks>(checks);
  const auto statement = [](RPCStatementDetail detail) {
    return RPCOperation(7, SenderPeerInfo{}, RPCOperationKind::statement(RPCStatement(std::move(detail))));
  };
  struct Case {
    std::string name;
    RPCOperation operation;
    bool checked_now;
  };
  const std::vector<Case> cases = [&] {
    std::vector<Case> c;
    c.push_back({"StatusQ", question(RPCQuestionDetail{ok(RPCOperationStatusQ::create(std::nullopt))}), true});
    c.push_back({"TransactCommandQ (refused)",
                 question(RPCQuestionDetail{ok(RPCOperationTransactCommandQ::create(
                     record_key(), 5, TransactCommand::Commit, std::nullopt, 3, nullptr))}),
                 true});
    c.push_back({"TransactBeginQ",
                 question(RPCQuestionDetail{ok(RPCOperationTransactBeginQ::create(record_key(), descriptor(), false))}),
                 false});
    c.push_back({"AppMessage", statement(RPCStatementDetail{ok(set_app_message({'h', 'i'}))}), true});
    c.push_back(
        {"StatusA", answer(RPCAnswerDetail{ok(RPCOperationStatusA::create(std::nullopt, std::nullopt))}), true});
    c.push_back({"GetValueA",
                 answer(RPCAnswerDetail{ok(RPCOperationGetValueA::create(true, std::nullopt, {}, std::nullopt))}),
                 false});
    c.push_back({"TransactCommandA", answer(RPCAnswerDetail{command_answer({}, {})}), false});
    return c;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RPCResult<void>> now = validate_operation_now(c.operation);
    ASSERT_EQ(now.has_value(), c.checked_now);
    if (!now) continue;
    const RPCResult<void> awaited = run(c.operation, nullptr);
    ASSERT_EQ(now->has_value(), awaited.has_value());
    if (!awaited) EXPECT_EQ(now->error(), awaited.error());
  }
}

// Until the DHT registers its checks no DHT question goes out; a received
// TransactBeginQ with a descriptor cannot be checked and is ignored.
TEST_F(OperationValidateTest, WithoutTheDHTADescriptorIsIgnored) {
  const RPCOperation begin_q =
      question(RPCQuestionDetail{ok(RPCOperationTransactBeginQ::create(record_key(), descriptor(), false))});
  const auto r = run(begin_q, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RPCErrorKind::Ignore);
  EXPECT_TRUE(run(question(RPCQuestionDetail{ok(RPCOperationTransactBeginQ::create(record_key(), std::nullopt, true))}),
                  nullptr));
}

}  // namespace
}  // namespace lumerk::operation_validate_test
