// Signed values and descriptors: the signed message of both forms against
// bytes written here from their tables, signatures of the reference keys,
// the value and descriptor checks with their exact results, the record key
// against a BLAKE3 digest of the reference C library, the validation of an
// incoming set, and the RPC layer's checks with the real DHT checks.
#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/rpc_processor/tests/counting_crypto_system.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_core/storage_manager/tests/record_fixture.h"
#include "lumerk_tools/cpu_pool.h"

namespace lumerk::record_key_test {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

constexpr CryptoKind kOtherKind = CryptoKind::from_chars("XYZ1");

Bytes counting(std::size_t n, uint8_t from) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes reference_blake3(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Bytes out(BLAKE3_OUT_LEN);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// The blob with one bit of the first occurrence of `part` flipped.
EncryptedValueData flipped_in(const EncryptedValueData& value, const Bytes& part, std::size_t byte = 0) {
  Bytes blob = value.blob();
  const auto at = std::search(blob.begin(), blob.end(), part.begin(), part.end());
  if (at == blob.end()) throw std::runtime_error("part not in blob");
  at[std::ptrdiff_t(byte)] ^= 0x01;
  auto flipped = EncryptedValueData::from_blob(std::move(blob));
  if (!flipped) throw std::runtime_error(flipped.error().to_string());
  return *flipped;
}

const PublicKey kPlainWriter(kCryptoKindLMK0, BarePublicKey(counting(32, 0x00)));
const Nonce kNonce(counting(24, 0xA0));

class RecordKeyTest : public RecordFixture {
 protected:
  PublicKey pub(const KeyPair& pair) const { return key_pair_public(pair); }
};

// Both forms, byte for byte from their tables.
TEST_F(RecordKeyTest, SignedMessagesOfBothForms) {
  const PublicKey owner = pub(bob);
  const Bytes abc = text("abc");

  // With a nonce: over the whole 136-byte blob of seq 5 and "abc".
  const EncryptedValueData encrypted = blob_of(5, abc, kPlainWriter, kNonce);
  ASSERT_EQ(encrypted.blob().size(), 136u);
  const Bytes with_nonce = SignedValueData::signature_message(encrypted, owner, 3);
  EXPECT_EQ(with_nonce, concat({hex("88 00 00 00"), encrypted.blob(), text("LMK0"), hex("20 00 00 00"),
                                bytes_of(owner.bytes()), hex("03 00 00 00")}));
  EXPECT_EQ(with_nonce.size(), 184u);

  // Without: owner key, subkey, seq, value bytes; no writer, no kind for
  // an LMK0 owner.
  const EncryptedValueData plain = blob_of(5, abc, kPlainWriter);
  const Bytes legacy = SignedValueData::signature_message(plain, owner, 3);
  EXPECT_EQ(legacy, concat({bytes_of(owner.bytes()), hex("03 00 00 00 05 00 00 00"), abc}));
  EXPECT_EQ(legacy.size(), 43u);
  EXPECT_EQ(SignedValueData::signature_message(blob_of(5, abc, pub(alice)), owner, 3), legacy);
  // An owner of another kind leads with its kind.
  const PublicKey other_owner(kOtherKind, BarePublicKey(owner.bytes()));
  EXPECT_EQ(SignedValueData::signature_message(plain, other_owner, 3), concat({text("XYZ1"), legacy}));
  // The empty value of the highest seq and subkey.
  EXPECT_EQ(SignedValueData::signature_message(blob_of(kMaxValueSeqNum, {}, kPlainWriter), owner, 0xFFFFFFFF),
            concat({bytes_of(owner.bytes()), hex("FF FF FF FF FE FF FF FF")}));
}

// A value signed with a reference key, checked by every change that must
// (or must not) break it.
TEST_F(RecordKeyTest, ValueValidation) {
  const PublicKey owner = pub(bob), writer = pub(alice);
  const EncryptedValueData encrypted = blob_of(5, text("abc"), writer, kNonce);
  const EncryptedValueData plain = blob_of(5, text("abc"), writer);
  const SignedValueData signed_encrypted = signed_by(alice, encrypted, owner, 3);
  const SignedValueData signed_plain = signed_by(alice, plain, owner, 3);

  // The signatures are the reference key's over the message.
  for (const SignedValueData* s : {&signed_encrypted, &signed_plain}) {
    const auto verified = cs->verify(writer, SignedValueData::signature_message(s->value_data, owner, 3), s->signature);
    ASSERT_TRUE(verified && *verified);
  }

  // A writer key with one bit flipped that still decodes (verification
  // then answers false, not an error).
  std::optional<EncryptedValueData> flipped_writer;
  for (std::size_t byte = 0; byte < 32 && !flipped_writer; ++byte) {
    const EncryptedValueData candidate = flipped_in(encrypted, bytes_of(writer.bytes()), byte);
    if (cs->verify(candidate.writer(), Bytes{1}, signed_encrypted.signature)) flipped_writer = candidate;
  }
  ASSERT_TRUE(flipped_writer);

  // Another writer who signs the message of the original blob and puts its
  // own key in the blob.
  const auto rewritten = [&](const EncryptedValueData& original, std::optional<Nonce> nonce) {
    const EncryptedValueData theirs = blob_of(5, text("abc"), pub(carol), nonce);
    auto s = cs->sign(pub(carol), key_pair_secret(carol), SignedValueData::signature_message(original, owner, 3));
    return SignedValueData{theirs, *s};
  };

  struct Row {
    const char* name;
    SignedValueData value;
    PublicKey owner;
    uint32_t subkey;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"nonce form as signed", signed_encrypted, owner, 3, true},
      {"legacy form as signed", signed_plain, owner, 3, true},
      {"nonce bit", {flipped_in(encrypted, bytes_of(kNonce.bytes())), signed_encrypted.signature}, owner, 3, false},
      {"writer bit", {*flipped_writer, signed_encrypted.signature}, owner, 3, false},
      {"seq bit", {flipped_in(encrypted, hex("05 00 00 00 00 00 00 00")), signed_encrypted.signature}, owner, 3, false},
      {"another writer, nonce form", rewritten(encrypted, kNonce), owner, 3, false},
      {"another writer, legacy form", rewritten(plain, std::nullopt), owner, 3, true},
      {"another subkey, nonce form", signed_encrypted, owner, 4, false},
      {"another subkey, legacy form", signed_plain, owner, 4, false},
      {"another owner, nonce form", signed_encrypted, pub(carol), 3, false},
      {"another owner, legacy form", signed_plain, pub(carol), 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto awaited = rt.block_on(row.value.validate(row.owner, row.subkey, cs));
    ASSERT_TRUE(awaited) << awaited.error().to_string();
    EXPECT_EQ(*awaited, row.valid);
    const auto here = row.value.validate_here(row.owner, row.subkey, *cs);
    ASSERT_TRUE(here) << here.error().to_string();
    EXPECT_EQ(*here, row.valid);
  }
}

// A writer or signature of another kind is false before any verification.
TEST_F(RecordKeyTest, ForeignKindsAreFalseUnverified) {
  const auto counting_system =
      std::make_shared<CountingCryptoSystem>(std::make_shared<CryptoSystemLMK0>(registry), rt.executor());
  const CryptoSystemGuard counted(counting_system);
  const PublicKey owner = pub(bob);
  const SignedValueData good = signed_by(alice, blob_of(5, text("abc"), pub(alice), kNonce), owner, 3);
  ASSERT_TRUE(*rt.block_on(good.validate(owner, 3, counted)));
  ASSERT_EQ(counting_system->verifies(), 1);

  const PublicKey foreign_writer(kOtherKind, BarePublicKey(pub(alice).bytes()));
  const SignedValueData foreign_value{blob_of(5, text("abc"), foreign_writer, kNonce), good.signature};
  const SignedValueData foreign_signature{good.value_data, Signature(kOtherKind, good.signature.value())};
  for (const SignedValueData* s : {&foreign_value, &foreign_signature}) {
    const auto awaited = rt.block_on(s->validate(owner, 3, counted));
    ASSERT_TRUE(awaited);
    EXPECT_FALSE(*awaited);
    const auto here = s->validate_here(owner, 3, *counted);
    ASSERT_TRUE(here);
    EXPECT_FALSE(*here);
  }
  EXPECT_EQ(counting_system->verifies(), 1);
}

// A value answered again (as several holders answer one get) is not
// verified again; any change to it still is, and a failed check is not
// kept.
TEST_F(RecordKeyTest, ValueCheckPassedBeforeIsNotRunAgain) {
  const auto counting_system =
      std::make_shared<CountingCryptoSystem>(std::make_shared<CryptoSystemLMK0>(registry), rt.executor());
  const CryptoSystemGuard counted(counting_system);
  const PublicKey owner = pub(bob);
  // Bytes no other test signs: the cache is the process's.
  const EncryptedValueData encrypted = blob_of(7, text("checked once"), pub(alice), kNonce);
  const SignedValueData good = signed_by(alice, encrypted, owner, 3);
  const SignedValueData seq_bit{flipped_in(encrypted, hex("07 00 00 00 00 00 00 00")), good.signature};
  struct Row {
    const char* name;
    const SignedValueData* value;
    uint32_t subkey;
    bool valid;
    int verifies;  // in all, after the row
  };
  const std::vector<Row> rows = {
      {"first check", &good, 3, true, 1},
      {"the same value again", &good, 3, true, 1},
      {"another subkey", &good, 4, false, 2},
      {"a seq bit", &seq_bit, 3, false, 3},
      {"the failed one again", &seq_bit, 3, false, 4},
      {"the value once more", &good, 3, true, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto here = row.value->validate_here(owner, row.subkey, *counted);
    ASSERT_TRUE(here) << here.error().to_string();
    EXPECT_EQ(*here, row.valid);
    EXPECT_EQ(counting_system->verifies(), row.verifies);
  }
}

TEST_F(RecordKeyTest, RecordKeyDerivation) {
  const PublicKey owner = pub(alice);
  const Bytes schema = hex("44 46 4C 54 01 00");  // "DFLT", one subkey
  ASSERT_EQ(schema, DHTSchema(DHTSchemaDFLT{1}).compile());
  const Bytes digest = reference_blake3(concat({text("LMK0"), bytes_of(owner.bytes()), schema}));
  const OpaqueRecordKey expected(kCryptoKindLMK0, BareOpaqueRecordKey(digest));
  EXPECT_EQ(derive_record_key(*cs, owner, schema), expected);
  EXPECT_EQ(rt.block_on(derive_record_key_async(cs, owner, schema)), expected);
  EXPECT_NE(derive_record_key(*cs, pub(bob), schema), expected);
}

TEST_F(RecordKeyTest, DescriptorValidation) {
  const SignedValueDescriptor good = descriptor_of(alice, DHTSchema(DHTSchemaDFLT{2}));
  const OpaqueRecordKey key = key_of(good);

  SignedValueDescriptor foreign_owner = good;
  foreign_owner.owner = PublicKey(kOtherKind, good.owner.value());
  SignedValueDescriptor foreign_signature = good;
  foreign_signature.signature = Signature(kOtherKind, good.signature.value());
  SignedValueDescriptor bad_signature = good;
  Bytes flipped = bytes_of(good.signature.bytes());
  flipped[40] ^= 0x01;
  bad_signature.signature = Signature(kCryptoKindLMK0, BareSignature(flipped));
  // Signed, but with no subkey.
  Bytes empty_schema = hex("44 46 4C 54 00 00");
  SignedValueDescriptor no_subkeys = good;
  no_subkeys.schema_data = empty_schema;
  no_subkeys.signature = *cs->sign(good.owner, key_pair_secret(alice), empty_schema);
  const OpaqueRecordKey other_key = key_of(descriptor_of(alice, DHTSchema(DHTSchemaDFLT{3})));

  struct Row {
    const char* name;
    SignedValueDescriptor descriptor;
    OpaqueRecordKey key;
    std::optional<LumerkAPIError> error;
  };
  const std::vector<Row> rows = {
      {"as signed", good, key, std::nullopt},
      {"owner of another kind", foreign_owner, key,
       LumerkAPIError::parse_error("wrong kind of owner for signed value descriptor", foreign_owner.owner.to_string())},
      {"signature of another kind", foreign_signature, key,
       LumerkAPIError::parse_error("wrong kind of signature for signed value descriptor",
                                   foreign_signature.signature.to_string())},
      {"bad signature", bad_signature, key,
       LumerkAPIError::parse_error("failed to validate signature of signed value descriptor",
                                   bad_signature.signature.to_string())},
      {"no subkeys", no_subkeys, derive_record_key(*cs, good.owner, empty_schema),
       LumerkAPIError::invalid_argument("must have at least one subkey", "o_cnt", 0)},
      {"another record", good, other_key,
       LumerkAPIError::parse_error("failed to validate record key match", key.to_string())},
  };
  ASSERT_EQ(DHTSchemaDFLT::create(0).error(), *rows[4].error);
  for (int pass = 0; pass < 2; ++pass) {  // the second meets each descriptor again
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (pass ? " again" : ""));
      const APIResult<void> awaited = rt.block_on(row.descriptor.validate(cs, row.key));
      const APIResult<void> here = row.descriptor.validate_here(*cs, row.key);
      if (!row.error) {
        EXPECT_TRUE(awaited) << awaited.error().to_string();
        EXPECT_TRUE(here) << here.error().to_string();
      } else {
        EXPECT_EQ(awaited, err(*row.error));
        EXPECT_EQ(here, err(*row.error));
      }
    }
  }
}

TEST_F(RecordKeyTest, IncomingSetValidation) {
  const PublicKey owner = pub(alice);
  const auto descriptor =
      std::make_shared<const SignedValueDescriptor>(descriptor_of(alice, DHTSchema(DHTSchemaDFLT{5})));
  const OpaqueRecordKey key = key_of(*descriptor);
  // Another record of the same owner.
  const auto sibling = std::make_shared<const SignedValueDescriptor>(descriptor_of(alice, DHTSchema(DHTSchemaDFLT{6})));
  auto no_subkeys = std::make_shared<SignedValueDescriptor>(*descriptor);
  no_subkeys->schema_data = hex("44 46 4C 54 00 00");
  no_subkeys->signature = *cs->sign(owner, key_pair_secret(alice), no_subkeys->schema_data);
  // An SMPL record whose member is bob; carol is no member.
  const auto smpl = std::make_shared<const SignedValueDescriptor>(
      descriptor_of(alice, DHTSchema(DHTSchemaSMPL{1, {{BareMemberId(pub(bob).bytes()), 2}}})));

  const auto value_by = [&](const KeyPair& writer, uint32_t subkey, std::optional<Nonce> nonce = kNonce) {
    return std::make_shared<const SignedValueData>(
        signed_by(writer, blob_of(7, text("hello"), pub(writer), nonce), owner, subkey));
  };
  const auto on_subkey_3 = value_by(alice, 3);
  const auto foreign_writer = std::make_shared<const SignedValueData>(SignedValueData{
      blob_of(7, text("hello"), PublicKey(kOtherKind, pub(alice).value()), kNonce), on_subkey_3->signature});

  struct Row {
    const char* name;
    OpaqueRecordKey key;
    std::shared_ptr<const SignedValueDescriptor> descriptor;
    std::shared_ptr<const SignedValueData> value;
    uint32_t subkey;
    std::string invalid;  // empty: Value
  };
  const std::vector<Row> rows = {
      {"valid", key, descriptor, on_subkey_3, 3, ""},
      {"legacy form", key, descriptor, value_by(alice, 3, std::nullopt), 3, ""},
      {"record key of another kind first", OpaqueRecordKey(kOtherKind, key.value()), sibling, on_subkey_3, 4,
       "unsupported cryptosystem"},
      {"descriptor of another record", key, sibling, on_subkey_3, 3,
       "invalid descriptor signature or record-key binding"},
      {"descriptor without subkeys", derive_record_key(*cs, owner, no_subkeys->schema_data), no_subkeys, on_subkey_3, 3,
       "invalid descriptor signature or record-key binding"},
      {"signed for 3, offered for 4", key, descriptor, on_subkey_3, 4, "invalid signed value data signature"},
      {"writer of another kind", key, descriptor, foreign_writer, 3, "invalid signed value data signature"},
      // The owner and subkey are what the value is bound to, not the record.
      {"copied to a record of the same owner", key_of(*sibling), sibling, on_subkey_3, 3, ""},
      // The writer's right to the subkey is the caller's schema check.
      {"non-member writer", key_of(*smpl), smpl, value_by(carol, 1), 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NetworkResult<void> r =
        rt.block_on(validate_set_value(registry, row.key, row.descriptor, row.value, row.subkey));
    if (row.invalid.empty()) {
      EXPECT_TRUE(r.is_value()) << network_result_kind_name(r.kind());
    } else {
      ASSERT_TRUE(r.is_invalid_message()) << network_result_kind_name(r.kind());
      EXPECT_EQ(*r.invalid_message_text(), row.invalid);
    }
  }
}

// The RPC layer's checks of received operations with the real DHT checks
// registered: answers and TransactBegin questions of another record or with
// values signed for another subkey are refused.
class RealChecksTest : public RecordKeyTest {
 protected:
  RealChecksTest() { register_storage_record_checks(registry); }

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
  template <class T>
  static T ok(RPCResult<T> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }
};

TEST_F(RealChecksTest, AnswersAndQuestionsOfTheDHT) {
  const SignedValueDescriptor descriptor =
      descriptor_of(alice, DHTSchema(DHTSchemaSMPL{2, {{BareMemberId(pub(bob).bytes()), 2}}}));
  const OpaqueRecordKey key = key_of(descriptor);
  const SignedValueDescriptor other = descriptor_of(alice, DHTSchema(DHTSchemaDFLT{4}));
  const auto set_context = [&](uint32_t subkey) {
    return std::make_shared<const ValidateContext>(ValidateContext{ValidateSetValueContext{key, descriptor, subkey}});
  };
  const auto set_a = [&](const SignedValueData& value) {
    return answer(RPCAnswerDetail{ok(RPCOperationSetValueA::create(false, false, value, {}))});
  };
  const SignedValueData on_1 = signed_by(alice, blob_of(2, text("v"), pub(alice), kNonce), descriptor.owner, 1);
  const SignedValueData bob_on_2 = signed_by(bob, blob_of(2, text("v"), pub(bob), kNonce), descriptor.owner, 2);
  const SignedValueData carol_on_2 = signed_by(carol, blob_of(2, text("v"), pub(carol), kNonce), descriptor.owner, 2);
  const RPCError refused = RPCError::protocol("signed value data did not validate");

  EXPECT_TRUE(run(set_a(on_1), set_context(1)));
  EXPECT_TRUE(run(set_a(bob_on_2), set_context(2)));
  // Signed for subkey 1, returned for 0; a writer the schema does not name.
  EXPECT_EQ(run(set_a(on_1), set_context(0)), err(refused));
  EXPECT_EQ(run(set_a(carol_on_2), set_context(2)), err(refused));

  // TransactBegin questions: the descriptor must be the record's.
  const auto begin_q = [](OpaqueRecordKey k, SignedValueDescriptor d) {
    return question(RPCQuestionDetail{ok(RPCOperationTransactBeginQ::create(std::move(k), std::move(d), false))});
  };
  EXPECT_TRUE(run(begin_q(key, descriptor), nullptr));
  const auto foreign = run(begin_q(key, other), nullptr);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(
      foreign.error(),
      RPCError::protocol(
          LumerkAPIError::parse_error("failed to validate record key match", key_of(other).to_string()).to_string()));

  // The subkey count of TransactCommand answers comes from the schema.
  StorageRecordChecks checks;
  EXPECT_EQ(checks.subkey_count(descriptor.schema_data), 4u);
  EXPECT_EQ(checks.subkey_count(hex("44 46 4C 54 00 00")).error(), DHTSchemaDFLT::create(0).error());
}

// An answer whose signatures passed the verified-signature cache before is
// checked again with no pool job and the same verdict; one that fails, and
// one too large to check on the calling thread, go to the pool every time.
TEST_F(RealChecksTest, AnswersCheckedBeforeNeedNoPoolJob) {
  const SignedValueDescriptor descriptor = descriptor_of(alice, DHTSchema(DHTSchemaDFLT{2}));
  const auto held = std::make_shared<const SignedValueDescriptor>(descriptor);
  const OpaqueRecordKey key = key_of(descriptor);
  const auto signed_on = [&](const Bytes& data, uint32_t subkey) {
    return signed_by(alice, blob_of(4, data, pub(alice), kNonce), descriptor.owner, subkey);
  };
  const SignedValueData value = signed_on(text("checked twice"), 1);
  const SignedValueData for_subkey_0 = signed_on(text("for subkey 0"), 0);
  const SignedValueData large = signed_on(Bytes(kGuardYieldLimit, 0x5A), 1);
  const auto get_context = [&](DescriptorMode mode) {
    return std::make_shared<const ValidateContext>(ValidateContext{ValidateGetValueContext{key, std::move(mode), 1}});
  };
  const auto get_a = [&](const SignedValueData& v, std::optional<SignedValueDescriptor> d) {
    return answer(RPCAnswerDetail{ok(RPCOperationGetValueA::create(true, v, {}, std::move(d)))});
  };
  const auto set_context =
      std::make_shared<const ValidateContext>(ValidateContext{ValidateSetValueContext{key, descriptor, 1}});
  const RPCError refused = RPCError::protocol("signed value data did not validate");

  struct Row {
    const char* name;
    std::function<RPCOperation()> operation;
    SharedValidateContext context;
    std::optional<RPCError> error;
    std::size_t first_jobs, second_jobs;  // pool jobs of the first and second check
  };
  const std::vector<Row> rows = {
      {"descriptor and value, first seen", [&] { return get_a(value, descriptor); },
       get_context(DescriptorMode::want()), std::nullopt, 1, 0},
      {"the value alone, descriptor held", [&] { return get_a(value, std::nullopt); },
       get_context(DescriptorMode::have(held)), std::nullopt, 0, 0},
      {"the value as a set's answer",
       [&] { return answer(RPCAnswerDetail{ok(RPCOperationSetValueA::create(false, false, value, {}))}); }, set_context,
       std::nullopt, 0, 0},
      {"signed for another subkey", [&] { return get_a(for_subkey_0, std::nullopt); },
       get_context(DescriptorMode::have(held)), refused, 1, 1},
      {"too large to check here", [&] { return get_a(large, std::nullopt); }, get_context(DescriptorMode::have(held)),
       std::nullopt, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::size_t jobs : {row.first_jobs, row.second_jobs}) {
      const std::size_t before = cpu_pool_jobs_run();
      const RPCResult<void> r = run(row.operation(), row.context);
      EXPECT_EQ(cpu_pool_jobs_run() - before, jobs);
      if (row.error)
        EXPECT_EQ(r, err(*row.error));
      else
        EXPECT_TRUE(r) << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace lumerk::record_key_test
