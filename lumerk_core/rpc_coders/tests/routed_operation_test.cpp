// Routed operations: the signature limit in construction, appending and
// decoding (Ignore-failing signatures dropped first), the sequencing codes
// byte for byte, the order of the refusals, and the origin routing domain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/routed_operation.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk::routed_operation_test {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::bytes_of;

Signature sig(uint8_t fill) { return Signature(kCryptoKindLMK0, BareSignature(Bytes(64, fill))); }

RoutedOperation operation(std::vector<Signature> signatures, Sequencing sequencing = Sequencing::PreferOrdered) {
  return *RoutedOperation::create(RoutingDomain::LocalNetwork, sequencing, std::move(signatures), Nonce(Bytes(24, 7)),
                                  Bytes{1, 2, 3, 4});
}

RPCResult<RoutedOperation> decode(const Bytes& bytes, RoutingDomain received_in = RoutingDomain::PublicInternet) {
  const OperationDecodeContext context{nullptr, received_in};
  return decode_message<wire::RoutedOperation>(
      bytes, [&](wire::RoutedOperation::Reader r) { return decode_routed_operation(context, r); });
}

Bytes encoded(const RoutedOperation& op, const std::function<void(wire::RoutedOperation::Builder)>& mutate = nullptr) {
  capnp::MallocMessageBuilder m;
  auto root = m.initRoot<wire::RoutedOperation>();
  if (!encode_routed_operation(op, root)) throw std::runtime_error("encoding failed");
  if (mutate) mutate(root);
  return bytes_of(m);
}

TEST(RoutedOperationCoder, SignatureLimit) {
  EXPECT_EQ(RoutedOperation::create(RoutingDomain::PublicInternet, Sequencing::PreferUnordered,
                                    {sig(1), sig(2), sig(3), sig(4)}, Nonce(), {})
                .error(),
            RPCError::protocol("too many signatures"));

  RoutedOperation op = operation({sig(1), sig(2)});
  ASSERT_TRUE(op.add_signature(sig(3)));
  EXPECT_EQ(op.add_signature(sig(4)).error(), RPCError::protocol("too many signatures"));
  EXPECT_EQ(op.signatures(), (std::vector{sig(1), sig(2), sig(3)}));

  // Four elements on the wire: refused, unless one fails with Ignore.
  const auto four = [](bool one_without_bytes) {
    return [one_without_bytes](wire::RoutedOperation::Builder b) {
      auto list = b.initSignatures(4);
      for (unsigned i = 0; i < 4; ++i) {
        list[i].setKind(crypto_kind_to_wire(kCryptoKindLMK0));
        if (!(one_without_bytes && i == 1)) list[i].setValue(data_of(Bytes(64, static_cast<uint8_t>(i + 1))));
      }
    };
  };
  const auto refused = decode(encoded(operation({}), four(false)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RPCError::protocol("too many signatures"));
  const auto three = decode(encoded(operation({}), four(true)));
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ(three->signatures(), (std::vector{sig(1), sig(3), sig(4)}));
}

TEST(RoutedOperationCoder, SequencingCodesByteForByte) {
  const std::vector<std::pair<Sequencing, Bytes>> rows = {
      {Sequencing::PreferUnordered, testing::hex("50 4E 71 73")},
      {Sequencing::PreferOrdered, testing::hex("4F 50 71 73")},
      {Sequencing::EnsureOrdered, testing::hex("4F 45 71 73")},
  };
  for (const auto& [sequencing, code] : rows) {
    SCOPED_TRACE(std::string(to_string(sequencing)));
    const Bytes bytes = encoded(operation({sig(1)}, sequencing));
    // Framing (8), root pointer (8), then the data word.
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 20), code);
    const auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->sequencing(), sequencing);
  }
}

TEST(RoutedOperationCoder, RoundTripTakesTheOriginFromTheContext) {
  const RoutedOperation op = operation({sig(1), sig(2)});
  const auto decoded = decode(encoded(op), RoutingDomain::PublicInternet);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->origin_routing_domain(), RoutingDomain::PublicInternet);
  EXPECT_EQ(decoded->sequencing(), op.sequencing());
  EXPECT_EQ(decoded->signatures(), op.signatures());
  EXPECT_EQ(decoded->nonce(), op.nonce());
  EXPECT_EQ(decoded->data(), op.data());

  // Any nonce length is carried.
  const auto empty_nonce =
      RoutedOperation::create(RoutingDomain::LocalNetwork, Sequencing::EnsureOrdered, {}, Nonce(Bytes{}), Bytes{9});
  const auto again = decode(encoded(*empty_nonce), RoutingDomain::LocalNetwork);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *empty_nonce);
}

TEST(RoutedOperationCoder, RefusalsInReadingOrder) {
  using B = wire::RoutedOperation::Builder;
  const auto clear = [](unsigned i) { return [i](B b) { testing::as_any_struct(b).getPointerSection()[i].clear(); }; };
  const std::vector<std::tuple<const char*, Bytes, std::string>> rows = {
      {"no signatures", encoded(operation({}), clear(0)), "missing signatures"},
      {"no signatures and no nonce",
       encoded(operation({}),
               [&](B b) {
                 clear(0)(b);
                 clear(1)(b);
               }),
       "missing signatures"},
      {"unknown sequencing", encoded(operation({}), [](B b) { b.setSequencing(fourcc("sqXX")); }),
       "unsupported sequencing"},
      {"no sequencing and no nonce",
       encoded(operation({}),
               [&](B b) {
                 b.setSequencing(0);
                 clear(1)(b);
               }),
       "unsupported sequencing"},
      {"no data section", testing::root_struct("", 3), "missing signatures"},
      {"no nonce", encoded(operation({}), clear(1)), "missing nonce"},
      {"nonce without bytes", encoded(operation({}), [](B b) { b.initNonce(); }), "missing value"},
      {"no data", encoded(operation({}), clear(2)), "missing data"},
  };
  for (const auto& [name, bytes, text] : rows) {
    SCOPED_TRACE(name);
    const auto decoded = decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), RPCError::ignore(text));
  }

  // A data section of zero words with signatures present.
  capnp::MallocMessageBuilder m;
  auto root = m.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 3);
  root.getPointerSection()[0].initAs<capnp::List<wire::TypedKey>>(0);
  const auto short_data = decode(bytes_of(m));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error(), RPCError::ignore("unsupported sequencing"));
}

}  // namespace
}  // namespace lumerk::routed_operation_test
