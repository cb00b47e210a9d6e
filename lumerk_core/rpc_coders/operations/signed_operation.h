// The signed operation: the operation's bytes and, when the sender signs
// it, the signer's public key and a signature over the recipient's public
// key and those bytes. A copy replayed to another node or route fails the
// check there, since the recipient's key is part of what was signed.
//
// The signed bytes are the four characters of the recipient key's crypto
// kind in reading order ("LMK0", not the wire's byte-swapped code), the
// key's bytes, then the operation bytes. Only LMK0 signers are accepted.
//
// On the wire a signed operation is the root SignedOperation struct (0 data
// words, 3 pointers) of its own message: the operation bytes as Data at
// pointer 0, the signer and the signature as typed keys at pointers 1 and 2
// (both null when unsigned).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// Who signs, and for whom: the signing key pair and the public key of the
// recipient (a node, or a private route) the operation is addressed to.
struct OperationSigner {
  KeyPair key_pair;
  PublicKey target_key;
};

struct OperationSignature {
  PublicKey signer;
  Signature signature;
  friend bool operator==(const OperationSignature&, const OperationSignature&) = default;
};

// 4 + key length + |operation_data| bytes: kind characters, key, data.
std::vector<uint8_t> signed_operation_bytes(const PublicKey& target_key, std::span<const uint8_t> operation_data);

class SignedOperation {
 public:
  SignedOperation(std::shared_ptr<const std::vector<uint8_t>> operation_data,
                  std::optional<OperationSignature> opt_signature)
      : operation_data_(std::move(operation_data)), opt_signature_(std::move(opt_signature)) {}

  // The operation's bytes, signed on the CPU pool when a signer is given.
  // The operation's encoding error unchanged; a key pair of another kind
  // than LMK0: Protocol "unsupported cryptosystem"; a failure of the crypto
  // system: Protocol with the error's text.
  static Awaitable<RPCResult<SignedOperation>> sign(const RPCOperation& operation,
                                                    std::optional<OperationSigner> opt_signer, const Crypto& crypto);

  // Succeeds at once, touching no crypto, when unsigned. Otherwise checks
  // the signature on the CPU pool: a signer of another kind than LMK0:
  // Protocol "unsupported cryptosystem"; a key or signature the crypto
  // system refuses: Protocol with its error's text; a signature that does
  // not match: Protocol "failed to validate signer signature".
  Awaitable<RPCResult<void>> verify(PublicKey target_key, const CryptoSystemGuard& crypto_system) const;
  // The same check on the calling thread, for callers already on the pool.
  RPCResult<void> verify_here(const PublicKey& target_key, const CryptoSystem& crypto_system) const;

  const std::vector<uint8_t>& operation_data() const { return *operation_data_; }
  const std::shared_ptr<const std::vector<uint8_t>>& shared_operation_data() const { return operation_data_; }
  const std::optional<OperationSignature>& opt_signature() const { return opt_signature_; }

  friend bool operator==(const SignedOperation& a, const SignedOperation& b) {
    return a.operation_data() == b.operation_data() && a.opt_signature_ == b.opt_signature_;
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> operation_data_;
  std::optional<OperationSignature> opt_signature_;
};

// Cannot fail.
void encode_signed_operation(const SignedOperation& signed_operation, wire::SignedOperation::Builder builder);
// No operation data: Ignore "missing operation_data". No signer: unsigned
// (a signature alone is not read). A signer without a signature: Ignore
// "missing signature". Kinds and lengths are left to verify. Runs inside a
// wire_boundary (wire_message.h).
RPCResult<SignedOperation> decode_signed_operation(wire::SignedOperation::Reader reader);

// The signed operation as the bytes of its own single-segment message, and
// back (any framing, the derived reader limits).
RPCResult<std::vector<uint8_t>> encode_signed_operation_bytes(const SignedOperation& signed_operation);
RPCResult<SignedOperation> decode_signed_operation_bytes(std::span<const uint8_t> bytes);

}  // namespace lumerk
