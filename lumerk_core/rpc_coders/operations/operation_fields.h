// Pieces that several operation coders share: the subkey range list, byte
// strings, and the kind of a failed rule that ties fields together.
//
// A subkey range list travels as a List(SubkeyRange), one element per range
// of the set in ascending order with its inclusive start and end. A received
// list must already be in that form: each range in order, none reversed,
// none overlapping or touching the previous one's end (a range that begins
// right after the previous one ends is merged with it). The decoders run
// inside a wire_boundary (wire_message.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_core/core_types/values/value_seq_num.h"

namespace lumerk {

// Reads the elements in list order: Protocol "invalid subkey range" for a
// start above its end, Protocol "subkey range out of order or not merged"
// for a start at or below the end of the ranges read so far.
RPCResult<ValueSubkeyRangeSet> decode_subkey_range_list(capnp::List<wire::SubkeyRange>::Reader list);

void fill_subkey_range_list(const ValueSubkeyRangeSet& set, capnp::List<wire::SubkeyRange>::Builder list);

// The `subkeys` list of a member struct: Ignore "missing subkeys" when it
// is absent, Ignore `too_long` for more than `max_ranges` elements (before
// any element is read), then decode_subkey_range_list.
template <class Reader>
RPCResult<ValueSubkeyRangeSet> decode_subkeys_field(Reader reader, std::size_t max_ranges, std::string_view too_long) {
  if (!reader.hasSubkeys()) return err(RPCError::ignore("missing subkeys"));
  const auto list = reader.getSubkeys();
  if (list.size() > max_ranges) return err(RPCError::ignore(too_long));
  return decode_subkey_range_list(list);
}

// Writes the `subkeys` list; a range count beyond 32 bits fails with
// Internal "invalid subkey range list length: ...".
template <class Builder>
RPCResult<void> encode_subkeys_field(const ValueSubkeyRangeSet& set, Builder builder) {
  auto count = count_to_u32(set.ranges().size(), RPCErrorKind::Internal, "invalid subkey range list length");
  if (!count) return err(std::move(count.error()));
  fill_subkey_range_list(set, builder.initSubkeys(*count));
  return {};
}

// The `key` of a member struct as a typed key: Ignore `missing` when absent.
template <class Key, class Reader>
RPCResult<Key> decode_key_field(Reader reader, std::string_view missing = "missing key") {
  if (!reader.hasKey()) return err(RPCError::ignore(missing));
  return decode_typed_key<Key>(reader.getKey());
}

inline std::vector<uint8_t> copy_bytes(capnp::Data::Reader data) { return {data.begin(), data.end()}; }

// The subkey field of the transaction operations that names no subkey.
inline constexpr uint32_t kNoSubkey = 0xFFFFFFFF;
inline std::optional<uint32_t> subkey_from_wire(uint32_t value) {
  return value == kNoSubkey ? std::nullopt : std::optional<uint32_t>(value);
}

// Sequence numbers as they travel: all ones for none.
inline std::vector<std::optional<ValueSeqNum>> seqs_from_wire(const std::vector<uint32_t>& values) {
  std::vector<std::optional<ValueSeqNum>> seqs;
  seqs.reserve(values.size());
  for (const uint32_t v : values) seqs.push_back(v == kNoValueSeqNum ? std::nullopt : std::optional(v));
  return seqs;
}

// A record built by its constructor, as the detail union that holds it.
template <class Detail, class Record>
RPCResult<Detail> into_detail(RPCResult<Record> record) {
  if (!record) return err(std::move(record.error()));
  return Detail{std::move(*record)};
}

// A local constructor reports a broken rule between fields as its own
// fault; the same rule broken by a received operation is the sender's, and
// is reported as Protocol with the same text so that it is not logged as
// this node's error.
template <class T>
RPCResult<T> rule_of_received(RPCResult<T> built) {
  if (!built && built.error().kind() == RPCErrorKind::Internal) return err(RPCError::protocol(built.error().message()));
  return built;
}

}  // namespace lumerk
