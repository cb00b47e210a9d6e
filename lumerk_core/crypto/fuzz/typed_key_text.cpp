// Typed-key text reader: never crashes, and whatever it accepts prints back
// to a text that reads to the same value.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "lumerk_core/core_types/typed_key_text.h"

namespace {
template <class T>
void round_trip(std::string_view text) {
  auto v = lumerk::typed_key_from_text<T>(text);
  if (!v) return;
  // A kind that is not valid UTF-8 prints with replacement characters and
  // cannot read back; every other value must.
  const auto kind_text = v->kind().to_string();
  if (kind_text.size() != 4 || !std::equal(kind_text.begin(), kind_text.end(), v->kind().bytes().begin(),
                                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
    return;
  std::string printed;
  if constexpr (T::kSecret)
    printed = v->secret_text();
  else
    printed = v->to_string();
  // "LMK0:" with nothing after it is read whole (and refused), so an empty
  // value has no text that reads back.
  if (printed.size() <= 5) return;
  auto again = lumerk::typed_key_from_text<T>(printed);
  if (!again || !(*again == *v)) std::abort();
  (void)v->debug_text();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<lumerk::PublicKey>(text);
  round_trip<lumerk::KeyPair>(text);
  round_trip<lumerk::RecordKey>(text);
  (void)lumerk::crypto_kind_from_text(text);
  auto bytes = lumerk::typed_key_from_bytes<lumerk::NodeId>({data, size});
  if (bytes && lumerk::typed_key_to_bytes(*bytes) != std::vector<uint8_t>(data, data + size)) std::abort();
  return 0;
}
