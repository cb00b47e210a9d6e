// The interface list on Linux: getifaddrs for interfaces, their flags and
// addresses; one rtnetlink dump of the addresses for their flags and valid
// lifetimes; one of the routes for the default gateways of each interface.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <tuple>

#include "lumerk_tools/network_interfaces_platform.h"

namespace lumerk {
namespace ip = asio::ip;

namespace {

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// A fixed-layout record read from a bounded byte range.
template <class T>
std::optional<T> read_struct(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return out;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Route attributes of a message body: type and payload of each.
void for_each_attr(std::span<const uint8_t> bytes, const std::function<void(uint16_t, std::span<const uint8_t>)>& fn) {
  while (auto a = read_struct<rtattr>(bytes)) {
    if (a->rta_len < sizeof(rtattr) || a->rta_len > bytes.size()) return;
    fn(a->rta_type, bytes.subspan(sizeof(rtattr), a->rta_len - sizeof(rtattr)));
    std::size_t step = std::min(align4(a->rta_len), bytes.size());
    bytes = bytes.subspan(step);
  }
}

std::optional<IpAddr> addr_from(std::span<const uint8_t> bytes, int family) {
  if (family == AF_INET && bytes.size() == 4) {
    ip::address_v4::bytes_type b;
    std::copy_n(bytes.begin(), 4, b.begin());
    return IpAddr(ip::address_v4(b));
  }
  if (family == AF_INET6 && bytes.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy_n(bytes.begin(), 16, b.begin());
    return IpAddr(ip::address_v6(b));
  }
  return std::nullopt;
}

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends a dump request of `type` with `body` and hands every reply message
  // (type, payload) to `fn`.
  template <class Body>
  IoResult<void> dump(uint16_t type, const Body& body,
                      const std::function<void(uint16_t, std::span<const uint8_t>)>& fn) {
    if (fd_ < 0) return err(last_error());
    struct {
      nlmsghdr h;
      Body b;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.b = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return err(last_error());
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(last_error());
      }
      std::span<const uint8_t> rest(buf.data(), static_cast<std::size_t>(n));
      while (auto h = read_struct<nlmsghdr>(rest)) {
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > rest.size()) break;
        auto payload = rest.subspan(sizeof(nlmsghdr), h->nlmsg_len - sizeof(nlmsghdr));
        if (h->nlmsg_seq == seq_) {
          if (h->nlmsg_type == NLMSG_DONE) return {};
          if (h->nlmsg_type == NLMSG_ERROR) {
            auto e = read_struct<nlmsgerr>(payload);
            if (e && e->error != 0) return err(error_code(-e->error, boost::system::system_category()));
            return {};
          }
          fn(h->nlmsg_type, payload);
        }
        rest = rest.subspan(std::min(align4(h->nlmsg_len), rest.size()));
      }
    }
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

std::string index_name(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) ? std::string(name) : std::string();
}

struct AddrInfo {
  AddressFlags flags;
  std::optional<uint32_t> valid_lifetime;
};
using AddrKey = std::tuple<std::string, IpAddr>;  // interface (or label) name, address

IoResult<std::map<AddrKey, AddrInfo>> address_details(Netlink& nl) {
  std::map<AddrKey, AddrInfo> out;
  ifaddrmsg body{};
  body.ifa_family = AF_UNSPEC;
  auto r = nl.dump(RTM_GETADDR, body, [&](uint16_t type, std::span<const uint8_t> payload) {
    if (type != RTM_NEWADDR) return;
    auto m = read_struct<ifaddrmsg>(payload);
    if (!m) return;
    uint32_t flags = m->ifa_flags;
    std::optional<IpAddr> local, address;
    std::string label;
    std::optional<uint32_t> valid;
    for_each_attr(payload.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](uint16_t t, std::span<const uint8_t> v) {
      if (t == IFA_LOCAL) local = addr_from(v, m->ifa_family);
      if (t == IFA_ADDRESS) address = addr_from(v, m->ifa_family);
      if (t == IFA_LABEL)
        label.assign(reinterpret_cast<const char*>(v.data()),
                     strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
      if (t == IFA_FLAGS)
        if (auto f = read_struct<uint32_t>(v)) flags = *f;
      if (t == IFA_CACHEINFO)
        if (auto c = read_struct<ifa_cacheinfo>(v)) valid = c->ifa_valid;
    });
    // IFA_LOCAL is the interface's own address where it differs (the far end
    // of a point-to-point link is IFA_ADDRESS).
    auto own = local ? local : address;
    if (!own) return;
    AddrInfo info;
    info.flags.is_dynamic = !(flags & IFA_F_PERMANENT);
    info.flags.is_temporary = flags & IFA_F_TEMPORARY;
    info.flags.is_preferred = !(flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED | IFA_F_DADFAILED | IFA_F_OPTIMISTIC));
    if (valid && *valid != 0xFFFFFFFFu) info.valid_lifetime = *valid;
    std::string name = label.empty() ? index_name(m->ifa_index) : label;
    out[{name, *own}] = info;
  });
  if (!r) return err(r.error());
  return out;
}

// Default routes of the main table: gateway per interface name.
IoResult<std::multimap<std::string, IpAddr>> default_gateways(Netlink& nl) {
  std::multimap<std::string, IpAddr> out;
  rtmsg body{};
  body.rtm_family = AF_UNSPEC;
  auto r = nl.dump(RTM_GETROUTE, body, [&](uint16_t type, std::span<const uint8_t> payload) {
    if (type != RTM_NEWROUTE) return;
    auto m = read_struct<rtmsg>(payload);
    if (!m || m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) return;
    uint32_t table = m->rtm_table;
    std::optional<IpAddr> gateway;
    std::optional<uint32_t> oif;
    std::vector<std::pair<unsigned, IpAddr>> hops;
    for_each_attr(payload.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](uint16_t t, std::span<const uint8_t> v) {
      if (t == RTA_TABLE)
        if (auto x = read_struct<uint32_t>(v)) table = *x;
      if (t == RTA_GATEWAY) gateway = addr_from(v, m->rtm_family);
      if (t == RTA_OIF) oif = read_struct<uint32_t>(v);
      if (t == RTA_MULTIPATH) {
        while (auto nh = read_struct<rtnexthop>(v)) {
          if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > v.size()) break;
          for_each_attr(v.subspan(sizeof(rtnexthop), nh->rtnh_len - sizeof(rtnexthop)),
                        [&](uint16_t nt, std::span<const uint8_t> nv) {
                          if (nt == RTA_GATEWAY)
                            if (auto g = addr_from(nv, m->rtm_family))
                              hops.emplace_back(static_cast<unsigned>(nh->rtnh_ifindex), *g);
                        });
          v = v.subspan(std::min(align4(nh->rtnh_len), v.size()));
        }
      }
    });
    if (table != RT_TABLE_MAIN) return;
    if (gateway && oif) hops.emplace_back(*oif, *gateway);
    for (const auto& [index, g] : hops) out.emplace(index_name(index), g);
  });
  if (!r) return err(r.error());
  return out;
}

std::optional<IpAddr> sockaddr_to_ip(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return IpAddr(ip::address_v4(ntohl(in.sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return IpAddr(ip::address_v6(b));
  }
  return std::nullopt;
}

}  // namespace

IoResult<std::vector<PlatformAdapter>> network_interfaces_query() {
  Netlink nl;
  auto details = address_details(nl);
  if (!details) return err(details.error());
  auto gateways = default_gateways(nl);
  if (!gateways) return err(gateways.error());

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return err(last_error());
  std::vector<PlatformAdapter> out;
  std::map<std::string, std::size_t> index;  // name -> position in out
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    std::string name = ifa->ifa_name ? ifa->ifa_name : "";
    auto [it, fresh] = index.try_emplace(name, out.size());
    if (fresh) {
      PlatformAdapter ad;
      ad.name = name;
      ad.flags.is_loopback = ifa->ifa_flags & IFF_LOOPBACK;
      ad.flags.is_running = ifa->ifa_flags & IFF_RUNNING;
      ad.flags.is_point_to_point = ifa->ifa_flags & IFF_POINTOPOINT;
      auto [from, to] = gateways->equal_range(name);
      for (auto g = from; g != to; ++g) ad.gateways.push_back(g->second);
      out.push_back(std::move(ad));
    }
    auto addr = sockaddr_to_ip(ifa->ifa_addr);
    if (!addr) continue;
    PlatformAddress pa;
    pa.ip = *addr;
    auto mask = sockaddr_to_ip(ifa->ifa_netmask);
    pa.netmask = mask && mask->is_v4() == addr->is_v4() ? *mask
                 : addr->is_v4()                        ? IpAddr(ip::address_v4::any())
                                                        : IpAddr(ip::address_v6::any());
    if (auto d = details->find({name, *addr}); d != details->end()) {
      pa.flags = d->second.flags;
      pa.valid_lifetime = d->second.valid_lifetime;
    }
    out[it->second].addrs.push_back(std::move(pa));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace lumerk
