// Reads arbitrary bytes as a Question message and decodes its detail through
// the message boundary. A detail that decodes must encode, decode again to
// the same record, and encode again to the same bytes.
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lumerk_core/rpc_coders/operations/question_detail.h"
#include "lumerk_core/rpc_coders/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  const OperationDecodeContext context{nullptr, RoutingDomain::PublicInternet};
  const auto decode = [&](wire::Question::Reader r) { return decode_question_detail(context, r); };
  const auto decoded = decode_message<wire::Question>(std::span<const uint8_t>(data, size), decode);
  if (!decoded) return 0;
  if (const auto* command = std::get_if<RPCOperationTransactCommandQ>(&decoded->value)) (void)command->validate();
  const auto encode = [](const RPCQuestionDetail& d) {
    return encode_message<wire::Question>([&](wire::Question::Builder b) { return encode_question_detail(d, b); });
  };
  const auto encoded = encode(*decoded);
  if (!encoded) std::abort();
  const auto again = decode_message<wire::Question>(*encoded, decode);
  if (!again || !(*again == *decoded)) std::abort();
  const auto encoded_again = encode(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();
  return 0;
}
