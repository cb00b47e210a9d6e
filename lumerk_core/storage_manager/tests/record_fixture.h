// Set-up of the storage manager's tests of signed values and records: the
// real Crypto component in its own directory, a runtime, the reference key
// pairs "alice", "bob" and "carol" of the LMK0 vectors, and helpers that
// build value blobs, signed values and signed descriptors with them.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing {

class RecordFixture : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;

  RecordFixture() {
    std::ifstream in(vectors_file("lmk0-crypto.json"));
    vectors = nlohmann::json::parse(in);
    alice = vector_pair("alice");
    bob = vector_pair("bob");
    carol = vector_pair("carol");
  }
  ~RecordFixture() override { registry->release_all(); }

  KeyPair vector_pair(const std::string& label) const {
    for (const auto& k : vectors.at("keys"))
      if (k.at("label") == label)
        return make_key_pair(kCryptoKindLMK0, BarePublicKey(hex(k.at("public_hex").get<std::string>())),
                             BareSecretKey(hex(k.at("secret_hex").get<std::string>())));
    throw std::runtime_error("no key " + label);
  }

  static EncryptedValueData blob_of(uint32_t seq, const Bytes& data, const PublicKey& writer,
                                    std::optional<Nonce> nonce = std::nullopt) {
    auto v = EncryptedValueData::create(seq, data, writer, nonce);
    if (!v) throw std::runtime_error(v.error().to_string());
    return *v;
  }

  SignedValueData signed_by(const KeyPair& writer, const EncryptedValueData& value, const PublicKey& owner,
                            uint32_t subkey) {
    auto s = rt.block_on(SignedValueData::sign(value, owner, subkey, writer, cs));
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  }

  SignedValueDescriptor descriptor_of(const KeyPair& owner, const DHTSchema& schema) {
    auto d = rt.block_on(SignedValueDescriptor::sign(owner, schema.compile(), cs));
    if (!d) throw std::runtime_error(d.error().to_string());
    return *d;
  }

  OpaqueRecordKey key_of(const SignedValueDescriptor& d) const {
    return derive_record_key(*cs, d.owner, d.schema_data);
  }

  nlohmann::json vectors;
  KeyPair alice = vector_pair_placeholder();
  KeyPair bob = vector_pair_placeholder();
  KeyPair carol = vector_pair_placeholder();
  Runtime rt{2};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);

 private:
  static KeyPair vector_pair_placeholder() {
    return make_key_pair(kCryptoKindLMK0, BarePublicKey(Bytes(32)), BareSecretKey(Bytes(32)));
  }
};

}  // namespace lumerk::testing
