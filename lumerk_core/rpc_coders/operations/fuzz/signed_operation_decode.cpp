// Reads arbitrary bytes as a received message body: the signed operation is
// read and decoded, verified for a fixed recipient key, and its operation
// decoded (an unsigned one always gets that far), with the real Crypto
// component and a routing table that takes a node info in every routing
// domain. Whatever the input, no step may fail with Internal or
// Unimplemented: a received message is never this node's own fault.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"

namespace {

template <class T>
void check(const lumerk::RPCResult<T>& r) {
  if (r) return;
  const auto kind = r.error().kind();
  if (kind == lumerk::RPCErrorKind::Internal || kind == lumerk::RPCErrorKind::Unimplemented) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const auto& context = testing::fuzz_decode_context();
  static const auto crypto = context.registry->lookup<Crypto>();
  static const CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  static const PublicKey target(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x21)));
  const auto signed_operation = decode_signed_operation_bytes(std::span<const uint8_t>(data, size));
  check(signed_operation);
  if (!signed_operation) return 0;
  const auto verified = signed_operation->verify_here(target, *cs);
  check(verified);
  if (!verified) return 0;
  check(decode_operation_bytes(context, signed_operation->operation_data()));
  return 0;
}
