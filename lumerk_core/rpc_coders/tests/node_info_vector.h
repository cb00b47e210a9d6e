// The node info message written by hand from the wire layout: timestamp,
// ENV0, one LMK0 key, the capabilities ROUT and SGNL, outbound {UDP, TCP},
// address types {IPV4}, one Direct UDP dial info (192.0.2.1:5150) and no
// relays. The key's 32 bytes are the caller's (the reference key pair is
// read at run time), so the message can be signed with it.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "lumerk_core/net_base/peers/node_info.h"
#include "lumerk_core/rpc_coders/tests/wire_test_support.h"

namespace lumerk::testing {

inline constexpr Timestamp kVectorTimestamp = 0x0005F3B2C1D0E0F1;

inline std::vector<uint8_t> node_info_vector_bytes(std::span<const uint8_t> key) {
  if (key.size() != 32) throw std::invalid_argument("the vector holds a 32-byte key");
  std::vector<uint8_t> out = hex("00000000 21000000"           // one segment of 33 words
                                 "00000000 01000700"           // w0 root: NodeInfo (1, 7)
                                 "f1e0d0c1 b2f30500"           // w1 timestamp
                                 "19000000 0c000000"           // w2 envelope_support: 1 x UInt32 at w9
                                 "19000000 17000000"           // w3 crypto_info_list: composite of 2 words at w10
                                 "35000000 14000000"           // w4 capabilities: 2 x UInt32 at w18
                                 "35000000 14000000"           // w5 outbound_protocols: 2 x UInt32 at w19
                                 "35000000 0c000000"           // w6 address_types: 1 x UInt32 at w20
                                 "35000000 17000000"           // w7 dial_info_detail_list: composite of 2 words at w21
                                 "5d000000 07000000"           // w8 relay_info_list: composite of 0 words at w32
                                 "30564e45 00000000"           // w9 "ENV0"
                                 "04000000 01000100"           // w10 tag: 1 element (1, 1)
                                 "304b4d4c 00000000"           // w11 kind "LMK0"
                                 "00000000 00000100"           // w12 detail: CryptoInfoLMK0 (0, 1) at w13
                                 "01000000 02010000");         // w13 public_key: 32 bytes at w14
  out.insert(out.end(), key.begin(), key.end());               // w14..w17
  const std::vector<uint8_t> tail = hex("54554f52 4c4e4753"    // w18 "ROUT", "SGNL"
                                        "50445570 50435470"    // w19 "pUDP", "pTCP"
                                        "34567069 00000000"    // w20 "ipV4"
                                        "04000000 01000100"    // w21 tag: 1 element (1, 1)
                                        "44636964 00000000"    // w22 class "dicD"
                                        "00000000 01000100"    // w23 dial_info: DialInfo (1, 1) at w24
                                        "50445570 00000000"    // w24 "pUDP"
                                        "00000000 00000100"    // w25 detail: DialInfoUDP (0, 1) at w26
                                        "00000000 01000100"    // w26 socket_address: (1, 1) at w27
                                        "1e140000 00000000"    // w27 port 5150
                                        "00000000 01000100"    // w28 address: Address (1, 1) at w29
                                        "34567069 00000000"    // w29 "ipV4"
                                        "00000000 01000000"    // w30 AddressIPV4 (1, 0) at w31
                                        "010200c0 00000000"    // w31 192.0.2.1
                                        "00000000 02000400");  // w32 tag: 0 elements (2, 4)
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

inline NodeInfo node_info_vector_value(std::span<const uint8_t> key) {
  const SocketAddress sa{Address::ipv4({192, 0, 2, 1}), 5150};
  return NodeInfo::create(kVectorTimestamp, {EnvelopeVersion{'E', 'N', 'V', '0'}},
                          {CryptoInfo::lmk0(BarePublicKey(key))},
                          {Capability::from_chars("ROUT"), Capability::from_chars("SGNL")},
                          ProtocolTypeSet{ProtocolType::UDP, ProtocolType::TCP}, AddressTypeSet{AddressType::IPV4},
                          {DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(sa)}}, {});
}

}  // namespace lumerk::testing
