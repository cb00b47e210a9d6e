// Bootstrap record texts of both versions on arbitrary text, with a
// converter whose host names resolve nowhere (IP hosts still give dial
// info) and no signing keys, so any well-formed signature is taken. An
// accepted record holds what its parser promises: sorted envelope versions
// without repeats, Direct dial info only, 32-byte LMK0 keys, and a
// timestamp exactly in version 1.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_core/network_manager/bootstrap/bootstrap_record.h"

using namespace lumerk;

namespace {
std::optional<std::vector<SocketAddress>> resolve_nothing(std::string_view) { return std::nullopt; }

void check(const BootstrapRecord& r, bool v1) {
  const auto& versions = r.envelope_support();
  if (!std::is_sorted(versions.begin(), versions.end())) std::abort();
  if (std::adjacent_find(versions.begin(), versions.end()) != versions.end()) std::abort();
  if (r.dial_info_details().empty()) std::abort();
  for (const auto& d : r.dial_info_details())
    if (d.class_ != DialInfoClass::Direct) std::abort();
  for (const auto& k : r.public_keys())
    if (k.kind() == kCryptoKindLMK0 && k.bytes().size() != 32) std::abort();
  if (r.timestamp_secs().has_value() != v1) std::abort();
  if (!v1 && !r.extra().empty()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const StandardDialInfoConverter converter(ResolverConfig{}, HostResolver(&resolve_nothing));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v0 = BootstrapRecord::from_txt_v0(converter, text);
  if (v0 && *v0) check(**v0, false);
  auto v1 = BootstrapRecord::from_txt_v1(converter, text, {}, nullptr);
  if (v1 && *v1) check(**v1, true);
  // One parser at most takes a text.
  if (v0 && *v0 && v1 && *v1) std::abort();
  return 0;
}
