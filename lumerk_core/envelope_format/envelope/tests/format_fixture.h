// Shared set-up of the envelope and receipt format tests: the crypto
// component on a small runtime, and the reference key pairs.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing {

inline std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> pattern_bytes(std::size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + (i % 17) * 3 + (i / 251));
  return b;
}

class FormatFixture : public ::testing::Test {
 protected:
  FormatFixture() {
    std::ifstream in(vectors_file("lmk0-crypto.json"));
    vectors_ = nlohmann::json::parse(in);
  }
  ~FormatFixture() override { registry->release_all(); }

  const nlohmann::json& key(const std::string& label) const {
    for (const auto& k : vectors_.at("keys"))
      if (k.at("label") == label) return k;
    throw std::runtime_error("no key " + label);
  }
  PublicKey pub(const std::string& label) const {
    return PublicKey(kCryptoKindLMK0, BarePublicKey(unhex(key(label).at("public_hex"))));
  }
  SecretKey sec(const std::string& label) const {
    return SecretKey(kCryptoKindLMK0, BareSecretKey(unhex(key(label).at("secret_hex"))));
  }
  NodeId id(const std::string& label) const { return NodeId(kCryptoKindLMK0, BareNodeId(pub(label).bytes())); }
  Nonce fixed_nonce() const { return Nonce(unhex(vectors_.at("stream").at(0).at("nonce_hex"))); }

  template <class T>
  T run(Awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  nlohmann::json vectors_;
  Runtime rt{1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
};

}  // namespace lumerk::testing
