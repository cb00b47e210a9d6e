// A "B01T" reply on arbitrary bytes: read, then its peers verified.
// fuzz-flags: -max_len=65536
#include <cstdint>
#include <span>

#include "lumerk_core/network_manager/bootstrap/fuzz/boot_reply_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = lumerk::read_boot_v1_reply(std::span<const uint8_t>(data, size));
  if (answer) lumerk::boot_reply_fuzz::verify_and_check(answer->peers);
  return 0;
}
