// Reads arbitrary bytes as a Statement message and decodes its detail
// through the message boundary, with the real Crypto component and a
// routing table that takes a node info in every routing domain (Signal and
// Route statements carry peer infos). A detail that decodes is validated,
// must encode, decode again to the same record, and encode again to the
// same bytes.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/rpc_coders/operations/statement_detail.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"
#include "lumerk_core/rpc_coders/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const auto decode = [](wire::Statement::Reader r) { return decode_statement(testing::fuzz_decode_context(), r); };
  const auto decoded = decode_message<wire::Statement>(std::span<const uint8_t>(data, size), decode);
  if (!decoded) return 0;
  (void)validate_statement(*decoded);
  const auto encode = [](const RPCStatementDetail& d) {
    return encode_message<wire::Statement>([&](wire::Statement::Builder b) { return encode_statement(d, b); });
  };
  const auto encoded = encode(*decoded);
  if (!encoded) std::abort();
  const auto again = decode_message<wire::Statement>(*encoded, decode);
  if (!again || !(*again == *decoded)) std::abort();
  const auto encoded_again = encode(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
