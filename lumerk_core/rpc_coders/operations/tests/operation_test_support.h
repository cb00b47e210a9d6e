// Values and coding helpers shared by the question and statement tests:
// keys, signed values and descriptors with fixed bytes, range sets, and the
// detail coders run through the message boundary.
#pragma once

#include <capnp/message.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/core_types/values/dht_value_types.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/operations/question_detail.h"
#include "lumerk_core/rpc_coders/operations/statement_detail.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

namespace lumerk::testing {

inline std::vector<uint8_t> key_bytes() { return hex("01 02 03 04 05 06 07 08"); }
inline OpaqueRecordKey record_key() { return OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(key_bytes())); }
inline HashCoordinate hash_coordinate() {
  return HashCoordinate(kCryptoKindLMK0, BareHashCoordinate(std::vector<uint8_t>(32, 0x33)));
}

inline SignedValueData signed_value(uint32_t seq = 3) {
  const PublicKey writer(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x44)));
  auto value = EncryptedValueData::create(seq, std::vector<uint8_t>{9, 8, 7}, writer, std::nullopt);
  if (!value) throw std::runtime_error("no value");
  return SignedValueData{std::move(*value), Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x55)))};
}

inline SignedValueDescriptor descriptor() {
  return SignedValueDescriptor{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 0x66))),
                               std::vector<uint8_t>{1, 0, 1},
                               Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 0x77)))};
}

// Ranges [first, last] inserted in order.
inline ValueSubkeyRangeSet ranges(std::initializer_list<std::pair<uint32_t, uint32_t>> list) {
  ValueSubkeyRangeSet set;
  for (const auto& [first, last] : list) set.insert(first, last);
  return set;
}

// `n` ranges that do not touch: [0,0], [2,2], ...
inline ValueSubkeyRangeSet separate_ranges(std::size_t n) {
  ValueSubkeyRangeSet set;
  for (uint32_t i = 0; i < n; ++i) set.insert(2 * i, 2 * i);
  return set;
}

template <class T>
T ok(RPCResult<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

inline RPCResult<RPCQuestionDetail> decode_question_bytes(const std::vector<uint8_t>& bytes,
                                                          const OperationDecodeContext& context = {
                                                              nullptr, RoutingDomain::PublicInternet}) {
  return decode_message<wire::Question>(bytes,
                                        [&](wire::Question::Reader r) { return decode_question_detail(context, r); });
}

inline std::vector<uint8_t> encode_question_bytes(const RPCQuestionDetail& detail) {
  return ok(
      encode_message<wire::Question>([&](wire::Question::Builder b) { return encode_question_detail(detail, b); }));
}

inline RPCResult<RPCStatementDetail> decode_statement_bytes(const std::vector<uint8_t>& bytes,
                                                            const OperationDecodeContext& context) {
  return decode_message<wire::Statement>(bytes,
                                         [&](wire::Statement::Reader r) { return decode_statement(context, r); });
}

inline std::vector<uint8_t> encode_statement_bytes(const RPCStatementDetail& detail) {
  return ok(encode_message<wire::Statement>([&](wire::Statement::Builder b) { return encode_statement(detail, b); }));
}

// A library-built message whose root is a `Root` struct filled by `fill`.
template <class Root>
std::vector<uint8_t> built(const std::function<void(typename Root::Builder)>& fill) {
  capnp::MallocMessageBuilder m;
  fill(m.initRoot<Root>());
  return bytes_of(m);
}

// Library-built question and statement messages, for inputs the encoders
// never write.
inline std::vector<uint8_t> question_with(const std::function<void(wire::Question::Detail::Builder)>& fill) {
  return built<wire::Question>([&](wire::Question::Builder b) { fill(b.getDetail()); });
}
inline std::vector<uint8_t> statement_with(const std::function<void(wire::Statement::Detail::Builder)>& fill) {
  return built<wire::Statement>([&](wire::Statement::Builder b) { fill(b.getDetail()); });
}

inline void set_key(wire::TypedKey::Builder b) { encode_typed_key(record_key(), b); }

// The name of what decoded, or the error.
template <class Detail>
std::string text_of(const RPCResult<Detail>& r) {
  return r ? std::string(r->desc()) : r.error().to_string();
}

// Hand-made words: the LMK0 code, and key_bytes() as one word.
inline constexpr uint64_t kLmk0Word = 0x4C4D4B30;
inline constexpr uint64_t kKeyWord = 0x0807060504030201;

inline const DialInfo kDialInfo = DialInfo::udp(SocketAddress{Address::ipv4({192, 0, 2, 1}), 5150});

}  // namespace lumerk::testing
