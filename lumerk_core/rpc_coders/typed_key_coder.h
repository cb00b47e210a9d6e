// Four-character codes and the coders of typed and bare keys.
//
// A code on the wire is a UInt32 whose most significant byte is the code's
// first character; stored little-endian, its bytes are the characters in
// reverse order ("LMK0" travels as 30 4B 4D 4C). A crypto kind holds its
// characters in reading order, so its wire value is the byte swap of its
// in-memory integer.
//
// The typed-key decoders run inside a wire_boundary (wire_message.h): reading
// a malformed pointer throws there and becomes Protocol.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

// The wire value of a four-character code: fourcc("pUDP") == 0x70554450.
constexpr uint32_t fourcc(const char (&text)[5]) {
  return (uint32_t{static_cast<uint8_t>(text[0])} << 24) | (uint32_t{static_cast<uint8_t>(text[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(text[2])} << 8) | uint32_t{static_cast<uint8_t>(text[3])};
}

constexpr uint32_t crypto_kind_to_wire(CryptoKind kind) {
  const auto& b = kind.bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Any value is a kind; whether it is supported is the caller's question.
constexpr CryptoKind crypto_kind_from_wire(uint32_t code) {
  return CryptoKind({static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                     static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
}

inline capnp::Data::Reader data_of(std::span<const uint8_t> bytes) { return {bytes.data(), bytes.size()}; }
inline std::span<const uint8_t> bytes_of(capnp::Data::Reader data) { return {data.begin(), data.size()}; }

// Writes the kind code, then the value.
template <class Tag>
void encode_typed_key(const Typed<BareBytes<Tag>>& key, wire::TypedKey::Builder builder) {
  builder.setKind(crypto_kind_to_wire(key.kind()));
  builder.setValue(data_of(key.bytes()));
}

template <class Tag>
void encode_bare_key(const BareBytes<Tag>& key, wire::BareKey::Builder builder) {
  builder.setValue(data_of(key.bytes()));
}

// The kind (0 when the data section is short, never checked) and the value
// bytes whatever their length. No value: Ignore "missing value".
template <class T>
RPCResult<T> decode_typed_key(wire::TypedKey::Reader reader) {
  const CryptoKind kind = crypto_kind_from_wire(reader.getKind());
  if (!reader.hasValue()) return err(RPCError::ignore("missing value"));
  return T(kind, typename T::bare_type(bytes_of(reader.getValue())));
}

template <class B>
RPCResult<B> decode_bare_key(wire::BareKey::Reader reader) {
  if (!reader.hasValue()) return err(RPCError::ignore("missing value"));
  return B(bytes_of(reader.getValue()));
}

// The keys of a list in wire order; an entry that fails with Ignore is
// dropped, any other failure fails the list.
template <class T>
RPCResult<std::vector<T>> decode_typed_key_list(capnp::List<wire::TypedKey>::Reader list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (auto entry : list) {
    auto key = decode_typed_key<T>(entry);
    if (key)
      out.push_back(std::move(*key));
    else if (!key.error().is_ignore())
      return err(std::move(key.error()));
  }
  return out;
}

// The keys of a list as a group: a key of a kind already present replaces
// the earlier one; keys of every kind stay.
template <class T>
RPCResult<TypedGroup<T>> decode_typed_key_group(capnp::List<wire::TypedKey>::Reader list) {
  auto keys = decode_typed_key_list<T>(list);
  if (!keys) return err(std::move(keys.error()));
  return TypedGroup<T>::typed_group_from_list(std::move(*keys));
}

}  // namespace lumerk
