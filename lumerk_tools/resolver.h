// DNS lookups for the network core: the TXT records of a name (bootstrap),
// the host name of an address (PTR) and, for a configured server, the
// addresses of a host name. Both run the blocking system resolver on
// the runtime's blocking pool and never block a runtime thread. No cache or
// time-out of their own: the resolver's apply.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"

namespace lumerk {

struct NameResolverError {
  std::string message;

  std::string to_string() const { return "Generic resolver error: " + message; }
  std::string debug_text() const;
  bool operator==(const NameResolverError&) const = default;
};

// Where the queries go. By default the system's configuration
// (/etc/resolv.conf); `nameserver` sends them to one IPv4 server instead,
// host-name lookups included (see query_host_addresses).
struct ResolverConfig {
  std::optional<asio::ip::udp::endpoint> nameserver;
};

// One text per TXT record, in the order of the answer; the strings of a record
// are joined; records that are not UTF-8 are left out. No record is success.
Awaitable<Result<std::vector<std::string>, NameResolverError>> lookup_txt_records(std::string host,
                                                                                  ResolverConfig config = {});
// The host name of the first usable PTR record of the address.
Awaitable<Result<std::string, NameResolverError>> lookup_ptr_record(asio::ip::address addr, ResolverConfig config = {});

// "d.c.b.a.in-addr.arpa", or the 32 nibbles of an IPv6 address, last first,
// then "ip6.arpa". No trailing dot.
std::string reverse_lookup_name(const asio::ip::address& addr);

// The blocking queries themselves (run on the blocking pool by the lookups).
Result<std::vector<std::string>, NameResolverError> query_txt_records(std::string_view host,
                                                                      const ResolverConfig& config);
Result<std::string, NameResolverError> query_ptr_record(const asio::ip::address& addr, const ResolverConfig& config);
// The addresses of a host name from its A records, then its AAAA records,
// each in the order of the answer; blocking. A failure when the name has
// neither. For a configured nameserver: the system's own host lookups
// (getaddrinfo) cannot be sent elsewhere.
Result<std::vector<asio::ip::address>, NameResolverError> query_host_addresses(std::string_view host,
                                                                               const ResolverConfig& config);

// The walks over a raw answer message, the bytes a server sent back: the
// texts of its TXT records (as lookup_txt_records returns them), and the host
// name of its first usable PTR record (nothing when none is usable). The
// failure is "malformed answer" when the message does not parse.
Result<std::vector<std::string>, NameResolverError> txt_records_of_answer(std::span<const uint8_t> message);
Result<std::optional<std::string>, NameResolverError> ptr_record_of_answer(std::span<const uint8_t> message);

}  // namespace lumerk
