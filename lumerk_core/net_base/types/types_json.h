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
// Writers put record members in field order. Readers take a record as an
// object (members in any order, unknown members skipped, a repeated member
// refused) or as an array of its fields in order; a dial info's "kind" may
// stand anywhere.
#pragma once

#include "lumerk_core/core_types/values/json_forms.h"

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"

namespace lumerk {

void json_write(JsonWriter& w, const Address& a);
JsonStatus json_read(const JsonValue& j, Address& a);
void json_write(JsonWriter& w, const SocketAddress& a);
JsonStatus json_read(const JsonValue& j, SocketAddress& a);
void json_write(JsonWriter& w, ProtocolType p);
JsonStatus json_read(const JsonValue& j, ProtocolType& p);
void json_write(JsonWriter& w, AddressType t);
JsonStatus json_read(const JsonValue& j, AddressType& t);
void json_write(JsonWriter& w, DialInfoClass c);
JsonStatus json_read(const JsonValue& j, DialInfoClass& c);
void json_write(JsonWriter& w, RoutingDomain d);
JsonStatus json_read(const JsonValue& j, RoutingDomain& d);
void json_write(JsonWriter& w, const DialInfo& d);
JsonStatus json_read(const JsonValue& j, DialInfo& d);
void json_write(JsonWriter& w, const DialInfoDetail& d);
JsonStatus json_read(const JsonValue& j, DialInfoDetail& d);
void json_write(JsonWriter& w, const PeerAddress& a);
JsonStatus json_read(const JsonValue& j, PeerAddress& a);
void json_write(JsonWriter& w, const Flow& f);
JsonStatus json_read(const JsonValue& j, Flow& f);
void json_write(JsonWriter& w, const UniqueFlow& f);
JsonStatus json_read(const JsonValue& j, UniqueFlow& f);

template <class E, uint8_t AllBits>
void json_write(JsonWriter& w, const EnumSet<E, AllBits>& s) {
  w.u64_value(s.bits());
}
// Any integer 0..255; bits that name no value are dropped.
template <class E, uint8_t AllBits>
JsonStatus json_read(const JsonValue& j, EnumSet<E, AllBits>& s) {
  auto bits = json_read_as<uint8_t>(j);
  if (!bits) return err(std::move(bits.error()));
  s = EnumSet<E, AllBits>::from_bits(*bits);
  return {};
}

}  // namespace lumerk
