// A "BOOT" reply on arbitrary bytes: read, then verified; nothing that is
// kept can lack a signature.
// fuzz-flags: -max_len=65536
#include <cstdint>
#include <span>

#include "lumerk_core/network_manager/bootstrap/fuzz/boot_reply_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peers = lumerk::read_boot_v0_reply(std::span<const uint8_t>(data, size));
  if (peers) lumerk::boot_reply_fuzz::verify_and_check(*peers);
  return 0;
}
