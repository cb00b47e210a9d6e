// JSON forms of the addressing types, as stored and exchanged inside node
// descriptions:
//   Address        {"IPV4":"192.0.2.7"} or {"IPV6":"2001:db8::7"}
//   SocketAddress  {"address":Address,"port":5150}
//   DialInfo       {"kind":"UDP"|"TCP","socket_address":...}
//                  {"kind":"WS","socket_address":...,"request":"..."}
//   DialInfoDetail {"class":"Direct","dial_info":DialInfo}
//   enumerations   their names ("UDP", "IPV6", "Mapped", "PublicInternet")
//   sets           one number, bit n = the value n
//   PeerAddress, Flow, UniqueFlow: records with their field names.
// Readers take a record as an object (members in any order, unknown members
// ignored) or as an array of its fields in order; a dial info's "kind" may
// stand anywhere. Bad input throws std::invalid_argument (deserialize_json
// turns it into a ParseError).
#pragma once

#include <nlohmann/json.hpp>

#include "lumerk_core/network_manager/types/address.h"
#include "lumerk_core/network_manager/types/dial_info.h"
#include "lumerk_core/network_manager/types/protocol_type.h"
#include "lumerk_core/network_manager/types/routing_domain.h"

namespace lumerk {

void to_json(nlohmann::json& j, const Address& a);
void from_json(const nlohmann::json& j, Address& a);
void to_json(nlohmann::json& j, const SocketAddress& a);
void from_json(const nlohmann::json& j, SocketAddress& a);
void to_json(nlohmann::json& j, ProtocolType p);
void from_json(const nlohmann::json& j, ProtocolType& p);
void to_json(nlohmann::json& j, AddressType t);
void from_json(const nlohmann::json& j, AddressType& t);
void to_json(nlohmann::json& j, DialInfoClass c);
void from_json(const nlohmann::json& j, DialInfoClass& c);
void to_json(nlohmann::json& j, RoutingDomain d);
void from_json(const nlohmann::json& j, RoutingDomain& d);
void to_json(nlohmann::json& j, const DialInfo& d);
void from_json(const nlohmann::json& j, DialInfo& d);
void to_json(nlohmann::json& j, const DialInfoDetail& d);
void from_json(const nlohmann::json& j, DialInfoDetail& d);
void to_json(nlohmann::json& j, const PeerAddress& a);
void from_json(const nlohmann::json& j, PeerAddress& a);
void to_json(nlohmann::json& j, const Flow& f);
void from_json(const nlohmann::json& j, Flow& f);
void to_json(nlohmann::json& j, const UniqueFlow& f);
void from_json(const nlohmann::json& j, UniqueFlow& f);

namespace detail {
[[noreturn]] void enum_set_json_error(const nlohmann::json& j);
}

template <class E, uint8_t AllBits>
void to_json(nlohmann::json& j, const EnumSet<E, AllBits>& s) {
  j = s.bits();
}
// Any integer 0..255; bits that name no value are dropped.
template <class E, uint8_t AllBits>
void from_json(const nlohmann::json& j, EnumSet<E, AllBits>& s) {
  if (!j.is_number_unsigned() || j.get<uint64_t>() > 255) detail::enum_set_json_error(j);
  s = EnumSet<E, AllBits>::from_bits(static_cast<uint8_t>(j.get<uint64_t>()));
}

}  // namespace lumerk
