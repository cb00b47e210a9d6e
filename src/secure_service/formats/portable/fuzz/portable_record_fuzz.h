// The fuzz check of one portable record (the state or a row) read as a
// document of its own: never crashes, and whatever reads writes back to a
// text that reads to the same record, written the same way again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>

#include "src/secure_service/formats/portable/portable_identity_state.h"

namespace messenger::fuzz {

template <class R>
codec::ReadResult<R> read_portable(std::span<const uint8_t> bytes) {
  if constexpr (std::is_same_v<R, PortableIdentityState>)
    return parse_portable_identity_state(bytes);
  else
    return codec::read_record<R>(bytes);
}

template <class R>
std::string write_portable(const R& record) {
  std::string out;
  if constexpr (std::is_same_v<R, PortableIdentityState>) {
    if (!write_portable_identity_state(record, out)) std::abort();
  } else {
    auto text = codec::write_record(record);
    if (!text) std::abort();
    out = std::move(*text);
  }
  return out;
}

template <class R>
int check_portable_record(const uint8_t* data, std::size_t size) {
  auto record = read_portable<R>(std::span(data, size));
  if (!record) return 0;
  const std::string text = write_portable(*record);
  auto again = read_portable<R>(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *record)) std::abort();
  if (write_portable(*again) != text) std::abort();
  return 0;
}

}  // namespace messenger::fuzz
