#include "lumerk_tools/socket_tools.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "lumerk_tools/source_address.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/text_checks.h"
#include "lumerk_tools/timeout.h"

namespace lumerk {
namespace ip = asio::ip;

RawSocket& RawSocket::operator=(RawSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

error_code last_socket_error() { return error_code(errno, boost::system::system_category()); }

IoResult<RawSocket> make_socket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return err(last_socket_error());
  return RawSocket(fd);
}

IoResult<void> set_int(const RawSocket& s, int level, int name, int value) {
  if (::setsockopt(s.native_handle(), level, name, &value, sizeof value) != 0) return err(last_socket_error());
  return {};
}

IoResult<void> set_linger(int fd, bool on, int seconds) {
  ::linger l{on ? 1 : 0, seconds};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return err(last_socket_error());
  return {};
}

IoResult<void> set_nonblocking(const RawSocket& s) {
  int flags = ::fcntl(s.native_handle(), F_GETFL);
  if (flags < 0 || ::fcntl(s.native_handle(), F_SETFL, flags | O_NONBLOCK) != 0) return err(last_socket_error());
  return {};
}

bool bind_to(const RawSocket& s, const void* sa, std::size_t len) {
  return ::bind(s.native_handle(), static_cast<const sockaddr*>(sa), static_cast<socklen_t>(len)) == 0;
}

template <class Endpoint>
bool bind_to(const RawSocket& s, const Endpoint& ep) {
  return bind_to(s, ep.data(), ep.size());
}

// A datagram socket of the address's family, IPv6-only for IPv6.
IoResult<RawSocket> udp_socket_for(const ip::udp::endpoint& addr) {
  auto s = make_socket(addr.protocol().family(), SOCK_DGRAM, IPPROTO_UDP);
  if (!s) return s;
  if (addr.address().is_v6())
    if (auto r = set_int(*s, IPPROTO_IPV6, IPV6_V6ONLY, 1); !r) return err(r.error());
  return s;
}

// Hands `s` over to an Asio object; closes it when that fails.
template <class AsioSocket, class Protocol>
IoResult<AsioSocket> register_socket(const Executor& ex, const Protocol& protocol, RawSocket s) {
  if (auto r = set_nonblocking(s); !r) return err(r.error());
  AsioSocket out(ex);
  error_code ec;
  out.assign(protocol, s.native_handle(), ec);
  if (ec) return err(ec);  // `s` still owns the descriptor and closes it
  s.release();
  return out;
}

}  // namespace

IoResult<std::optional<ip::udp::socket>> new_udp_socket(const Executor& ex, const ip::udp::endpoint& addr) {
  auto s = udp_socket_for(addr);
  if (!s) return err(s.error());
  if (auto r = set_int(*s, SOL_SOCKET, SO_REUSEADDR, 1); !r) return err(r.error());
  if (!bind_to(*s, addr)) return std::optional<ip::udp::socket>();
  auto sock = register_socket<ip::udp::socket>(ex, addr.protocol(), std::move(*s));
  if (!sock) return err(sock.error());
  return std::optional<ip::udp::socket>(std::move(*sock));
}

IoResult<std::optional<ip::udp::socket>> new_bound_udp_socket(const Executor& ex, const ip::udp::endpoint& addr) {
  {
    auto test = udp_socket_for(addr);
    if (!test) return err(test.error());
    if (!bind_to(*test, addr)) return std::optional<ip::udp::socket>();
  }
  return new_udp_socket(ex, addr);
}

IoResult<RawSocket> new_default_tcp_socket(const ip::tcp& family) {
  auto s = make_socket(family.family(), SOCK_STREAM, IPPROTO_TCP);
  if (!s) return s;
  if (auto r = set_linger(s->native_handle(), true, 0); !r) return err(r.error());
  if (auto r = set_int(*s, IPPROTO_TCP, TCP_NODELAY, 1); !r) return err(r.error());
  if (family.family() == AF_INET6)
    if (auto r = set_int(*s, IPPROTO_IPV6, IPV6_V6ONLY, 1); !r) return err(r.error());
  return s;
}

IoResult<std::optional<RawSocket>> new_bound_tcp_socket(const ip::tcp::endpoint& addr) {
  auto s = new_default_tcp_socket(addr.protocol());
  if (!s) return err(s.error());
  if (auto r = set_int(*s, SOL_SOCKET, SO_REUSEADDR, 1); !r) return err(r.error());
  // On Linux an outbound socket may share the port of a listener only when
  // both allow port reuse; the listener's free-port probe (a bind without
  // either option) still keeps other programs' ports out of the search.
  if (auto r = set_int(*s, SOL_SOCKET, SO_REUSEPORT, 1); !r) return err(r.error());
  if (!bind_to(*s, addr)) return std::optional<RawSocket>();
  return std::optional<RawSocket>(std::move(*s));
}

IoResult<std::optional<ip::tcp::acceptor>> new_tcp_listener_socket(const Executor& ex, const ip::tcp::endpoint& addr) {
  using Out = std::optional<ip::tcp::acceptor>;
  {
    auto test = new_default_tcp_socket(addr.protocol());
    if (!test) return err(test.error());
    if (!bind_to(*test, addr)) return Out();
  }
  auto s = new_bound_tcp_socket(addr);
  if (!s) return err(s.error());
  if (!*s) return Out();
  if (::listen((*s)->native_handle(), 128) != 0) return Out();
  auto acceptor = register_socket<ip::tcp::acceptor>(ex, addr.protocol(), std::move(**s));
  if (!acceptor) return err(acceptor.error());
  return Out(std::move(*acceptor));
}

IoResult<void> accepted_socket_set_option(ip::tcp::socket& stream, std::optional<uint16_t> linger_seconds) {
  return set_linger(stream.native_handle(), linger_seconds.has_value(), linger_seconds.value_or(0));
}

namespace {
Awaitable<void> drain(ip::tcp::socket& stream) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [e, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (e) co_return;
  }
}
}  // namespace

Awaitable<error_code> shutdown_and_flush(ip::tcp::socket& stream, uint32_t timeout_ms) {
  error_code ec;
  (void)set_linger(stream.native_handle(), false, 0);
  stream.shutdown(ip::tcp::socket::shutdown_send, ec);
  if (!ec) (void)co_await timeout(timeout_ms, drain(stream));
  error_code ignored;
  stream.close(ignored);
  co_return ec;
}

namespace {
enum class Probe : uint8_t { NotYet, No, Yes };

bool probe_once(std::mutex& m, Probe& flag, const ip::udp::endpoint& addr) {
  std::lock_guard lock(m);
  if (flag == Probe::NotYet) {
    auto s = make_socket(addr.protocol().family(), SOCK_DGRAM, IPPROTO_UDP);
    flag = s && bind_to(*s, addr) ? Probe::Yes : Probe::No;
  }
  return flag == Probe::Yes;
}

}  // namespace

bool ipv4_available() {
  static std::mutex m;
  static Probe flag = Probe::NotYet;
  return probe_once(m, flag, ip::udp::endpoint(ip::address_v4::loopback(), 0));
}

bool ipv6_available() {
  static std::mutex m;
  static Probe flag = Probe::NotYet;
  return probe_once(m, flag, ip::udp::endpoint(ip::address_v6::loopback(), 0));
}

// The port the interface table's source-address probe connects to.
constexpr uint16_t kOutboundProbePort = 5155;

std::optional<ip::address_v4> outbound_ipv4_address() {
  auto a = probe_source_address(true, kOutboundProbePort);
  if (!a || !a->is_v4()) return std::nullopt;
  return a->to_v4();
}

std::optional<ip::address_v6> outbound_ipv6_address() {
  auto a = probe_source_address(false, kOutboundProbePort);
  if (!a || !a->is_v6()) return std::nullopt;
  return a->to_v6();
}

std::vector<ip::address> unspecified_listen_address() {
  std::vector<ip::address> out{ip::address_v4::any()};
  if (ipv6_available()) out.push_back(ip::address_v6::any());
  return out;
}

namespace {
// A literal "a.b.c.d:port" or "[v6]:port", without the resolver.
std::optional<ip::udp::endpoint> literal_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_u16(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) {
    ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    return ip::udp::endpoint(ip::address_v4(b), *port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), buf.data()) == 1) {
      ip::address_v6::bytes_type b;
      std::copy(buf.begin(), buf.end(), b.begin());
      return ip::udp::endpoint(ip::address_v6(b), *port);
    }
  }
  return std::nullopt;
}

// getaddrinfo for "host:port", in the resolver's order. Blocking.
Result<std::vector<ip::udp::endpoint>, std::string> resolve_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return err(std::string("invalid socket address"));
  std::string host = text.substr(0, colon);
  auto port = parse_u16(std::string_view(text).substr(colon + 1));
  if (!port) return err(std::string("invalid port value"));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return err(why);
  }
  std::vector<ip::udp::endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    ip::udp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    ep.port(*port);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

// Built outside the coroutine: GCC 12 mis-copies a coroutine's own strings
// into lambda captures.
std::function<Result<std::vector<ip::udp::endpoint>, std::string>()> resolve_call(const std::string& text) {
  return [text] { return resolve_host_port(text); };
}

std::vector<ip::udp::endpoint> on_unspecified(uint16_t port) {
  std::vector<ip::udp::endpoint> out;
  for (const auto& a : unspecified_listen_address()) out.emplace_back(a, port);
  return out;
}
}  // namespace

Awaitable<Result<std::vector<ip::udp::endpoint>, std::string>> parse_listen_address(std::string text) {
  using R = Result<std::vector<ip::udp::endpoint>, std::string>;
  if (text.empty()) text = ":0";
  if (text.starts_with(':')) {
    auto port = parse_u16(std::string_view(text).substr(1));
    if (!port)
      co_return err("Invalid port format in udp listen address: " + std::string(parse_int_error_text(port.error())));
    co_return on_unspecified(*port);
  }
  if (auto port = parse_u16(text)) co_return on_unspecified(*port);
  if (text.find(':') == std::string::npos) text += ":0";
  if (auto literal = literal_socket_address(text)) co_return R(std::vector{*literal});
  auto r = co_await run_blocking("resolve listen address", resolve_call(text));
  if (!r) co_return err("Unable to resolve address: " + r.error());
  co_return r;
}

}  // namespace lumerk
