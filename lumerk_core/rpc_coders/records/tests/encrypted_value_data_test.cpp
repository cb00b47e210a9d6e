// The value blob against bytes written here as hex from its word layout
// (never from the library), the reading of blobs other writers lay out
// differently, the checks of create() and ValueData::new_with_seq, and the
// diagnostic forms.
#include <gtest/gtest.h>

#include <capnp/any.h>
#include <capnp/message.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/core_types/byte_text.h"
#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk::encrypted_value_data_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::hex;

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

const PublicKey kWriter(kCryptoKindLMK0, BarePublicKey(counting(32, 0x00)));
const Nonce kNonce(counting(24, 0xA0));
const Bytes kAbc = {'a', 'b', 'c'};

// The writer struct and its key, the same in every blob below.
const char* const kWriterWordsHex = "30 4B 4D 4C 00 00 00 00 | 01 00 00 00 02 01 00 00 |"
                                    "00 01 02 03 04 05 06 07 | 08 09 0A 0B 0C 0D 0E 0F |"
                                    "10 11 12 13 14 15 16 17 | 18 19 1A 1B 1C 1D 1E 1F";

// seq 5, "abc", no nonce: 12 words.
Bytes abc_without_nonce() {
  return hex(std::string("00 00 00 00 0C 00 00 00 |"     // one segment of 12 words
                         "00 00 00 00 01 00 03 00 |"     // w0 root: struct (1, 3) at w1
                         "05 00 00 00 00 00 00 00 |"     // w1 seq
                         "09 00 00 00 1A 00 00 00 |"     // w2 data: 3 bytes at w5
                         "08 00 00 00 01 00 01 00 |"     // w3 writer: struct (1, 1) at w6
                         "00 00 00 00 00 00 00 00 |"     // w4 no nonce
                         "61 62 63 00 00 00 00 00 |") +  // w5 "abc"
             kWriterWordsHex);                           // w6 to w11
}

// The same with a nonce: 16 words.
Bytes abc_with_nonce() {
  return hex(std::string("00 00 00 00 10 00 00 00 |"
                         "00 00 00 00 01 00 03 00 |"
                         "05 00 00 00 00 00 00 00 |"
                         "09 00 00 00 1A 00 00 00 |"
                         "08 00 00 00 01 00 01 00 |"
                         "1C 00 00 00 00 00 01 00 |"  // w4 nonce: struct (0, 1) at w12
                         "61 62 63 00 00 00 00 00 |") +
             kWriterWordsHex +
             "| 01 00 00 00 C2 00 00 00 |"  // w12 nonce bytes: 24 bytes at w13
             "A0 A1 A2 A3 A4 A5 A6 A7 | A8 A9 AA AB AC AD AE AF | B0 B1 B2 B3 B4 B5 B6 B7");
}

// seq 5, 32,768 value bytes, no nonce: 11 + 4,096 words.
Bytes largest_without_nonce(const Bytes& data) {
  return concat({hex("00 00 00 00 0B 10 00 00 |"  // 4,107 words
                     "00 00 00 00 01 00 03 00 |"
                     "05 00 00 00 00 00 00 00 |"
                     "09 00 00 00 02 00 04 00 |"  // data: 32,768 bytes at w5
                     "04 40 00 00 01 00 01 00 |"  // writer at w4101, offset 4,097
                     "00 00 00 00 00 00 00 00"),
                 data, hex(kWriterWordsHex)});
}

void expect_fields(const EncryptedValueData& v, std::optional<ValueSeqNum> seq, const Bytes& data,
                   const PublicKey& writer, const std::optional<Nonce>& nonce) {
  EXPECT_EQ(v.seq(), seq);
  EXPECT_EQ(v.data(), data);
  EXPECT_EQ(v.data_size(), data.size());
  EXPECT_EQ(v.writer(), writer);
  EXPECT_EQ(v.nonce(), nonce);
  EXPECT_EQ(v.has_nonce(), nonce.has_value());
  // The value bytes are a range of the blob itself.
  const std::span<const uint8_t> in_blob = v.data_bytes();
  EXPECT_EQ(Bytes(in_blob.begin(), in_blob.end()), data);
  if (!in_blob.empty()) {
    EXPECT_GE(in_blob.data(), v.blob().data());
    EXPECT_LE(in_blob.data() + in_blob.size(), v.blob().data() + v.blob().size());
  }
}

TEST(EncryptedValueData, CreateWritesTheLayoutByteForByte) {
  Bytes largest(kMaxSubkeyValueSize);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7 + i / 256);
  struct Row {
    const char* name;
    Bytes data;
    std::optional<Nonce> nonce;
    Bytes golden;
    std::size_t size;
  };
  const std::vector<Row> rows = {
      {"abc without nonce", kAbc, std::nullopt, abc_without_nonce(), 104},
      {"abc with nonce", kAbc, kNonce, abc_with_nonce(), 136},
      {"32768 bytes", largest, std::nullopt, largest_without_nonce(largest), 8 + 8 * 4107},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.golden.size(), row.size);
    const auto value = EncryptedValueData::create(5, row.data, kWriter, row.nonce);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(value->blob(), row.golden);
    expect_fields(*value, 5, row.data, kWriter, row.nonce);

    const auto held = EncryptedValueData::from_blob(row.golden);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(*held, *value);
    expect_fields(*held, 5, row.data, kWriter, row.nonce);
  }
}

// A ValueData root that the library lays out as `fill` says.
Bytes library_blob(const std::function<void(capnp::MessageBuilder&)>& fill, unsigned first_segment_words = 1024) {
  capnp::MallocMessageBuilder m(first_segment_words, capnp::AllocationStrategy::FIXED_SIZE);
  fill(m);
  return testing::bytes_of(m);
}

// A root struct of the given sections with seq, data, writer and nonce in
// as many of them as there is room for.
std::function<void(capnp::MessageBuilder&)> root_with(uint16_t data_words, uint16_t pointers, uint32_t seq,
                                                      const std::optional<Nonce>& nonce = std::nullopt) {
  return [=](capnp::MessageBuilder& m) {
    auto root = m.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers);
    auto data_section = root.getDataSection();
    for (std::size_t i = 0; i < data_section.size() && i < 4; ++i)
      data_section[i] = static_cast<uint8_t>(seq >> (8 * i));
    auto p = root.getPointerSection();
    if (p.size() > 0) p[0].setAs<capnp::Data>(data_of(kAbc));
    if (p.size() > 1) encode_typed_key(kWriter, p[1].initAs<wire::TypedKey>());
    if (p.size() > 2 && nonce) encode_bare_key(*nonce, p[2].initAs<wire::BareKey>());
  };
}

TEST(EncryptedValueData, ReadsBlobsOfOtherLayouts) {
  const PublicKey no_writer(CryptoKind({0, 0, 0, 0}), BarePublicKey());
  // A writer struct whose key pointer holds a struct.
  const auto struct_as_key = [](capnp::MessageBuilder& m) {
    root_with(1, 3, 5)(m);
    auto writer = m.getRoot<capnp::AnyStruct>().getPointerSection()[1].getAs<capnp::AnyStruct>();
    writer.getPointerSection()[0].initAsAnyStruct(1, 0);
  };
  struct Row {
    const char* name;
    Bytes blob;
    std::optional<RPCError> refused;
    std::optional<ValueSeqNum> seq;
    Bytes data;
    PublicKey writer;
    std::optional<Nonce> nonce;
  };
  const std::vector<Row> rows = {
      {"tiny first segment", library_blob(root_with(1, 3, 5, kNonce), 1), std::nullopt, 5, kAbc, kWriter, kNonce},
      {"2 pointers", library_blob(root_with(1, 2, 5)), std::nullopt, 5, kAbc, kWriter, std::nullopt},
      {"null pointer 2", library_blob(root_with(1, 3, 5)), std::nullopt, 5, kAbc, kWriter, std::nullopt},
      {"2 data words, 4 pointers", library_blob(root_with(2, 4, 5, kNonce)), std::nullopt, 5, kAbc, kWriter, kNonce},
      {"empty data section", library_blob(root_with(0, 3, 5)), std::nullopt, 0, kAbc, kWriter, std::nullopt},
      {"1 pointer", library_blob(root_with(1, 1, 5)), std::nullopt, 5, kAbc, no_writer, std::nullopt},
      {"empty struct", testing::root_struct("", 0), std::nullopt, 0, {}, no_writer, std::nullopt},
      {"seq 4294967295", library_blob(root_with(1, 3, 0xFFFFFFFF)), RPCError::protocol("invalid seq"), 0, {}, kWriter},
      {"struct as writer key", library_blob(struct_as_key), RPCError::protocol(""), 0, {}, kWriter},
      {"3 bytes", hex("00 00 00"), RPCError::protocol(""), 0, {}, kWriter},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto held = EncryptedValueData::from_blob(row.blob);
    if (row.refused) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().kind(), row.refused->kind());
      if (!row.refused->message().empty()) EXPECT_EQ(held.error(), *row.refused);
      continue;
    }
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(held->blob(), row.blob);
    expect_fields(*held, row.seq, row.data, row.writer, row.nonce);
    // Built again from its fields, a blob takes the one layout.
    const auto rebuilt = EncryptedValueData::create(held->seq(), held->data(), held->writer(), held->nonce());
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    expect_fields(*rebuilt, row.seq, row.data, row.writer, row.nonce);
  }
  // The multi-segment blob holds the same fields as the golden one.
  const Bytes spilled_blob = library_blob(root_with(1, 3, 5, kNonce), 1);
  EXPECT_NE(spilled_blob[0], 0);  // more than one segment
  const auto spilled = EncryptedValueData::from_blob(spilled_blob);
  ASSERT_TRUE(spilled);
  EXPECT_EQ(EncryptedValueData::create(spilled->seq(), spilled->data(), spilled->writer(), spilled->nonce())->blob(),
            abc_with_nonce());
  // The message check alone lets a bad writer key through; from_blob
  // refuses it (above), since the writer is read when the blob is held.
  EXPECT_TRUE(decode_value_data_message(library_blob(struct_as_key)));
}

// A value from a newer writer whose ValueData has a fifth field, as this
// decoder meets it: the decoder builds the value again from the four fields
// it knows, so the field is gone from the blob it hands on. With a nonce the
// writer signed the whole blob, so the signature no longer holds; without
// one the field was never signed and goes without a trace. Adding a field
// to this record takes a new record version, or a decoder that keeps the
// received bytes, first.
TEST(EncryptedValueData, AnOlderDecoderDropsAFieldItDoesNotKnow) {
  const Bytes field = {'n', 'e', 'w'};
  const PublicKey owner(kCryptoKindLMK0, BarePublicKey(counting(32, 0x40)));
  struct Row {
    const char* name;
    std::optional<Nonce> nonce;
    Bytes as_known;  // the blob the decoder hands on
    bool signature_breaks;
  };
  const std::vector<Row> rows = {
      {"with a nonce", kNonce, abc_with_nonce(), true},
      {"without a nonce", std::nullopt, abc_without_nonce(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes received = library_blob([&](capnp::MessageBuilder& m) {
      root_with(1, 4, 5, row.nonce)(m);
      m.getRoot<capnp::AnyStruct>().getPointerSection()[3].setAs<capnp::Data>(data_of(field));
    });
    const auto as_written = EncryptedValueData::from_blob(received);
    ASSERT_TRUE(as_written) << as_written.error().to_string();
    const auto decoded = decode_value_data_blob(received);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->blob(), row.as_known)
        << "the decoded value is no longer the four known fields built again: the decoder keeps the bytes it "
           "received, or ValueData has a new field; the wire-field recipe in ARCHITECTURE.md says what a new field "
           "of this record needs, and must say it anew";
    expect_fields(*decoded, 5, kAbc, kWriter, row.nonce);
    const bool signature_breaks = SignedValueData::signature_message(*decoded, owner, 0) !=
                                  SignedValueData::signature_message(*as_written, owner, 0);
    EXPECT_EQ(signature_breaks, row.signature_breaks)
        << "what the writer signed and what this decoder checks differ otherwise than the recipe says";
  }
}

TEST(ValueConstruction, ChecksSeqBeforeSizeAndCapsTheSize) {
  struct Row {
    const char* name;
    std::optional<ValueSeqNum> seq;
    std::size_t size;
    std::optional<std::string> refused;
  };
  const std::vector<Row> rows = {
      {"no seq, too large", std::nullopt, kMaxSubkeyValueSize + 1, "invalid sequence number"},
      {"no seq", std::nullopt, 0, "invalid sequence number"},
      {"all-ones seq", 0xFFFFFFFF, 3, "invalid sequence number"},
      {"32768 bytes", 0, kMaxSubkeyValueSize, std::nullopt},
      {"32769 bytes", 4294967294u, kMaxSubkeyValueSize + 1, "invalid size"},
      {"empty", 4294967294u, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data = counting(row.size, 1);
    const auto encrypted = EncryptedValueData::create(row.seq, data, kWriter, kNonce);
    const auto plain = ValueData::new_with_seq(row.seq, data, kWriter);
    if (row.refused) {
      ASSERT_FALSE(encrypted);
      ASSERT_FALSE(plain);
      EXPECT_EQ(encrypted.error(), LumerkAPIError::generic(*row.refused));
      EXPECT_EQ(plain.error(), LumerkAPIError::generic(*row.refused));
      continue;
    }
    ASSERT_TRUE(encrypted) << encrypted.error().to_string();
    ASSERT_TRUE(plain) << plain.error().to_string();
    expect_fields(*encrypted, row.seq, data, kWriter, kNonce);
    EXPECT_EQ(*plain, (ValueData{*row.seq, data, kWriter}));
  }
}

TEST(ValueDiagnostics, ShowTheDataCutAt64Bytes) {
  const std::string writer = kWriter.to_string();
  const auto abc = EncryptedValueData::create(5, kAbc, kWriter, std::nullopt);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->debug_text(), "EncryptedValueData { seq: 5, data: abc, writer: " + writer + ", nonce: None }");

  const Bytes binary = counting(65, 0);
  const auto long_value = EncryptedValueData::create(0, binary, kWriter, kNonce);
  ASSERT_TRUE(long_value);
  const std::string shown = format_hex_bytes(std::span(binary).first(64)) + "...";
  EXPECT_EQ(shown.size(), 2 * 64 + 3);
  EXPECT_EQ(long_value->debug_text(), "EncryptedValueData { seq: 0, data: " + shown + ", writer: " + writer +
                                          ", nonce: " + kNonce.debug_text() + " }");

  EXPECT_EQ((ValueData{7, binary, kWriter}).debug_text(),
            "ValueData { seq: 7, data: " + shown + ", writer: " + writer + " }");
  // A plain value that holds no valid number shows the all-ones one.
  EXPECT_EQ((ValueData{kNoValueSeqNum, kAbc, kWriter}).debug_text(),
            "ValueData { seq: 4294967295, data: abc, writer: " + writer + " }");
}

}  // namespace
}  // namespace lumerk::encrypted_value_data_test
