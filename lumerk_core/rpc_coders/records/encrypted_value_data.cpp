#include "lumerk_core/rpc_coders/records/encrypted_value_data.h"

#include <cstdint>
#include <utility>

#include "lumerk_core/core_types/byte_text.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

inline constexpr std::size_t kDebugDataBytes = 64;

std::optional<ValueSeqNum> seq_of(wire::ValueData::Reader r) {
  const ValueSeqNum seq = r.getSeq();
  if (seq == kNoValueSeqNum) return std::nullopt;
  return seq;
}

PublicKey writer_of(wire::ValueData::Reader r) {
  const auto w = r.getWriter();
  return PublicKey(crypto_kind_from_wire(w.getKind()), BarePublicKey(bytes_of(w.getValue())));
}

std::optional<Nonce> nonce_of(wire::ValueData::Reader r) {
  if (!r.hasNonce()) return std::nullopt;
  return Nonce(bytes_of(r.getNonce().getValue()));
}

// Where `part` starts in `whole`. The message reader reads a blob in place
// (a vector's buffer is on a word boundary), so every range it gives lies
// in the blob; one that does not is a broken invariant.
std::size_t offset_in(const std::vector<uint8_t>& whole, std::span<const uint8_t> part) {
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  if (at < begin || at - begin > whole.size() || part.size() > whole.size() - (at - begin))
    raise_fatal("value bytes outside their blob");
  return at - begin;
}

}  // namespace

RPCResult<EncryptedValueData> EncryptedValueData::hold(std::vector<uint8_t> blob) {
  // The offset of the value bytes stays right when the blob moves into the
  // held value: a vector's move keeps its buffer.
  auto read = wire_boundary([&]() -> RPCResult<Held> {
    detail::ReadMessage message(blob);
    const wire::ValueData::Reader r = message.reader().getRoot<wire::ValueData>();
    const std::span<const uint8_t> data = bytes_of(r.getData());
    return Held{{}, seq_of(r), data.empty() ? 0 : offset_in(blob, data), data.size(), writer_of(r), nonce_of(r)};
  });
  if (!read) return err(std::move(read.error()));
  read->blob = std::move(blob);
  return EncryptedValueData(std::make_shared<const Held>(std::move(*read)));
}

APIResult<EncryptedValueData> EncryptedValueData::create(std::optional<ValueSeqNum> seq, std::span<const uint8_t> data,
                                                         const PublicKey& writer, const std::optional<Nonce>& nonce) {
  if (!seq || *seq == kNoValueSeqNum) return err(LumerkAPIError::generic("invalid sequence number"));
  if (data.size() > kMaxSubkeyValueSize) return err(LumerkAPIError::generic("invalid size"));
  auto blob = encode_message<wire::ValueData>([&](wire::ValueData::Builder root) -> RPCResult<void> {
    root.setSeq(*seq);
    root.setData(data_of(data));
    encode_typed_key(writer, root.initWriter());
    if (nonce) encode_bare_key(*nonce, root.initNonce());
    return {};
  });
  if (!blob) return err(LumerkAPIError::internal(blob.error().to_string()));
  if (auto checked = decode_value_data_message(*blob); !checked)
    return err(LumerkAPIError::internal(checked.error().message()));
  auto held = hold(std::move(*blob));
  if (!held) return err(LumerkAPIError::internal(held.error().message()));
  return std::move(*held);
}

RPCResult<EncryptedValueData> EncryptedValueData::from_blob(std::vector<uint8_t> blob) {
  if (auto checked = decode_value_data_message(blob); !checked) return err(std::move(checked.error()));
  // The message check leaves the writer's key bytes alone; holding the blob
  // reads them, and refuses a blob whose key does not read as bytes.
  return hold(std::move(blob));
}

std::string EncryptedValueData::debug_text() const {
  const auto n = nonce();
  const auto s = seq();
  return "EncryptedValueData { seq: " + (s ? std::to_string(*s) : std::string("None")) +
         ", data: " + format_hex_bytes(data(), kDebugDataBytes) + ", writer: " + writer().to_string() +
         ", nonce: " + (n ? n->debug_text() : std::string("None")) + " }";
}

}  // namespace lumerk
