// The set of one subkey on a started storage manager with real SQLite
// stores, offline: the sequence number rules, the options, the refusals
// before anything is stored, the choice of the encryption key, and a set
// over a stored last value bounded by a time-out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/record_encryption.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::set_value_local_test {
namespace {

using namespace local_store_testing;
using Bytes = std::vector<uint8_t>;
using SetResult = APIResult<std::optional<ValueData>>;

const SafetySelection kSafety = SafetySelection::unsafe();

class SetValueLocalTest : public LocalStoreFixture {
 protected:
  // The record encryption finds the Crypto component in the registry's
  // directory, as on a whole core.
  SetValueLocalTest() { registry_->component_directory()->register_component<Crypto>(registry_->lookup<Crypto>()); }
  CryptoSystemGuard cs() { return *registry_->lookup<Crypto>()->get(kCryptoKindLMK0); }

  // A new record of four owner subkeys, created and opened here.
  DHTRecordDescriptor create() {
    const DHTSchema schema(*DHTSchemaDFLT::create(4));
    auto created = run(sm().create_record(kCryptoKindLMK0, schema, std::nullopt, kSafety));
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    return *created;
  }
  static OpaqueRecordKey opaque(const RecordKey& key) { return OpaqueRecordKey(key.kind(), key.value().key); }
  static RecordKey bare(const RecordKey& key) { return RecordKey(key.kind(), BareRecordKey{key.value().key, {}}); }
  static RecordKey with_secret(const RecordKey& key, uint8_t fill) {
    return RecordKey(key.kind(), BareRecordKey{key.value().key, BareSharedSecret(Bytes(32, fill))});
  }

  SetResult set(const RecordKey& key, uint32_t subkey, Bytes data, std::optional<SetDHTValueOptions> options = {}) {
    return run(sm().set_value(key, subkey, std::move(data), std::move(options)));
  }
  bool queued(const RecordKey& key, uint32_t subkey) {
    const OfflineSubkeyWriteMap q = queue();
    const OfflineSubkeyWrite* entry = q.find(opaque(key));
    return entry != nullptr && entry->subkeys.contains(subkey);
  }
  // A value of `seq` signed by the owner, encrypted with the record's key,
  // stored as the subkey's local value.
  void store_last(const DHTRecordDescriptor& record, uint32_t subkey, ValueSeqNum seq, Bytes data) {
    const ValueData plain = *ValueData::new_with_seq(seq, std::move(data), record.owner());
    auto blob = run(encrypt_value_data(registry_->component_directory(), record.key(), plain));
    ASSERT_TRUE(blob.has_value());
    auto value = run(SignedValueData::sign(*blob, record.owner(), subkey, *record.owner_keypair(), cs()));
    ASSERT_TRUE(value.has_value());
    auto stored = run(sm().set_local_subkey(record.key(), subkey, std::make_shared<const SignedValueData>(*value)));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  }
  void edit_opened(const RecordKey& key, const std::function<void(OpenedRecord&)>& edit) {
    sm().with_inner([&](StorageManagerInner& inner) { edit(inner.opened_records.at(opaque(key))); });
  }
};

// Each row writes `data` over the subkey's state and checks the result,
// the stored sequence number and whether the blob stayed the one before.
TEST_F(SetValueLocalTest, SequenceNumbersFromTheLastLocalValue) {
  struct Row {
    std::string name;
    std::optional<std::pair<ValueSeqNum, Bytes>> last;
    Bytes data;
    std::optional<std::string> error;
    std::optional<ValueSeqNum> seq;
    bool same_blob = false;
  };
  const std::vector<Row> rows = {
      {"first write", std::nullopt, {'a'}, std::nullopt, 0},
      {"same content keeps seq and blob", std::pair{ValueSeqNum{7}, Bytes{'a'}}, {'a'}, std::nullopt, 7, true},
      {"other content + 1", std::pair{ValueSeqNum{7}, Bytes{'a'}}, {'b'}, std::nullopt, 8},
      {"max seq reached",
       std::pair{kMaxValueSeqNum, Bytes{'a'}},
       {'b'},
       "Generic: max seq reached",
       kMaxValueSeqNum,
       true},
      {"same content at max seq", std::pair{kMaxValueSeqNum, Bytes{'a'}}, {'a'}, std::nullopt, kMaxValueSeqNum, true},
      {"32768 bytes", std::nullopt, Bytes(32768, 'x'), std::nullopt, 0},
      {"32769 bytes", std::nullopt, Bytes(32769, 'x'), "Generic: invalid size", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DHTRecordDescriptor record = create();
    if (row.last) store_last(record, 1, row.last->first, row.last->second);
    const std::optional<SignedValueData> before = local(record.key(), 1);
    const SetResult result = set(record.key(), 1, row.data);
    const std::optional<SignedValueData> after = local(record.key(), 1);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().to_string().starts_with(*row.error)) << result.error().to_string();
      EXPECT_EQ(after, before);
      EXPECT_FALSE(queued(record.key(), 1));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->value_data.seq(), row.seq);
    EXPECT_EQ(before.has_value() && *after == *before, row.same_blob);
    EXPECT_EQ(decrypted(record.key(), *after)->data, row.data);
    EXPECT_TRUE(after->value_data.nonce().has_value());
    EXPECT_TRUE(queued(record.key(), 1));
  }
}

// The writer and the offline permission from the options or the opened
// record, and the refusals that come before anything is read or stored.
TEST_F(SetValueLocalTest, OptionsAndRefusals) {
  const KeyPair stranger = cs()->generate_keypair();

  using Prepare = std::function<void(const DHTRecordDescriptor&)>;
  using Options = std::function<std::optional<SetDHTValueOptions>(const DHTRecordDescriptor&)>;
  using Expect = std::function<std::optional<LumerkAPIError>(const DHTRecordDescriptor&)>;
  struct Row {
    std::string name;
    Prepare prepare;
    std::function<RecordKey(const DHTRecordDescriptor&)> key;
    uint32_t subkey = 0;
    Options options;
    Expect error;
  };
  const Expect no_error = [](const DHTRecordDescriptor&) { return std::optional<LumerkAPIError>(); };
  const auto error = [](LumerkAPIError e) -> Expect {
    return [e](const DHTRecordDescriptor&) { return std::optional(e); };
  };
  const auto options = [](std::optional<SetDHTValueOptions> o) -> Options {
    return [o](const DHTRecordDescriptor&) { return o; };
  };
  const Options none = options(std::nullopt);
  const Options owner_writes = [](const DHTRecordDescriptor& r) {
    return std::optional(SetDHTValueOptions{r.owner_keypair(), std::nullopt});
  };
  const auto own_key = [](const DHTRecordDescriptor& r) { return r.key(); };
  const Prepare no_writer = [this](const DHTRecordDescriptor& r) {
    edit_opened(r.key(), [](OpenedRecord& o) { o.writer.reset(); });
  };
  const OpaqueRecordKey unstored = okey(0x71);
  const OpaqueRecordKey other_kind(CryptoKind::from_chars("LMK9"), BareOpaqueRecordKey(Bytes(32, 0x72)));
  const auto open_fake = [this](OpaqueRecordKey k) -> Prepare {
    return [this, k](const DHTRecordDescriptor& r) {
      sm().with_inner([&](StorageManagerInner& inner) {
        inner.opened_records.insert_or_assign(k, OpenedRecord{r.owner_keypair(), kSafety, std::nullopt});
      });
    };
  };
  const auto fake_key = [](OpaqueRecordKey k) {
    return [k](const DHTRecordDescriptor&) { return RecordKey(k.kind(), BareRecordKey{k.value(), {}}); };
  };
  const std::vector<Row> rows = {
      {"no options: default writer, offline allowed", {}, own_key, 0, none, no_error},
      {"writer without allow_offline: that writer, offline allowed", no_writer, own_key, 0, owner_writes, no_error},
      {"allow_offline false without writer: refused",
       {},
       own_key,
       0,
       options(SetDHTValueOptions{std::nullopt, AllowOffline{false}}),
       error(LumerkAPIError::try_again("offline, try again later"))},
      {"allow_offline true", {}, own_key, 0, options(SetDHTValueOptions{std::nullopt, AllowOffline{true}}), no_error},
      {"not writable before any read", no_writer, own_key, 99, none,
       error(LumerkAPIError::generic("value is not writable"))},
      {"record not open",
       [this](const DHTRecordDescriptor& r) {
         sm().with_inner([&](StorageManagerInner& inner) { inner.opened_records.erase(opaque(r.key())); });
       },
       own_key, 0, none,
       [](const DHTRecordDescriptor& r) {
         return std::optional(
             LumerkAPIError::invalid_argument("record not open", "record_key", opaque(r.key()).to_string()));
       }},
      {"in transaction",
       [this](const DHTRecordDescriptor& r) {
         sm().with_inner([&](StorageManagerInner& inner) {
           auto handle = inner.outbound_transaction_manager.new_transaction(
               {OutboundTransactionRecordParams{r.key(), *r.owner_keypair(), 1, 1, kSafety, nullptr}},
               OutboundTransactionKind::Foreground);
           EXPECT_TRUE(handle.has_value());
         });
       },
       own_key, 0, none, error(LumerkAPIError::try_again("record is currently in transaction"))},
      {"no descriptor", open_fake(unstored), fake_key(unstored), 0, none,
       error(LumerkAPIError::generic("must have a descriptor"))},
      {"kind checked first", open_fake(other_kind), fake_key(other_kind), 0, none,
       error(LumerkAPIError::generic("unsupported cryptosystem for record key"))},
      {"schema refuses the writer",
       {},
       own_key,
       2,
       options(SetDHTValueOptions{stranger, std::nullopt}),
       [](const DHTRecordDescriptor& r) {
         return std::optional(
             LumerkAPIError::generic("failed schema validation: " + opaque(r.key()).to_string() + ":2"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DHTRecordDescriptor record = create();
    if (row.prepare) row.prepare(record);
    const RecordKey key = row.key(record);
    const SetResult result = set(key, row.subkey, {'v'}, row.options(record));
    const std::optional<LumerkAPIError> expected = row.error(record);
    if (expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *expected) << result.error().to_string();
      EXPECT_FALSE(queued(key, row.subkey));
      if (key.kind() == kCryptoKindLMK0 && row.subkey < 4 && opaque(key) == opaque(record.key()))
        EXPECT_EQ(local(key, row.subkey), std::nullopt);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, std::nullopt);
    const std::optional<SignedValueData> stored = local(key, row.subkey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value_data.writer(), record.owner());
    EXPECT_TRUE(queued(key, row.subkey));
  }
}

// The encryption key is the caller's when its record key has one, else
// the opened record's; two different keys are refused.
TEST_F(SetValueLocalTest, EncryptionKeyOfTheCallOrTheOpenedRecord) {
  struct Row {
    std::string name;
    bool caller_key;  // the call's key carries a key (0x5a when `other`)
    bool other;       // the caller's key differs from the record's
    bool opened_key;  // the record was opened with its key
    bool refused;
    bool encrypted;
  };
  const std::vector<Row> rows = {
      {"bare key uses the opened record's", false, false, true, false, true},
      {"same key", true, false, true, false, true},
      {"different keys refused", true, true, true, true, false},
      {"caller's key, opened without", true, true, false, false, true},
      {"neither: plain", false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DHTRecordDescriptor record = create();
    if (!row.opened_key) edit_opened(record.key(), [](OpenedRecord& o) { o.encryption_key.reset(); });
    const RecordKey key = !row.caller_key ? bare(record.key())
                          : row.other     ? with_secret(record.key(), 0x5a)
                                          : record.key();
    const SetResult result = set(key, 0, {'s', 'e', 'c'});
    if (row.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), LumerkAPIError::invalid_argument("record key does not match opened record",
                                                                 "record_key", opaque(key).to_string()));
      EXPECT_EQ(local(key, 0), std::nullopt);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    const std::optional<SignedValueData> stored = local(key, 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value_data.nonce().has_value(), row.encrypted);
    const RecordKey used = row.caller_key ? key : row.opened_key ? record.key() : bare(record.key());
    EXPECT_EQ(decrypted(used, *stored)->data, (Bytes{'s', 'e', 'c'}));
    if (row.encrypted) EXPECT_NE(stored->value_data.data(), (Bytes{'s', 'e', 'c'}));
  }
}

// The local read runs under the subkey lock of the storage manager's
// table; it takes the local store's own table and so never waits on it.
TEST_F(SetValueLocalTest, ASetOverAStoredLastValueCompletes) {
  const DHTRecordDescriptor record = create();
  store_last(record, 0, 3, {'o'});
  auto bounded = run(timeout(5'000, sm().set_value(record.key(), 0, {'n'}, std::nullopt)));
  ASSERT_TRUE(bounded.has_value()) << "the set hung";
  ASSERT_TRUE(bounded->has_value()) << bounded->error().to_string();
  EXPECT_EQ(local(record.key(), 0)->value_data.seq(), 4u);
}

}  // namespace
}  // namespace lumerk::set_value_local_test
