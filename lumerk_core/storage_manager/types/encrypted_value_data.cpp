#include "lumerk_core/storage_manager/types/encrypted_value_data.h"

#include <type_traits>
#include <utility>

#include "lumerk_core/crypto/byte_text.h"
#include "lumerk_core/rpc_processor/coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_processor/coders/signed_value_coder.h"
#include "lumerk_core/rpc_processor/coders/typed_key_coder.h"
#include "lumerk_core/rpc_processor/coders/wire_message.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

inline constexpr std::size_t kDebugDataBytes = 64;

// Runs `read` on the root of a blob that was checked when its value came
// into existence; a failure to read it anyway is a broken invariant.
template <class F>
auto read_blob(const std::vector<uint8_t>& blob, F&& read) {
  using T = std::invoke_result_t<F, wire::ValueData::Reader>;
  return unwrap_or_log(wire_boundary([&]() -> RPCResult<T> {
    detail::ReadMessage message(blob);
    return read(message.reader().getRoot<wire::ValueData>());
  }));
}

}  // namespace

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
  return EncryptedValueData(std::move(*blob));
}

RPCResult<EncryptedValueData> EncryptedValueData::from_blob(std::vector<uint8_t> blob) {
  if (auto checked = decode_value_data_message(blob); !checked) return err(std::move(checked.error()));
  // The message check leaves the writer's key bytes alone; the writer
  // accessor reads them, so they are checked here too.
  auto key = decode_message<wire::ValueData>(blob, [](wire::ValueData::Reader root) -> RPCResult<void> {
    (void)root.getWriter().getValue();
    return {};
  });
  if (!key) return err(std::move(key.error()));
  return EncryptedValueData(std::move(blob));
}

std::optional<ValueSeqNum> EncryptedValueData::seq() const {
  const ValueSeqNum seq = read_blob(*blob_, [](wire::ValueData::Reader r) { return r.getSeq(); });
  if (seq == kNoValueSeqNum) return std::nullopt;
  return seq;
}

std::vector<uint8_t> EncryptedValueData::data() const {
  return read_blob(*blob_, [](wire::ValueData::Reader r) {
    const auto bytes = bytes_of(r.getData());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  });
}

std::size_t EncryptedValueData::data_size() const {
  return read_blob(*blob_, [](wire::ValueData::Reader r) -> std::size_t { return r.getData().size(); });
}

PublicKey EncryptedValueData::writer() const {
  return read_blob(*blob_, [](wire::ValueData::Reader r) {
    const auto w = r.getWriter();
    return PublicKey(crypto_kind_from_wire(w.getKind()), BarePublicKey(bytes_of(w.getValue())));
  });
}

std::optional<Nonce> EncryptedValueData::nonce() const {
  return read_blob(*blob_, [](wire::ValueData::Reader r) -> std::optional<Nonce> {
    if (!r.hasNonce()) return std::nullopt;
    return Nonce(bytes_of(r.getNonce().getValue()));
  });
}

std::string EncryptedValueData::debug_text() const {
  const auto n = nonce();
  const auto s = seq();
  return "EncryptedValueData { seq: " + (s ? std::to_string(*s) : std::string("None")) +
         ", data: " + format_hex_bytes(data(), kDebugDataBytes) + ", writer: " + writer().to_string() +
         ", nonce: " + (n ? n->debug_text() : std::string("None")) + " }";
}

}  // namespace lumerk
