// Peer delivery between whole messenger devices of three users on the
// simulated network (six public cores and three devices): routes that fail
// and routes that live, in their order, and the discovery source replaced
// from two threads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/delivery/peer_delivery.h"

namespace messenger::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::size_t n, uint8_t seed) {
  Bytes out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(seed + k * 13);
  return out;
}

class PeerDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.start_public_cores());
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(w.start_device(i)) << "device " << i;
    for (std::size_t i = 1; i < 3; ++i) {
      routes[i] = w.wait_for_route(i);
      ASSERT_TRUE(routes[i]) << "no route of device " << i << ":\n" << w.readiness_text();
    }
  }

  lumerk::Result<uint64_t, std::string> deliver(std::vector<Bytes> list, const Bytes& envelope) {
    return w.run(deliver_to_peer(std::move(list), envelope, w.device(0).service));
  }

  // Delivers over `list` until every device of `receivers` was handed
  // `envelope` (an app message is a statement and may be lost), three
  // times at most; each answer must be `expected`. Whether all arrived.
  bool deliver_until_received(const std::vector<Bytes>& list, const Bytes& envelope, uint64_t expected,
                              const std::vector<std::size_t>& receivers) {
    auto all_arrived = [&] {
      for (std::size_t i : receivers)
        if (w.device(i).seen->incoming_copies().empty()) return false;
      return true;
    };
    for (int attempt = 0; attempt < 3 && !all_arrived(); ++attempt) {
      auto delivered = deliver(list, envelope);
      EXPECT_TRUE(delivered) << delivered.error();
      if (delivered) EXPECT_EQ(*delivered, expected);
      w.cores().run_until(all_arrived, 10'000);
    }
    return all_arrived();
  }

  DeviceWorld w{DeviceWorldOptions{11, 3, 6}};
  std::optional<Bytes> routes[3];
};

TEST_F(PeerDelivery, EveryRouteIsTriedInOrder) {
  const Bytes bad1{1, 0xff, 0xff}, bad2{3, 0x00, 0x01, 0x02};
  const Bytes empty;
  // What each failing route answers by itself.
  auto bad1_text = w.run(w.device(0).service.send_app_message(bad1, Bytes{1}));
  auto bad2_text = w.run(w.device(0).service.send_app_message(bad2, Bytes{1}));
  ASSERT_FALSE(bad1_text);
  ASSERT_FALSE(bad2_text);

  // No route at all.
  auto none = deliver({}, Bytes{1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Recipient is not currently reachable over Lumerk.");

  // Every route fails: the last one's text, unchanged.
  const struct {
    std::vector<Bytes> list;
    std::string text;
  } failing[] = {
      {{bad1}, bad1_text.error()},        {{bad1, bad2}, bad2_text.error()},
      {{bad2, bad1}, bad1_text.error()},  {{bad1, empty}, "Recipient Lumerk route is empty."},
      {{empty, bad1}, bad1_text.error()},
  };
  for (const auto& c : failing) {
    auto failed = deliver(c.list, Bytes{1});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.text);
  }
  // A message too large for any route: the size text of the last send.
  auto too_large = deliver({*routes[1]}, bytes_of(32769, 2));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Encrypted message payload is invalid (32769 bytes).");

  // Two bad routes before a live one: one send went out, and it arrived.
  const Bytes first = bytes_of(900, 5);
  ASSERT_TRUE(deliver_until_received({bad1, bad2, *routes[1]}, first, 1, {1}));
  for (const Bytes& got : w.device(1).seen->incoming_copies()) EXPECT_EQ(got, first);
  EXPECT_TRUE(w.device(2).seen->incoming_copies().empty());
}

TEST_F(PeerDelivery, TwoLiveDevicesEachGetTheSameBytes) {
  const Bytes envelope = bytes_of(32768, 9);
  ASSERT_TRUE(deliver_until_received({*routes[1], *routes[2]}, envelope, 2, {1, 2}));
  for (std::size_t i : {1, 2}) {
    const auto got = w.device(i).seen->incoming_copies();
    ASSERT_FALSE(got.empty()) << "device " << i;
    for (const Bytes& message : got) EXPECT_EQ(message, envelope) << "device " << i;
  }
  // The sender's own callback saw nothing.
  EXPECT_TRUE(w.device(0).seen->incoming_copies().empty());
}

TEST(RouteDiscoverySource, ReplacedWholeFromTwoThreads) {
  MessengerServiceState state("unused.sqlite3");
  const std::string a(4096, 'a'), b = "LUMERK DHT GROUP MANIFEST" + std::string(4000, 'b');
  std::atomic<bool> torn{false};
  auto writer = [&](const std::string& text) {
    for (int k = 0; k < 2000; ++k) {
      set_route_discovery_source(state, text);
      const auto seen = state.last_route_discovery_source.get();
      if (!seen || (*seen != a && *seen != b)) torn = true;
    }
  };
  std::thread one(writer, a), two(writer, b);
  one.join();
  two.join();
  EXPECT_FALSE(torn);
  const auto last = state.last_route_discovery_source.get();
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == a || *last == b);
  set_route_discovery_source(state, "LUMERK DHT");
  EXPECT_EQ(state.last_route_discovery_source.get(), std::optional<std::string>("LUMERK DHT"));
}

}  // namespace
}  // namespace messenger::testing
