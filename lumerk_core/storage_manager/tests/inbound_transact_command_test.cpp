// The server side of TransactCommand over a started storage manager with real
// storage components (table store on SQLite in a temporary folder, the crypto
// component signing and checking real descriptors and values): the state
// table of an inbound transaction, the dispatcher's edge cases, the snapshot
// comparison of end, commit into the store with its watch marks and a failed
// write, the refusal of foreign origins and of unfit values, and commands
// that must not hang on the record lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/tests/component_slot.h"
#include "lumerk_core/storage_manager/record_lock_table/tests/lock_test_support.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"
#include "lumerk_core/storage_manager/tests/inbound_transaction_fixture.h"
#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::inbound_transact_command_test {
namespace {

using Result = InboundTransactCommandResult;
using Outcome = APIResult<NetworkResult<InboundTransactCommandResult>>;
using Descriptor = std::shared_ptr<const SignedValueDescriptor>;
using Value = std::shared_ptr<const SignedValueData>;
using Kind = TransactCommandKind;
using Inner = RecordStoreInner<RemoteRecordDetail>;

InboundTransactionOrigin origin(uint8_t n) { return InboundTransactionOrigin::direct(record_test::node(n)); }

enum class Got { Valid, Invalid, InvalidArguments, Message, Error };

Got got_of(const Outcome& o) {
  if (!o) return Got::Error;
  if (!o->is_value()) return Got::Message;
  if (std::holds_alternative<Result::Invalid>(o->value().value)) return Got::Invalid;
  if (std::holds_alternative<Result::InvalidArguments>(o->value().value)) return Got::InvalidArguments;
  return Got::Valid;
}
const Result::Valid* valid_of(const Outcome& o) {
  return got_of(o) == Got::Valid ? &std::get<Result::Valid>(o->value().value) : nullptr;
}
std::string text(const Outcome& o) { return o ? o->to_string() : o.error().to_string(); }

// What the table holds of one transaction.
struct TxState {
  bool live = false;
  bool ended = false;
  Timestamp expiration = 0;
  std::vector<uint32_t> staged;
};

class CommandTest : public lumerk::testing::InboundTransactionFixture {
 public:
  CommandTest() : InboundTransactionFixture({.crypto_in_directory = true}) {
    member_ = pair();
    next_record();
  }

  // A record of its own: a new owner, SMPL with owner subkeys 0 and 1 and
  // the member's subkeys 2 to 4.
  void next_record() {
    owner_ = pair();
    d_ = descriptor(owner_, DHTSchemaSMPL{2, {{BareMemberId(key_pair_public(member_).value().to_vec()), 3}}});
    key_ = key_of(d_);
  }

  // A value of `size` bytes for `subkey` of the current record, written and
  // signed by `writer` (the owner by default) for `signed_for` (the subkey).
  Value value(uint32_t subkey, ValueSeqNum seq, std::optional<KeyPair> writer = std::nullopt, std::size_t size = 8,
              std::optional<uint32_t> signed_for = std::nullopt) {
    const KeyPair w = writer.value_or(owner_);
    const std::vector<uint8_t> bytes(size, uint8_t(seq));
    auto data = EncryptedValueData::create(seq, bytes, key_pair_public(w), std::nullopt);
    EXPECT_TRUE(data) << data.error().to_string();
    auto signed_value = run(SignedValueData::sign(*data, d_->owner, signed_for.value_or(subkey), w, cs()));
    EXPECT_TRUE(signed_value) << signed_value.error().to_string();
    return std::make_shared<const SignedValueData>(*signed_value);
  }

  // Stores the current record (when the store does not hold it) and writes
  // owner values (subkey, seq).
  void store(const std::vector<std::pair<uint32_t, ValueSeqNum>>& values = {}) {
    if (!remote().has_record(key_)) {
      auto r = RemoteRecord::create(1, d_);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(run(remote().new_record(key_, std::move(*r))));
    }
    for (const auto& [subkey, seq] : values) {
      const KeyPair writer = subkey < 2 ? owner_ : member_;
      auto data = std::make_shared<const RecordData>(value(subkey, seq, writer));
      auto set = run(remote().set_subkey(key_, subkey, data, WatchChangeMode::no_marking(), false));
      ASSERT_TRUE(set) << set.error().to_string();
    }
  }
  // Takes the current record out of the store.
  void unstore() {
    auto removed = remote().with_inner([&](Inner& in) -> APIResult<void> {
      auto record = in.record_index.record_cache.remove(RecordTableKey{key_});
      if (!record) return {};
      return in.record_index.purge_record_and_subkeys(RecordTableKey{key_}, std::move(*record), false);
    });
    ASSERT_TRUE(removed) << removed.error().to_string();
  }

  // A begin signed by the owner, or by the member for a second one at once.
  InboundTransactionId begin(InboundTransactionOrigin from = origin(1), bool by_member = false) {
    const bool held = remote().has_record(key_);
    auto o = run(sm().inbound_transact_begin(key_, held ? nullptr : d_, false, member_id(by_member ? member_ : owner_),
                                             std::move(from)));
    EXPECT_TRUE(o && o->is_value() && o->value().accepted()) << (o ? o->to_string() : o.error().to_string());
    return o && o->is_value() && o->value().accepted() ? o->value().accepted()->transaction_id : 0;
  }
  Awaitable<Outcome> command_op(InboundTransactionId id, Kind kind, std::optional<uint32_t> subkey = std::nullopt,
                                Value v = nullptr, InboundTransactionOrigin from = origin(1),
                                std::optional<OpaqueRecordKey> key = std::nullopt) {
    return sm().inbound_transact_command(key.value_or(key_), id, kind, std::nullopt, subkey, std::move(v),
                                         std::move(from));
  }
  Outcome command(InboundTransactionId id, Kind kind, std::optional<uint32_t> subkey = std::nullopt, Value v = nullptr,
                  InboundTransactionOrigin from = origin(1)) {
    return run(command_op(id, kind, subkey, std::move(v), std::move(from)));
  }
  // Stages a value and ends, leaving the transaction Ended.
  void stage_and_end(InboundTransactionId id, uint32_t subkey = 1, ValueSeqNum seq = 20) {
    ASSERT_EQ(got_of(command(id, Kind::Set, subkey, value(subkey, seq))), Got::Valid);
    const Outcome ended = command(id, Kind::End);
    ASSERT_EQ(got_of(ended), Got::Valid) << text(ended);
  }

  TxState state(InboundTransactionId id, std::optional<OpaqueRecordKey> key = std::nullopt) {
    return remote().with_inner([&](Inner& in) {
      TxState s;
      const InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key.value_or(key_));
      const InboundTransaction* t = list ? list->find(id) : nullptr;
      if (t == nullptr) return s;
      s.live = true;
      s.ended = list->lock == id;
      s.expiration = t->expiration;
      for (const auto& [subkey, v] : t->changed_subkeys) s.staged.push_back(subkey);
      return s;
    });
  }
  bool logged(std::string_view part) {
    for (const log::Record& r : logs_->records())
      if (r.message.find(part) != std::string::npos) return true;
    return false;
  }
  bool id_live(InboundTransactionId id) {
    return remote().with_inner([&](Inner& in) {
      return in.inbound_transactions.transaction_id_allocator().all_transaction_ids().contains(id);
    });
  }
  std::optional<ValueSeqNum> stored_seq(uint32_t subkey) {
    auto got = run(remote().get_subkey(key_, subkey, false));
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got || !got->opt_value) return std::nullopt;
    return (*got->opt_value)->value_data.seq();
  }
  RemoteRecordStore::RecordGuard hold(RecordStoreLockPurpose purpose) {
    return run(remote().record_lock_table().lock_record(key_, purpose));
  }

  KeyPair owner_ = record_test::signer();
  KeyPair member_ = record_test::signer();
  Descriptor d_;
  OpaqueRecordKey key_ = record_test::typed<OpaqueRecordKey>(0, 32);
};

// The state table: a row per command, state and condition, each on a record
// of its own holding subkey 0 at seq 5 at begin.
TEST_F(CommandTest, StateTable) {
  enum From { Open, Ended };
  enum After { StaysOpen, StaysEnded, Gone };
  enum Exp { Extended, Zero };
  enum Setup { Plain, Staged, OtherEnded, RecordChanged };
  struct Row {
    const char* name;
    Kind kind;
    From from;
    Setup setup;
    std::optional<uint32_t> subkey;
    std::optional<ValueSeqNum> set_seq;  // the value a Set sends
    Got got;
    Exp exp;
    std::optional<ValueSeqNum> value_seq;  // of the value answered
    After after;
    std::vector<uint32_t> staged;  // after, when not Gone
  };
  const std::vector<Row> rows = {
      {"get, Open, no subkey", Kind::Get, Open, Plain, {}, {}, Got::Valid, Extended, {}, StaysOpen, {}},
      {"get, Ended, in range", Kind::Get, Ended, Plain, 0, {}, Got::Valid, Extended, 5, StaysEnded, {1}},
      {"get, Open, out of range", Kind::Get, Open, Plain, 5, {}, Got::InvalidArguments, Zero, {}, Gone, {}},
      {"set, Open, in range", Kind::Set, Open, Plain, 0, 6, Got::Valid, Extended, {}, StaysOpen, {0}},
      {"set, Open, out of range", Kind::Set, Open, Plain, 5, 6, Got::InvalidArguments, Zero, {}, Gone, {}},
      {"set, Ended", Kind::Set, Ended, Plain, 0, 6, Got::Invalid, Zero, {}, Gone, {}},
      {"end, Ended", Kind::End, Ended, Plain, {}, {}, Got::Valid, Extended, {}, StaysEnded, {1}},
      {"end, Open, nothing staged", Kind::End, Open, Plain, {}, {}, Got::Valid, Zero, {}, Gone, {}},
      {"end, Open, staged, match", Kind::End, Open, Staged, {}, {}, Got::Valid, Extended, {}, StaysEnded, {1}},
      {"end, Open, list locked by another", Kind::End, Open, OtherEnded, {}, {}, Got::Invalid, Zero, {}, Gone, {}},
      {"end, Open, record changed", Kind::End, Open, RecordChanged, {}, {}, Got::Invalid, Zero, {}, Gone, {}},
      {"commit, Ended", Kind::Commit, Ended, Plain, {}, {}, Got::Valid, Zero, {}, Gone, {}},
      {"commit, Open", Kind::Commit, Open, Staged, {}, {}, Got::Invalid, Zero, {}, Gone, {}},
      {"rollback, Open", Kind::Rollback, Open, Staged, {}, {}, Got::Valid, Zero, {}, Gone, {}},
      {"rollback, Ended", Kind::Rollback, Ended, Plain, {}, {}, Got::Valid, Zero, {}, Gone, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_record();
    store({{0, 5}});
    InboundTransactionId other = 0;
    if (row.setup == OtherEnded) {
      other = begin(origin(2), true);
      ASSERT_EQ(got_of(command(other, Kind::Set, 1, value(1, 30), origin(2))), Got::Valid);
      ASSERT_EQ(got_of(command(other, Kind::End, {}, nullptr, origin(2))), Got::Valid);
    }
    const InboundTransactionId id = begin();
    if (row.from == Ended) stage_and_end(id);
    if (row.setup != Plain) ASSERT_EQ(got_of(command(id, Kind::Set, 1, value(1, 20))), Got::Valid);
    if (row.setup == RecordChanged) store({{3, 2}});
    const TxState before = state(id);

    const Outcome o = command(id, row.kind, row.subkey, row.set_seq ? value(*row.subkey, *row.set_seq) : nullptr);
    ASSERT_EQ(got_of(o), row.got) << text(o);
    const TxState after = state(id);
    if (const Result::Valid* v = valid_of(o)) {
      if (row.exp == Zero) {
        EXPECT_EQ(v->expiration, 0u);
      } else {
        EXPECT_GE(v->expiration, before.expiration);
        EXPECT_EQ(v->expiration, after.expiration);
      }
      EXPECT_FALSE(v->opt_seqs);
      EXPECT_EQ(v->opt_subkey, row.kind == Kind::Get || row.kind == Kind::Set ? row.subkey : std::nullopt);
      EXPECT_EQ(v->opt_value ? v->opt_value->value_data.seq() : std::nullopt, row.value_seq);
    }
    EXPECT_EQ(after.live, row.after != Gone);
    EXPECT_EQ(id_live(id), row.after != Gone);
    EXPECT_EQ(after.ended, row.after == StaysEnded);
    if (row.after != Gone) EXPECT_EQ(after.staged, row.staged);
    if (other != 0) EXPECT_TRUE(state(other).ended) << "the other transaction keeps the lock";
    if (row.kind == Kind::Commit && row.got == Got::Valid) EXPECT_EQ(stored_seq(1), 20u);
    if (row.kind == Kind::Commit && row.got != Got::Valid) EXPECT_EQ(stored_seq(1), std::nullopt);
    // A gone transaction answers Invalid to whatever comes next.
    if (row.after == Gone) EXPECT_EQ(got_of(command(id, Kind::Rollback)), Got::Invalid);
  }
}

// The dispatcher's refusals, none of which waits for the record lock or
// touches a transaction.
TEST_F(CommandTest, DispatcherRefusalsBeforeTheRecordLock) {
  store({{0, 5}});
  const InboundTransactionId id = begin();
  ASSERT_EQ(got_of(command(id, Kind::Set, 1, value(1, 7))), Got::Valid);
  const TxState before = state(id);
  {
    auto held = hold(RecordStoreLockPurpose::TransactCommit);
    auto zero = run(timeout(5000, command_op(0, Kind::Get)));
    ASSERT_TRUE(zero) << "id 0 waited for the record lock";
    ASSERT_FALSE(*zero);
    EXPECT_EQ(zero->error().to_string(), LumerkAPIError::internal("invalid transaction id").to_string());
    for (Kind kind : {Kind::End, Kind::Commit, Kind::Rollback, Kind::Get, Kind::Set}) {
      auto unknown = run(timeout(5000, command_op(id + 1, kind, 0, value(0, 9))));
      ASSERT_TRUE(unknown) << "an unknown id waited for the record lock";
      EXPECT_EQ(got_of(*unknown), Got::Invalid);
      // Another asker learning the id gets nothing either.
      auto foreign = run(timeout(5000, command_op(id, kind, 0, value(0, 9), origin(9))));
      ASSERT_TRUE(foreign) << "a foreign command waited for the record lock";
      EXPECT_EQ(got_of(*foreign), Got::Invalid);
    }
  }
  const Outcome no_subkey = command(id, Kind::Set, std::nullopt, nullptr);
  ASSERT_EQ(got_of(no_subkey), Got::Message);
  EXPECT_EQ(*no_subkey->invalid_message_text(), "missing subkey");
  const Outcome no_value = command(id, Kind::Set, 1, nullptr);
  ASSERT_EQ(got_of(no_value), Got::Message);
  EXPECT_EQ(*no_value->invalid_message_text(), "missing value");
  const TxState after = state(id);
  EXPECT_TRUE(after.live);
  EXPECT_EQ(after.expiration, before.expiration) << "a refused command kept the transaction alive";
  EXPECT_EQ(after.staged, before.staged);

  // The owner's commands still go through.
  const Outcome get = command(id, Kind::Get);
  ASSERT_NE(valid_of(get), nullptr) << text(get);
  EXPECT_EQ(valid_of(get)->opt_value, nullptr);
  EXPECT_EQ(valid_of(get)->opt_subkey, std::nullopt);

  StorageManager unstarted(*registry_);
  const Outcome none =
      run(unstarted.inbound_transact_command(key_, id, Kind::Get, std::nullopt, {}, nullptr, origin(1)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().variant(), LumerkAPIError::Variant::NotInitialized);
}

// Set compares with the begin snapshot only; get answers the begin value.
TEST_F(CommandTest, SetAgainstTheBeginSnapshot) {
  store({{0, 5}});
  const InboundTransactionId id = begin();
  struct Step {
    const char* name;
    uint32_t subkey;
    ValueSeqNum seq;
    bool staged;                          // the subkey staged afterwards
    std::optional<ValueSeqNum> answered;  // the value set answers
  };
  const std::vector<Step> steps = {
      {"newer than the snapshot", 0, 9, true, std::nullopt},
      {"older than staged, newer than the snapshot", 0, 7, true, std::nullopt},
      {"equal to the snapshot takes the staged value back", 0, 5, false, 5},
      {"older than the snapshot", 0, 4, false, 5},
      {"empty subkey, seq 0", 1, 0, true, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Outcome o = command(id, Kind::Set, s.subkey, value(s.subkey, s.seq));
    const Result::Valid* v = valid_of(o);
    ASSERT_NE(v, nullptr) << text(o);
    EXPECT_EQ(v->opt_subkey, s.subkey);
    EXPECT_EQ(v->opt_value ? v->opt_value->value_data.seq() : std::nullopt, s.answered);
    const std::vector<uint32_t> staged = state(id).staged;
    EXPECT_EQ(std::find(staged.begin(), staged.end(), s.subkey) != staged.end(), s.staged);
  }
  ASSERT_EQ(got_of(command(id, Kind::Set, 0, value(0, 8))), Got::Valid);
  const Outcome get = command(id, Kind::Get, 0);
  ASSERT_NE(valid_of(get), nullptr) << text(get);
  ASSERT_NE(valid_of(get)->opt_value, nullptr);
  EXPECT_EQ(valid_of(get)->opt_value->value_data.seq(), 5u) << "get answers the begin value, not the staged one";
  const Outcome empty = command(id, Kind::Get, 3);
  ASSERT_NE(valid_of(empty), nullptr) << text(empty);
  EXPECT_EQ(valid_of(empty)->opt_value, nullptr);
}

// The record between begin and end: any change of its sequence list fails
// the end; a record absent both times matches.
TEST_F(CommandTest, EndComparesTheRecordWithItsBeginSnapshot) {
  enum Change { None, Gain, Lose, Reseq, Create, Delete };
  struct Case {
    const char* name;
    bool stored_at_begin;
    Change change;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"unchanged", true, None, true},
      {"absent both times", false, None, true},
      {"a subkey gained a value", true, Gain, false},
      {"a subkey lost its value", true, Lose, false},
      {"a subkey's seq changed", true, Reseq, false},
      {"record created", false, Create, false},
      {"record deleted", true, Delete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_record();
    if (c.stored_at_begin) store({{0, 5}, {2, 4}});
    const InboundTransactionId id = begin();
    ASSERT_EQ(got_of(command(id, Kind::Set, 1, value(1, 20))), Got::Valid);
    switch (c.change) {
      case None: break;
      case Gain: store({{3, 1}}); break;
      case Lose:
        unstore();
        store({{0, 5}});
        break;
      case Reseq: store({{2, 6}}); break;
      case Create: store(); break;
      case Delete: unstore(); break;
    }
    const Outcome o = command(id, Kind::End);
    EXPECT_EQ(got_of(o), c.matches ? Got::Valid : Got::Invalid) << text(o);
    EXPECT_EQ(state(id).ended, c.matches);
    EXPECT_EQ(id_live(id), c.matches);
    if (!c.matches) EXPECT_TRUE(logged("end snapshot mismatch"));
  }
}

// Two transactions of a record with staged values: the second to end is
// discarded while the first holds the lock; once the first commits, a third
// ends. A rollback or commit naming another record's transaction leaves it
// alone.
TEST_F(CommandTest, OneEnderPerRecordAndRollbackByRecord) {
  store({{0, 5}});
  const InboundTransactionId first = begin();
  const InboundTransactionId second = begin(origin(2), true);
  ASSERT_EQ(got_of(command(first, Kind::Set, 1, value(1, 20))), Got::Valid);
  ASSERT_EQ(got_of(command(second, Kind::Set, 1, value(1, 21), origin(2))), Got::Valid);
  ASSERT_EQ(got_of(command(first, Kind::End)), Got::Valid);
  EXPECT_EQ(got_of(command(second, Kind::End, {}, nullptr, origin(2))), Got::Invalid);
  EXPECT_FALSE(id_live(second));
  EXPECT_TRUE(state(first).ended);

  const OpaqueRecordKey first_key = key_;
  const KeyPair first_owner = owner_;
  const Descriptor first_descriptor = d_;
  next_record();
  store();
  const InboundTransactionId elsewhere = begin();
  const Outcome cross = run(command_op(first, Kind::Rollback, {}, nullptr, origin(1), key_));
  EXPECT_EQ(got_of(cross), Got::Invalid) << text(cross);
  const Outcome cross_commit = run(command_op(first, Kind::Commit, {}, nullptr, origin(1), key_));
  EXPECT_EQ(got_of(cross_commit), Got::Invalid) << text(cross_commit);
  EXPECT_TRUE(state(first, first_key).ended) << "the other record's transaction was touched";
  EXPECT_TRUE(state(elsewhere).live);

  key_ = first_key;
  owner_ = first_owner;
  d_ = first_descriptor;
  ASSERT_EQ(got_of(command(first, Kind::Commit)), Got::Valid);
  EXPECT_EQ(stored_seq(1), 20u);
  const InboundTransactionId third = begin();
  ASSERT_EQ(got_of(command(third, Kind::Set, 1, value(1, 22))), Got::Valid);
  EXPECT_EQ(got_of(command(third, Kind::End)), Got::Valid);
  EXPECT_TRUE(state(third).ended);
}

// Commit into a record the store did not hold: created from the begin
// descriptor, the values stored, each covering watch marked once the write
// held. A failing write leaves the transaction Ended and nothing marked; a
// second commit succeeds.
TEST_F(CommandTest, CommitCreatesTheRecordMarksWatchesAndSurvivesAFailedWrite) {
  const InboundTransactionId id = begin();
  ASSERT_EQ(got_of(command(id, Kind::Set, 3, value(3, 2, member_))), Got::Valid);
  ASSERT_EQ(got_of(command(id, Kind::Set, 1, value(1, 0))), Got::Valid);
  ASSERT_EQ(got_of(command(id, Kind::End)), Got::Valid);

  // The failure: a record of another schema under the key, with fewer
  // subkeys than the transaction writes.
  {
    auto narrow = RemoteRecord::create(1, descriptor(owner_, DHTSchemaDFLT{1}));
    ASSERT_TRUE(narrow);
    ASSERT_TRUE(run(remote().new_record(key_, std::move(*narrow))));
  }
  auto watch = [&](ValueSubkeyRangeSet subkeys) {
    auto pushed = remote().with_inner([&](Inner& in) {
      return in.inbound_watches.push_watch(
          key_, InboundWatchParameters{std::move(subkeys), std::numeric_limits<Timestamp>::max(), 10, member_id(owner_),
                                       Target{record_test::node(7)}});
    });
    EXPECT_TRUE(pushed) << pushed.error().to_string();
    return pushed ? *pushed : InboundWatchId{0};
  };
  ValueSubkeyRangeSet all;
  all.insert(0, 4);
  const InboundWatchId covering = watch(all);
  const InboundWatchId aside = watch(ValueSubkeyRangeSet::single(0));
  auto marks = [&](InboundWatchId w) {
    return remote().with_inner([&](Inner& in) {
      for (const InboundWatch& iw : in.inbound_watches.record_watches[key_].watches)
        if (iw.id == w) return iw.changed_subkeys;
      return ValueSubkeyRangeSet();
    });
  };

  const Outcome failed = command(id, Kind::Commit);
  ASSERT_EQ(got_of(failed), Got::Error) << text(failed);
  EXPECT_TRUE(logged("set_subkeys_single_record failed in commit: "));
  EXPECT_TRUE(state(id).ended);
  EXPECT_EQ(state(id).staged, (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(marks(covering).empty()) << "marked before the write held";

  unstore();
  const Outcome done = command(id, Kind::Commit);
  ASSERT_NE(valid_of(done), nullptr) << text(done);
  EXPECT_EQ(valid_of(done)->expiration, 0u);
  EXPECT_EQ(valid_of(done)->opt_value, nullptr);
  EXPECT_FALSE(id_live(id));
  EXPECT_EQ(remote().with_inner([&](Inner& in) { return in.inbound_transactions.record_transactions_get(key_); }),
            nullptr);
  auto stored = remote().descriptor_of(key_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(***stored, *d_) << "the record is made from the begin descriptor";
  EXPECT_EQ(stored_seq(1), 0u);
  EXPECT_EQ(stored_seq(3), 2u);
  ValueSubkeyRangeSet written = ValueSubkeyRangeSet::single(1);
  written.insert(3, 3);
  EXPECT_EQ(marks(covering), written);
  EXPECT_TRUE(marks(aside).empty());
  EXPECT_TRUE(remote().with_inner([&](Inner& in) { return in.inbound_watches.changed_records.contains(key_); }));
}

// The two fixes of set: only a value the record's writer signed for this
// subkey, within the schema's size, is staged; anything else discards the
// transaction with InvalidArguments.
TEST_F(CommandTest, SetRefusesUnfitValues) {
  struct Case {
    const char* name;
    bool wide;  // 1024 owner subkeys, 1024 bytes each at most
    uint32_t subkey;
    std::function<Value(CommandTest&)> make;
    Got got;
  };
  const std::vector<Case> cases = {
      {"the owner's value", false, 1, [](CommandTest& t) { return t.value(1, 3); }, Got::Valid},
      {"the member's value", false, 2, [](CommandTest& t) { return t.value(2, 3, t.member_); }, Got::Valid},
      {"a non-writer's value", false, 1, [](CommandTest& t) { return t.value(1, 3, t.member_); },
       Got::InvalidArguments},
      {"a stranger's value", false, 3, [](CommandTest& t) { return t.value(3, 3, t.pair()); }, Got::InvalidArguments},
      {"signed for another subkey", false, 0, [](CommandTest& t) { return t.value(0, 3, {}, 8, 1); },
       Got::InvalidArguments},
      {"oversize", true, 0, [](CommandTest& t) { return t.value(0, 3, {}, 1025); }, Got::InvalidArguments},
      {"at the size limit", true, 0, [](CommandTest& t) { return t.value(0, 3, {}, 1024); }, Got::Valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_record();
    if (c.wide) {
      d_ = descriptor(owner_, DHTSchemaDFLT{1024});
      key_ = key_of(d_);
    }
    const InboundTransactionId id = begin();
    const Outcome o = command(id, Kind::Set, c.subkey, c.make(*this));
    EXPECT_EQ(got_of(o), c.got) << text(o);
    EXPECT_EQ(id_live(id), c.got == Got::Valid);
    if (c.got == Got::Valid) EXPECT_EQ(state(id).staged, (std::vector<uint32_t>{c.subkey}));
  }
}

// End's snapshot is taken with the record lock held (the snapshot never takes
// it), and a commit neither deadlocks with nor overtakes a value-change
// collection that holds the record.
TEST_F(CommandTest, CommandsDoNotHangOnTheRecordLock) {
  store({{0, 5}});
  const InboundTransactionId id = begin();
  ASSERT_EQ(got_of(command(id, Kind::Set, 1, value(1, 20))), Got::Valid);
  auto ended = run(timeout(5000, command_op(id, Kind::End)));
  ASSERT_TRUE(ended) << "end hung in its second step";
  ASSERT_EQ(got_of(*ended), Got::Valid);

  auto collection = std::make_optional(hold(RecordStoreLockPurpose::Watch));
  MustJoinHandle<Outcome> commit = rt_->block_on([&]() -> Awaitable<MustJoinHandle<Outcome>> {
    MustJoinHandle<Outcome> h = spawn("commit", command_op(id, Kind::Commit));
    auto settling = record_lock_testing::settle();
    co_await std::move(settling);
    co_return h;
  }());
  EXPECT_FALSE(commit.is_finished()) << "the commit went past the collection's lock";
  EXPECT_TRUE(state(id).ended);
  collection.reset();
  auto done = run(timeout(5000, commit.join()));
  ASSERT_TRUE(done) << "the commit hung";
  EXPECT_EQ(got_of(*done), Got::Valid) << text(*done);
  EXPECT_EQ(stored_seq(1), 20u);
  auto after = run(timeout(5000, remote().record_lock_table().lock_record(key_, RecordStoreLockPurpose::Watch)));
  EXPECT_TRUE(after) << "the commit kept the record lock";
}

}  // namespace
}  // namespace lumerk::inbound_transact_command_test
