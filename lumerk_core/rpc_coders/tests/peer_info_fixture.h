// Set-up of the tests that decode peer infos: the real Crypto component and
// a routing table double in one component directory, the reference key pair
// "alice" read from the LMK0 vectors, and peer infos signed with it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/tests/node_info_vector.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing {

class PeerInfoFixture : public ::testing::Test {
 protected:
  PeerInfoFixture() {
    std::ifstream in(vectors_file("lmk0-crypto.json"));
    const auto vectors = nlohmann::json::parse(in);
    for (const auto& k : vectors.at("keys")) {
      if (k.at("label") != "alice") continue;
      public_key = PublicKey(kCryptoKindLMK0, BarePublicKey(hex(k.at("public_hex").get<std::string>())));
      secret_key = SecretKey(kCryptoKindLMK0, BareSecretKey(hex(k.at("secret_hex").get<std::string>())));
    }
    registry->register_component<PeerInfoRoutingTable>(routing);
  }
  ~PeerInfoFixture() override { registry->release_all(); }

  OperationDecodeContext context(RoutingDomain received_in = RoutingDomain::PublicInternet) const {
    return OperationDecodeContext{registry, received_in};
  }

  // The hand-made node info message over the reference public key.
  std::vector<uint8_t> vector_message() const { return node_info_vector_bytes(public_key.bytes()); }
  NodeInfo vector_node_info() const { return node_info_vector_value(public_key.bytes()); }

  // The reference key's signature through the crypto component.
  Signature sign(const std::vector<uint8_t>& message) const {
    const KeyPair pair = make_key_pair(kCryptoKindLMK0, public_key.value(), secret_key.value());
    auto signatures = crypto->generate_signatures(message, std::vector{pair});
    if (!signatures || signatures->size() != 1) throw std::runtime_error("signing failed");
    return signatures->front();
  }

  // The vector node info as the peer info a receiver decodes from it.
  SharedPeerInfo signed_peer_info() const {
    auto unsigned_info = PeerInfo::new_unsigned(*routing, RoutingDomain::PublicInternet, vector_node_info());
    if (!unsigned_info) throw std::runtime_error("no unsigned peer info");
    const auto message = unsigned_info->node_info_message();
    return std::make_shared<const PeerInfo>(unsigned_info->routing_domain(), unsigned_info->node_ids(),
                                            unsigned_info->node_info(), message, std::vector{sign(message)});
  }

  PublicKey public_key{kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32))};
  SecretKey secret_key{kCryptoKindLMK0, BareSecretKey(std::vector<uint8_t>(32))};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  std::shared_ptr<RoutingTableDouble> routing = std::make_shared<RoutingTableDouble>();
};

}  // namespace lumerk::testing
