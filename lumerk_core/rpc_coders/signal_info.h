// The request of a Signal statement: help open a connection to the sender,
// by a UDP hole punch towards one of the sender's dial infos or by
// connecting back to it. Either carries a signed receipt that comes back in
// band once the connection works, and the sender's peer info.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

struct SignalInfo {
  struct HolePunch {
    std::vector<uint8_t> receipt;
    SharedPeerInfo peer_info;
    // The sender's dial info the hole punch should target.
    std::optional<DialInfo> opt_dial_info;
  };
  struct ReverseConnect {
    std::vector<uint8_t> receipt;
    SharedPeerInfo peer_info;
  };
  std::variant<HolePunch, ReverseConnect> value;

  // "HolePunch { receipt: (len 130), peer_info: ..., opt_dial_info: ... }"
  std::string debug_text() const;
  // Peer infos compare by value.
  friend bool operator==(const SignalInfo& a, const SignalInfo& b);
};

// Fills a SignalInfo struct (1, 1).
RPCResult<void> encode_signal_info(const SignalInfo& info, wire::SignalInfo::Builder builder);
// The receipt's length is not looked at here: see validate_signal_info.
RPCResult<SignalInfo> decode_signal_info(const OperationDecodeContext& context, wire::SignalInfo::Reader reader);

// Receipts of RCP0's size bounds (130 to 1380 bytes), and a hole punch's
// dial info one of the peer info's own; all failures are Protocol.
RPCResult<void> validate_signal_info(const SignalInfo& info);

}  // namespace lumerk
