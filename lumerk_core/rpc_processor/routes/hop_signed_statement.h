// The Route statement a private-route hop passes on with its own signature
// over the routed data. The statement is encoded where the hop runs, with a
// stand-in of a signature's length (random bytes) where the hop's signature
// goes; the job that signs then only writes the signature over it. The
// bytes are those of the statement encoded with the signature itself: a
// signature is a Data value of fixed length, so the stand-in takes its
// place byte for byte. Should the stand-in's bytes show up anywhere else in
// the encoding, the signing job encodes the signed statement whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lumerk_core/crypto/crypto_system/crypto_system.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

class HopSignedStatement {
 public:
  // `operation` is a Route statement whose routed operation holds fewer
  // than the most signatures; Internal otherwise, or when it does not
  // encode.
  static RPCResult<HopSignedStatement> encode(RPCOperation operation, const CryptoSystem& system);
  // The same with a given stand-in (tests).
  static RPCResult<HopSignedStatement> encode_with_stand_in(RPCOperation operation, Signature stand_in);

  // The length of the statement's bytes.
  std::size_t size() const { return bytes_.size(); }
  // Whether the signature is written in place (else the statement is
  // encoded again when signed).
  bool signs_in_place() const { return at_.has_value(); }

  // The statement's bytes with this node's signature over the routed data;
  // the bytes are handed over, so it is called once.
  RPCResult<std::vector<uint8_t>> sign(const CryptoSystem& system, const PublicKey& key, const SecretKey& secret) &&;

 private:
  HopSignedStatement(RPCOperation operation, std::vector<uint8_t> bytes, std::optional<std::size_t> at)
      : operation_(std::move(operation)), bytes_(std::move(bytes)), at_(at) {}

  // The statement with the stand-in as its routed operation's last signature.
  RPCOperation operation_;
  std::vector<uint8_t> bytes_;
  std::optional<std::size_t> at_;
};

// The bytes the send path hands the network for an unsigned operation:
// the operation encoded, inside an unsigned signed-operation message.
RPCResult<std::vector<uint8_t>> unsigned_operation_bytes(const RPCOperation& operation);

}  // namespace lumerk
