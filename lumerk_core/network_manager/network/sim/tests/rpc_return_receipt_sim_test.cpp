// Return receipts between whole cores on the simulated network: a receipt
// one core issued comes back from another inside a ReturnReceipt statement
// and completes its waiter in the issuer's real receipt manager; the
// handler tells the receipt manager how each receipt came, refuses a
// forged one before it gets there and answers nothing while the network
// is stopped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/rpc_coders/operations/statement_records.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::rpc_return_receipt_sim_test {
namespace {

using testing::SimCore;
using testing::SimCores;

NodeRef known_node(const SimCore& learner, const SimCore& known) {
  return learner.routing_table()->lookup_node_ref(known.node_id()).value().value();
}

std::string outcome_text(const RPCNetworkResult<>& r) { return r ? r->to_string() : r.error().to_string(); }

// Two public cores that know each other: the issuer of receipts and the
// peer that returns them.
struct TwoCores {
  SimCores cores{31};
  SimCore* issuer = cores.add_core();
  SimCore* peer = cores.add_core();

  TwoCores() {
    EXPECT_TRUE(cores.attach_all());
    cores.introduce_all();
  }
  SignedReceipt issue() {
    auto issued = cores.run(issuer->network_manager()->generate_signed_receipt(60'000'000, {}));
    EXPECT_TRUE(issued) << issued.error().to_string();
    return *std::move(issued);
  }
  RPCNetworkResult<> return_to_issuer(std::vector<uint8_t> receipt) {
    Destination to_issuer = Destination::direct(FilteredNodeRef(known_node(*peer, *issuer)));
    return cores.run(peer->rpc()->rpc_call_return_receipt(std::move(to_issuer), std::move(receipt)));
  }
  // The issuer's handler, with the receipt as it came in the header.
  RPCNetworkResult<> handle_at_issuer(std::vector<uint8_t> receipt, RPCMessageHeaderDetail detail) {
    RPCOperation op(
        0x4242, {},
        RPCOperationKind::statement(RPCStatement(RPCStatementDetail{set_return_receipt(std::move(receipt)).value()})));
    RPCMessage msg{MessageHeader{1, 200, std::move(detail)}, std::move(op), std::nullopt, nullptr};
    return cores.run(issuer->rpc()->process_return_receipt(std::move(msg)));
  }
  // A direct header as the issuer gets one from the peer over UDP: the
  // receive path narrows the sender's reference to the flow's protocol and
  // address type.
  RPCMessageHeaderDetailDirect direct_from_peer() const {
    const std::shared_ptr<Crypto> crypto = registry_crypto(issuer->context());
    auto envelope = EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000,
                                         (*crypto->get(kCryptoKindLMK0))->random_nonce(), peer->node_id(),
                                         issuer->node_id());
    return RPCMessageHeaderDetailDirect{
        envelope.value(),
        FilteredNetworkNodeRef{std::make_shared<NodeRef>(known_node(*issuer, *peer)), RoutingDomain::PublicInternet,
                               ProtocolTypeSet{ProtocolType::UDP}, AddressTypeSet{AddressType::IPV4},
                               Sequencing::PreferUnordered},
        Flow{}, RoutingDomain::PublicInternet};
  }
};

PublicKey route_key(uint8_t fill) { return PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, fill))); }

TEST(ReturnReceiptOnSim, AReceiptReturnedInBandCompletesItsWaiterOnce) {
  TwoCores w;
  ASSERT_TRUE(w.issuer && w.peer);
  const SignedReceipt receipt = w.issue();

  EXPECT_EQ(outcome_text(w.return_to_issuer(receipt.bytes)), "Value");
  ASSERT_TRUE(w.cores.run_until([&] { return receipt.waiter.try_get().has_value(); }, 5'000, 10));
  const ReceiptEvent event = *receipt.waiter.try_get();
  EXPECT_EQ(event.kind, ReceiptEvent::Kind::ReturnedInBand);
  ASSERT_NE(event.node.node, nullptr);
  EXPECT_EQ(event.node.node->best_node_id(), w.peer->node_id());

  // Returned again, it matches no record any more: the issuer's worker
  // reports the receipt manager's refusal.
  log::ScopedCapture capture;
  const auto refused = [&] {
    for (const log::Record& r : capture->matching(log::Level::Debug, "network_result"))
      if (r.message.starts_with("Invalid message(receipt not recorded) at ")) return true;
    return false;
  };
  EXPECT_EQ(outcome_text(w.return_to_issuer(receipt.bytes)), "Value");
  EXPECT_TRUE(w.cores.run_until(refused, 5'000, 10));
}

TEST(ReturnReceiptOnSim, TheHandlerTellsTheReceiptManagerHowEachCameBack) {
  TwoCores w;
  ASSERT_TRUE(w.issuer && w.peer);
  const RPCMessageHeaderDetailDirect direct = w.direct_from_peer();
  const SafetySpec spec{std::nullopt, 2, Stability::Reliable, Sequencing::PreferOrdered};
  struct Row {
    const char* name;
    RPCMessageHeaderDetail detail;
    ReceiptEvent::Kind kind;
  };
  const std::vector<Row> rows = {
      {"directly", {direct}, ReceiptEvent::Kind::ReturnedInBand},
      {"over a safety route",
       {RPCMessageHeaderDetailSafetyRouted{direct, route_key(0x70), Sequencing::PreferOrdered, 3}},
       ReceiptEvent::Kind::ReturnedSafety},
      {"over our private route",
       {RPCMessageHeaderDetailPrivateRouted{direct, route_key(0x70), route_key(0x71), spec, 4}},
       ReceiptEvent::Kind::ReturnedPrivate},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SignedReceipt receipt = w.issue();
    EXPECT_EQ(outcome_text(w.handle_at_issuer(receipt.bytes, row.detail)), "Value");
    const std::optional<ReceiptEvent> event = receipt.waiter.try_get();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, row.kind);
    if (row.kind == ReceiptEvent::Kind::ReturnedInBand) {
      ASSERT_NE(event->node.node, nullptr);
      EXPECT_TRUE(event->node.node->same_entry(known_node(*w.issuer, *w.peer)));
      // With the sender's narrowing: what the receipt's waiter sends next
      // takes the flow the receipt came in on.
      EXPECT_EQ(event->node.to_string(), direct.sender_noderef.to_string());
    } else {
      EXPECT_EQ(event->node.node, nullptr);
    }
    EXPECT_EQ(event->private_route,
              row.kind == ReceiptEvent::Kind::ReturnedPrivate ? std::optional(route_key(0x71)) : std::nullopt);
  }

  // A broken signature: refused with the decode's text, and the receipt
  // manager never sees it (the record still waits for the real one).
  const SignedReceipt receipt = w.issue();
  std::vector<uint8_t> forged = receipt.bytes;
  forged.back() ^= 0x01;
  {
    log::ScopedCapture capture;
    RPCNetworkResult<> refused = w.handle_at_issuer(forged, {direct});
    ASSERT_TRUE(refused) << refused.error().to_string();
    ASSERT_TRUE(refused->is_invalid_message()) << refused->to_string();
    EXPECT_NE(refused->invalid_message_text()->find("signature"), std::string::npos) << refused->to_string();
    for (const log::Record& r : capture->records()) EXPECT_FALSE(r.message.starts_with("<<== RECEIPT")) << r.message;
  }
  EXPECT_FALSE(receipt.waiter.try_get().has_value());
  EXPECT_EQ(outcome_text(w.handle_at_issuer(receipt.bytes, {direct})), "Value");
  ASSERT_TRUE(receipt.waiter.try_get().has_value());

  // With the network stopped nothing is looked at.
  const SignedReceipt late = w.issue();
  ASSERT_TRUE(w.cores.detach(*w.issuer));
  EXPECT_EQ(outcome_text(w.handle_at_issuer(late.bytes, {direct})), "ServiceUnavailable(network is not started)");
}

}  // namespace
}  // namespace lumerk::sim::rpc_return_receipt_sim_test
