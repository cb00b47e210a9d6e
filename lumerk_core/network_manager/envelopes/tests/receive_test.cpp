// The receive path end to end on one node: classification, punishment by
// transport, the replay check, local delivery, relaying, receipts and
// bootstrap answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "lumerk_core/envelope_format/envelope/wire_bytes.h"
#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"
#include "lumerk_core/network_manager/envelopes/receipt_generation.h"
#include "lumerk_core/network_manager/envelopes/tests/receive_fixture.h"
#include "lumerk_core/routing_table/testing/peer_info_sample.h"

namespace lumerk::receive_test {
namespace {

using testing::flow_of;
using Buf = std::vector<uint8_t>;

class Receive : public testing::ReceiveFixture {};

TEST_F(Receive, BadInputPunishesTheSourceOnlyOverStreams) {
  struct Case {
    std::string name;
    Buf data;
    ProtocolType protocol;
    bool punished;
  };
  const Buf junk = {'J', 'U', 'N', 'K', 1, 2, 3, 4, 5};
  Buf truncated = envelope("alice", "bob", Buf(50, 1));
  truncated.resize(169);
  const Case cases[] = {
      {"short over udp", Buf{1, 2, 3}, ProtocolType::UDP, false},
      {"short over tcp", Buf{1, 2, 3}, ProtocolType::TCP, true},
      {"junk over udp", junk, ProtocolType::UDP, false},
      {"junk over ws", junk, ProtocolType::WS, true},
      {"truncated envelope over udp", truncated, ProtocolType::UDP, false},
      {"truncated envelope over tcp", truncated, ProtocolType::TCP, true},
  };
  uint8_t octet = 10;
  for (const auto& c : cases) {
    const Flow flow = flow_of(c.protocol, ++octet);
    auto r = receive(c.data, flow);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(ip_punished(flow), c.punished) << c.name;
  }
  EXPECT_TRUE(rpc->messages.empty());
}

TEST_F(Receive, EmptyMessageIsConsumedAndCounted) {
  auto r = receive(Buf{}, flow_of(ProtocolType::UDP));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(hooks->counted.size(), 1u);
  EXPECT_EQ(hooks->counted[0], 0u);
}

TEST_F(Receive, EnvelopeForThisNodeIsOpenedOnceAndQueued) {
  const Buf body = testing::pattern_bytes(700);
  const Buf env = envelope("alice", "bob", body);
  const Flow flow = flow_of(ProtocolType::TCP);
  auto r = receive(env, flow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_EQ(rpc->messages.size(), 1u);
  const DirectMessage& m = rpc->messages[0];
  EXPECT_EQ(m.body, body);
  EXPECT_EQ(m.envelope.sender_id(), id("alice"));
  EXPECT_EQ(m.routing_domain, RoutingDomain::PublicInternet);
  EXPECT_EQ(m.sender.protocol_types, ProtocolTypeSet{ProtocolType::TCP});
  EXPECT_EQ(m.sender.address_types, AddressTypeSet{AddressType::IPV4});
  EXPECT_EQ(m.sender.node->envelope_support(), std::vector<EnvelopeVersion>{kEnvelopeVersionENV0});
  ASSERT_EQ(hooks->last_flows.size(), 1u);

  // The same envelope again is a duplicate: dropped, nobody punished.
  auto again = receive(env, flow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(rpc->messages.size(), 1u);
  EXPECT_FALSE(ip_punished(flow));
  EXPECT_FALSE(filter->is_node_punished(id("alice")));
}

// What this node's relay passed on came over the connection to the relay:
// that flow leads to the relay, so it is not the sender's. What the relay
// itself sends, and what a sender sends straight, is the sender's flow.
TEST_F(Receive, AFlowFromThisNodesRelayIsNotAnotherSendersLastFlow) {
  auto carol = routing->add(id("carol"));
  const Flow udp_from_relay = flow_of(ProtocolType::UDP, 9);
  const Flow tcp_from_relay = flow_of(ProtocolType::TCP, 9);
  // Carol is reached at her dial info over UDP; over TCP by her last flow.
  carol->set_last_flow(tcp_from_relay, raw_timestamp());
  routing->domains->set_relays({RelayDialInfos{*carol, {DialInfo::udp(udp_from_relay.remote.socket_address)}}});

  struct Case {
    const char* sender;
    Flow flow;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"alice", udp_from_relay, false},
      {"alice", tcp_from_relay, false},
      {"carol", udp_from_relay, true},
      {"carol", tcp_from_relay, true},
      {"alice", flow_of(ProtocolType::UDP, 7), true},
      {"alice", flow_of(ProtocolType::TCP, 7), true},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " over " + c.flow.to_string());
    hooks->last_flows.clear();
    const std::size_t queued = rpc->messages.size();
    auto r = receive(envelope(c.sender, "bob", Buf(16, seed++)), c.flow);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(rpc->messages.size(), queued + 1);
    EXPECT_EQ(hooks->last_flows, c.recorded ? std::vector<Flow>{c.flow} : std::vector<Flow>{});
  }
}

TEST_F(Receive, UndecryptableBodyPunishesTheSenderNotTheAddress) {
  // Signed correctly, but the body's length prefix claims 65508 bytes.
  Buf plain = {0xe4, 0xff, 0x00, 0x00, 0x00};
  const std::size_t size = plain.size() + 170;
  Buf b(size, 0);
  const Nonce nonce = cs->random_nonce();
  wire::write_bytes(b, 0, kEnvelopeVersionENV0);
  wire::write_bytes(b, 4, kCryptoKindLMK0.bytes());
  wire::write_u16(b, 8, static_cast<uint16_t>(size));
  wire::write_u64(b, 10, unique_timestamp());
  wire::write_bytes(b, 18, nonce.bytes());
  wire::write_bytes(b, 42, id("alice").bytes());
  wire::write_bytes(b, 74, id("bob").bytes());
  const SharedSecret key = *crypto->cached_dh(key_pair_public(keys("bob")), key_pair_secret(keys("alice")));
  ASSERT_TRUE(cs->crypt_in_place_no_auth(plain, nonce, key));
  wire::write_bytes(b, 106, plain);
  ASSERT_TRUE(
      cs->sign_in_place(key_pair_public(keys("alice")), key_pair_secret(keys("alice")), b, 0, size - 64, size - 64));
  const Flow flow = flow_of(ProtocolType::TCP);
  auto r = receive(b, flow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(filter->is_node_punished(id("alice")));
  EXPECT_FALSE(ip_punished(flow));
  // Later envelopes of a punished sender are dropped silently.
  EXPECT_FALSE(*receive(envelope("alice", "bob", Buf(10, 1)), flow));
  EXPECT_TRUE(rpc->messages.empty());
}

// A known recipient is relayed over the flow it has with this node, whether
// its peer info names this node as relay or no longer does (it has just
// moved to another relay, and its peers still send through this one).
TEST_F(Receive, RelaysForKnownRecipientsOverTheirExistingFlow) {
  const Flow tcp = flow_of(ProtocolType::TCP);
  // Unknown recipient: dropped.
  EXPECT_FALSE(*receive(envelope("alice", "carol", Buf(10, 1)), tcp));
  settle_relays();
  EXPECT_TRUE(transport->sent().empty());

  auto carol = routing->add(id("carol"));
  std::vector<SharedBytes> relayed;
  uint8_t seed = 2;
  for (const bool uses_this_node : {false, true}) {
    if (uses_this_node) routing->relay_for(*carol);
    for (const Flow& flow : {tcp, flow_of(ProtocolType::UDP)}) {
      relayed.push_back(testing::shared(envelope("alice", "carol", Buf(10, seed++))));
      EXPECT_FALSE(*receive(relayed.back(), flow));
    }
  }
  settle_relays();
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), relayed.size());
  for (const auto& s : sent) {
    EXPECT_EQ(s.how, "existing_flow");
    EXPECT_EQ(s.node, id("carol"));
    const auto at =
        std::find_if(relayed.begin(), relayed.end(), [&](const SharedBytes& b) { return b.get() == s.data.get(); });
    ASSERT_NE(at, relayed.end());
    // Over TCP the first and third, over UDP the second and fourth.
    const bool over_tcp = (at - relayed.begin()) % 2 == 0;
    EXPECT_EQ(s.sequencing, over_tcp ? Sequencing::EnsureOrdered : Sequencing::PreferUnordered);
  }

  // The relay capability disabled: non-allowlisted senders are dropped.
  relay_disabled = true;
  EXPECT_FALSE(*receive(envelope("alice", "carol", Buf(10, 9)), tcp));
  settle_relays();
  EXPECT_EQ(transport->sent().size(), relayed.size());
}

TEST_F(Receive, AllowlistedSenderIsRelayedOutbound) {
  hooks->allowlisted = id("alice");
  relay_disabled = true;  // does not apply to allowlisted senders
  rpc->resolve_to = routing->add(id("carol"));
  EXPECT_FALSE(*receive(envelope("alice", "carol", Buf(10, 1)), flow_of(ProtocolType::UDP)));
  settle_relays();
  ASSERT_EQ(rpc->resolved.size(), 1u);
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].how, "send_data");
  EXPECT_EQ(sent[0].sequencing, Sequencing::PreferUnordered);
}

TEST_F(Receive, ReturnedReceiptReachesTheManager) {
  auto issued = rt.block_on(generate_signed_receipt(network_lock, *crypto, *routing->table, receipts, 10'000'000, {}));
  ASSERT_TRUE(issued);
  auto r = receive(issued->bytes, flow_of(ProtocolType::UDP));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  ASSERT_TRUE(issued->waiter.try_get());
  EXPECT_EQ(issued->waiter.try_get()->kind, ReceiptEvent::Kind::ReturnedOutOfBand);
  // A second return and a broken receipt are handled (logged) too.
  EXPECT_TRUE(*receive(issued->bytes, flow_of(ProtocolType::UDP)));
  EXPECT_TRUE(*receive(Buf{'R', 'C', 'P', '0', 1}, flow_of(ProtocolType::UDP)));
}

TEST_F(Receive, BootstrapAnswersAreBudgetedPerAddress) {
  source->peer_infos = {testing::shared_sample_peer_info()};
  const Flow flow = flow_of(ProtocolType::UDP, 99);
  for (uint32_t i = 0; i < kBootAnswersPerMinute; ++i) {
    auto r = receive(Buf{'B', 'O', 'O', 'T', 'x'}, flow);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), kBootAnswersPerMinute);
  EXPECT_EQ(peer_info_list_from_json(std::string(sent[0].data->begin(), sent[0].data->end())).value(),
            std::vector<PeerInfo>{testing::sample_peer_info()});
  EXPECT_EQ(sent[0].flow, flow);
  // Beyond the budget: dropped without an answer.
  auto r = receive(Buf{'B', 'O', 'O', 'T'}, flow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(transport->sent().size(), kBootAnswersPerMinute);
  // Another address still gets its answer.
  EXPECT_TRUE(*receive(Buf{'B', 'O', 'O', 'T'}, flow_of(ProtocolType::UDP, 98)));
}

TEST_F(Receive, BootV1WithoutBootstrapsSendsNothing) {
  auto r = receive(Buf{'B', '0', '1', 'T'}, flow_of(ProtocolType::TCP));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(transport->sent().empty());
}

TEST_F(Receive, BootV1MergesTxtRecordsSorted) {
  source->list = {"udp://192.0.2.1:5150", "b.example", "a.example", "missing.example"};
  // Byte-wise ascending as unsigned bytes, a prefix before the longer text.
  source->txt = {{"a.example", {"rec2", "rec1", "\xC3\xA9t\xC3\xA9"}}, {"b.example", {"rec1", "rec", "z"}}};
  const PublicKey known{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 2))};
  const PublicKey unknown{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 3))};
  source->known = {{known, testing::shared_sample_peer_info()}};
  source->record_keys = {{unknown}, {known}};
  EXPECT_TRUE(*receive(Buf{'B', '0', '1', 'T'}, flow_of(ProtocolType::TCP)));
  const std::vector<std::string> records = {"rec", "rec1", "rec2", "z", "\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(source->processed, records);
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string text(sent[0].data->begin(), sent[0].data->end());
  // Members in field order; only the known node has a peer info.
  EXPECT_EQ(
      text.rfind("{\"records\":[\"rec\",\"rec1\",\"rec2\",\"z\",\"\xC3\xA9t\xC3\xA9\"],\"peers\":[{\"routing_domain\":",
                 0),
      0u)
      << text;
  auto answer = boot_v1_response_from_json(text);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, (BootV1Response{records, {testing::shared_sample_peer_info()}}));
}

TEST_F(Receive, NothingWithoutRoutingDomainOrStartedNetwork) {
  routing->set_flow_domain(std::nullopt);
  EXPECT_FALSE(*receive(Buf{'B', 'O', 'O', 'T'}, flow_of(ProtocolType::UDP)));
  EXPECT_TRUE(transport->sent().empty());
  routing->set_flow_domain(RoutingDomain::PublicInternet);

  StartupLock stopped;
  auto r = rt.block_on(
      EnvelopeReceiver(EnvelopeReceiverDeps{&stopped, crypto, routing->table, filter, rpc, hooks, bootstrap, relays,
                                            receipts, std::nullopt, false})
          .on_recv_envelope(testing::shared(envelope("alice", "bob", Buf(5, 1))), flow_of(ProtocolType::TCP)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(hooks->counted.size(), 1u);  // only the request before
}

TEST_F(Receive, ForeignNetworkKeyFailsTheSignature) {
  network_key = NetworkKey(testing::pattern_bytes(32, 3));
  const Flow flow = flow_of(ProtocolType::TCP);
  EXPECT_FALSE(*receive(envelope("alice", "bob", Buf(5, 1)), flow));
  EXPECT_TRUE(ip_punished(flow));
  EXPECT_TRUE(*receive(envelope("alice", "bob", Buf(5, 1), 0, network_key), flow_of(ProtocolType::TCP, 50)));
}

// The send path, into the same node's receive path.
TEST_F(Receive, SentEnvelopeOpensAtTheRecipient) {
  auto carol = routing->add(id("carol"));
  const FilteredNetworkNodeRef target{carol, std::nullopt, std::nullopt, std::nullopt, Sequencing::PreferUnordered};

  // No "ENV0" support recorded yet: nothing is built.
  auto refused = rt.block_on(sender().send_envelope(target, std::nullopt, Buf(10, 1)));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->network_result.is_no_connection());
  EXPECT_EQ(refused->node_contact_method_result, NodeContactMethodResult::no_contact_method());
  EXPECT_TRUE(transport->sent().empty());

  carol->record_envelope_support();
  const Buf body = testing::pattern_bytes(1200);
  auto first = rt.block_on(sender().send_envelope(target, std::nullopt, body));
  auto second = rt.block_on(sender().send_envelope(target, std::nullopt, body));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->network_result.is_value());
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  auto d1 = rt.block_on(EnvelopeENV0::decode_signed(*sent[0].data, *crypto, std::nullopt));
  auto d2 = rt.block_on(EnvelopeENV0::decode_signed(*sent[1].data, *crypto, std::nullopt));
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->sender_id(), id("bob"));
  EXPECT_EQ(d1->recipient_id(), id("carol"));
  EXPECT_LT(d1->timestamp(), d2->timestamp());
  auto opened = rt.block_on(d1->open_body(*sent[0].data, *crypto, key_pair_secret(keys("carol")), std::nullopt));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, body);

  // Too large a body: the build's own cause comes back.
  auto big = rt.block_on(sender().send_envelope(target, std::nullopt, Buf(65338, 0)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string().rfind("envelope failed to encode: ", 0), 0u);
  EXPECT_NE(big.error().to_string().find("envelope size before compression is too large"), std::string::npos);

  // A stopped network sends nothing.
  StartupLock stopped;
  auto not_started =
      rt.block_on(EnvelopeSender(EnvelopeSenderDeps{&stopped, crypto, routing->table, transport, std::nullopt})
                      .send_envelope(target, std::nullopt, body));
  ASSERT_TRUE(not_started);
  EXPECT_TRUE(not_started->network_result.is_no_connection());
  EXPECT_EQ(transport->sent().size(), 2u);
}

// A body made in the sealing job goes out as a given one would; the maker
// runs only for a send that starts, and its failure is the build's.
TEST_F(Receive, ABodyMadeInTheSealingJobIsSentOnlyWhenTheSendStarts) {
  auto carol = routing->add(id("carol"));
  const FilteredNetworkNodeRef target{carol, std::nullopt, std::nullopt, std::nullopt, Sequencing::PreferUnordered};
  const Buf body = testing::pattern_bytes(900);
  std::atomic<int> calls = 0;
  const EnvelopeBodyMaker make = [&](const CryptoSystem&) -> APIResult<Buf> {
    ++calls;
    return body;
  };

  // No "ENV0" support recorded yet, and a stopped network: nothing is made.
  auto refused = rt.block_on(sender().send_envelope(target, std::nullopt, make));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->network_result.is_no_connection());
  carol->record_envelope_support();
  StartupLock stopped;
  auto not_started =
      rt.block_on(EnvelopeSender(EnvelopeSenderDeps{&stopped, crypto, routing->table, transport, std::nullopt})
                      .send_envelope(target, std::nullopt, make));
  ASSERT_TRUE(not_started);
  EXPECT_TRUE(not_started->network_result.is_no_connection());
  EXPECT_EQ(calls.load(), 0);

  auto sent_made = rt.block_on(sender().send_envelope(target, std::nullopt, make));
  ASSERT_TRUE(sent_made);
  EXPECT_TRUE(sent_made->network_result.is_value());
  EXPECT_EQ(calls.load(), 1);
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  auto decoded = rt.block_on(EnvelopeENV0::decode_signed(*sent[0].data, *crypto, std::nullopt));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sender_id(), id("bob"));
  auto opened = rt.block_on(decoded->open_body(*sent[0].data, *crypto, key_pair_secret(keys("carol")), std::nullopt));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, body);

  auto failed = rt.block_on(sender().send_envelope(target, std::nullopt, [](const CryptoSystem&) -> APIResult<Buf> {
    return err(LumerkAPIError::generic("no body"));
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("envelope failed to encode: ", 0), 0u);
  EXPECT_NE(failed.error().to_string().find("no body"), std::string::npos);
  EXPECT_EQ(transport->sent().size(), 1u);
}

}  // namespace
}  // namespace lumerk::receive_test
