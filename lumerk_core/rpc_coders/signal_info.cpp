#include "lumerk_core/rpc_coders/signal_info.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lumerk_core/envelope_format/receipt/receipt.h"
#include "lumerk_core/rpc_coders/dial_info_coder.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

bool same_peer_info(const SharedPeerInfo& a, const SharedPeerInfo& b) { return a == b || (a && b && *a == *b); }

// The receipt and the peer info, the fields both variants share.
template <class Member>
RPCResult<std::pair<std::vector<uint8_t>, SharedPeerInfo>> decode_common(const OperationDecodeContext& context,
                                                                         Member member) {
  if (!member.hasReceipt()) return err(RPCError::ignore("missing receipt"));
  const auto receipt = bytes_of(member.getReceipt());
  if (!member.hasPeerInfo()) return err(RPCError::ignore("missing peer_info"));
  auto peer_info = decode_peer_info(context, member.getPeerInfo());
  if (!peer_info) return err(std::move(peer_info.error()));
  return std::pair{std::vector<uint8_t>(receipt.begin(), receipt.end()),
                   std::make_shared<const PeerInfo>(std::move(*peer_info))};
}

template <class Member>
RPCResult<void> encode_common(const std::vector<uint8_t>& receipt, const PeerInfo& peer_info, Member member) {
  auto length = count_to_u32(receipt.size(), RPCErrorKind::Protocol, "invalid receipt length in encode_signal_info");
  if (!length) return err(std::move(length.error()));
  member.setReceipt(data_of(receipt));
  return encode_peer_info(peer_info, member.initPeerInfo());
}

RPCResult<void> check_receipt_size(const std::vector<uint8_t>& receipt, const std::string& variant) {
  if (receipt.size() < kMinReceiptSize) return err(RPCError::protocol("SignalInfo " + variant + " receipt too short"));
  if (receipt.size() > kMaxReceiptSize) return err(RPCError::protocol("SignalInfo " + variant + " receipt too long"));
  return {};
}

}  // namespace

std::string SignalInfo::debug_text() const {
  if (const auto* h = std::get_if<HolePunch>(&value))
    return "HolePunch { receipt: (len " + std::to_string(h->receipt.size()) +
           "), peer_info: " + h->peer_info->debug_text() +
           ", opt_dial_info: " + (h->opt_dial_info ? h->opt_dial_info->to_string() : std::string("None")) + " }";
  const auto& r = std::get<ReverseConnect>(value);
  return "ReverseConnect { receipt: (len " + std::to_string(r.receipt.size()) +
         "), peer_info: " + r.peer_info->debug_text() + " }";
}

bool operator==(const SignalInfo& a, const SignalInfo& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* ha = std::get_if<SignalInfo::HolePunch>(&a.value)) {
    const auto& hb = std::get<SignalInfo::HolePunch>(b.value);
    return ha->receipt == hb.receipt && same_peer_info(ha->peer_info, hb.peer_info) &&
           ha->opt_dial_info == hb.opt_dial_info;
  }
  const auto& ra = std::get<SignalInfo::ReverseConnect>(a.value);
  const auto& rb = std::get<SignalInfo::ReverseConnect>(b.value);
  return ra.receipt == rb.receipt && same_peer_info(ra.peer_info, rb.peer_info);
}

RPCResult<void> encode_signal_info(const SignalInfo& info, wire::SignalInfo::Builder builder) {
  if (const auto* r = std::get_if<SignalInfo::ReverseConnect>(&info.value))
    return encode_common(r->receipt, *r->peer_info, builder.initReverseConnect());
  const auto& h = std::get<SignalInfo::HolePunch>(info.value);
  auto member = builder.initHolePunch();
  if (auto common = encode_common(h.receipt, *h.peer_info, member); !common) return common;
  if (h.opt_dial_info) return encode_dial_info(*h.opt_dial_info, member.initDialInfo());
  return {};
}

RPCResult<SignalInfo> decode_signal_info(const OperationDecodeContext& context, wire::SignalInfo::Reader reader) {
  switch (reader.which()) {
    case wire::SignalInfo::HOLE_PUNCH: {
      const auto member = reader.getHolePunch();
      auto common = decode_common(context, member);
      if (!common) return err(std::move(common.error()));
      std::optional<DialInfo> dial_info;
      if (member.hasDialInfo()) {
        auto decoded = decode_dial_info(member.getDialInfo());
        if (!decoded) return err(std::move(decoded.error()));
        dial_info = std::move(*decoded);
      }
      return SignalInfo{
          SignalInfo::HolePunch{std::move(common->first), std::move(common->second), std::move(dial_info)}};
    }
    case wire::SignalInfo::REVERSE_CONNECT: {
      auto common = decode_common(context, reader.getReverseConnect());
      if (!common) return err(std::move(common.error()));
      return SignalInfo{SignalInfo::ReverseConnect{std::move(common->first), std::move(common->second)}};
    }
  }
  return err(RPCError::ignore("not in schema"));
}

RPCResult<void> validate_signal_info(const SignalInfo& info) {
  if (const auto* r = std::get_if<SignalInfo::ReverseConnect>(&info.value))
    return check_receipt_size(r->receipt, "ReverseConnect");
  const auto& h = std::get<SignalInfo::HolePunch>(info.value);
  if (auto size = check_receipt_size(h.receipt, "HolePunch"); !size) return size;
  if (!h.opt_dial_info) return {};
  const auto& details = h.peer_info->node_info().dial_info_detail_list();
  const bool found = std::any_of(details.begin(), details.end(),
                                 [&](const DialInfoDetail& d) { return d.dial_info == *h.opt_dial_info; });
  if (!found) return err(RPCError::protocol("Dial info not found in peer info"));
  return {};
}

}  // namespace lumerk
