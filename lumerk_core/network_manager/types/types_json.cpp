#include "lumerk_core/network_manager/types/types_json.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace lumerk {

using nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw std::invalid_argument(std::move(text)); }

std::string kind_of(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

[[noreturn]] void invalid_type(const json& j, std::string_view expected) {
  fail("invalid type: " + kind_of(j) + ", expected " + std::string(expected));
}

// A record given as an object (by member name) or as an array (by field
// position).
class RecordReader {
 public:
  RecordReader(const json& j, std::string_view name, std::size_t field_count)
      : j_(j), name_(name), count_(field_count) {
    if (!j.is_object() && !j.is_array()) invalid_type(j, "struct " + std::string(name));
    if (j.is_array() && j.size() > field_count)
      fail("invalid length " + std::to_string(j.size()) + ", expected " + length_text());
  }

  const json& field(std::size_t index, std::string_view member) const {
    if (j_.is_object()) {
      auto it = j_.find(std::string(member));
      if (it == j_.end()) fail("missing field `" + std::string(member) + "`");
      return *it;
    }
    if (index >= j_.size()) fail("invalid length " + std::to_string(j_.size()) + ", expected " + length_text());
    return j_[index];
  }

 private:
  std::string length_text() const {
    return "struct " + std::string(name_) + " with " + std::to_string(count_) + (count_ == 1 ? " element" : " elements");
  }
  const json& j_;
  std::string_view name_;
  std::size_t count_;
};

// A unit variant: its name as a string, or an object whose one member is
// the name with the value null.
template <class E, std::size_t N>
E read_unit_enum(const json& j, const std::array<E, N>& values) {
  std::string text;
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    text = j.begin().key();
  } else {
    invalid_type(j, "variant identifier");
  }
  for (E v : values)
    if (to_string(v) == text) return v;
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) expected += (N == 2 ? " or " : ", ");
    expected += "`" + std::string(to_string(values[i])) + "`";
  }
  fail("unknown variant `" + text + "`, expected " + (N == 2 ? "" : "one of ") + expected);
}

std::string read_string(const json& j) {
  if (!j.is_string()) invalid_type(j, "a string");
  return j.get<std::string>();
}

}  // namespace

namespace detail {
void enum_set_json_error(const json& j) {
  if (j.is_number_integer()) fail("invalid value: integer `" + j.dump() + "`, expected u8");
  invalid_type(j, "u8");
}
}  // namespace detail

void to_json(json& j, const Address& a) { j = json{{std::string(to_string(a.address_type())), a.to_string()}}; }

void from_json(const json& j, Address& a) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s == "IPV4" || s == "IPV6") invalid_type(j, "newtype variant");
    fail("unknown variant `" + s + "`, expected `IPV6` or `IPV4`");
  }
  if (!j.is_object()) invalid_type(j, "string or map");
  if (j.size() != 1) fail("invalid value: map, expected map with a single key");
  const auto& key = j.begin().key();
  const auto& value = j.begin().value();
  if (key != "IPV4" && key != "IPV6") fail("unknown variant `" + key + "`, expected `IPV6` or `IPV4`");
  const std::string text = read_string(value);
  auto parsed = Address::parse(text);
  if (key == "IPV4") {
    // Exactly four decimal numbers without leading zeros: the platform
    // parser is stricter than that already except for what it accepts as
    // IPv6, which the family check below refuses.
    if (!parsed || !parsed->is_ipv4()) fail("invalid IPv4 address syntax");
  } else if (!parsed || !parsed->is_ipv6()) {
    fail("invalid IPv6 address syntax");
  }
  a = *parsed;
}

void to_json(json& j, const SocketAddress& a) { j = json{{"address", a.address}, {"port", a.port}}; }

void from_json(const json& j, SocketAddress& a) {
  RecordReader r(j, "SocketAddress", 2);
  const json& address = r.field(0, "address");
  const json& port = r.field(1, "port");
  Address addr;
  from_json(address, addr);
  if (!port.is_number_integer()) invalid_type(port, "u16");
  if (port.is_number_unsigned() ? port.get<uint64_t>() > 65535 : true)
    fail("invalid value: integer `" + port.dump() + "`, expected u16");
  a = SocketAddress{addr, static_cast<uint16_t>(port.get<uint64_t>())};
}

void to_json(json& j, ProtocolType p) { j = std::string(to_string(p)); }
void from_json(const json& j, ProtocolType& p) { p = read_unit_enum(j, kProtocolTypes); }
void to_json(json& j, AddressType t) { j = std::string(to_string(t)); }
void from_json(const json& j, AddressType& t) { t = read_unit_enum(j, kAddressTypes); }
void to_json(json& j, DialInfoClass c) { j = std::string(to_string(c)); }
void from_json(const json& j, DialInfoClass& c) { c = read_unit_enum(j, kDialInfoClasses); }

void to_json(json& j, RoutingDomain d) { j = std::string(to_string(d)); }
void from_json(const json& j, RoutingDomain& d) { d = read_unit_enum(j, kRoutingDomains); }

void to_json(json& j, const DialInfo& d) {
  j = json::object();
  j["kind"] = std::string(to_string(d.protocol_type()));
  j["socket_address"] = d.socket_address();
  if (const auto* r = d.request()) j["request"] = *r;
}

void from_json(const json& j, DialInfo& d) {
  if (!j.is_object() && !j.is_array()) invalid_type(j, "internally tagged enum DialInfo");
  const json* tag = nullptr;
  json rest;
  if (j.is_object()) {
    auto it = j.find("kind");
    if (it == j.end()) fail("missing field `kind`");
    tag = &*it;
    rest = j;
    rest.erase("kind");
  } else {
    if (j.empty()) fail("missing field `kind`");
    tag = &j[0];
    rest = json::array();
    for (std::size_t i = 1; i < j.size(); ++i) rest.push_back(j[i]);
  }
  if (!tag->is_string()) invalid_type(*tag, "variant identifier");
  const ProtocolType kind = read_unit_enum(*tag, kProtocolTypes);
  SocketAddress sa;
  switch (kind) {
    case ProtocolType::UDP: {
      RecordReader r(rest, "DialInfoUDP", 1);
      from_json(r.field(0, "socket_address"), sa);
      d = DialInfo::from_variant(DialInfoUDP{sa});
      return;
    }
    case ProtocolType::TCP: {
      RecordReader r(rest, "DialInfoTCP", 1);
      from_json(r.field(0, "socket_address"), sa);
      d = DialInfo::from_variant(DialInfoTCP{sa});
      return;
    }
    case ProtocolType::WS: {
      RecordReader r(rest, "DialInfoWS", 2);
      from_json(r.field(0, "socket_address"), sa);
      std::string request = read_string(r.field(1, "request"));
      d = DialInfo::from_variant(DialInfoWS{sa, std::move(request)});
      return;
    }
  }
}

void to_json(json& j, const DialInfoDetail& d) { j = json{{"class", d.class_}, {"dial_info", d.dial_info}}; }

void from_json(const json& j, DialInfoDetail& d) {
  RecordReader r(j, "DialInfoDetail", 2);
  DialInfoClass c;
  from_json(r.field(0, "class"), c);
  DialInfo di;
  from_json(r.field(1, "dial_info"), di);
  d = DialInfoDetail{c, std::move(di)};
}

void to_json(json& j, const PeerAddress& a) {
  j = json{{"protocol_type", a.protocol_type}, {"socket_address", a.socket_address}};
}

void from_json(const json& j, PeerAddress& a) {
  RecordReader r(j, "PeerAddress", 2);
  ProtocolType p;
  from_json(r.field(0, "protocol_type"), p);
  SocketAddress sa;
  from_json(r.field(1, "socket_address"), sa);
  a = PeerAddress{p, sa};
}

void to_json(json& j, const Flow& f) {
  j = json{{"remote", f.remote}, {"local", f.local ? json(*f.local) : json(nullptr)}};
}

void from_json(const json& j, Flow& f) {
  RecordReader r(j, "Flow", 2);
  PeerAddress remote;
  from_json(r.field(0, "remote"), remote);
  const json& l = r.field(1, "local");
  std::optional<SocketAddress> local;
  if (!l.is_null()) {
    SocketAddress sa;
    from_json(l, sa);
    local = sa;
  }
  f = Flow{remote, local};
}

void to_json(json& j, const UniqueFlow& f) {
  j = json{{"flow", f.flow}, {"connection_id", f.connection_id ? json(std::to_string(*f.connection_id)) : json(nullptr)}};
}

void from_json(const json& j, UniqueFlow& f) {
  RecordReader r(j, "UniqueFlow", 2);
  Flow flow;
  from_json(r.field(0, "flow"), flow);
  const json& c = r.field(1, "connection_id");
  std::optional<NetworkConnectionId> id;
  if (!c.is_null()) {
    const std::string text = read_string(c);
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
      fail("invalid value: string \"" + text + "\", expected a 64-bit unsigned number");
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) fail("invalid value: string \"" + text + "\", expected a 64-bit unsigned number");
    id = v;
  }
  f = UniqueFlow{flow, id};
}

}  // namespace lumerk
