// The server side of TransactBegin over a started storage manager with real
// storage components (table store on SQLite in a temporary folder, the
// crypto component signing and checking real descriptors): the outcomes of
// one begin, the refusal of forged descriptors, the per-record class limits,
// the per-origin and per-store caps, the lock wait lines on the manual
// clock, and a begin queued behind a command on the same record.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::inbound_transact_begin_test {
namespace {

using BeginResult = InboundTransactBeginResult;
using Outcome = APIResult<NetworkResult<InboundTransactBeginResult>>;
using Descriptor = std::shared_ptr<const SignedValueDescriptor>;

InboundTransactionOrigin origin(uint8_t n) { return InboundTransactionOrigin::direct(record_test::node(n)); }

// A started storage manager, on the manual clock when the test asks for
// one.
class BeginTest : public lumerk::testing::InboundTransactionFixture {
 protected:
  explicit BeginTest(bool manual_clock = false) : InboundTransactionFixture({.manual_clock = manual_clock}) {
    owner_ = pair();
    member_ = pair();
    smpl_ = DHTSchemaSMPL{2, {{BareMemberId(key_pair_public(member_).value().to_vec()), 3}}};
  }

  // The owner's record with the SMPL schema: 2 owner subkeys, 3 of the member.
  Descriptor smpl_descriptor() { return descriptor(owner_, smpl_); }

  // Stores the record of `d` in the remote store with `values` (subkey, seq).
  void store(const Descriptor& d, const std::vector<std::pair<uint32_t, ValueSeqNum>>& values = {}) {
    auto r = RemoteRecord::create(1, d);
    ASSERT_TRUE(r) << r.error().to_string();
    const OpaqueRecordKey key = key_of(d);
    ASSERT_TRUE(run(remote().new_record(key, std::move(*r))));
    for (const auto& [subkey, seq] : values) {
      auto data = std::make_shared<const RecordData>(record_test::value(seq, 8));
      auto set = run(remote().set_subkey(key, subkey, data, WatchChangeMode::no_marking(), false));
      ASSERT_TRUE(set) << set.error().to_string();
    }
  }

  Awaitable<Outcome> begin_op(OpaqueRecordKey key, Descriptor carried, bool want, MemberId signer,
                              InboundTransactionOrigin from) {
    return sm().inbound_transact_begin(std::move(key), std::move(carried), want, std::move(signer), std::move(from));
  }
  Outcome begin(const OpaqueRecordKey& key, Descriptor carried, bool want, const MemberId& signer,
                InboundTransactionOrigin from = origin(1)) {
    return run(begin_op(key, std::move(carried), want, signer, std::move(from)));
  }
  // The value of an outcome that must be one.
  static BeginResult value_of(const Outcome& o) {
    EXPECT_TRUE(o) << o.error().to_string();
    if (!o) return {BeginResult::LimitReached{}};
    EXPECT_TRUE(o->is_value()) << o->to_string();
    return o->is_value() ? o->value() : BeginResult{BeginResult::LimitReached{}};
  }
  static bool limit_reached(const Outcome& o) {
    return o && o->is_value() && std::holds_alternative<BeginResult::LimitReached>(o->value().value);
  }
  static bool accepted(const Outcome& o) { return o && o->is_value() && o->value().accepted(); }
  static InboundTransactionId id_of(const Outcome& o) {
    return accepted(o) ? o->value().accepted()->transaction_id : 0;
  }

  std::size_t live() {
    return remote().with_inner(
        [](const RecordStoreInner<RemoteRecordDetail>& in) { return in.inbound_transactions.transaction_count(); });
  }
  // The transaction's kept descriptor and snapshot.
  const InboundTransaction* find(RecordStoreInner<RemoteRecordDetail>& in, const OpaqueRecordKey& key,
                                 InboundTransactionId id) {
    InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key);
    return list ? list->find(id) : nullptr;
  }
  Descriptor kept_descriptor(const OpaqueRecordKey& key, InboundTransactionId id) {
    return remote().with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
      const InboundTransaction* t = find(in, key, id);
      return t ? t->descriptor : nullptr;
    });
  }
  void end(InboundTransactionId id) {
    auto dropped = remote().with_inner(
        [&](RecordStoreInner<RemoteRecordDetail>& in) { return in.inbound_transactions.drop_transaction(id); });
    ASSERT_TRUE(dropped) << dropped.error().to_string();
  }

  KeyPair owner_ = record_test::signer();
  KeyPair member_ = record_test::signer();
  DHTSchemaSMPL smpl_;
};

TEST_F(BeginTest, OneBeginsOutcome) {
  const std::vector<std::optional<ValueSeqNum>> none5(5);
  struct Case {
    const char* name;
    bool stored;
    enum { None, Own, Other } carried;
    bool want;
    std::optional<std::string> invalid;  // the InvalidMessage text
    bool need_descriptor;
    std::vector<std::optional<ValueSeqNum>> seqs;  // of an accepted begin
  };
  const std::vector<Case> cases = {
      {"carried and wanted", false, Case::Own, true, "can't provide descriptor and want descriptor", false, {}},
      {"carried and wanted, stored", true, Case::Own, true, "can't provide descriptor and want descriptor", false, {}},
      {"unstored with its descriptor", false, Case::Own, false, std::nullopt, false, none5},
      {"unstored without", false, Case::None, false, std::nullopt, true, {}},
      {"unstored, wanted", false, Case::None, true, std::nullopt, true, {}},
      {"stored, another record's carried",
       true,
       Case::Other,
       false,
       std::nullopt,
       false,
       {3, std::nullopt, 7, std::nullopt, std::nullopt}},
      {"stored, wanted", true, Case::None, true, std::nullopt, false, {3, std::nullopt, 7, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_ = pair();  // a record of its own per case
    const Descriptor own = smpl_descriptor();
    const OpaqueRecordKey key = key_of(own);
    if (c.stored) store(own, {{0, 3}, {2, 7}});
    const Descriptor carried = c.carried == Case::Own     ? own
                               : c.carried == Case::Other ? descriptor(pair(), DHTSchemaDFLT{1})
                                                          : nullptr;
    const std::size_t before = live();

    const Outcome got = begin(key, carried, c.want, member_id(owner_));
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.invalid) {
      ASSERT_TRUE(got->is_invalid_message()) << got->to_string();
      EXPECT_EQ(*got->invalid_message_text(), *c.invalid);
      EXPECT_EQ(live(), before);
      continue;
    }
    const BeginResult r = value_of(got);
    if (c.need_descriptor) {
      EXPECT_TRUE(std::holds_alternative<BeginResult::NeedDescriptor>(r.value));
      EXPECT_EQ(live(), before);
      continue;
    }
    ASSERT_TRUE(r.accepted());
    const BeginResult::Accepted& a = *r.accepted();
    EXPECT_EQ(a.seqs, c.seqs);
    EXPECT_NE(a.transaction_id, 0u);
    EXPECT_EQ(live(), before + 1);
    // The transaction keeps the record's own descriptor, the stored one
    // over a carried one; it is answered exactly when wanted.
    const Descriptor kept = kept_descriptor(key, a.transaction_id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *own);
    if (c.want) {
      ASSERT_TRUE(a.opt_descriptor);
      EXPECT_EQ(*a.opt_descriptor, *own);
    } else {
      EXPECT_FALSE(a.opt_descriptor);
    }
  }
}

// A descriptor carried for a record the store does not hold must be the
// owner's for that very key; else anyone could plant a record under any key.
TEST_F(BeginTest, ForgedDescriptorsAreRefused) {
  const Descriptor own = smpl_descriptor();
  const OpaqueRecordKey key = key_of(own);
  SignedValueDescriptor flipped = *own;
  flipped.schema_data.back() ^= 0x01;
  SignedValueDescriptor other_owner = *descriptor(pair(), smpl_);
  const std::vector<std::pair<const char*, Descriptor>> forged = {
      {"another owner's, same schema", std::make_shared<const SignedValueDescriptor>(other_owner)},
      {"a flipped schema byte", std::make_shared<const SignedValueDescriptor>(flipped)},
      {"another record's valid one", descriptor(owner_, DHTSchemaDFLT{4})},
  };
  for (const auto& [name, d] : forged) {
    SCOPED_TRACE(name);
    const Outcome got = begin(key, d, false, member_id(owner_));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(got->is_invalid_message()) << got->to_string();
    EXPECT_EQ(*got->invalid_message_text(), "descriptor does not match record key");
    EXPECT_EQ(live(), 0u);
    EXPECT_FALSE(remote().has_record(key));
  }
  EXPECT_TRUE(accepted(begin(key, own, false, member_id(owner_)))) << "the genuine one still goes";
}

TEST_F(BeginTest, ClassLimitsPerRecord) {
  // Default limits: one per member, four public.
  ASSERT_EQ(remote().limits().member_transaction_limit, 1u);
  ASSERT_EQ(remote().limits().public_transaction_limit, 4u);
  const Descriptor d = smpl_descriptor();
  const OpaqueRecordKey key = key_of(d);
  store(d);
  const MemberId owner = member_id(owner_);

  const Outcome first = begin(key, nullptr, false, owner);
  ASSERT_TRUE(accepted(first));
  EXPECT_TRUE(limit_reached(begin(key, nullptr, false, owner))) << "the owner's second";
  EXPECT_TRUE(accepted(begin(key, nullptr, false, member_id(member_)))) << "another member meanwhile";
  end(id_of(first));
  EXPECT_TRUE(accepted(begin(key, nullptr, false, owner))) << "again once the first has ended";

  // Public signers on another record: the same one twice, then others.
  owner_ = pair();
  const Descriptor d2 = smpl_descriptor();
  const OpaqueRecordKey key2 = key_of(d2);
  store(d2);
  const KeyPair stranger = pair();
  for (const KeyPair& p : {stranger, stranger, pair(), pair()})
    EXPECT_TRUE(accepted(begin(key2, nullptr, false, member_id(p))));
  EXPECT_TRUE(limit_reached(begin(key2, nullptr, false, member_id(pair())))) << "a fifth public signer";
  EXPECT_TRUE(accepted(begin(key2, nullptr, false, member_id(owner_)))) << "the owner does not count as public";
  EXPECT_TRUE(accepted(begin(key2, nullptr, false, member_id(member_)))) << "nor a member";
}

TEST_F(BeginTest, OriginAndStoreCaps) {
  // Four stored records, four public begins each, all from one origin.
  std::vector<OpaqueRecordKey> keys;
  for (int i = 0; i < 5; ++i) {
    owner_ = pair();
    const Descriptor d = smpl_descriptor();
    store(d);
    keys.push_back(key_of(d));
  }
  const MemberId stranger = member_id(pair());
  std::vector<InboundTransactionId> ids;
  for (int i = 0; i < 16; ++i) {
    const Outcome o = begin(keys[i / 4], nullptr, false, stranger, origin(1));
    ASSERT_TRUE(accepted(o)) << i;
    ids.push_back(id_of(o));
  }
  ASSERT_EQ(RecordStoreLimits::kOriginTransactionLimit, 16u);
  EXPECT_TRUE(limit_reached(begin(keys[4], nullptr, false, stranger, origin(1)))) << "the origin's seventeenth";
  EXPECT_TRUE(accepted(begin(keys[4], nullptr, false, stranger, origin(2)))) << "another origin";
  end(ids[0]);  // as a rollback does
  EXPECT_TRUE(accepted(begin(keys[4], nullptr, false, stranger, origin(1)))) << "freed by the rollback";

  // The store in all: filled up to its cap from many origins.
  const std::size_t cap = RecordStoreLimits::kStoreTransactionLimit;
  ASSERT_EQ(cap, 1024u);
  const Descriptor filler = kept_descriptor(keys[0], ids[1]);
  remote().with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
    for (std::size_t i = in.inbound_transactions.transaction_count(); i < cap; ++i) {
      auto id = in.inbound_transactions.add_transaction(
          record_test::typed<OpaqueRecordKey>(0x70, 32), std::numeric_limits<Timestamp>::max(), stranger,
          InboundTransactionOrigin::safety_route(record_test::typed<PublicKey>(static_cast<uint8_t>(i), 32)), filler,
          nullptr);
      ASSERT_TRUE(id);
    }
  });
  ASSERT_EQ(live(), cap);
  owner_ = pair();
  const Descriptor fresh = smpl_descriptor();
  EXPECT_TRUE(limit_reached(begin(key_of(fresh), fresh, false, member_id(owner_), origin(3)))) << "a full store";
  end(ids[1]);
  EXPECT_TRUE(accepted(begin(key_of(fresh), fresh, false, member_id(owner_), origin(3))));
}

// A begin queued behind a command on the same record: it waits for the
// command's lock, and its snapshot (taken under the begin's own lock, which
// the snapshot never takes again) shows what the command wrote.
TEST_F(BeginTest, ABeginQueuedBehindACommandOnTheRecord) {
  const Descriptor d = smpl_descriptor();
  const OpaqueRecordKey key = key_of(d);
  store(d, {{1, 4}});
  const RemoteRecordStore rs = remote();
  auto command =
      std::make_optional(run(rs.record_lock_table().lock_record(key, RecordStoreLockPurpose::TransactCommit)));

  // Carried and wanted is refused without waiting for the held lock.
  auto refused = run(timeout(5000, begin_op(key, d, true, member_id(owner_), origin(1))));
  ASSERT_TRUE(refused) << "the malformed begin waited for the record lock";
  ASSERT_TRUE(*refused && (*refused)->is_invalid_message());

  MustJoinHandle<Outcome> queued = rt_->block_on([&]() -> Awaitable<MustJoinHandle<Outcome>> {
    MustJoinHandle<Outcome> h = spawn("queued begin", begin_op(key, nullptr, false, member_id(owner_), origin(1)));
    auto settling = record_lock_testing::settle();
    co_await std::move(settling);
    co_return h;
  }());
  EXPECT_FALSE(queued.is_finished()) << "the begin went past the command's lock";
  auto written = run(rs.set_subkey_locked(key, 1, std::make_shared<const RecordData>(record_test::value(9, 8)),
                                          WatchChangeMode::no_marking(), false, *command));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(live(), 0u);
  command.reset();

  auto done = run(timeout(5000, queued.join()));
  ASSERT_TRUE(done) << "the begin never finished";
  ASSERT_TRUE(accepted(*done));
  EXPECT_EQ((*done)->value().accepted()->seqs,
            (std::vector<std::optional<ValueSeqNum>>{std::nullopt, 9, std::nullopt, std::nullopt, std::nullopt}));
  const auto snapshot_seq =
      remote().with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) -> std::optional<ValueSeqNum> {
        const InboundTransaction* t = find(in, key, id_of(*done));
        if (!t || !t->opt_snapshot || !t->opt_snapshot->all_value_data[1]) return std::nullopt;
        return (*t->opt_snapshot->all_value_data[1])->value_data().seq();
      });
  EXPECT_EQ(snapshot_seq, 9u);
}

TEST_F(BeginTest, WithoutARemoteStoreNothingStarts) {
  StorageManager unstarted(*registry_);
  const Descriptor d = smpl_descriptor();
  const Outcome got = run(unstarted.inbound_transact_begin(key_of(d), d, false, member_id(owner_), origin(1)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().variant(), LumerkAPIError::Variant::NotInitialized);
}

class BeginClockTest : public BeginTest {
 protected:
  BeginClockTest() : BeginTest(true) {}

  std::vector<std::string> lock_lines() {
    std::vector<std::string> out;
    for (const auto& r : logs_->matching(log::Level::Debug, "stor"))
      if (r.message.starts_with("RecordStore(")) out.push_back(r.message);
    return out;
  }
  void advance_ms(uint64_t ms, std::size_t lines) {
    (*clock_)->advance_us(ms * 1000);
    for (int i = 0; i < 2000 && lock_lines().size() < lines; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(BeginClockTest, ExpirationOnTheMonotonicClockAndItsLockWaitLines) {
  const Descriptor d = smpl_descriptor();
  const OpaqueRecordKey key = key_of(d);
  store(d);
  const uint64_t timeout_us = remote().limits().transaction_timeout;

  const auto begin_behind = [&](uint64_t held_ms) {
    std::optional<RecordStoreRecordLockTable::RecordGuard> held(
        run(remote().record_lock_table().lock_record(key, RecordStoreLockPurpose::TransactSet)));
    const MemberId signer = member_id(pair());
    MustJoinHandle<Outcome> queued = rt_->block_on([&]() -> Awaitable<MustJoinHandle<Outcome>> {
      MustJoinHandle<Outcome> h = spawn("queued begin", begin_op(key, nullptr, false, signer, origin(1)));
      auto settling = record_lock_testing::settle();
      co_await std::move(settling);
      co_return h;
    }());
    if (held_ms > 200) {
      advance_ms(200, 1);
      EXPECT_EQ(lock_lines().size(), 1u) << "the first line comes while the lock is still waited for";
      advance_ms(held_ms - 200, 1);
    } else {
      advance_ms(held_ms, 0);
    }
    held.reset();
    const Timestamp granted = monotonic_timestamp();
    const Outcome o = run(queued.join());
    ASSERT_TRUE(accepted(o));
    EXPECT_EQ(o->value().accepted()->expiration, granted + timeout_us);
  };

  begin_behind(150);
  EXPECT_TRUE(lock_lines().empty());
  begin_behind(250);
  EXPECT_EQ(lock_lines(), (std::vector<std::string>{
                              "RecordStore(remote)::begin_inbound_transaction lock: Duration limit exceeded: 200.000ms",
                              "RecordStore(remote)::begin_inbound_transaction lock: Excessive duration: 250.000ms"}));

  // Expiry frees the record's public slots.
  ASSERT_TRUE(accepted(begin(key, nullptr, false, member_id(pair()))));
  ASSERT_TRUE(accepted(begin(key, nullptr, false, member_id(pair()))));
  EXPECT_TRUE(limit_reached(begin(key, nullptr, false, member_id(pair()))));
  (*clock_)->advance_us(timeout_us);
  remote().drop_expired_transactions();
  EXPECT_EQ(live(), 0u);
  EXPECT_TRUE(accepted(begin(key, nullptr, false, member_id(pair()))));
}

// The registration's expiration saturates instead of wrapping round.
TEST_F(BeginTest, ExpirationSaturates) {
  RecordStoreLimits limits = remote_limits_from_config({}, 1);
  limits.transaction_timeout = std::numeric_limits<uint64_t>::max();
  auto made = run(RemoteRecordStore::create(*registry_, "saturating", limits));
  ASSERT_TRUE(made) << made.error().to_string();
  const Descriptor d = smpl_descriptor();
  auto accepted_now = made->with_inner([&](RecordStoreInner<RemoteRecordDetail>& in) {
    return in.begin_inbound_transaction(
        InboundTransactionBeginPlan{key_of(d), d, member_id(owner_), 5, false, origin(1)}, nullptr);
  });
  ASSERT_TRUE(accepted_now) << accepted_now.error().to_string();
  EXPECT_EQ(accepted_now->expiration, std::numeric_limits<Timestamp>::max());
  EXPECT_EQ(accepted_now->seqs, std::vector<std::optional<ValueSeqNum>>(5));
}

}  // namespace
}  // namespace lumerk::inbound_transact_begin_test
