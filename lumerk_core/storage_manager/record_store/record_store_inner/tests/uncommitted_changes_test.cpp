// The uncommitted change log of a record index: every cell of the record
// and subkey merge rules, the sequences they sum up, the key order of the
// maps, the look-up a subkey read makes, the debug lines and the masking of
// secrets in the maps' dumps.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lumerk_core/storage_manager/record_store/record_store_inner/record_index.h"
#include "lumerk_core/storage_manager/record_store/tests/record_fixtures.h"
#include "lumerk_core/table_store/tests/table_fixture.h"

namespace lumerk {
namespace {

using namespace record_test;
using Index = RecordIndex<RemoteRecordDetail>;
using RecordChange = UncommittedRecordChange<RemoteRecordDetail>;

class UncommittedChangesTest : public tstest::TableFixture {
 protected:
  template <class Detail>
  RecordIndex<Detail> index(std::string name) {
    return RecordIndex<Detail>(std::make_shared<const RecordStoreSettings>(RecordStoreSettings{
        std::move(name), make(false), remote_limits_from_config(LumerkConfigDHT{}, 1), {}, "key-1"}));
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Error, "stor")) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> debug_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture_->matching(log::Level::Debug, "stor::record_index")) out.push_back(r.message);
    return out;
  }

  log::ScopedCapture capture_;
};

const RecordTableKey kRecordKey{typed<OpaqueRecordKey>(0x41, 32)};
const SubkeyTableKey kSubkeyKey{typed<OpaqueRecordKey>(0x41, 32), 3};

// Records told apart by their touch time, each with a descriptor of its own
// so that the test can count who still holds it.
struct Records {
  std::map<int, std::shared_ptr<const SignedValueDescriptor>> descriptors;

  RemoteRecord make(int id) {
    RemoteRecord r = remote_record();
    r.last_touched_ts = static_cast<Timestamp>(id);
    r.descriptor = descriptors[id] = std::make_shared<const SignedValueDescriptor>(descriptor());
    return r;
  }
};

std::string name(const RemoteRecord& r) { return "r" + std::to_string(r.last_touched_ts); }

// "none", "Create(r3/30)", "Update(r3/30, r2/20)", "Delete(r2/20, lru)".
std::string summary(const Index& i) {
  auto it = i.uncommitted_record_changes.find(kRecordKey);
  if (it == i.uncommitted_record_changes.end()) return "none";
  const auto& change = it->second.change;
  auto part = [](const RemoteRecord& r, uint64_t size) { return name(r) + "/" + std::to_string(size); };
  if (const auto* c = std::get_if<RecordChange::Create>(&change))
    return "Create(" + part(c->new_record, c->new_record_size) + ")";
  if (const auto* u = std::get_if<RecordChange::Update>(&change))
    return "Update(" + part(u->new_record, u->new_record_size) + ", " + part(u->old_record, u->old_record_size) + ")";
  const auto& d = std::get<RecordChange::Delete>(change);
  return "Delete(" + part(d.old_record, d.old_record_size) + (d.is_lru ? ", lru" : ", not lru") + ")";
}

// How many records of the log hold the descriptor.
long held_by_log(const Index& i, const std::shared_ptr<const SignedValueDescriptor>& d) {
  long n = 0;
  for (const auto& [key, entry] : i.uncommitted_record_changes)
    std::visit(
        [&](const auto& c) {
          if constexpr (requires { c.new_record; }) n += c.new_record.descriptor == d;
          if constexpr (requires { c.old_record; }) n += c.old_record.descriptor == d;
        },
        entry.change);
  return n;
}

TEST_F(UncommittedChangesTest, RecordMergeMatrix) {
  // Logged values: r1 new (10 bytes), r2 old (20); offered: r3 new (30), r4
  // old (40). The logged Delete is not an eviction, the offered one is.
  enum Logged { None, LCreate, LUpdate, LDelete };
  enum Offered { OCreate, OUpdate, ODelete };
  struct Cell {
    Logged logged;
    Offered offered;
    std::string result;
    std::string refusal = {};
  };
  const std::string key = kRecordKey.to_string();
  const std::vector<Cell> cells = {
      {None, OCreate, "Create(r3/30)"},
      {None, OUpdate, "Update(r3/30, r4/40)"},
      {None, ODelete, "Delete(r4/40, lru)"},
      {LCreate, OCreate, "Create(r1/10)", "record was created twice in uncommitted log: " + key},
      {LCreate, OUpdate, "Create(r3/30)"},
      {LCreate, ODelete, "none"},
      {LUpdate, OCreate, "Update(r1/10, r2/20)", "record was created after updated in uncommitted log: " + key},
      {LUpdate, OUpdate, "Update(r3/30, r2/20)"},
      {LUpdate, ODelete, "Delete(r2/20, lru)"},
      {LDelete, OCreate, "Update(r3/30, r2/20)"},
      {LDelete, OUpdate, "Delete(r2/20, not lru)", "record was updated after being deleted in uncommitted log: " + key},
      {LDelete, ODelete, "Delete(r2/20, not lru)", "record was deleted twice in uncommitted log: " + key},
  };
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::to_string(cell.logged) + "," + std::to_string(cell.offered));
    Index i = index<RemoteRecordDetail>("remote");
    Records r;
    switch (cell.logged) {
      case None: break;
      case LCreate: i.add_uncommitted_record_create(kRecordKey, r.make(1), 10); break;
      case LUpdate: i.add_uncommitted_record_update(kRecordKey, r.make(1), 10, r.make(2), 20); break;
      case LDelete: i.add_uncommitted_record_delete(kRecordKey, r.make(2), 20, false); break;
    }
    capture_->clear();
    switch (cell.offered) {
      case OCreate: i.add_uncommitted_record_create(kRecordKey, r.make(3), 30); break;
      case OUpdate: i.add_uncommitted_record_update(kRecordKey, r.make(3), 30, r.make(4), 40); break;
      case ODelete: i.add_uncommitted_record_delete(kRecordKey, r.make(4), 40, true); break;
    }
    EXPECT_EQ(summary(i), cell.result);
    EXPECT_EQ(errors(), cell.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{cell.refusal});
    EXPECT_LE(i.uncommitted_record_change_count(), 1u);
    // Whatever the result does not keep is released, offered or logged.
    for (const auto& [id, d] : r.descriptors) EXPECT_EQ(d.use_count(), 1 + held_by_log(i, d)) << "r" << id;
  }
}

// Subkey values told apart by their data size.
SharedRecordData sdata(std::size_t size) { return std::make_shared<const RecordData>(value(1, size)); }

std::string summary(const UncommittedSubkeyChanges& changes, const SubkeyTableKey& key = kSubkeyKey) {
  auto it = changes.find(key);
  if (it == changes.end()) return "none";
  const auto& change = it->second.change;
  auto part = [](const SharedRecordData& d) { return "d" + std::to_string(d->value_data().data_size()); };
  auto old = [&](const std::optional<SharedRecordData>& d) { return d ? part(*d) : std::string("no data"); };
  if (const auto* c = std::get_if<UncommittedSubkeyChange::Create>(&change)) return "Create(" + part(c->new_data) + ")";
  if (const auto* u = std::get_if<UncommittedSubkeyChange::Update>(&change))
    return "Update(" + part(u->new_data) + ", " + old(u->opt_old_data) + ")";
  const auto& d = std::get<UncommittedSubkeyChange::Delete>(change);
  return "Delete(" + old(d.opt_old_data) + (d.is_lru ? ", lru" : ", not lru") + ")";
}

long held_by_log(const UncommittedSubkeyChanges& changes, const SharedRecordData& d) {
  long n = 0;
  for (const auto& [key, entry] : changes)
    std::visit(
        [&](const auto& c) {
          if constexpr (requires { c.new_data; }) n += c.new_data == d;
          if constexpr (requires { c.opt_old_data; }) n += c.opt_old_data && *c.opt_old_data == d;
        },
        entry.change);
  return n;
}

TEST_F(UncommittedChangesTest, SubkeyMergeMatrix) {
  // Logged values: d1 new, d2 old; offered: d3 new, d4 old.
  enum Logged { None, LCreate, LUpdate, LDelete };
  enum Offered { OCreate, OUpdate, ODelete };
  struct Cell {
    Logged logged;
    Offered offered;
    std::string result;
    std::string refusal = {};
  };
  const std::string key = kSubkeyKey.to_string();
  const std::vector<Cell> cells = {
      {None, OCreate, "Create(d3)"},
      {None, OUpdate, "Update(d3, d4)"},
      {None, ODelete, "Delete(d4, lru)"},
      {LCreate, OCreate, "Create(d1)", "subkey was created twice in uncommitted log: " + key},
      {LCreate, OUpdate, "Create(d3)"},
      {LCreate, ODelete, "none"},
      {LUpdate, OCreate, "Update(d1, d2)", "subkey was created after updated in uncommitted log: " + key},
      {LUpdate, OUpdate, "Update(d3, d2)"},
      {LUpdate, ODelete, "Delete(d2, lru)"},
      {LDelete, OCreate, "Update(d3, d2)"},
      {LDelete, OUpdate, "Delete(d2, not lru)", "subkey was updated after being deleted in uncommitted log: " + key},
      {LDelete, ODelete, "Delete(d2, not lru)", "subkey was deleted twice in uncommitted log: " + key},
  };
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::to_string(cell.logged) + "," + std::to_string(cell.offered));
    Index i = index<RemoteRecordDetail>("remote");
    const std::vector<SharedRecordData> d = {nullptr, sdata(1), sdata(2), sdata(3), sdata(4)};
    switch (cell.logged) {
      case None: break;
      case LCreate: i.add_uncommitted_subkey_create(kSubkeyKey, d[1]); break;
      case LUpdate: i.add_uncommitted_subkey_update(kSubkeyKey, d[1], d[2]); break;
      case LDelete: i.add_uncommitted_subkey_delete(kSubkeyKey, d[2], false); break;
    }
    capture_->clear();
    switch (cell.offered) {
      case OCreate: i.add_uncommitted_subkey_create(kSubkeyKey, d[3]); break;
      case OUpdate: i.add_uncommitted_subkey_update(kSubkeyKey, d[3], d[4]); break;
      case ODelete: i.add_uncommitted_subkey_delete(kSubkeyKey, d[4], true); break;
    }
    EXPECT_EQ(summary(i.uncommitted_subkey_changes), cell.result);
    EXPECT_EQ(errors(), cell.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{cell.refusal});
    for (std::size_t n = 1; n < d.size(); ++n)
      EXPECT_EQ(d[n].use_count(), 1 + held_by_log(i.uncommitted_subkey_changes, d[n])) << "d" << n;
  }
}

TEST_F(UncommittedChangesTest, SequencesSumUpToOneEntry) {
  Records r;
  {
    SCOPED_TRACE("three updates: the first old, the last new");
    Index i = index<RemoteRecordDetail>("remote");
    i.add_uncommitted_record_update(kRecordKey, r.make(2), 20, r.make(1), 10);
    i.add_uncommitted_record_update(kRecordKey, r.make(3), 30, r.make(2), 20);
    i.add_uncommitted_record_update(kRecordKey, r.make(4), 40, r.make(3), 30);
    EXPECT_EQ(summary(i), "Update(r4/40, r1/10)");
  }
  {
    SCOPED_TRACE("create, update, delete: nothing");
    Index i = index<RemoteRecordDetail>("remote");
    i.add_uncommitted_record_create(kRecordKey, r.make(1), 10);
    i.add_uncommitted_record_update(kRecordKey, r.make(2), 20, r.make(1), 10);
    i.add_uncommitted_record_delete(kRecordKey, r.make(2), 20, true);
    EXPECT_EQ(summary(i), "none");
    EXPECT_EQ(i.uncommitted_record_change_count(), 0u);
  }
  {
    SCOPED_TRACE("subkey update without old data, then with: still without");
    Index i = index<RemoteRecordDetail>("remote");
    i.add_uncommitted_subkey_update(kSubkeyKey, sdata(1), std::nullopt);
    i.add_uncommitted_subkey_update(kSubkeyKey, sdata(2), sdata(1));
    EXPECT_EQ(summary(i.uncommitted_subkey_changes), "Update(d2, no data)");
  }
  {
    SCOPED_TRACE("subkey delete without old data, then create: an update without old data");
    Index i = index<RemoteRecordDetail>("remote");
    i.add_uncommitted_subkey_delete(kSubkeyKey, std::nullopt, true);
    i.add_uncommitted_subkey_create(kSubkeyKey, sdata(5));
    EXPECT_EQ(summary(i.uncommitted_subkey_changes), "Update(d5, no data)");
  }
  {
    SCOPED_TRACE("a subkey entry beside a record delete, the maps being independent");
    Index i = index<RemoteRecordDetail>("remote");
    i.add_uncommitted_record_delete(kRecordKey, r.make(1), 10, true);
    i.add_uncommitted_subkey_create(kSubkeyKey, sdata(6));
    EXPECT_EQ(summary(i), "Delete(r1/10, lru)");
    EXPECT_EQ(summary(i.uncommitted_subkey_changes), "Create(d6)");
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(UncommittedChangesTest, MapsListKeysInTheirOrder) {
  Index i = index<RemoteRecordDetail>("remote");
  Records r;
  // Another kind with smaller bytes, given first, still comes after LMK0.
  const RecordTableKey other{
      OpaqueRecordKey(CryptoKind::from_chars("XYZZ"), BareOpaqueRecordKey(std::vector<uint8_t>(32, 0x00)))};
  const RecordTableKey lmk0{typed<OpaqueRecordKey>(0xff, 32)};
  i.add_uncommitted_record_create(other, r.make(1), 10);
  i.add_uncommitted_record_create(lmk0, r.make(2), 20);
  std::vector<RecordTableKey> keys;
  for (const auto& [k, v] : i.uncommitted_record_changes) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<RecordTableKey>{lmk0, other}));

  // By number, not by the little-endian row bytes (256 would sort first).
  const SubkeyTableKey s256{lmk0.record_key, 256}, s255{lmk0.record_key, 255}, s0_other{other.record_key, 0};
  i.add_uncommitted_subkey_create(s0_other, sdata(1));
  i.add_uncommitted_subkey_create(s256, sdata(2));
  i.add_uncommitted_subkey_create(s255, sdata(3));
  std::vector<SubkeyTableKey> subkeys;
  for (const auto& [k, v] : i.uncommitted_subkey_changes) subkeys.push_back(k);
  EXPECT_EQ(subkeys, (std::vector<SubkeyTableKey>{s255, s256, s0_other}));

  // The dumps walk the same order, one entry a line.
  const std::string dump = uncommitted_subkey_changes_debug_text(i.uncommitted_subkey_changes);
  EXPECT_EQ(dump.rfind("{\n    " + s255.to_string() + ": Create { new_data: RecordData {", 0), 0u) << dump;
  EXPECT_LT(dump.find(s256.to_string() + ": "), dump.find(s0_other.to_string() + ": "));
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 4);
  EXPECT_EQ(uncommitted_subkey_changes_debug_text({}), "{}");
  EXPECT_EQ(uncommitted_record_changes_debug_text<RemoteRecordDetail>({}), "{}");
}

TEST_F(UncommittedChangesTest, SubkeyReadLooksAtCurrentThenPending) {
  const SharedRecordData current_data = sdata(7), pending_data = sdata(8);
  auto pending = [&](std::function<void(UncommittedSubkeyChanges&)> fill) {
    auto map = std::make_shared<UncommittedSubkeyChanges>();
    fill(*map);
    return std::shared_ptr<const UncommittedSubkeyChanges>(std::move(map));
  };
  struct Case {
    std::string what;
    std::function<void(Index&)> setup;
    SharedRecordData expected;  // null: read the table
  };
  const std::vector<Case> cases = {
      {"current Create", [&](Index& i) { i.add_uncommitted_subkey_create(kSubkeyKey, current_data); }, current_data},
      {"current Update over a pending Create",
       [&](Index& i) {
         i.add_uncommitted_subkey_update(kSubkeyKey, current_data, std::nullopt);
         i.pending_uncommitted_subkey_changes = pending([&](UncommittedSubkeyChanges& m) {
           m.emplace(kSubkeyKey, UncommittedSubkeyChange{UncommittedSubkeyChange::Create{pending_data}});
         });
       },
       current_data},
      {"current Delete over a pending Create",
       [&](Index& i) {
         i.add_uncommitted_subkey_delete(kSubkeyKey, current_data, true);
         i.pending_uncommitted_subkey_changes = pending([&](UncommittedSubkeyChanges& m) {
           m.emplace(kSubkeyKey, UncommittedSubkeyChange{UncommittedSubkeyChange::Create{pending_data}});
         });
       },
       nullptr},
      {"pending Update only",
       [&](Index& i) {
         i.pending_uncommitted_subkey_changes = pending([&](UncommittedSubkeyChanges& m) {
           m.emplace(kSubkeyKey, UncommittedSubkeyChange{UncommittedSubkeyChange::Update{pending_data, std::nullopt}});
         });
       },
       pending_data},
      {"pending Delete only",
       [&](Index& i) {
         i.pending_uncommitted_subkey_changes = pending([&](UncommittedSubkeyChanges& m) {
           m.emplace(kSubkeyKey, UncommittedSubkeyChange{UncommittedSubkeyChange::Delete{pending_data, true}});
         });
       },
       nullptr},
      {"another subkey logged",
       [&](Index& i) {
         i.add_uncommitted_subkey_create(SubkeyTableKey{kSubkeyKey.record_key, 4}, current_data);
       },
       nullptr},
      {"nothing logged", [](Index&) {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Index i = index<RemoteRecordDetail>("remote");
    c.setup(i);
    const auto found = i.uncommitted_subkey_data(kSubkeyKey);
    if (c.expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, c.expected);  // the shared value itself, not a copy
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
}

TEST_F(UncommittedChangesTest, EachStepLogsItsDebugLine) {
  Index i = index<RemoteRecordDetail>("remote");
  Records r;
  const RecordTableKey other{typed<OpaqueRecordKey>(0x42, 32)};
  const SubkeyTableKey sk_other{other.record_key, 1};
  const std::string k = kRecordKey.to_string(), sk = kSubkeyKey.to_string();
  i.add_uncommitted_record_create(kRecordKey, r.make(1), 10);
  i.add_uncommitted_record_update(other, r.make(2), 20, r.make(3), 30);
  i.add_uncommitted_record_delete(kRecordKey, r.make(1), 10, true);
  i.add_uncommitted_subkey_create(kSubkeyKey, sdata(5));
  i.add_uncommitted_subkey_update(sk_other, sdata(6), std::nullopt);
  i.add_uncommitted_subkey_update(sk_other, sdata(7), sdata(6));
  i.add_uncommitted_subkey_delete(kSubkeyKey, std::nullopt, true);
  i.add_uncommitted_subkey_delete(sk_other, sdata(7), false);
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                               "add_uncommitted_record_create: " + k + ", 10 bytes",
                               "add_uncommitted_record_update: " + other.to_string() + ", 30 -> 20 bytes",
                               "add_uncommitted_record_delete: " + k + ", 10 bytes, is_lru=true",
                               "add_uncommitted_subkey_create: " + sk + ", 5 bytes",
                               "add_uncommitted_subkey_update: " + sk_other.to_string() + ", no data --> 6 bytes",
                               "add_uncommitted_subkey_update: " + sk_other.to_string() + ", 6 bytes --> 7 bytes",
                               "add_uncommitted_subkey_delete: " + sk + ", no data",
                               "add_uncommitted_subkey_delete: " + sk_other.to_string() + ", 7 bytes",
                           }));
  for (const auto& rec : capture_->matching(log::Level::Debug, "stor::record_index")) {
    ASSERT_EQ(rec.fields.size(), 1u);
    EXPECT_EQ(rec.fields[0].value, "key-1");
  }
}

TEST_F(UncommittedChangesTest, DumpsMaskTheTransactionSigner) {
  RecordIndex<LocalRecordDetail> i = index<LocalRecordDetail>("local");
  const LocalRecord before = local_record();
  ASSERT_TRUE(before.detail.transaction_membership.has_value());
  LocalRecord after = before;
  after.last_touched_ts += 1;
  i.add_uncommitted_record_update(kRecordKey, after, 20, before, 10);
  i.add_uncommitted_record_create(RecordTableKey{typed<OpaqueRecordKey>(0x43, 32)}, before, 10);
  i.add_uncommitted_record_delete(RecordTableKey{typed<OpaqueRecordKey>(0x44, 32)}, before, 10, true);

  const std::string dump = uncommitted_record_changes_debug_text(i.uncommitted_record_changes);
  const KeyPair& kp = before.detail.transaction_membership->operation_signer;
  const std::string secret = kp.value().secret.secret_text();
  EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
  EXPECT_EQ(dump.find(kp.secret_text()), std::string::npos);
  // One masked signer for each record the log holds: new and old of the
  // update, the create's and the delete's.
  std::size_t masked = 0;
  for (auto at = dump.find(kp.masked_text()); at != std::string::npos; at = dump.find(kp.masked_text(), at + 1))
    ++masked;
  EXPECT_EQ(masked, 4u) << dump;
  EXPECT_NE(dump.find("Update { new_record: Record {"), std::string::npos);
  EXPECT_NE(dump.find("is_lru: true }"), std::string::npos);
}

}  // namespace
}  // namespace lumerk
