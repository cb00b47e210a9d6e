#include "lumerk_tools/network_interfaces.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <tuple>

#include "lumerk_tools/network_interfaces_platform.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/socket_tools.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {
namespace ip = asio::ip;

bool Ifv4Addr::operator<(const Ifv4Addr& o) const {
  return std::tie(ip, netmask, broadcast) < std::tie(o.ip, o.netmask, o.broadcast);
}
bool Ifv6Addr::operator<(const Ifv6Addr& o) const {
  return std::tie(ip, netmask, broadcast) < std::tie(o.ip, o.netmask, o.broadcast);
}

IpAddr if_addr_ip(const IfAddr& a) {
  return std::visit([](const auto& x) { return IpAddr(x.ip); }, a);
}
IpAddr if_addr_netmask(const IfAddr& a) {
  return std::visit([](const auto& x) { return IpAddr(x.netmask); }, a);
}

namespace {
// The prefix length of a mask of leading ones, or nothing.
template <std::size_t N>
std::optional<unsigned> prefix_of(const std::array<unsigned char, N>& mask) {
  unsigned ones = 0;
  bool in_zeros = false;
  for (unsigned char b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b >> bit) & 1;
      if (set && in_zeros) return std::nullopt;
      if (set)
        ++ones;
      else
        in_zeros = true;
    }
  }
  return ones;
}

template <std::size_t N>
std::array<unsigned char, N> mask_of(unsigned prefix) {
  std::array<unsigned char, N> m{};
  for (unsigned i = 0; i < N * 8 && i < prefix; ++i) m[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return m;
}

template <class A>
A and_mask(const A& a, const A& m) {
  auto x = a.to_bytes();
  auto y = m.to_bytes();
  for (std::size_t i = 0; i < x.size(); ++i) x[i] &= y[i];
  return A(x);
}

bool in_v4(const ip::address_v4& a, uint32_t net, unsigned prefix) {
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == (net & mask);
}
}  // namespace

std::string to_string(const IfAddr& a) {
  return std::visit(
      [](const auto& x) {
        auto p = prefix_of(x.netmask.to_bytes());
        if (p) return fmt::format("{}/{}", x.ip.to_string(), *p);
        return fmt::format("{}/(invalid netmask={})", x.ip.to_string(), x.netmask.to_string());
      },
      a);
}

IfAddr network_address_of(const IfAddr& a) {
  return std::visit(
      [](auto x) -> IfAddr {
        x.ip = and_mask(x.ip, x.netmask);
        return x;
      },
      a);
}

bool ipv4_is_private(const ip::address_v4& a) {
  return in_v4(a, 0x0A000000, 8) || in_v4(a, 0xAC100000, 12) || in_v4(a, 0xC0A80000, 16);
}

bool ipv4_is_global(const ip::address_v4& a) {
  uint32_t v = a.to_uint();
  if (v == 0xC0000009 || v == 0xC000000A) return true;  // 192.0.0.9, 192.0.0.10
  static constexpr std::pair<uint32_t, unsigned> kNotGlobal[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xF0000000, 4},
  };
  for (auto [net, prefix] : kNotGlobal)
    if (in_v4(a, net, prefix)) return false;
  return true;
}

bool ipv6_is_global(const ip::address_v6& a) {
  auto b = a.to_bytes();
  if (b[0] == 0xFF) return false;                           // ff00::/8
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (a.is_loopback() || a.is_unspecified()) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  return true;
}

bool ip_addr_is_loopback(const IpAddr& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

bool ip_addr_same_network(const IpAddr& a, const IpAddr& b, const IpAddr& netmask) {
  if (a.is_v4() && b.is_v4() && netmask.is_v4())
    return and_mask(a.to_v4(), netmask.to_v4()) == and_mask(b.to_v4(), netmask.to_v4());
  if (a.is_v6() && b.is_v6() && netmask.is_v6())
    return and_mask(a.to_v6(), netmask.to_v6()) == and_mask(b.to_v6(), netmask.to_v6());
  return false;
}

void interface_address_list_push_sorted(std::vector<IpAddr>& list, const IpAddr& addr) {
  list.push_back(addr);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

InterfaceMap build_interface_map(const std::vector<PlatformAdapter>& adapters, uint64_t now_seconds) {
  InterfaceMap map;
  for (const auto& ad : adapters) {
    NetworkInterface ni;
    ni.name = utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(ad.name.data()), ad.name.size()));
    ni.flags = ad.flags;
    for (const auto& pa : ad.addrs) {
      InterfaceAddress ia;
      if (pa.ip.is_v4()) {
        Ifv4Addr v4{pa.ip.to_v4(), pa.netmask.is_v4() ? pa.netmask.to_v4() : ip::address_v4::any(), std::nullopt};
        if (pa.netmask.is_v4() && !pa.netmask.is_unspecified())
          v4.broadcast = ip::address_v4(v4.ip.to_uint() | ~v4.netmask.to_uint());
        ia.if_addr = v4;
      } else {
        // The scope of a link-local address is not part of it here.
        ip::address_v6 a(pa.ip.to_v6().to_bytes());
        ia.if_addr = Ifv6Addr{a, pa.netmask.is_v6() ? ip::address_v6(pa.netmask.to_v6().to_bytes()) : ip::address_v6(),
                              std::nullopt};
      }
      ia.flags = pa.flags;
      if (pa.valid_lifetime) {
        uint64_t sum = now_seconds + *pa.valid_lifetime;
        ia.expiry = sum < now_seconds ? UINT64_MAX : sum;
      }
      ni.addrs.push_back(std::move(ia));
    }
    for (const auto& g : ad.gateways) interface_address_list_push_sorted(ni.gateways, g);
    std::string key = ni.name;
    map.insert_or_assign(std::move(key), std::move(ni));
  }
  return map;
}

void prune_global_addresses(InterfaceMap& map, const std::optional<ip::address_v4>& outbound_v4,
                            const std::optional<ip::address_v6>& outbound_v6) {
  for (auto it = map.begin(); it != map.end();) {
    auto& addrs = it->second.addrs;
    std::erase_if(addrs, [&](const InterfaceAddress& a) {
      if (const auto* v4 = std::get_if<Ifv4Addr>(&a.if_addr))
        return ipv4_is_global(v4->ip) && (!outbound_v4 || *outbound_v4 != v4->ip);
      const auto& v6 = std::get<Ifv6Addr>(a.if_addr);
      return ipv6_is_global(v6.ip) && (!outbound_v6 || ip::address_v6(outbound_v6->to_bytes()) != v6.ip);
    });
    it = addrs.empty() ? map.erase(it) : std::next(it);
  }
}

NetworkInterfaceAddressState make_address_state(const InterfaceMap& map) {
  NetworkInterfaceAddressState s;
  for (const auto& [name, ni] : map) {
    if (!ni.flags.is_running || ni.flags.is_loopback) continue;
    for (const auto& a : ni.addrs) {
      if (a.flags.is_temporary) continue;
      if (const auto* v4 = std::get_if<Ifv4Addr>(&a.if_addr)) {
        if (in_v4(v4->ip, 0xC0000000, 24) || in_v4(v4->ip, 0xA9FE0000, 16) || in_v4(v4->ip, 0x64400000, 10)) continue;
      }
      s.interface_addresses.push_back(a.if_addr);
    }
    s.gateway_addresses.insert(s.gateway_addresses.end(), ni.gateways.begin(), ni.gateways.end());
  }
  std::sort(s.gateway_addresses.begin(), s.gateway_addresses.end());
  s.gateway_addresses.erase(std::unique(s.gateway_addresses.begin(), s.gateway_addresses.end()),
                            s.gateway_addresses.end());
  std::sort(s.interface_addresses.begin(), s.interface_addresses.end());
  s.interface_addresses.erase(std::unique(s.interface_addresses.begin(), s.interface_addresses.end()),
                              s.interface_addresses.end());
  return s;
}

NetworkInterfaces::NetworkInterfaces() : inner_(std::make_shared<Inner>()) {}

bool NetworkInterfaces::apply(InterfaceMap map) const {
  std::lock_guard lock(inner_->mutex);
  bool same = inner_->interfaces == map;
  inner_->interfaces = std::move(map);
  inner_->valid = true;
  if (same) return false;
  auto next = std::make_shared<const NetworkInterfaceAddressState>(make_address_state(inner_->interfaces));
  bool changed = *next != *inner_->state;
  inner_->state = std::move(next);
  return changed;
}

namespace {
IoResult<InterfaceMap> query_and_prune() {
  auto adapters = network_interfaces_query();
  if (!adapters) return err(adapters.error());
  auto map = build_interface_map(*adapters, raw_timestamp() / 1'000'000);
  prune_global_addresses(map, outbound_ipv4_address(), outbound_ipv6_address());
  return map;
}
}  // namespace

Awaitable<IoResult<bool>> NetworkInterfaces::refresh() const {
  auto map = co_await run_blocking("network interfaces query", &query_and_prune);
  if (!map) co_return err(map.error());
  co_return apply(std::move(*map));
}

std::shared_ptr<const NetworkInterfaceAddressState> NetworkInterfaces::address_state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state;
}

AddressFamilyPresence NetworkInterfaces::address_family_presence() const {
  std::lock_guard lock(inner_->mutex);
  AddressFamilyPresence p;
  for (const auto& [name, ni] : inner_->interfaces) {
    if (!ni.flags.is_running || ni.flags.is_loopback) continue;
    for (const auto& a : ni.addrs) {
      if (const auto* v4 = std::get_if<Ifv4Addr>(&a.if_addr)) {
        if (v4->ip.to_bytes()[0] != 127 && !v4->ip.is_unspecified()) p.ipv4 = true;
      } else {
        const auto& v6 = std::get<Ifv6Addr>(a.if_addr).ip;
        if (v6.is_unspecified() || v6.is_loopback()) continue;
        p.ipv6 = true;
        if (ipv6_is_global(v6)) p.global_ipv6 = true;
      }
    }
  }
  return p;
}

InterfaceMap NetworkInterfaces::interfaces() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->interfaces;
}

bool NetworkInterfaces::valid() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->valid;
}

}  // namespace lumerk
