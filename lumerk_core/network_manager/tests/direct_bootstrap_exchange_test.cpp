// The direct bootstrap between real network managers on loopback: the
// asking side's requests and reply readers against a scripted UDP
// answerer, a node answering from its real routing table, the filter that
// chooses the answer's peers, and the check of the peer infos a reply
// carries.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/direct_bootstrap.h"
#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_core/network_manager/bootstrap/tests/peer_info_routing_double.h"
#include "lumerk_core/network_manager/network/native/native_network.h"
#include "lumerk_core/network_manager/network/tests/interface_tables.h"
#include "lumerk_core/network_manager/network/tests/routing_domains_double.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/tests/loopback_config.h"
#include "lumerk_core/network_manager/tests/stand_in_neighbours.h"
#include "lumerk_core/net_base/peers/peer_info_json.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::direct_bootstrap_exchange_test {
namespace {

using testing::StandInRoutingTable;
using testing::StandInRpc;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

const std::vector<Capability> kBootCaps = {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"),
                                           Capability::from_chars("ROUT"), Capability::from_chars("DIAL")};

// Signed public-internet peer infos of fresh LMK0 keys, as a node would
// publish them.
struct PeerSigner {
  explicit PeerSigner(std::shared_ptr<Crypto> crypto) : crypto(std::move(crypto)) {}
  SharedPeerInfo make(std::vector<DialInfoDetail> details, std::vector<Capability> caps = kBootCaps) const {
    const KeyPair pair = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
    NodeInfo info = NodeInfo::create(1700000000000000, {testing::kEnv0},
                                     {CryptoInfo::lmk0(key_pair_public(pair).value())}, std::move(caps),
                                     ProtocolTypeSet::all(), AddressTypeSet::all(), std::move(details), {});
    auto unsigned_info = PeerInfo::new_unsigned(routing, RoutingDomain::PublicInternet, std::move(info));
    EXPECT_TRUE(unsigned_info.has_value());
    const Bytes message = unsigned_info->node_info_message();
    auto signatures = crypto->generate_signatures(message, std::vector{pair});
    EXPECT_TRUE(signatures && signatures->size() == 1);
    return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, unsigned_info->node_ids(),
                                            unsigned_info->node_info(), message, *signatures);
  }
  // The same peer info claiming other dial info than it signed.
  static SharedPeerInfo with_changed_dial_info(const SharedPeerInfo& p) {
    const NodeInfo& n = p->node_info();
    NodeInfo changed = NodeInfo::create(n.timestamp(), n.envelope_support(), n.crypto_info_list(), n.capabilities(),
                                        n.outbound_protocols(), n.address_types(), {testing::udp("198.51.100.66:5150")},
                                        n.relay_info_list());
    return std::make_shared<const PeerInfo>(p->routing_domain(), p->node_ids(), changed, p->node_info_message(),
                                            p->signatures());
  }
  static SharedPeerInfo with_wrong_signature(const SharedPeerInfo& p) {
    return std::make_shared<const PeerInfo>(p->routing_domain(), p->node_ids(), p->node_info(), p->node_info_message(),
                                            std::vector{Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 7)))});
  }
  std::shared_ptr<Crypto> crypto;
  testing::PeerInfoRoutingDouble routing;
};

// --- the answer's peers ---

TEST(BootstrapNodeFilter, OnlyDirectCapablePublicNodesThatStillAddAPair) {
  testing::TableFixture f;
  auto entry_with = [&](uint8_t n, std::vector<DialInfoDetail> details, std::vector<Capability> caps = kBootCaps,
                        bool local = false) {
    const NodeId id = testing::id_near_own(1, n);
    SharedBucketEntry e = f.add(id);
    e->with_mut([&](BucketEntryInner& in) {
      NodeInfo info =
          NodeInfo::create(10, {testing::kEnv0}, {}, caps, ProtocolTypeSet::all(), AddressTypeSet::all(), details, {});
      auto pi = [&](RoutingDomain d) {
        return std::make_shared<const PeerInfo>(d, in.node_ids(), info, Bytes{1},
                                                std::vector{Signature(kCryptoKindLMK0, BareSignature(Bytes(64, 1)))});
      };
      in.update_signed_node_info(RoutingDomain::PublicInternet, pi(RoutingDomain::PublicInternet), 1);
      if (local) in.update_signed_node_info(RoutingDomain::LocalNetwork, pi(RoutingDomain::LocalNetwork), 1);
    });
    return std::make_shared<const BucketEntrySnapshot>(BucketEntrySnapshot::of(NodeRef(f.rt, e), 1));
  };

  // Ten that offer only IPv4 UDP: the first two pass.
  {
    BootstrapNodeFilter filter;
    for (uint8_t i = 0; i < 10; ++i)
      EXPECT_EQ(filter.keep(*entry_with(i + 1, {testing::udp("203.0.113.1:5150")})), i < 2) << int(i);
  }
  struct Case {
    const char* name;
    std::vector<DialInfoDetail> details;
    std::vector<Capability> caps;
    bool local;
    bool kept;
  };
  const Case cases[] = {
      {"direct udp and tcp",
       {testing::udp("203.0.113.2:5150"), testing::tcp("203.0.113.2:5150")},
       kBootCaps,
       false,
       true},
      {"a port-restricted detail",
       {testing::udp("203.0.113.3:5150"), testing::tcp("203.0.113.3:5150", DialInfoClass::PortRestrictedNAT)},
       kBootCaps,
       false,
       false},
      {"no DIAL",
       {testing::udp("203.0.113.4:5150")},
       {Capability::from_chars("RLAY"), Capability::from_chars("SGNL"), Capability::from_chars("ROUT")},
       false,
       false},
      {"known in the local network", {testing::udp("203.0.113.5:5150")}, kBootCaps, true, false},
      {"no dial info", {}, kBootCaps, false, false},
  };
  uint8_t n = 40;
  for (const Case& c : cases) {
    BootstrapNodeFilter fresh;
    EXPECT_EQ(fresh.keep(*entry_with(n++, c.details, c.caps, c.local)), c.kept) << c.name;
  }

  // Over the table: at most 12, from every pair of address type and protocol.
  for (uint8_t i = 0; i < 30; ++i) {
    const std::string at = "203.0.113." + std::to_string(100 + i) + ":5150";
    const std::string at6 = "[2001:db8::" + std::to_string(100 + i) + "]:5150";
    entry_with(60 + i, {testing::udp(at), testing::tcp(at), testing::ws(at), testing::udp(at6), testing::tcp(at6),
                        testing::ws(at6)});
  }
  RoutingTableBootstrapSource source(f.rt, {}, std::make_shared<Crypto>(std::make_shared<ComponentDirectory>()), {},
                                     {});
  const auto chosen = source.select_boot_answer_peer_infos(kBootAnswerMaxPerSlot);
  EXPECT_LE(chosen.size(), 12u);
  EXPECT_GE(chosen.size(), 2u);
}

// --- the replies and their peer infos ---

TEST(DirectBootstrapReplies, ReadersRefuseWhatIsNotAskedFor) {
  struct Case {
    const char* name;
    bool v1;
    Bytes reply;
    std::optional<std::string> error;  // none: an empty list of peers
  };
  const Case cases[] = {
      {"empty array", false, bytes_of("[]"), std::nullopt},
      {"object for v0", false, bytes_of("{}"), "failed to deserialize peerinfo"},
      {"not utf-8 v0", false, Bytes{'[', 0xC3, 0x28, ']'}, "bad utf8 in boot peerinfo"},
      {"empty v1", true, bytes_of(R"({"records":[],"peers":[]})"), std::nullopt},
      {"array for v1", true, bytes_of("[]"), "failed to deserialize bootstrap v1 response"},
      {"not utf-8 v1", true, Bytes{'{', 0xFF, '}'}, "bad utf8 in bootstrap v1 records"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> error;
    std::size_t peers = 0;
    if (c.v1) {
      auto r = read_boot_v1_reply(c.reply);
      if (r)
        peers = r->peers.size() + r->records.size();
      else
        error = r.error().to_string();
    } else {
      auto r = read_boot_v0_reply(c.reply);
      if (r)
        peers = r->size();
      else
        error = r.error().to_string();
    }
    if (!c.error) {
      EXPECT_FALSE(error) << c.name << ": " << error.value_or("");
      EXPECT_EQ(peers, 0u) << c.name;
    } else {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->rfind(*c.error, 0), 0u) << c.name << ": " << *error;
    }
  }
}

TEST(DirectBootstrapReplies, OnlyPeerInfosWhoseSignaturesCoverThemAreKept) {
  auto crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  PeerSigner signer(crypto);
  const SharedPeerInfo good1 = signer.make({testing::udp("203.0.113.10:5150")});
  const SharedPeerInfo good2 = signer.make({testing::udp("203.0.113.11:5150")});
  const auto kept = verify_boot_peer_infos(
      signer.routing, *crypto,
      {good1, PeerSigner::with_changed_dial_info(good1), PeerSigner::with_wrong_signature(good2), good2});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(*kept[0], *good1);
  EXPECT_EQ(*kept[1], *good2);
}

// --- over real sockets ---

LumerkConfig loopback_config(std::vector<PublicKey> bootstrap_keys = {}) {
  LumerkConfig c = testing::udp_tcp_loopback_config();
  c.network.routing_table.bootstrap_keys = std::move(bootstrap_keys);
  return c;
}

// A network manager over the real parts; its bootstrap answers come from
// `bootstrap` (a real routing table's source, or the stand-in).
struct BootNode {
  BootNode(Runtime& rt, std::vector<PublicKey> keys = {}, std::shared_ptr<DirectBootstrapSource> source = nullptr)
      : rt(rt) {
    registry->register_component<NodePunishmentMarks>(routing);
    registry->register_component<PlatformRoutingTable>(routing);
    registry->register_component<PlatformRoutingDomains>(domains);
    registry->register_component<PeerInfoRoutingTable>(peer_routing);
    rt.block_on([this]() -> Awaitable<void> {
      EXPECT_TRUE(bus.startup().has_value());
      co_return;
    }());
    if (!source) source = std::make_shared<testing::StandInBootstrap>();
    LumerkConfig config = loopback_config(keys);
    NetworkNeighbours neighbours{routing->table, rpc, std::move(source)};
    NetworkManagerEnvironment env{
        registry,
        bus,
        std::move(neighbours),
        {},
        "test",
        {},
        std::make_shared<const LumerkConfig>(std::move(config)),
        native_platform_network_maker(testing::fixed_interfaces(testing::lan_host_interfaces()))};
    nm = rt.block_on(NetworkManager::create(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                            std::nullopt, NetworkManagerSettings{2, 64}));
    registry->register_component(nm);
  }
  ~BootNode() {
    if (nm->opt_net()) rt.block_on(nm->shutdown());
    rt.block_on(bus.shutdown());
    registry->release_all();
  }
  DialInfo dial_info(ProtocolType p) const {
    auto at = nm->net()->lookup_preferred_local_address_by_key(p, AddressType::IPV4);
    EXPECT_TRUE(at.has_value());
    return p == ProtocolType::UDP ? DialInfo::udp(at.value()) : DialInfo::tcp(at.value());
  }
  Result<std::vector<SharedPeerInfo>, ErrorReport> ask(DialInfo at) { return rt.block_on(nm->direct_bootstrap(at)); }

  Runtime& rt;
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  EventBus bus;
  KeyPair keys = (*crypto->get(kCryptoKindLMK0))->generate_keypair();
  std::shared_ptr<StandInRoutingTable> routing = std::make_shared<StandInRoutingTable>(crypto, keys);
  std::shared_ptr<testing::RecordingRoutingDomains> domains = std::make_shared<testing::RecordingRoutingDomains>();
  std::shared_ptr<testing::PeerInfoRoutingDouble> peer_routing = std::make_shared<testing::PeerInfoRoutingDouble>();
  std::shared_ptr<StandInRpc> rpc = std::make_shared<StandInRpc>();
  std::shared_ptr<NetworkManager> nm;
};

// One datagram of the UDP framing: version 1, sequence, offset 0, length.
Bytes one_fragment(uint16_t sequence, const Bytes& message) {
  const auto n = static_cast<uint16_t>(message.size());
  Bytes d = {1, 0, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
             0, 0, static_cast<uint8_t>(n >> 8),        static_cast<uint8_t>(n)};
  d.insert(d.end(), message.begin(), message.end());
  return d;
}

// A UDP socket on loopback that takes one request and answers it as told:
// nothing, or first a stray datagram from another port and then the reply.
class ScriptedAnswerer {
 public:
  ScriptedAnswerer()
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(testing::process_loopback_address(3)), 0)),
        stray_(io_, asio::ip::udp::endpoint(asio::ip::make_address(testing::process_loopback_address(3)), 0)) {
    const timeval wait{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  DialInfo dial_info() const {
    const auto ep = socket_.local_endpoint();
    return DialInfo::udp(SocketAddress::parse(ep.address().to_string() + ":" + std::to_string(ep.port())).value());
  }
  // Starts waiting for the request; `reply` none: never answers.
  void serve(std::optional<Bytes> reply, std::optional<Bytes> stray = std::nullopt) {
    thread_ = std::thread([this, reply = std::move(reply), stray = std::move(stray)] {
      std::array<uint8_t, 2048> buf{};
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n < 8) return;
      request = Bytes(buf.begin() + 8, buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (stray) stray_.send_to(asio::buffer(one_fragment(1, *stray)), from);
      if (reply) socket_.send_to(asio::buffer(one_fragment(2, *reply)), from);
    });
  }
  ~ScriptedAnswerer() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Bytes request;

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::socket stray_;
  std::thread thread_;
};

TEST(DirectBootstrapExchange, ScriptedRepliesOverUdp) {
  Runtime rt{2};
  BootNode b(rt);
  ASSERT_EQ(rt.block_on(b.nm->startup()), PlatformStartup::Started);
  PeerSigner signer(b.crypto);
  const SharedPeerInfo good = signer.make({testing::udp("203.0.113.20:5150")});
  const SharedPeerInfo good2 = signer.make({testing::udp("203.0.113.21:5150")});
  const std::string list = serialize_json(std::vector<SharedPeerInfo>{good, PeerSigner::with_changed_dial_info(good2),
                                                                      PeerSigner::with_wrong_signature(good2)});

  {
    // Exactly "BOOT" on the wire; the forged and changed peers dropped.
    ScriptedAnswerer a;
    a.serve(bytes_of(list));
    auto got = b.ask(a.dial_info());
    a.join();
    EXPECT_EQ(a.request, bytes_of("BOOT"));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(*(*got)[0], *good);
  }
  {
    // A stray datagram from another port first: the real reply is used.
    ScriptedAnswerer a;
    a.serve(bytes_of(serialize_json(std::vector<SharedPeerInfo>{good2})), bytes_of("[]"));
    auto got = b.ask(a.dial_info());
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(*(*got)[0], *good2);
  }
  {
    // No answer: an empty list once the (short) wait is over.
    b.nm->set_direct_bootstrap_timeout_ms(200);
    ScriptedAnswerer a;
    a.serve(std::nullopt);
    auto got = b.ask(a.dial_info());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->empty());
    b.nm->set_direct_bootstrap_timeout_ms(0);
  }
  {
    ScriptedAnswerer a;
    a.serve(bytes_of("{}"));
    auto got = b.ask(a.dial_info());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string().rfind("failed to deserialize peerinfo", 0), 0u);
  }

  // Not started: refused, nothing sent.
  rt.block_on(b.nm->shutdown());
  ScriptedAnswerer a;
  auto stopped = b.ask(a.dial_info());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "network is not started");
}

TEST(DirectBootstrapExchange, VersionOneRepliesAreVerifiedRecordsAndPeers) {
  Runtime rt{2};
  auto signer_crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  testing::BootstrapRecordSigner records(*signer_crypto);
  BootNode b(rt, {records.public_key()});
  ASSERT_EQ(rt.block_on(b.nm->startup()), PlatformStartup::Started);
  PeerSigner signer(b.crypto);
  const SharedPeerInfo peer = signer.make({testing::udp("203.0.113.30:5150")});
  const std::string key_text = peer->node_ids().typed_group_get(kCryptoKindLMK0)->value().to_string();
  testing::V1RecordFields fields;
  fields.public_keys = key_text;
  fields.host = "203.0.113.30";
  fields.dial_infos = "U5150";
  const std::string record = records.record(fields);

  {
    // Exactly "B01T"; the record's node comes back as its signed peer info.
    ScriptedAnswerer a;
    a.serve(bytes_of(serialize_json(BootV1Response{{record}, {peer}})));
    auto got = b.ask(a.dial_info());
    a.join();
    EXPECT_EQ(a.request, bytes_of("B01T"));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(*(*got)[0], *peer);
  }
  {
    // A record that does not verify fails the call, good peers or not.
    testing::BootstrapRecordSigner stranger(*signer_crypto);
    ScriptedAnswerer a;
    a.serve(bytes_of(serialize_json(BootV1Response{{stranger.record(fields)}, {peer}})));
    auto got = b.ask(a.dial_info());
    EXPECT_FALSE(got);
  }
}

TEST(DirectBootstrapExchange, ANodeAnswersFromItsRoutingTableOverUdpAndTcp) {
  Runtime rt{2};
  auto table_crypto = std::make_shared<Crypto>(std::make_shared<ComponentDirectory>());
  PeerSigner signer(table_crypto);
  // The real clock: the table's entries live beside running networks.
  const std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  std::vector<SharedPeerInfo> registered;
  for (int i = 0; i < 2; ++i) {
    const SharedPeerInfo p = signer.make({testing::udp("203.0.113." + std::to_string(40 + i) + ":5150")});
    SharedBucketEntry e = testing::TableFixture::add_to(*table, p->node_ids().typed_group_get(kCryptoKindLMK0).value());
    e->with_mut([&](BucketEntryInner& in) { in.update_signed_node_info(RoutingDomain::PublicInternet, p, 1); });
    registered.push_back(p);
  }
  auto source = std::make_shared<RoutingTableBootstrapSource>(table, std::weak_ptr<ComponentDirectory>{}, table_crypto,
                                                              std::vector<std::string>{}, std::vector<PublicKey>{});
  BootNode a(rt, {}, source);
  BootNode b(rt);
  ASSERT_EQ(rt.block_on(a.nm->startup()), PlatformStartup::Started);
  ASSERT_EQ(rt.block_on(b.nm->startup()), PlatformStartup::Started);
  const std::vector<SharedPeerInfo> expected = source->select_boot_answer_peer_infos(kBootAnswerMaxPerSlot);
  ASSERT_EQ(expected.size(), 2u);
  for (ProtocolType p : {ProtocolType::UDP, ProtocolType::TCP}) {
    SCOPED_TRACE(to_string(p));
    auto got = b.ask(a.dial_info(p));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(*(*got)[0], *expected[0]);
    EXPECT_EQ(*(*got)[1], *expected[1]);
  }
}

}  // namespace
}  // namespace lumerk::direct_bootstrap_exchange_test
