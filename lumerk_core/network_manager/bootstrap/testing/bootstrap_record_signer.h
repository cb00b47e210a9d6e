// Writes signed version-1 bootstrap record texts as a bootstrap operator
// would, with the node's own LMK0 signer, for tests that serve them from a
// DNS server. Test code only: the product reads records and never writes
// one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/crypto/crypto.h"

namespace lumerk::testing {

// The fields of one record, as they stand in the text.
struct V1RecordFields {
  std::string envelopes = "ENV0";
  std::string public_keys;  // ","-separated key texts
  std::string host;
  std::string dial_infos;  // ","-separated short forms
  std::string timestamp = "1700000000";
  std::vector<std::string> extra;
};

// "1|envelopes|keys|host|dial infos|timestamp|extra...|": everything the
// signature covers.
inline std::string v1_record_body(const V1RecordFields& f) {
  std::string body = "1|" + f.envelopes + "|" + f.public_keys + "|" + f.host + "|" + f.dial_infos + "|" + f.timestamp +
                     "|";
  for (const auto& e : f.extra) body += e + "|";
  return body;
}

class BootstrapRecordSigner {
 public:
  // A fresh LMK0 key pair of `crypto`'s system.
  explicit BootstrapRecordSigner(const Crypto& crypto)
      : system_(*crypto.get(kCryptoKindLMK0)), pair_(system_->generate_keypair()) {}

  PublicKey public_key() const { return key_pair_public(pair_); }

  // `body` with this signer's signature over exactly its bytes appended,
  // in the typed text form ("LMK0:" and base64url).
  std::string sign(std::string_view body) const {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto signature = system_->sign(key_pair_public(pair_), key_pair_secret(pair_), bytes);
    return std::string(body) + signature.value().to_string();
  }
  std::string record(const V1RecordFields& fields) const { return sign(v1_record_body(fields)); }

 private:
  CryptoSystemGuard system_;
  KeyPair pair_;
};

// A fresh LMK0 public key of a node, as a bare record key text.
inline std::string fresh_node_key_text(const Crypto& crypto) {
  return key_pair_public((*crypto.get(kCryptoKindLMK0))->generate_keypair()).value().to_string();
}

}  // namespace lumerk::testing
