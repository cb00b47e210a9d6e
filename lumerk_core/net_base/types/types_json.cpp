#include "lumerk_core/net_base/types/types_json.h"

#include <array>
#include <cstdio>

namespace lumerk {

namespace {

// The compressed IPv6 text: lower-case groups without leading zeros, the
// first of the longest runs of two or more zero groups as "::", and an
// IPv4-mapped address as "::ffff:" with its dotted IPv4 text. Only a
// mapped address gets the dotted tail (not "::192.0.2.1").
std::string ipv6_text(const Address& a) {
  if (a.is_ipv4_mapped()) return "::ffff:" + a.to_canonical().to_string();
  const auto b = a.ipv6_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  std::size_t run_at = 8, run_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > run_len) run_at = i, run_len = j - i;
    i = j;
  }
  if (run_len < 2) run_at = 8;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += "::";
      i += run_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char hex[5];
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

// A unit variant of one of the addressing enumerations.
template <class E, std::size_t N>
JsonStatus read_unit_enum(const JsonValue& j, const std::array<E, N>& values, E& out) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = to_string(values[i]);
  auto index = json_read_unit_variant(j, names);
  if (!index) return err(std::move(index.error()));
  out = values[*index];
  return {};
}

constexpr std::array<JsonVariantSpec, 2> kAddressVariants = {JsonVariantSpec{"IPV6", JsonVariantShape::Newtype},
                                                             JsonVariantSpec{"IPV4", JsonVariantShape::Newtype}};
constexpr std::array<std::string_view, 2> kSocketAddressFields = {"address", "port"};
constexpr std::array<std::string_view, 1> kDialInfoUdpFields = {"socket_address"};
constexpr std::array<std::string_view, 2> kDialInfoWsFields = {"socket_address", "request"};
constexpr std::array<std::string_view, 2> kDialInfoDetailFields = {"class", "dial_info"};
constexpr std::array<std::string_view, 2> kPeerAddressFields = {"protocol_type", "socket_address"};
constexpr std::array<std::string_view, 2> kFlowFields = {"remote", "local"};
constexpr std::array<std::string_view, 2> kUniqueFlowFields = {"flow", "connection_id"};

}  // namespace

void json_write(JsonWriter& w, const Address& a) {
  json_write_data_variant(w, to_string(a.address_type()), a.is_ipv4() ? a.to_string() : ipv6_text(a));
}

JsonStatus json_read(const JsonValue& j, Address& a) {
  auto variant = json_read_variant(j, kAddressVariants);
  if (!variant) return err(std::move(variant.error()));
  auto text = json_read_as<std::string>(*variant->data);
  if (!text) return err(std::move(text.error()));
  auto parsed = Address::parse(*text);
  if (variant->index == 1) {
    // Exactly four decimal numbers without leading zeros: the platform
    // parser takes no other IPv4 text, and the family check refuses IPv6
    // text. A zone index is refused by Address::parse.
    if (!parsed || !parsed->is_ipv4()) return err(json_error(*variant->data, "invalid IPv4 address syntax"));
  } else if (!parsed || !parsed->is_ipv6()) {
    return err(json_error(*variant->data, "invalid IPv6 address syntax"));
  }
  a = *parsed;
  return {};
}

void json_write(JsonWriter& w, const SocketAddress& a) {
  w.begin_object();
  json_write_field(w, "address", a.address);
  json_write_field(w, "port", a.port);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, SocketAddress& a) {
  auto r = JsonRecordReader::open(j, "SocketAddress", kSocketAddressFields);
  if (!r) return err(std::move(r.error()));
  SocketAddress out;
  LUMERK_JSON_TRY(r->required(0, out.address));
  LUMERK_JSON_TRY(r->required(1, out.port));
  a = out;
  return {};
}

void json_write(JsonWriter& w, ProtocolType p) { json_write_unit_variant(w, to_string(p)); }
JsonStatus json_read(const JsonValue& j, ProtocolType& p) { return read_unit_enum(j, kProtocolTypes, p); }
void json_write(JsonWriter& w, AddressType t) { json_write_unit_variant(w, to_string(t)); }
JsonStatus json_read(const JsonValue& j, AddressType& t) { return read_unit_enum(j, kAddressTypes, t); }
void json_write(JsonWriter& w, DialInfoClass c) { json_write_unit_variant(w, to_string(c)); }
JsonStatus json_read(const JsonValue& j, DialInfoClass& c) { return read_unit_enum(j, kDialInfoClasses, c); }
void json_write(JsonWriter& w, RoutingDomain d) { json_write_unit_variant(w, to_string(d)); }
JsonStatus json_read(const JsonValue& j, RoutingDomain& d) { return read_unit_enum(j, kRoutingDomains, d); }

void json_write(JsonWriter& w, const DialInfo& d) {
  w.begin_object();
  json_write_field(w, "kind", to_string(d.protocol_type()));
  json_write_field(w, "socket_address", d.socket_address());
  if (const auto* r = d.request()) json_write_field(w, "request", *r);
  w.end_object();
}

// Internally tagged: the member "kind" (or, in the array form, the first
// element) names the variant; the rest is that variant's record.
JsonStatus json_read(const JsonValue& j, DialInfo& d) {
  if (!j.is_object() && !j.is_array()) return err(json_invalid_type(j, "internally tagged enum DialInfo"));
  const JsonValue* tag = nullptr;
  std::vector<JsonValue> rest;
  if (j.is_object()) {
    for (const auto& member : j.items()) {
      if (member.key() != "kind") {
        rest.push_back(member);
        continue;
      }
      if (tag) return err(json_error(member, "duplicate field `kind`"));
      tag = &member;
    }
    if (!tag) return err(json_error(j, "missing field `kind`"));
  } else {
    if (j.items().empty()) return err(json_error(j, "missing field `kind`"));
    tag = &j.items()[0];
    rest.assign(j.items().begin() + 1, j.items().end());
  }
  if (!tag->is_string()) return err(json_invalid_type(*tag, "variant identifier"));
  ProtocolType kind{};
  LUMERK_JSON_TRY(read_unit_enum(*tag, kProtocolTypes, kind));
  const JsonValue fields = j.is_object() ? JsonValue::object(std::move(rest)) : JsonValue::array(std::move(rest));
  // Failures inside the buffered members point at the dial info's end.
  const auto at_end = [&](JsonStatus s) -> JsonStatus {
    if (!s) return err(JsonError{std::move(s.error().message), j.end_offset()});
    return s;
  };
  const std::string_view name = kind == ProtocolType::UDP   ? "DialInfoUDP"
                                : kind == ProtocolType::TCP ? "DialInfoTCP"
                                                            : "DialInfoWS";
  auto r = JsonRecordReader::open(fields, name,
                                  kind == ProtocolType::WS ? std::span<const std::string_view>(kDialInfoWsFields)
                                                           : std::span<const std::string_view>(kDialInfoUdpFields));
  if (!r) return at_end(err(std::move(r.error())));
  SocketAddress sa;
  LUMERK_JSON_TRY(at_end(r->required(0, sa)));
  switch (kind) {
    case ProtocolType::UDP: d = DialInfo::from_variant(DialInfoUDP{sa}); return {};
    case ProtocolType::TCP: d = DialInfo::from_variant(DialInfoTCP{sa}); return {};
    case ProtocolType::WS: {
      std::string request;
      LUMERK_JSON_TRY(at_end(r->required(1, request)));
      d = DialInfo::from_variant(DialInfoWS{sa, std::move(request)});
      return {};
    }
  }
  return {};
}

void json_write(JsonWriter& w, const DialInfoDetail& d) {
  w.begin_object();
  json_write_field(w, "class", d.class_);
  json_write_field(w, "dial_info", d.dial_info);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, DialInfoDetail& d) {
  auto r = JsonRecordReader::open(j, "DialInfoDetail", kDialInfoDetailFields);
  if (!r) return err(std::move(r.error()));
  DialInfoClass c{};
  LUMERK_JSON_TRY(r->required(0, c));
  DialInfo di;
  LUMERK_JSON_TRY(r->required(1, di));
  d = DialInfoDetail{c, std::move(di)};
  return {};
}

void json_write(JsonWriter& w, const PeerAddress& a) {
  w.begin_object();
  json_write_field(w, "protocol_type", a.protocol_type);
  json_write_field(w, "socket_address", a.socket_address);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, PeerAddress& a) {
  auto r = JsonRecordReader::open(j, "PeerAddress", kPeerAddressFields);
  if (!r) return err(std::move(r.error()));
  ProtocolType p{};
  LUMERK_JSON_TRY(r->required(0, p));
  SocketAddress sa;
  LUMERK_JSON_TRY(r->required(1, sa));
  a = PeerAddress{p, sa};
  return {};
}

void json_write(JsonWriter& w, const Flow& f) {
  w.begin_object();
  json_write_field(w, "remote", f.remote);
  json_write_field(w, "local", f.local);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, Flow& f) {
  auto r = JsonRecordReader::open(j, "Flow", kFlowFields);
  if (!r) return err(std::move(r.error()));
  PeerAddress remote;
  LUMERK_JSON_TRY(r->required(0, remote));
  std::optional<SocketAddress> local;
  LUMERK_JSON_TRY(r->required(1, local));
  f = Flow{remote, local};
  return {};
}

void json_write(JsonWriter& w, const UniqueFlow& f) {
  w.begin_object();
  json_write_field(w, "flow", f.flow);
  json_write_field(w, "connection_id", f.connection_id, json_form::Optional<json_form::U64Text>{});
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, UniqueFlow& f) {
  auto r = JsonRecordReader::open(j, "UniqueFlow", kUniqueFlowFields);
  if (!r) return err(std::move(r.error()));
  Flow flow;
  LUMERK_JSON_TRY(r->required(0, flow));
  std::optional<uint64_t> id;
  LUMERK_JSON_TRY(r->required(1, id, json_form::Optional<json_form::U64Text>{}));
  f = UniqueFlow{flow, id};
  return {};
}

}  // namespace lumerk
