// The private route blob: its layout as exported, the import into a real
// store's remote route cache, and its refusals.
#include <gtest/gtest.h>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/rpc_processor/route_store_rpc/private_route_blob.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"

namespace lumerk::private_route_blob_test {
namespace {

PublicKey blob_key(uint8_t b, CryptoKind kind = kCryptoKindLMK0) {
  return PublicKey(kind, BarePublicKey(std::vector<uint8_t>(32, b)));
}

NodeId blob_node(uint8_t b) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, b))); }

SharedPrivateRoute first_hop_route(const PublicKey& key, uint8_t hop = 0x30) {
  return std::make_shared<const PrivateRoute>(
      PrivateRoute{key, PrivateRouteHops{RouteHop{RouteNode::node_id(blob_node(hop)), std::nullopt}}});
}

SharedPrivateRoute data_route(const PublicKey& key) {
  return std::make_shared<const PrivateRoute>(
      PrivateRoute{key, PrivateRouteHops{RouteHopData{Nonce(std::vector<uint8_t>(24, 1)), {1, 2, 3}}}});
}

std::vector<uint8_t> blob_of(const std::vector<SharedPrivateRoute>& routes) {
  auto blob = export_private_route_blob(routes);
  EXPECT_TRUE(blob) << blob.error().to_string();
  return blob ? *blob : std::vector<uint8_t>{};
}

uint32_t le32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct BlobFixture {
  std::shared_ptr<RouteSpecStore> store = std::make_shared<RouteSpecStore>("blob-test");
  const OperationDecodeContext& context = testing::fuzz_decode_context();
  APIResult<RouteId> import(std::span<const uint8_t> blob) { return import_private_route_blob(*store, context, blob); }
};

TEST(PrivateRouteBlob, ExportIsCountThenSingleSegmentMessages) {
  const std::vector<SharedPrivateRoute> routes{first_hop_route(blob_key(1)), first_hop_route(blob_key(2)),
                                               first_hop_route(blob_key(3))};
  const std::vector<uint8_t> blob = blob_of(routes);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob[0], 3);
  std::size_t at = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_LE(at + 8, blob.size());
    EXPECT_EQ(le32(blob, at), 0u) << "one segment";
    at += 8 + 8 * std::size_t(le32(blob, at + 4));
  }
  EXPECT_EQ(at, blob.size());

  // Read back in blob order, equal to what was written.
  BlobFixture f;
  auto read = decode_private_route_blob(f.context, blob);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*(*read)[i], *routes[i]);

  auto too_many = export_private_route_blob({routes[0], routes[1], routes[2], routes[0]});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), LumerkAPIError::internal("too many crypto kinds to encode blob"));
}

TEST(PrivateRouteBlob, RefusalsLeaveTheCacheUnchanged) {
  const std::vector<uint8_t> one = blob_of({first_hop_route(blob_key(1))});
  std::vector<uint8_t> count_two = one;
  count_two[0] = 2;
  std::vector<uint8_t> truncated(one.begin(), one.end() - 8);
  const std::vector<uint8_t> hop_data = blob_of({data_route(blob_key(1))});
  std::vector<uint8_t> garbage{1};
  for (int i = 0; i < 16; ++i) garbage.push_back(0xff);

  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    LumerkAPIError::Variant variant;
    std::string message_or_context;
    std::string argument;
    std::string value;
  };
  const std::string count_two_hex = detail::hex_text(count_two);
  const Case cases[] = {
      {"empty", {}, LumerkAPIError::Variant::InvalidArgument, "not deserializing empty private route blob", "blob", ""},
      {"count 4",
       {4, 0, 0, 0},
       LumerkAPIError::Variant::InvalidArgument,
       "too many crypto kinds to decode blob",
       "blob[0]",
       "4"},
      {"count 2, one message", count_two, LumerkAPIError::Variant::ParseError, "failed to read blob: ", "",
       count_two_hex},
      {"truncated message", truncated, LumerkAPIError::Variant::ParseError, "failed to read blob: ", "",
       detail::hex_text(truncated)},
      {"segment table of nonsense", garbage, LumerkAPIError::Variant::ParseError, "failed to read blob: ", "",
       detail::hex_text(garbage)},
      {"no message", {0}, LumerkAPIError::Variant::Internal, "no compatible crypto kinds in route", "", ""},
      {"no first hop", hop_data, LumerkAPIError::Variant::Generic, "private route must have first hop", "", ""},
      {"no compatible kind", blob_of({first_hop_route(blob_key(1, CryptoKind::from_chars("NONE")))}),
       LumerkAPIError::Variant::Internal, "no compatible crypto kinds in route", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobFixture f;
    auto imported = f.import(c.blob);
    ASSERT_FALSE(imported);
    const LumerkAPIError& e = imported.error();
    EXPECT_EQ(e.variant(), c.variant) << e.to_string();
    if (c.variant == LumerkAPIError::Variant::InvalidArgument) {
      EXPECT_EQ(e.context(), c.message_or_context);
      EXPECT_EQ(e.argument(), c.argument);
    } else {
      EXPECT_TRUE(e.message().starts_with(c.message_or_context)) << e.to_string();
    }
    if (!c.value.empty() || c.variant == LumerkAPIError::Variant::InvalidArgument) EXPECT_EQ(e.value(), c.value);
    EXPECT_EQ(f.store->with_cache([](const RouteSpecStoreCache& cache) { return cache.remote_route_count(); }), 0u);
  }
}

TEST(PrivateRouteBlob, ImportedSetsShareTheExportersId) {
  BlobFixture f;
  const PublicKey a = blob_key(1), b = blob_key(2);
  // Two orders of the same routes give one set.
  const auto first = f.import(blob_of({first_hop_route(a), first_hop_route(b)}));
  const auto second = f.import(blob_of({first_hop_route(b, 0x31), first_hop_route(a, 0x31)}));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*first, *second);
  // The id the exporting node gives its allocated set of these keys.
  EXPECT_EQ(*first, route_id_for_keys({b, a}).value());
  EXPECT_TRUE(f.store->is_remote_route(*first));
  // The live set kept its first routes, sorted by key.
  const SharedPrivateRoute best = f.store->best_remote_private_route(*first);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, *first_hop_route(a));
  f.store->with_cache([&](const RouteSpecStoreCache& c) {
    EXPECT_EQ(c.peek_remote_route(f.store->now(), *first)->public_keys(), (std::vector<PublicKey>{a, b}));
  });
  // Bytes after the last counted message are ignored.
  std::vector<uint8_t> tail = blob_of({first_hop_route(a), first_hop_route(b)});
  tail.insert(tail.end(), {9, 9, 9});
  EXPECT_EQ(f.import(tail), first);
}

}  // namespace
}  // namespace lumerk::private_route_blob_test
