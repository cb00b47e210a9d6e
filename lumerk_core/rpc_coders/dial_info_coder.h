// Coders of dial info and dial info detail. The protocol code in the data
// section picks the detail struct behind pointer 0 (DialInfoUDP, DialInfoTCP
// or DialInfoWS); the WS detail carries the whole "ws://" URL.
//
// Decoding never resolves a host: a WS dial info is checked only by
// DialInfo::try_ws against its socket address.
#pragma once

#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

RPCResult<void> encode_dial_info(const DialInfo& dial_info, wire::DialInfo::Builder builder);
RPCResult<DialInfo> decode_dial_info(wire::DialInfo::Reader reader);

// The dial info at pointer 0, then the class code.
RPCResult<void> encode_dial_info_detail(const DialInfoDetail& detail, wire::DialInfoDetail::Builder builder);
// The dial info is decoded (and its failure returned) before the class is
// looked at.
RPCResult<DialInfoDetail> decode_dial_info_detail(wire::DialInfoDetail::Reader reader);

}  // namespace lumerk
