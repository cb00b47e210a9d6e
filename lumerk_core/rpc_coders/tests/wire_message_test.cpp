// The message boundary: malformed messages end as Protocol errors, the
// traversal limit follows the message's size, encodes on the reused first
// segment come out as on a fresh one, UInt32 lists check their element
// size, and counts are checked against 32 bits.
#include "lumerk_core/rpc_coders/wire_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk::wire_message_test {
namespace {

using namespace lumerk::testing;
using Bytes = std::vector<uint8_t>;

RPCResult<PublicKey> decode_key(const Bytes& bytes) {
  return decode_message<wire::TypedKey>(bytes, decode_typed_key<PublicKey>);
}

// A TypedKey "LMK0" with the value 01 02 03, in one segment.
const std::vector<uint64_t> kKeyWords = {struct_pointer(0, 1, 1), 0x4C4D4B30, list_pointer(0, ListElements::Byte, 3),
                                         0x030201};

TEST(WireBoundary, MalformedMessagesAreProtocolErrors) {
  std::vector<uint64_t> truncated = kKeyWords;
  Bytes truncated_bytes = framed(truncated);
  truncated_bytes.resize(truncated_bytes.size() - 8);  // the header still counts four words

  Bytes partial_word = framed(kKeyWords);
  partial_word.pop_back();  // the last word is not whole

  std::vector<uint64_t> out_of_bounds = kKeyWords;
  out_of_bounds[0] = struct_pointer(100, 1, 1);

  std::vector<uint64_t> bad_value = kKeyWords;
  bad_value[2] = list_pointer(50, ListElements::Byte, 3);

  std::vector<uint64_t> value_is_struct = kKeyWords;
  value_is_struct[2] = struct_pointer(0, 1, 0);

  // A far pointer whose landing pad is a far pointer back again.
  const Bytes far_loop = framed_segments({{far_pointer(0, 1)}, {far_pointer(0, 0)}});
  // A far pointer that lands on itself.
  const Bytes far_self = framed({far_pointer(0, 0)});
  // A far pointer into a segment that does not exist.
  const Bytes far_missing = framed({far_pointer(0, 5)});

  Bytes too_many_segments;
  put_le32(too_many_segments, 1000);
  put_le32(too_many_segments, 1);

  const std::pair<std::string, Bytes> rows[] = {
      {"empty", {}},
      {"header only", hex("00000000")},
      {"truncated segment", truncated_bytes},
      {"partial last word", partial_word},
      {"out-of-bounds root", framed(out_of_bounds)},
      {"out-of-bounds value", framed(bad_value)},
      {"value of the wrong kind", framed(value_is_struct)},
      {"far pointer loop", far_loop},
      {"far pointer to itself", far_self},
      {"far pointer to a missing segment", far_missing},
      {"absurd segment count", too_many_segments},
  };
  for (const auto& [name, bytes] : rows) {
    const auto r = decode_key(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), RPCErrorKind::Protocol) << name << ": " << r.error().to_string();
    EXPECT_FALSE(r.error().message().empty()) << name;
  }

  ASSERT_TRUE(decode_key(framed(kKeyWords)));
}

TEST(WireBoundary, SeveralSegmentsDecodeLikeOne) {
  // The root points through a landing pad in segment 1 at the struct there.
  const Bytes split = framed_segments(
      {{far_pointer(0, 1)}, {struct_pointer(0, 1, 1), 0x4C4D4B30, list_pointer(0, ListElements::Byte, 3), 0x030201}});
  const auto a = decode_key(split);
  const auto b = decode_key(framed(kKeyWords));
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

// Bytes at any offset from a word boundary read alike: in place on the
// boundary, copied to aligned memory off it. A trailing partial word is not
// part of the message either way.
TEST(WireBoundary, BytesOffTheWordBoundaryReadAlike) {
  const Bytes whole = framed(kKeyWords);
  Bytes with_tail = whole;
  with_tail.push_back(0xEE);
  Bytes truncated = whole;
  truncated.resize(truncated.size() - 8);
  const auto expected = decode_key(whole);
  ASSERT_TRUE(expected);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (const Bytes* message : std::initializer_list<const Bytes*>{&whole, &with_tail, &truncated}) {
      // One word-aligned buffer, the message copied in at `offset`.
      std::vector<uint64_t> storage(message->size() / 8 + 2);
      auto* at = reinterpret_cast<uint8_t*>(storage.data()) + offset;
      std::memcpy(at, message->data(), message->size());
      const auto r =
          decode_message<wire::TypedKey>(std::span<const uint8_t>(at, message->size()), decode_typed_key<PublicKey>);
      if (message == &truncated) {
        ASSERT_FALSE(r) << offset;
        EXPECT_EQ(r.error().kind(), RPCErrorKind::Protocol) << offset;
      } else {
        ASSERT_TRUE(r) << offset << ": " << r.error().to_string();
        EXPECT_EQ(*r, *expected) << offset;
      }
    }
  }
}

// Address structs chained through their untyped pointer, `depth` in all.
Bytes nested_addresses(int depth) {
  capnp::MallocMessageBuilder m;
  auto a = m.initRoot<wire::Address>();
  for (int i = 1; i < depth; ++i) a = a.getAddress().initAs<wire::Address>();
  return bytes_of(m);
}

RPCResult<int> walk_addresses(const Bytes& bytes) {
  return decode_message<wire::Address>(bytes, [](wire::Address::Reader a) -> RPCResult<int> {
    int depth = 1;
    while (a.getAddress().isStruct()) {
      a = a.getAddress().getAs<wire::Address>();
      ++depth;
    }
    return depth;
  });
}

TEST(WireBoundary, NestingLimit) {
  const auto deepest = walk_addresses(nested_addresses(kNestingLimit));
  ASSERT_TRUE(deepest) << deepest.error().to_string();
  EXPECT_EQ(*deepest, kNestingLimit);
  const auto too_deep = walk_addresses(nested_addresses(kNestingLimit + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind(), RPCErrorKind::Protocol);
}

// A root (0, 1) with a list of `keys` typed keys whose values all point at
// one shared blob of `blob_words` words.
Bytes revisiting_keys(uint32_t keys, uint32_t blob_words) {
  std::vector<uint64_t> w{struct_pointer(0, 0, 1), list_pointer(0, ListElements::Composite, keys * 2),
                          composite_tag(keys, 1, 1)};
  const uint32_t blob = 3 + 2 * keys;
  for (uint32_t i = 0; i < keys; ++i) {
    w.push_back(0x4C4D4B30);
    const auto at = static_cast<uint32_t>(w.size());
    w.push_back(list_pointer(static_cast<int32_t>(blob - (at + 1)), ListElements::Byte, blob_words * 8));
  }
  w.insert(w.end(), blob_words, 0x5555555555555555);
  return framed(w);
}

RPCResult<std::size_t> decode_key_list(const Bytes& bytes) {
  return decode_message<capnp::AnyStruct>(bytes, [](capnp::AnyStruct::Reader s) -> RPCResult<std::size_t> {
    auto keys = decode_typed_key_list<PublicKey>(s.getPointerSection()[0].getAs<capnp::List<wire::TypedKey>>());
    if (!keys) return err(std::move(keys.error()));
    return keys->size();
  });
}

TEST(WireBoundary, TraversalLimitFollowsTheMessageSize) {
  EXPECT_EQ(traversal_limit_words(0), kMinTraversalLimitWords);
  EXPECT_EQ(traversal_limit_words(65504), 8188 * kTraversalWordsPerWord);
  EXPECT_EQ(traversal_limit_words(std::size_t{1} << 40), kMaxTraversalLimitWords);

  // 100 pointers at one 1000-word blob: 100,000 words read from a message of
  // about 1,200 words.
  const Bytes revisiting = revisiting_keys(100, 1000);
  const auto refused = decode_key_list(revisiting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RPCErrorKind::Protocol);

  // The same message read with the flat 8,388,608-word limit goes through:
  // that work is what the derived limit saves.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(revisiting.size() / 8);
  std::memcpy(words.begin(), revisiting.data(), revisiting.size());
  capnp::ReaderOptions flat;
  flat.traversalLimitInWords = kMaxTraversalLimitWords;
  capnp::FlatArrayMessageReader reader(words.asPtr(), flat);
  std::size_t read = 0;
  for (auto key : reader.getRoot<capnp::AnyStruct>().getPointerSection()[0].getAs<capnp::List<wire::TypedKey>>())
    read += key.getValue().size();
  EXPECT_EQ(read, 100u * 1000 * 8);

  // Honest messages of the largest size a transport carries pass: one large
  // value, and many small objects.
  const auto large = encode_message<wire::TypedKey>([](wire::TypedKey::Builder b) -> RPCResult<void> {
    encode_typed_key(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(65472, 1))), b);
    return {};
  });
  ASSERT_TRUE(large);
  EXPECT_EQ(large->size(), 65504u);
  EXPECT_TRUE(decode_key(*large));

  const auto small_objects = encode_message<wire::PeerInfo>([](wire::PeerInfo::Builder b) -> RPCResult<void> {
    for (auto key : b.initSignatures(1620))
      encode_typed_key(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(24, 2))), key);
    return {};
  });
  ASSERT_TRUE(small_objects);
  ASSERT_LE(small_objects->size(), 65507u);
  ASSERT_GE(small_objects->size(), 64000u);
  const auto all = decode_message<wire::PeerInfo>(
      *small_objects, [](wire::PeerInfo::Reader p) { return decode_typed_key_list<PublicKey>(p.getSignatures()); });
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->size(), 1620u);
}

// Encodes reuse the thread's first segment: what one encode leaves behind
// (a full segment, one grown past it, a fill that failed or threw, an
// encode inside another's fill) never shows in the next one's bytes. Each
// message is compared with the same message built on a fresh segment.
TEST(WireBoundary, EncodesOnTheReusedSegmentMatchFreshOnes) {
  const auto key_of = [](std::size_t size, uint8_t fill) {
    return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(size, fill)));
  };
  const auto fresh = [](auto fill) {
    capnp::MallocMessageBuilder m(kFirstSegmentWords);
    fill(m.initRoot<wire::TypedKey>());
    return bytes_of(m);
  };
  const auto encoded = [](auto fill) {
    return encode_message<wire::TypedKey>([&](wire::TypedKey::Builder b) -> RPCResult<void> {
      fill(b);
      return {};
    });
  };
  // Nothing set: any word left over from an earlier message shows.
  const auto unset = [](wire::TypedKey::Builder) {};
  const auto small = [&](wire::TypedKey::Builder b) { encode_typed_key(key_of(3, 0x11), b); };

  const std::pair<std::string, std::function<void()>> rows[] = {
      {"a segment filled to its end",
       [&] { ASSERT_TRUE(encoded([&](auto b) { encode_typed_key(key_of(8150, 0xff), b); })); }},
      {"a message grown past its first segment",
       [&] { ASSERT_TRUE(encoded([&](auto b) { encode_typed_key(key_of(20000, 0xff), b); })); }},
      {"a fill that failed",
       [&] {
         const auto r = encode_message<wire::TypedKey>([&](wire::TypedKey::Builder b) -> RPCResult<void> {
           encode_typed_key(key_of(4000, 0xff), b);
           return err(RPCError::internal("stop"));
         });
         ASSERT_FALSE(r);
       }},
      {"a fill that threw",
       [&] {
         const auto r = encode_message<wire::TypedKey>([&](wire::TypedKey::Builder b) -> RPCResult<void> {
           encode_typed_key(key_of(4000, 0xff), b);
           KJ_FAIL_REQUIRE("stopped midway");
           return {};
         });
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind(), RPCErrorKind::Protocol);
       }},
  };
  for (const auto& [name, before] : rows) {
    before();
    EXPECT_EQ(encoded(unset).value(), fresh(unset)) << name;
    EXPECT_EQ(encoded(small).value(), fresh(small)) << name;
  }

  // An encode inside another's fill builds on a segment of its own; both
  // come out as built alone.
  const auto inner_fill = [&](wire::TypedKey::Builder b) { encode_typed_key(key_of(100, 0x22), b); };
  Bytes inner;
  const auto outer = encoded([&](wire::TypedKey::Builder b) {
    b.setKind(7);
    inner = encoded(inner_fill).value();
    b.setValue(kj::arrayPtr(inner.data(), inner.size()));
  });
  ASSERT_TRUE(outer);
  EXPECT_EQ(inner, fresh(inner_fill));
  EXPECT_EQ(*outer, fresh([&](wire::TypedKey::Builder b) {
    b.setKind(7);
    b.setValue(kj::arrayPtr(inner.data(), inner.size()));
  }));
}

// A FindNodeQ whose capabilities list is written by `fill`.
template <class F>
RPCResult<std::vector<uint32_t>> capabilities_of(F fill) {
  capnp::MallocMessageBuilder m;
  fill(m.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 2).getPointerSection()[1]);
  return decode_message<wire::OperationFindNodeQ>(
      bytes_of(m), [](wire::OperationFindNodeQ::Reader q) { return read_u32_list(q.getCapabilities()); });
}

TEST(WireBoundary, UInt32ListsCheckTheirElementSize) {
  const auto plain = capabilities_of([](capnp::AnyPointer::Builder p) {
    auto l = p.initAs<capnp::List<uint32_t>>(2);
    l.set(0, fourcc("ROUT"));
    l.set(1, fourcc("SGNL"));
  });
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<uint32_t>{fourcc("ROUT"), fourcc("SGNL")}));

  // One-word structs, which the library would read as their first 32 bits.
  const auto structs = capabilities_of([](capnp::AnyPointer::Builder p) {
    auto l = p.initAs<capnp::List<wire::SubkeyRange>>(2);
    l[0].setStart(fourcc("ROUT"));
    l[1].setStart(fourcc("SGNL"));
  });
  ASSERT_TRUE(structs) << structs.error().to_string();
  EXPECT_TRUE(structs->empty());

  const auto narrow = capabilities_of([](capnp::AnyPointer::Builder p) { p.initAs<capnp::List<uint16_t>>(2); });
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind(), RPCErrorKind::Protocol);

  const auto wide = capabilities_of([](capnp::AnyPointer::Builder p) { p.initAs<capnp::List<uint64_t>>(2); });
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), RPCErrorKind::Protocol);

  const auto absent = capabilities_of([](capnp::AnyPointer::Builder) {});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
}

TEST(WireBoundary, CountsAndContexts) {
  const auto fits = count_to_u32(std::numeric_limits<uint32_t>::max(), RPCErrorKind::Internal, "x");
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, std::numeric_limits<uint32_t>::max());
  const auto beyond = count_to_u32(std::size_t{1} << 32, RPCErrorKind::Internal, "invalid seqs list length");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(),
            RPCError::internal("invalid seqs list length: out of range integral type conversion attempted"));

  // A context goes before the library's text.
  std::vector<uint64_t> bad_value = kKeyWords;
  bad_value[2] = list_pointer(50, ListElements::Byte, 3);
  const Bytes bytes = framed(bad_value);
  const auto plain = decode_key(bytes);
  ASSERT_FALSE(plain);
  const auto with_context = wire_boundary([&] { return decode_key(bytes); }, "invalid next hop in route hop");
  ASSERT_FALSE(with_context);
  EXPECT_EQ(with_context.error(), plain.error());  // caught inside already
  const auto inner = decode_message<wire::TypedKey>(bytes, [](wire::TypedKey::Reader r) -> RPCResult<void> {
    return wire_boundary(
        [&]() -> RPCResult<void> {
          (void)r.getValue();
          return {};
        },
        "invalid next hop in route hop");
  });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), RPCError::protocol("invalid next hop in route hop: " + plain.error().message()));
}

}  // namespace
}  // namespace lumerk::wire_message_test
