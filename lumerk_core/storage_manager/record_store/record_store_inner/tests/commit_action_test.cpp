// The hand-over of a record index's change log to a commit action, its
// finishing after a commit that succeeded or failed, and the rollback of
// a failed commit's changes in memory. The commit itself is played by a
// small writer here: it writes every handed-over entry into the action's
// transaction, then commits it or leaves it for the index to drop.
#include <gtest/gtest.h>

#include <functional>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_json.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/storage_manager/record_store/record_store_inner/record_store_table.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk {
namespace {

using namespace record_test;
using Index = RecordIndex<RemoteRecordDetail>;
using Action = CommitAction<RemoteRecordDetail>;
using RChange = UncommittedRecordChange<RemoteRecordDetail>;
using SChange = UncommittedSubkeyChange;

class CommitActionTest : public tstest::TableFixture {
 protected:
  struct Options {
    std::optional<uint64_t> storage_limit;
    std::optional<uint64_t> max_records;
    uint64_t counter = 0;
  };
  std::unique_ptr<Index> index() { return index(Options{}); }
  std::unique_ptr<Index> index(Options o) {
    RecordStoreLimits l = remote_limits_from_config(LumerkConfigDHT{}, 1);
    l.max_records = o.max_records;
    if (!table_) table_ = open_table();
    auto i = std::make_unique<Index>(
        std::make_shared<const RecordStoreSettings>(RecordStoreSettings{"remote", *table_, l, {}, "key-1"}));
    i->total_storage_space = LimitedSize::create("key-1", "total_storage_space", o.storage_limit, o.counter).value();
    return i;
  }
  // The store's table file, opened again on every call.
  TableDB open_table() {
    auto db =
        KeyValueDatabase::open((dir_.path() / table_file_).string(), KeyValueDatabase::config_with_columns({}, 2));
    EXPECT_TRUE(db);
    return rt_.block_on(TableDB::create("remote_records", registry_, *db, std::nullopt, std::nullopt, 2)).value();
  }

  // The commit's part: every entry into the transaction, then commit it,
  // or fail with the transaction left in the action.
  APIResult<void> commit(Index& i, std::optional<Action> action, bool fail = false) {
    EXPECT_TRUE(action.has_value());
    if (!action) return err(LumerkAPIError::internal("no action"));
    TableDBTransaction& tx = *action->xact;
    for (const auto& [key, change] : *action->uncommitted_record_changes) {
      if (const auto* c = std::get_if<RChange::Create>(&change.change))
        EXPECT_TRUE(rt_.block_on(tx.store_json(kRecordRowsColumn, key.bytes(), c->new_record)));
      else if (const auto* u = std::get_if<RChange::Update>(&change.change))
        EXPECT_TRUE(rt_.block_on(tx.store_json(kRecordRowsColumn, key.bytes(), u->new_record)));
      else
        EXPECT_TRUE(rt_.block_on(tx.delete_key(kRecordRowsColumn, key.bytes())));
    }
    for (const auto& [key, change] : *action->uncommitted_subkey_changes) {
      if (const auto* c = std::get_if<SChange::Create>(&change.change))
        EXPECT_TRUE(rt_.block_on(tx.store_json(kSubkeyRowsColumn, key.bytes(), *c->new_data)));
      else if (const auto* u = std::get_if<SChange::Update>(&change.change))
        EXPECT_TRUE(rt_.block_on(tx.store_json(kSubkeyRowsColumn, key.bytes(), *u->new_data)));
      else
        EXPECT_TRUE(rt_.block_on(tx.delete_key(kSubkeyRowsColumn, key.bytes())));
    }
    if (fail) {
      i.finish_commit_action(std::move(*action));
      return err(LumerkAPIError::internal("injected commit failure"));
    }
    auto written = rt_.block_on(std::move(*action->xact).commit());
    action->xact.reset();
    action->committed = written.has_value();
    i.finish_commit_action(std::move(*action));
    return written;
  }

  static RecordTableKey rk(uint8_t fill) { return {typed<OpaqueRecordKey>(fill, 32)}; }
  static SubkeyTableKey sk(uint8_t fill, uint32_t subkey) { return {typed<OpaqueRecordKey>(fill, 32), subkey}; }
  static RemoteRecord empty(uint64_t subkey_count = 4) {
    RemoteRecord r = remote_record();
    r.subkey_count = subkey_count;
    r.stored_subkeys = ValueSubkeyRangeSet();
    r.subkey_seqs.assign(subkey_count, kNoValueSeqNum);
    r.subkey_sizes.assign(subkey_count, 0);
    r.record_data_size = 0;
    return r;
  }
  static uint64_t size_of(const RecordTableKey& k, const RemoteRecord& r) { return record_storage_size(k, r).value(); }
  static SharedRecordData val(std::size_t size, ValueSeqNum seq = 1) {
    return std::make_shared<const RecordData>(value(seq, size));
  }
  static std::vector<RecordTableKey> cached(const Index& i) {
    std::vector<RecordTableKey> out;
    i.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord&) { out.push_back(k); });
    return out;
  }
  static std::optional<RemoteRecord> find(const Index& i, const RecordTableKey& key) {
    std::optional<RemoteRecord> out;
    i.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) {
      if (k == key) out = r;
    });
    return out;
  }
  static std::optional<SharedRecordData> find(const Index& i, const SubkeyTableKey& key) {
    std::optional<SharedRecordData> out;
    i.subkey_cache.for_each([&](const SubkeyTableKey& k, const SharedRecordData& d) {
      if (k == key) out = d;
    });
    return out;
  }
  // Both counters against what the caches hold.
  static void expect_accounted(const Index& i) {
    uint64_t records = 0, subkeys = 0;
    i.record_cache.for_each([&](const RecordTableKey& k, const RemoteRecord& r) { records += size_of(k, r); });
    i.subkey_cache.for_each(
        [&](const SubkeyTableKey& k, const SharedRecordData& d) { subkeys += subkey_cache_entry_size(k, *d); });
    EXPECT_EQ(i.total_storage_space.get().value(), records);
    EXPECT_EQ(i.subkey_cache_total_size.get().value(), subkeys);
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Error, "stor")) out.push_back(r.message);
    return out;
  }
  static std::vector<std::string> keys(const UncommittedRecordChanges<RemoteRecordDetail>& m) {
    std::vector<std::string> out;
    for (const auto& [k, c] : m) out.push_back(k.to_string());
    return out;
  }

  std::optional<TableDB> table_;
  std::string table_file_ = "records";
  log::ScopedCapture capture_;
};

TEST_F(CommitActionTest, HandOver) {
  auto i = index();
  // Nothing logged: no action, nothing pending.
  EXPECT_FALSE(i->prepare_commit_action(false).has_value());
  EXPECT_FALSE(i->pending_uncommitted_record_changes);

  // Subkey changes alone make an action with an empty record map.
  i->add_uncommitted_subkey_create(sk(1, 0), val(4));
  auto only_subkeys = i->prepare_commit_action(false);
  ASSERT_TRUE(only_subkeys.has_value());
  EXPECT_TRUE(only_subkeys->xact.has_value());
  EXPECT_TRUE(only_subkeys->uncommitted_record_changes->empty());
  EXPECT_EQ(only_subkeys->uncommitted_subkey_changes->size(), 1u);
  EXPECT_FALSE(only_subkeys->awaiting_operation_changes.has_value());  // a flush's
  EXPECT_TRUE(i->uncommitted_subkey_changes.empty());
  EXPECT_EQ(i->pending_uncommitted_subkey_changes.get(), only_subkeys->uncommitted_subkey_changes.get());

  // While pending: nothing; the new change waits in the fresh map.
  ASSERT_TRUE(i->new_record(rk(2), empty()).has_value());
  EXPECT_FALSE(i->prepare_commit_action(true).has_value());
  ASSERT_TRUE(commit(*i, std::move(only_subkeys)).has_value());
  EXPECT_FALSE(i->pending_uncommitted_record_changes);
  EXPECT_FALSE(i->pending_uncommitted_subkey_changes);
  EXPECT_EQ(keys(i->uncommitted_record_changes), std::vector<std::string>{rk(2).to_string()});
  EXPECT_TRUE(i->uncommitted_subkey_changes.empty());

  // The next hand-over carries what was logged meanwhile.
  auto next = i->prepare_commit_action(false);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(keys(*next->uncommitted_record_changes), std::vector<std::string>{rk(2).to_string()});
  ASSERT_TRUE(commit(*i, std::move(next)).has_value());
  EXPECT_TRUE(errors().empty());
  expect_accounted(*i);

  TableDB reopened = open_table();
  EXPECT_EQ(rt_.block_on(reopened.load_json<RemoteRecord>(kRecordRowsColumn, rk(2).bytes())).value(), empty());
  EXPECT_EQ(rt_.block_on(reopened.load_json<RecordData>(kSubkeyRowsColumn, sk(1, 0).bytes())).value(), *val(4));
}

TEST_F(CommitActionTest, FinishingWhenNotPending) {
  auto i = index();
  i->add_uncommitted_subkey_create(sk(1, 0), val(4));
  auto action = i->prepare_commit_action(false);
  ASSERT_TRUE(action.has_value());
  i->pending_uncommitted_record_changes.reset();
  i->pending_uncommitted_subkey_changes.reset();
  capture_->clear();
  ASSERT_TRUE(commit(*i, std::move(action)).has_value());
  EXPECT_EQ(errors(), std::vector<std::string>{"commit action was not pending"});  // and no drop line
  // Finished: the store can hand over again.
  i->add_uncommitted_subkey_create(sk(1, 1), val(4));
  EXPECT_FALSE(i->pending_uncommitted_subkey_changes);
  ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)).has_value());
}

TEST_F(CommitActionTest, DroppedUnfinished) {
  auto i = index();
  i->add_uncommitted_subkey_create(sk(1, 0), val(4));
  { auto action = i->prepare_commit_action(false); }
  const auto lines = capture_->matching(log::Level::Error, "stor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("CommitAction dropped without being finished: CommitAction {", 0), 0u);
  EXPECT_EQ(lines[0].field(kLogKeyField), nullptr);
}

// A failed commit undoes only what the operation awaiting it wrote; what
// other callers were told succeeded goes out with the next commit.
TEST_F(CommitActionTest, FailedCommitKeepsAcknowledgedChanges) {
  auto i = index();
  // Acknowledged without a commit of their own: a creation below the
  // threshold with a deferred write, and a creation written again below.
  ASSERT_TRUE(i->new_record(rk(0xb), empty()).has_value());
  ASSERT_TRUE(i->set_subkey(rk(0xb), 1, val(7)).has_value());
  ASSERT_TRUE(i->new_record(rk(0xa), empty()).has_value());
  // The operation awaiting the commit: a write of A.
  ASSERT_TRUE(i->set_subkey(rk(0xa), 0, val(9)).has_value());
  auto action = i->prepare_commit_action(true);
  ASSERT_TRUE(action.has_value());
  ASSERT_TRUE(action->awaiting_operation_changes.has_value());
  // Logged while the commit runs.
  ASSERT_TRUE(i->new_record(rk(0xc), empty()).has_value());

  capture_->clear();
  auto failed = commit(*i, std::move(action), true);
  ASSERT_FALSE(failed.has_value());  // the awaiting caller's error
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_FALSE(i->pending_uncommitted_record_changes);

  // Memory: A as created, B with its value, C; A:0 gone.
  EXPECT_EQ(*find(*i, rk(0xa)), empty());
  EXPECT_TRUE(find(*i, rk(0xb))->stored_subkeys.contains(1));
  EXPECT_TRUE(find(*i, rk(0xc)).has_value());
  EXPECT_FALSE(i->subkey_cache.contains(sk(0xa, 0)));
  EXPECT_TRUE(i->subkey_cache.contains(sk(0xb, 1)));
  expect_accounted(*i);
  // Log: A still a Create of the created state, B's two changes, C.
  ASSERT_EQ(keys(i->uncommitted_record_changes),
            (std::vector<std::string>{rk(0xa).to_string(), rk(0xb).to_string(), rk(0xc).to_string()}));
  const auto* a = std::get_if<RChange::Create>(&i->uncommitted_record_changes.at(rk(0xa)).change);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->new_record, empty());
  EXPECT_EQ(i->uncommitted_subkey_changes.size(), 1u);
  EXPECT_TRUE(i->uncommitted_subkey_changes.contains(sk(0xb, 1)));

  // The next commit writes them.
  ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)).has_value());
  TableDB reopened = open_table();
  EXPECT_EQ(rt_.block_on(reopened.load_json<RemoteRecord>(kRecordRowsColumn, rk(0xa).bytes())).value(), empty());
  // The row form leaves out the data size, which a load sets.
  auto b_row = rt_.block_on(reopened.load_json<RemoteRecord>(kRecordRowsColumn, rk(0xb).bytes())).value();
  ASSERT_TRUE(b_row.has_value());
  b_row->record_data_size = find(*i, rk(0xb))->record_data_size;
  EXPECT_EQ(b_row, find(*i, rk(0xb)));
  EXPECT_TRUE(rt_.block_on(reopened.load_json<RemoteRecord>(kRecordRowsColumn, rk(0xc).bytes())).value());
  EXPECT_EQ(rt_.block_on(reopened.load_json<RecordData>(kSubkeyRowsColumn, sk(0xb, 1).bytes())).value(), *val(7));
  EXPECT_FALSE(rt_.block_on(reopened.load_json<RecordData>(kSubkeyRowsColumn, sk(0xa, 0).bytes())).value());
}

// A failed write whose record another caller changed while the commit ran:
// the failure takes out only what the write itself changed; every later
// change stays in memory and reaches the table with the next commit, and
// the counter matches what the table then holds.
TEST_F(CommitActionTest, FailedCommitKeepsWhatOthersChangedMeanwhile) {
  const RecordTableKey a = rk(0xa);
  constexpr Timestamp kOtherTouch = 123456;
  const SharedRecordData stored = val(5, 1), own = val(9, 4), other = val(7, 3), other_same = val(8, 6);
  // What a record accessor does to the record's own fields.
  const auto change_fields = [&](Index& i) {
    RemoteRecord before = *i.record_cache.peek(a);
    RemoteRecord changed = before;
    changed.last_touched_ts = kOtherTouch;
    const uint64_t old_size = size_of(a, before), new_size = size_of(a, changed);
    LimitedSizeGuard guard = i.total_storage_space.modify().value();
    ASSERT_TRUE(guard.sub(old_size));
    ASSERT_TRUE(guard.add(new_size));
    ASSERT_TRUE(std::move(guard).commit());
    i.record_cache.insert(a, changed);
    i.add_uncommitted_record_update(a, std::move(changed), new_size, std::move(before), old_size);
  };
  struct Case {
    std::string what;
    uint32_t own_subkey;  // 0: a new value; 1: in place of the stored one
    std::function<void(Index&)> meanwhile;
    // Per subkey what memory and the table hold afterwards; nothing when
    // the record is gone.
    std::optional<std::vector<SharedRecordData>> values;
    std::optional<Timestamp> touched = std::nullopt;  // checked when set; 0: as before the write
  };
  const std::vector<Case> cases = {
      {"nothing since", 0, [](Index&) {}, {{nullptr, stored, nullptr, nullptr}}, 0},
      {"another subkey written",
       0,
       [&](Index& i) { ASSERT_TRUE(i.set_subkey(a, 2, other)); },
       {{nullptr, stored, other, nullptr}}},
      {"another subkey written, the write replacing a value",
       1,
       [&](Index& i) { ASSERT_TRUE(i.set_subkey(a, 2, other)); },
       {{nullptr, stored, other, nullptr}}},
      {"the same subkey written again",
       0,
       [&](Index& i) { ASSERT_TRUE(i.set_subkey(a, 0, other_same)); },
       {{other_same, stored, nullptr, nullptr}}},
      {"the same subkey written again, the write replacing a value",
       1,
       [&](Index& i) { ASSERT_TRUE(i.set_subkey(a, 1, other_same)); },
       {{nullptr, other_same, nullptr, nullptr}}},
      {"the record's fields changed", 0, change_fields, {{nullptr, stored, nullptr, nullptr}}, kOtherTouch},
      {"the record removed", 0,
       [&](Index& i) { ASSERT_TRUE(i.purge_record_and_subkeys(a, *i.record_cache.remove(a), true)); }, std::nullopt},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    table_.reset();
    table_file_ = "records-" + std::to_string(&cs - cases.data());
    auto i = index();
    ASSERT_TRUE(i->new_record(a, empty()));
    ASSERT_TRUE(i->new_record(rk(0xb), empty()));  // another record, untouched
    ASSERT_TRUE(i->set_subkey(a, 1, stored));
    ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)));
    const RemoteRecord committed = *i->record_cache.peek(a);

    ASSERT_TRUE(i->set_subkey(a, cs.own_subkey, own));
    auto action = i->prepare_commit_action(true);
    ASSERT_TRUE(action.has_value());
    cs.meanwhile(*i);
    capture_->clear();
    ASSERT_FALSE(commit(*i, std::move(action), true).has_value());
    EXPECT_TRUE(errors().empty()) << errors().front();
    expect_accounted(*i);

    const std::optional<RemoteRecord> held = find(*i, a);
    ASSERT_EQ(held.has_value(), cs.values.has_value());
    if (held) {
      for (uint32_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const SharedRecordData& want = (*cs.values)[n];
        EXPECT_EQ(held->stored_subkeys.contains(n), want != nullptr);
        EXPECT_EQ(held->subkey_seqs[n], want ? want->value_data().seq().value() : kNoValueSeqNum);
        EXPECT_EQ(held->subkey_sizes[n], want ? want->value_data().data_size() : 0u);
        // A value memory still holds is the one written last.
        if (auto cached_value = find(*i, sk(0xa, n))) EXPECT_TRUE(want && **cached_value == *want);
        if (auto logged = i->uncommitted_subkey_data(sk(0xa, n))) EXPECT_TRUE(want && **logged == *want);
      }
      uint64_t sum = 0;
      for (uint16_t size : held->subkey_sizes) sum += size;
      EXPECT_EQ(held->record_data_size, sum);
      if (cs.touched) EXPECT_EQ(held->last_touched_ts, *cs.touched ? *cs.touched : committed.last_touched_ts);
    }

    // The next commit brings the table to what memory holds.
    if (auto next = i->prepare_commit_action(false)) ASSERT_TRUE(commit(*i, std::move(next)));
    EXPECT_TRUE(errors().empty()) << errors().front();
    TableDB reopened = open_table();
    auto row = rt_.block_on(reopened.load_json<RemoteRecord>(kRecordRowsColumn, a.bytes())).value();
    ASSERT_EQ(row.has_value(), held.has_value());
    if (row) {
      row->record_data_size = held->record_data_size;  // a load sets it
      EXPECT_EQ(*row, *held) << row->debug_text() << "\nheld: " << held->debug_text();
    }
    for (uint32_t n = 0; n < 4; ++n) {
      SCOPED_TRACE(n);
      const SharedRecordData want = cs.values ? (*cs.values)[n] : nullptr;
      auto value_row = rt_.block_on(reopened.load_json<RecordData>(kSubkeyRowsColumn, sk(0xa, n).bytes())).value();
      ASSERT_EQ(value_row.has_value(), want != nullptr);
      if (want) EXPECT_EQ(*value_row, *want);
    }
    EXPECT_TRUE(rt_.block_on(reopened.load_json<RemoteRecord>(kRecordRowsColumn, rk(0xb).bytes())).value());
  }
}

// A later change that needs what the failed operation did keeps it: a
// record it created and that was written since stays; a record it evicted
// and that was created again since is not put back over the new one.
TEST_F(CommitActionTest, FailedCommitKeepsWhatLaterChangesBuildOn) {
  const SharedRecordData v = val(5, 1);
  const auto row_of = [&](TableDB& t, const RecordTableKey& k) {
    return rt_.block_on(t.load_json<RemoteRecord>(kRecordRowsColumn, k.bytes())).value();
  };
  const auto value_row_of = [&](TableDB& t, const SubkeyTableKey& k) {
    return rt_.block_on(t.load_json<RecordData>(kSubkeyRowsColumn, k.bytes())).value();
  };
  {
    SCOPED_TRACE("created, then written");
    table_file_ = "created";
    auto i = index();
    ASSERT_TRUE(i->new_record(rk(1), empty()));
    auto action = i->prepare_commit_action(true);
    ASSERT_TRUE(i->set_subkey(rk(1), 0, v));
    capture_->clear();
    ASSERT_FALSE(commit(*i, std::move(action), true).has_value());
    EXPECT_TRUE(errors().empty()) << errors().front();
    expect_accounted(*i);
    const std::optional<RemoteRecord> held = find(*i, rk(1));
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->stored_subkeys.contains(0));
    ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)));
    TableDB reopened = open_table();
    auto row = row_of(reopened, rk(1));
    ASSERT_TRUE(row.has_value());
    row->record_data_size = held->record_data_size;
    EXPECT_EQ(*row, *held);
    EXPECT_EQ(value_row_of(reopened, sk(1, 0)), *v);
  }
  {
    SCOPED_TRACE("evicted, then created again");
    table_file_ = "evicted";
    table_.reset();
    auto i = index({.max_records = 2});
    ASSERT_TRUE(i->new_record(rk(1), empty()));
    ASSERT_TRUE(i->set_subkey(rk(1), 0, v));
    ASSERT_TRUE(i->new_record(rk(2), empty()));
    ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)));
    ASSERT_TRUE(i->new_record(rk(3), empty()));  // evicts 1
    auto action = i->prepare_commit_action(true);
    ASSERT_TRUE(i->new_record(rk(1), empty()));  // evicts 2
    capture_->clear();
    ASSERT_FALSE(commit(*i, std::move(action), true).has_value());
    EXPECT_TRUE(errors().empty()) << errors().front();
    expect_accounted(*i);
    EXPECT_EQ(cached(*i), std::vector<RecordTableKey>{rk(1)});
    EXPECT_EQ(find(*i, rk(1)), empty());
    EXPECT_FALSE(i->subkey_cache.contains(sk(1, 0)));
    ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)));
    TableDB reopened = open_table();
    EXPECT_EQ(row_of(reopened, rk(1)), empty());
    EXPECT_FALSE(value_row_of(reopened, sk(1, 0)).has_value());
    EXPECT_FALSE(row_of(reopened, rk(2)).has_value());
    EXPECT_FALSE(row_of(reopened, rk(3)).has_value());
  }
}

// An awaiting creation that evicted a record to make room: both undone,
// the evicted record back with its log entry as before.
TEST_F(CommitActionTest, FailedCommitUndoesTheAwaitingEvictions) {
  const uint64_t s = size_of(rk(1), empty());
  auto i = index({.storage_limit = 2 * s});
  ASSERT_TRUE(i->new_record(rk(1), empty()).has_value());
  ASSERT_TRUE(i->new_record(rk(2), empty()).has_value());
  ASSERT_TRUE(commit(*i, i->prepare_commit_action(false)).has_value());
  ASSERT_TRUE(i->new_record(rk(3), empty()).has_value());  // evicts 1
  EXPECT_EQ(cached(*i), (std::vector<RecordTableKey>{rk(2), rk(3)}));
  capture_->clear();
  ASSERT_FALSE(commit(*i, i->prepare_commit_action(true), true).has_value());
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ(cached(*i), (std::vector<RecordTableKey>{rk(1), rk(2)}));
  EXPECT_TRUE(i->uncommitted_record_changes.empty());
  expect_accounted(*i);
}

TEST_F(CommitActionTest, RecordRollback) {
  const uint64_t s = size_of(rk(1), empty());
  RemoteRecord bigger = empty(8);
  const uint64_t sb = size_of(rk(1), bigger);
  struct Case {
    std::string what;
    Options options;
    std::vector<std::pair<uint8_t, RemoteRecord>> cache;  // least recently used first
    std::vector<std::pair<uint8_t, RChange>> log;
    std::vector<uint8_t> cached_after;
    std::vector<std::string> errors;
    bool consistent = true;
  };
  const auto key = [](uint8_t f) { return rk(f).to_string(); };
  std::vector<Case> cases = {
      {"empty log", {.counter = s}, {{1, empty()}}, {}, {1}, {}},
      {"at the limit: Delete A below Create B",
       {.storage_limit = s, .counter = s},
       {{2, empty()}},
       {{1, RChange{RChange::Delete{empty(), s, false}}}, {2, RChange{RChange::Create{empty(), s}}}},
       {1},
       {}},
      {"at the limit: Create A below Delete B",
       {.storage_limit = s, .counter = s},
       {{1, empty()}},
       {{1, RChange{RChange::Create{empty(), s}}}, {2, RChange{RChange::Delete{empty(), s, false}}}},
       {2},
       {}},
      {"Create missing from the cache",
       {.counter = s},
       {},
       {{1, RChange{RChange::Create{empty(), s}}}},
       {},
       {"UncommittedRecordChange::Create rollback: " + key(1) + " had missing created record"}},
      {"Create larger than the counter",
       {.counter = s},
       {{1, empty()}},
       {{1, RChange{RChange::Create{empty(), s + 1}}}},
       {1},
       {"UncommittedRecordChange::Create rollback: " + key(1) + " cache space commit failure: BelowZero(-1)"}},
      {"Update of an absent key",
       {.counter = sb},
       {},
       {{1, RChange{RChange::Update{bigger, sb, empty(), s}}}},
       {1},
       {"UncommittedRecordChange::Update rollback: " + key(1) + " had unexpected updated value"}},
      {"Update", {.counter = sb}, {{1, bigger}}, {{1, RChange{RChange::Update{bigger, sb, empty(), s}}}}, {1}, {}},
      {"two LRU Deletes",
       {.counter = s},
       {{9, empty()}},
       {{1, RChange{RChange::Delete{empty(), s, true}}}, {2, RChange{RChange::Delete{empty(), s, true}}}},
       {1, 2, 9},
       {}},
      {"restore into a full cache",
       {.max_records = 2, .counter = 2 * s},
       {{8, empty()}, {9, empty()}},
       {{1, RChange{RChange::Delete{empty(), s, false}}}},
       {9, 1},
       {}},
  };
  for (Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto i = index(cs.options);
    for (auto& [f, r] : cs.cache) i->record_cache.insert(rk(f), r);
    UncommittedRecordChanges<RemoteRecordDetail> log;
    for (auto& [f, c] : cs.log) log.emplace(rk(f), c);
    capture_->clear();
    i->rollback_record_changes(std::move(log));
    std::vector<RecordTableKey> want;
    for (uint8_t f : cs.cached_after) want.push_back(rk(f));
    EXPECT_EQ(cached(*i), want);
    EXPECT_EQ(errors(), cs.errors);
    expect_accounted(*i);
    if (cs.what == "restore into a full cache") {
      // The evicted record leaves through the log, its space given back.
      ASSERT_TRUE(i->uncommitted_record_changes.contains(rk(8)));
      EXPECT_TRUE(std::get<RChange::Delete>(i->uncommitted_record_changes.at(rk(8)).change).is_lru);
    }
  }
}

TEST_F(CommitActionTest, SubkeyRollback) {
  const SharedRecordData old_data = val(5, 1), new_data = val(6, 2);
  struct Case {
    std::string what;
    std::optional<SharedRecordData> cached_before;
    SChange change;
    std::optional<SharedRecordData> cached_after;
    std::vector<std::string> errors = {};
  };
  const std::string k = sk(1, 3).to_string();
  const std::vector<Case> cases = {
      {"Create", new_data, {SChange::Create{new_data}}, std::nullopt},
      {"Create with other data cached",
       old_data,
       {SChange::Create{new_data}},
       std::nullopt,
       {"UncommittedSubkeyChange::Create rollback: " + k + " had mismatched previous data"}},
      {"Update without data", new_data, {SChange::Update{new_data, std::nullopt}}, std::nullopt},
      {"Update with data", new_data, {SChange::Update{new_data, old_data}}, old_data},
      {"Delete with old data", std::nullopt, {SChange::Delete{old_data, true}}, old_data},
      {"Delete with data still cached",
       new_data,
       {SChange::Delete{old_data, false}},
       old_data,
       {"UncommittedSubkeyChange::Delete rollback: " + k + " had unexpected previous value"}},
      {"Delete without old data", std::nullopt, {SChange::Delete{std::nullopt, true}}, std::nullopt},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto i = index();
    if (cs.cached_before) i->cache_subkey(sk(1, 3), *cs.cached_before);
    i->cache_subkey(sk(2, 0), val(3));  // another value, which stays
    capture_->clear();
    i->rollback_subkey_changes({{sk(1, 3), cs.change}});
    EXPECT_EQ(find(*i, sk(1, 3)), cs.cached_after);
    EXPECT_TRUE(i->subkey_cache.contains(sk(2, 0)));
    EXPECT_EQ(errors(), cs.errors);
    expect_accounted(*i);
  }
}

}  // namespace
}  // namespace lumerk
