// The value blob and the signed DHT units: blobs compared with a word-by-
// word encoder written here from the ValueData layout (not the library),
// determinism, the rebuilt form of received blobs, and every refusal with
// its exact text.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::signed_value_coder_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;
using testing::ListElements;

Bytes pattern(std::size_t n, uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return out;
}

const PublicKey kWriter(kCryptoKindLMK0, BarePublicKey(pattern(32, 3)));
const Nonce kNonce(pattern(24, 90));
const Signature kSignature(kCryptoKindLMK0, BareSignature(pattern(64, 11)));

// Little-endian words of `bytes`, zero-padded to a whole word.
void append_words(std::vector<uint64_t>& words, const Bytes& bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t w = 0;
    for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j) w |= uint64_t{bytes[i + j]} << (8 * j);
    words.push_back(w);
  }
}

uint64_t key_kind_word(CryptoKind kind) { return crypto_kind_to_wire(kind); }

// The blob as the ValueData layout lays it out: root pointer, root struct
// (1, 3), the data, the writer struct (1, 1) and its key, then the nonce
// struct (0, 1) and its bytes.
Bytes expected_blob(uint32_t seq, const Bytes& data, const PublicKey& writer, const std::optional<Nonce>& nonce) {
  using testing::list_pointer;
  using testing::struct_pointer;
  const auto data_words = static_cast<int32_t>((data.size() + 7) / 8);
  const auto key_words = static_cast<int32_t>((writer.bytes().size() + 7) / 8);
  const int32_t writer_at = 5 + data_words;
  const int32_t nonce_at = writer_at + 2 + key_words;
  std::vector<uint64_t> words;
  words.push_back(struct_pointer(0, 1, 3));                                                      // w0 root
  words.push_back(seq);                                                                          // w1 seq
  words.push_back(list_pointer(5 - 3, ListElements::Byte, static_cast<uint32_t>(data.size())));  // w2 data
  words.push_back(struct_pointer(writer_at - 4, 1, 1));                                          // w3 writer
  words.push_back(nonce ? struct_pointer(nonce_at - 5, 0, 1) : 0);                               // w4 nonce
  append_words(words, data);
  words.push_back(key_kind_word(writer.kind()));
  words.push_back(list_pointer(0, ListElements::Byte, static_cast<uint32_t>(writer.bytes().size())));
  append_words(words, writer.value().to_vec());
  if (nonce) {
    words.push_back(list_pointer(0, ListElements::Byte, static_cast<uint32_t>(nonce->size())));
    append_words(words, nonce->to_vec());
  }
  return testing::framed(words);
}

// A SignedValueData message around a ValueData root that `fill` writes
// with the library (any field, any size).
Bytes signed_value(const std::function<void(capnp::MessageBuilder&)>& fill, bool with_signature = true) {
  capnp::MallocMessageBuilder inner;
  fill(inner);
  const Bytes blob = bytes_of(inner);
  capnp::MallocMessageBuilder m;
  auto root = m.initRoot<wire::SignedValueData>();
  root.setValueData(data_of(blob));
  if (with_signature) encode_typed_key(kSignature, root.initSignature());
  return bytes_of(m);
}

std::function<void(capnp::MessageBuilder&)> value_data(uint32_t seq, Bytes data,
                                                       std::optional<Bytes> nonce = std::nullopt,
                                                       bool with_writer = true) {
  return [=](capnp::MessageBuilder& m) {
    auto root = m.initRoot<wire::ValueData>();
    root.setSeq(seq);
    root.setData(data_of(data));
    if (with_writer) encode_typed_key(kWriter, root.initWriter());
    if (nonce) root.initNonce().setValue(data_of(*nonce));
  };
}

RPCResult<SignedValueData> decode_signed(const Bytes& bytes) {
  return decode_message<wire::SignedValueData>(bytes, decode_signed_value_data);
}

TEST(ValueBlob, MatchesTheLayoutWordForWord) {
  for (const std::size_t n : {0u, 9u, 8000u, 32768u}) {
    SCOPED_TRACE(n);
    const Bytes data = pattern(n, 1);
    const auto value = EncryptedValueData::create(7, data, kWriter, kNonce);
    ASSERT_TRUE(value) << value.error().to_string();
    const Bytes expected = expected_blob(7, data, kWriter, kNonce);
    EXPECT_EQ(value->blob(), expected);
    // 00 00 00 00, then the word count 15 + ceil(n / 8).
    EXPECT_EQ(expected.size(), 8 + 8 * (15 + (n + 7) / 8));

    EXPECT_EQ(value->seq(), std::optional<ValueSeqNum>(7));
    EXPECT_EQ(value->data(), data);
    EXPECT_EQ(value->data_size(), n);
    EXPECT_EQ(value->writer(), kWriter);
    EXPECT_EQ(value->nonce(), std::optional(kNonce));
  }
}

TEST(ValueBlob, KeepsItsSizesForSeqZeroAndWithoutNonce) {
  const Bytes data = pattern(9, 2);
  const auto zero = EncryptedValueData::create(0, data, kWriter, kNonce);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->blob(), expected_blob(0, data, kWriter, kNonce));
  EXPECT_EQ(zero->seq(), std::optional<ValueSeqNum>(0));

  const auto no_nonce = EncryptedValueData::create(5, data, kWriter, std::nullopt);
  ASSERT_TRUE(no_nonce);
  EXPECT_EQ(no_nonce->blob(), expected_blob(5, data, kWriter, std::nullopt));
  EXPECT_EQ(no_nonce->blob().size() + 4 * 8, zero->blob().size());
  EXPECT_EQ(no_nonce->nonce(), std::nullopt);
}

TEST(ValueBlob, IndependentBuildsAndReceivedBlobsGiveTheSameBytes) {
  const Bytes data = pattern(9000, 4);
  const auto a = EncryptedValueData::create(3, data, kWriter, kNonce);
  const auto b = EncryptedValueData::create(3, Bytes(data), PublicKey(kWriter), Nonce(kNonce));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->blob(), b->blob());

  // A sender's struct with extra data words and pointers, rebuilt on receipt.
  const Bytes received = signed_value([&](capnp::MessageBuilder& m) {
    auto root = m.getRoot<capnp::AnyPointer>().initAsAnyStruct(3, 5);
    root.getDataSection()[0] = 3;
    root.getDataSection()[9] = 0xEE;
    root.getPointerSection()[0].setAs<capnp::Data>(data_of(data));
    encode_typed_key(kWriter, root.getPointerSection()[1].initAs<wire::TypedKey>());
    encode_bare_key(kNonce, root.getPointerSection()[2].initAs<wire::BareKey>());
    root.getPointerSection()[4].setAs<capnp::Text>("extra");
  });
  const auto decoded = decode_signed(received);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->value_data.blob(), a->blob());
  EXPECT_EQ(decoded->signature, kSignature);
}

TEST(ValueBlob, RefusalsCarryTheirKindAndText) {
  struct Row {
    const char* name;
    Bytes message;
    RPCErrorKind kind;
    std::string text;
  };
  const Bytes max_data = pattern(kMaxSubkeyValueSize, 5);
  const Bytes too_much = pattern(kMaxSubkeyValueSize + 1, 5);
  const std::vector<Row> rows = {
      {"all-ones seq", signed_value(value_data(0xFFFFFFFF, pattern(4, 1))), RPCErrorKind::Protocol,
       "Generic: invalid sequence number"},
      {"32769 data bytes", signed_value(value_data(1, too_much)), RPCErrorKind::Protocol, "Generic: invalid size"},
      {"23-byte nonce", signed_value(value_data(1, pattern(4, 1), pattern(23, 0))), RPCErrorKind::Protocol,
       "value data nonce has invalid size"},
      {"25-byte nonce", signed_value(value_data(1, pattern(4, 1), pattern(25, 0))), RPCErrorKind::Protocol,
       "value data nonce has invalid size"},
      {"no writer", signed_value(value_data(1, pattern(4, 1), std::nullopt, false)), RPCErrorKind::Ignore,
       "missing writer"},
      {"no data", signed_value([](capnp::MessageBuilder& m) {
         encode_typed_key(kWriter, m.initRoot<wire::ValueData>().initWriter());
       }),
       RPCErrorKind::Ignore, "missing data"},
      {"no signature", signed_value(value_data(1, pattern(4, 1)), false), RPCErrorKind::Ignore, "missing signature"},
      {"no value_data", testing::root_struct("", 2), RPCErrorKind::Ignore, "missing value_data"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_signed(row.message);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), RPCError(row.kind, row.text));
  }

  const auto max = decode_signed(signed_value(value_data(1, max_data, pattern(24, 0))));
  ASSERT_TRUE(max) << max.error().to_string();
  EXPECT_EQ(max->value_data.data_size(), kMaxSubkeyValueSize);
  EXPECT_EQ(max->value_data.nonce(), std::optional(Nonce(pattern(24, 0))));

  const auto null_nonce = decode_signed(signed_value([](capnp::MessageBuilder& m) {
    value_data(1, pattern(4, 1))(m);
    m.getRoot<wire::ValueData>().initNonce();  // a nonce struct without bytes
  }));
  ASSERT_TRUE(null_nonce) << null_nonce.error().to_string();
  EXPECT_EQ(null_nonce->value_data.nonce(), std::nullopt);
  const auto no_nonce = decode_signed(signed_value(value_data(1, pattern(4, 1))));
  ASSERT_TRUE(no_nonce) << no_nonce.error().to_string();
  EXPECT_EQ(no_nonce->value_data.nonce(), std::nullopt);
  EXPECT_EQ(no_nonce->value_data.blob(), expected_blob(1, pattern(4, 1), kWriter, std::nullopt));

  EXPECT_EQ(EncryptedValueData::create(std::nullopt, Bytes{}, kWriter, std::nullopt).error(),
            LumerkAPIError::generic("invalid sequence number"));
  EXPECT_EQ(EncryptedValueData::create(1, too_much, kWriter, std::nullopt).error(),
            LumerkAPIError::generic("invalid size"));
}

TEST(ValueBlob, MessageCheckAcceptsAbsentFieldsButNotAllOnesSeq) {
  capnp::MallocMessageBuilder no_writer;
  value_data(1, pattern(4, 1), std::nullopt, false)(no_writer);
  EXPECT_TRUE(decode_value_data_message(bytes_of(no_writer)));
  EXPECT_TRUE(decode_value_data_message(testing::root_struct("", 0)));

  capnp::MallocMessageBuilder all_ones;
  value_data(0xFFFFFFFF, pattern(4, 1))(all_ones);
  const auto refused = decode_value_data_message(bytes_of(all_ones));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RPCError::protocol("invalid seq"));
}

TEST(SignedValueDescriptorCoder, RoundTripAndRefusals) {
  const SignedValueDescriptor descriptor{kWriter, pattern(40, 6), kSignature};
  const auto encoded = encode_message<wire::SignedValueDescriptor>([&](wire::SignedValueDescriptor::Builder b) {
    encode_signed_value_descriptor(descriptor, b);
    return RPCResult<void>{};
  });
  ASSERT_TRUE(encoded);
  const auto decoded = decode_message<wire::SignedValueDescriptor>(*encoded, decode_signed_value_descriptor);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, descriptor);

  using B = wire::SignedValueDescriptor::Builder;
  const std::vector<std::pair<std::function<void(B)>, std::string>> rows = {
      {[](B b) { testing::as_any_struct(b).getPointerSection()[0].clear(); }, "missing owner"},
      {[](B b) { testing::as_any_struct(b).getPointerSection()[1].clear(); }, "missing schema_data"},
      {[](B b) { testing::as_any_struct(b).getPointerSection()[2].clear(); }, "missing signature"},
  };
  for (const auto& [mutate, text] : rows) {
    SCOPED_TRACE(text);
    capnp::MallocMessageBuilder m;
    auto root = m.initRoot<wire::SignedValueDescriptor>();
    encode_signed_value_descriptor(descriptor, root);
    mutate(root);
    const auto refused = decode_message<wire::SignedValueDescriptor>(bytes_of(m), decode_signed_value_descriptor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RPCError::ignore(text));
  }
}

TEST(SignedValueDataCoder, RoundTrip) {
  const auto value = EncryptedValueData::create(12, pattern(100, 9), kWriter, kNonce);
  ASSERT_TRUE(value);
  const SignedValueData signed_data{*value, kSignature};
  const auto encoded = encode_message<wire::SignedValueData>([&](wire::SignedValueData::Builder b) {
    encode_signed_value_data(signed_data, b);
    return RPCResult<void>{};
  });
  ASSERT_TRUE(encoded);
  const auto decoded = decode_signed(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, signed_data);
}

}  // namespace
}  // namespace lumerk::signed_value_coder_test
