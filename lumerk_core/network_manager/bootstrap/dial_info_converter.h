// Dial infos to and from the compact forms of bootstrap records: a short
// form (a type letter and the rest: "U5150", "T5150", "W443/ws") with a host
// name, and dial-info URLs. Going back, reverse DNS puts a host name in
// place of an IP address where the address has one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/core_types/api_error.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/resolver.h"

namespace lumerk {

// A dial info's short form and the host it goes with.
struct ShortDialInfo {
  std::string short_form;  // "U5150", "W443/ws"
  std::string host;        // a host name or an IP address (IPv6 without brackets)

  friend bool operator==(const ShortDialInfo&, const ShortDialInfo&) = default;
};

// The converter of the bootstrap. Stateless: it only remembers where its
// DNS queries go. The asynchronous operations do not need the object to
// outlive them.
class StandardDialInfoConverter {
 public:
  // Host names go to the system's resolver (getaddrinfo), or to the
  // configured nameserver when there is one; reverse lookups likewise.
  explicit StandardDialInfoConverter(ResolverConfig resolver = {});
  // The same with another host-name resolver (tests, fuzzing).
  StandardDialInfoConverter(ResolverConfig resolver, HostResolver host_resolver);

  // The dial infos of the URL that `short_form` and `host` make: "U", "T" or
  // "W" (upper case only) picks udp://, tcp:// or ws://, then `host`, ":" and
  // the rest of the short form. Errors are parse errors carrying the
  // offending text. A host name is resolved here, blocking: off the
  // runtime's threads, call it from the blocking pool.
  APIResult<std::vector<DialInfo>> dial_infos_from_short(std::string_view short_form, std::string_view host) const;
  // The dial-info URL reader, with this converter's host resolution.
  APIResult<std::vector<DialInfo>> parse_dial_info_url(std::string_view url) const;
  // The short form and host of a dial info. A WS dial info whose request
  // is no URL fails with a parse error.
  Awaitable<APIResult<ShortDialInfo>> dial_info_to_short(DialInfo dial_info) const;
  // The URL of a dial info, with a host name where reverse DNS finds one.
  Awaitable<APIResult<std::string>> dial_info_to_url(DialInfo dial_info) const;

 private:
  ResolverConfig resolver_;
  HostResolver host_resolver_;
};

// The URL a short form and a host make ("U5150" and "h" give "udp://h:5150"),
// or the parse error "invalid short url length" (one byte or less) or
// "invalid short url type" (any other first byte).
APIResult<std::string> short_dial_info_url(std::string_view short_form, std::string_view host);

// The host name in the first usable PTR record of `address`, queried on the
// blocking pool.
Awaitable<Result<std::string, NameResolverError>> reverse_dns_lookup(Address address, ResolverConfig resolver = {});

}  // namespace lumerk
