#include "lumerk_tools/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "lumerk_tools/spawn.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {

std::string NameResolverError::debug_text() const { return fmt::format("Generic({:?})", message); }

namespace {

NameResolverError generic(std::string m) { return NameResolverError{std::move(m)}; }

// A resolver context of our own, so concurrent lookups share nothing.
class ResolverContext {
 public:
  ResolverContext() { std::memset(&state_, 0, sizeof state_); }
  ~ResolverContext() {
    if (ready_) res_nclose(&state_);
  }
  ResolverContext(const ResolverContext&) = delete;
  ResolverContext& operator=(const ResolverContext&) = delete;

  // Nothing, or the text of the failure.
  std::optional<std::string> init(const ResolverConfig& config) {
    if (res_ninit(&state_) != 0) return "resolver configuration could not be read";
    ready_ = true;
    if (config.nameserver) {
      const auto& ep = *config.nameserver;
      if (!ep.address().is_v4()) return "the nameserver override must be an IPv4 address";
      // The one server to ask; any IPv6 server of the system configuration
      // is dropped with it.
      for (int i = 0; i < MAXNS; ++i) {
        std::free(state_._u._ext.nsaddrs[i]);
        state_._u._ext.nsaddrs[i] = nullptr;
      }
      state_.nscount = 1;
      std::memcpy(&state_.nsaddr_list[0], ep.data(), sizeof(sockaddr_in));
    }
    return std::nullopt;
  }

  // The answer of one query for `name` of class IN, or the failure text.
  Result<std::vector<uint8_t>, std::string> query(const std::string& name, int type) {
    std::vector<uint8_t> answer(NS_PACKETSZ);
    for (;;) {
      int n = res_nquery(&state_, name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
      if (n < 0) return err(error_text(state_.res_h_errno));
      if (static_cast<std::size_t>(n) <= answer.size()) {
        answer.resize(static_cast<std::size_t>(n));
        return answer;
      }
      // Truncated to our buffer: the reply was larger; ask again with room.
      if (answer.size() >= NS_MAXMSG) return err(std::string("answer too large"));
      answer.resize(std::min<std::size_t>(static_cast<std::size_t>(n), NS_MAXMSG));
    }
  }

 private:
  static std::string error_text(int h) { return fmt::format("{} (h_errno {})", hstrerror(h), h); }

  struct __res_state state_;
  bool ready_ = false;
};

std::optional<NameResolverError> check_name(std::string_view name) {
  if (auto pos = name.find('\0'); pos != std::string_view::npos)
    return generic(fmt::format("invalid host string: nul byte found in provided data at position: {}", pos));
  return std::nullopt;
}

// The answer records of `type`, each handed to `take` with the whole message
// (for name expansion) and its data. False when the message does not parse.
bool walk_answers(std::span<const uint8_t> msg, int type,
                  const std::function<bool(const ns_msg&, const ns_rr&)>& take) {
  ns_msg handle;
  if (ns_initparse(msg.data(), static_cast<int>(msg.size()), &handle) != 0) return false;
  int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return false;
    if (ns_rr_type(rr) != type) continue;
    if (!take(handle, rr)) break;
  }
  return true;
}

}  // namespace

std::string reverse_lookup_name(const asio::ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  auto b = addr.to_v6().to_bytes();
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto it = b.rbegin(); it != b.rend(); ++it) {
    out += kHex[*it & 0xF];
    out += '.';
    out += kHex[*it >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

Result<std::vector<std::string>, NameResolverError> txt_records_of_answer(std::span<const uint8_t> message) {
  std::vector<std::string> out;
  bool parsed = walk_answers(message, ns_t_txt, [&](const ns_msg&, const ns_rr& rr) {
    // Character strings: a length byte, then that many bytes; joined.
    std::span<const uint8_t> rd(ns_rr_rdata(rr), ns_rr_rdlen(rr));
    std::string text;
    while (!rd.empty()) {
      std::size_t len = rd[0];
      if (len + 1 > rd.size()) return true;  // malformed record: skipped
      text.append(reinterpret_cast<const char*>(rd.data() + 1), len);
      rd = rd.subspan(len + 1);
    }
    if (!utf8_check(text)) out.push_back(std::move(text));
    return true;
  });
  if (!parsed) return err(generic("malformed answer"));
  return out;
}

Result<std::optional<std::string>, NameResolverError> ptr_record_of_answer(std::span<const uint8_t> message) {
  std::optional<std::string> found;
  bool parsed = walk_answers(message, ns_t_ptr, [&](const ns_msg& handle, const ns_rr& rr) {
    char name[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), ns_rr_rdata(rr), name, sizeof name) < 0)
      return true;
    if (utf8_check(std::string_view(name))) return true;
    found = name;
    return false;
  });
  if (!parsed) return err(generic("malformed answer"));
  return found;
}

Result<std::vector<std::string>, NameResolverError> query_txt_records(std::string_view host,
                                                                      const ResolverConfig& config) {
  if (auto bad = check_name(host)) return err(*bad);
  const std::string prefix = "Failed to resolve TXT record: ";
  ResolverContext ctx;
  if (auto e = ctx.init(config)) return err(generic(prefix + *e));
  auto answer = ctx.query(std::string(host), ns_t_txt);
  if (!answer) return err(generic(prefix + answer.error()));
  auto texts = txt_records_of_answer(*answer);
  if (!texts) return err(generic(prefix + texts.error().message));
  return texts;
}

Result<std::string, NameResolverError> query_ptr_record(const asio::ip::address& addr, const ResolverConfig& config) {
  const std::string prefix = "Failed to resolve PTR record: ";
  ResolverContext ctx;
  if (auto e = ctx.init(config)) return err(generic(prefix + *e));
  auto answer = ctx.query(reverse_lookup_name(addr), ns_t_ptr);
  if (!answer) return err(generic(prefix + answer.error()));
  auto found = ptr_record_of_answer(*answer);
  if (!found) return err(generic(prefix + found.error().message));
  if (!*found) return err(generic("No records returned"));
  return **found;
}

Result<std::vector<asio::ip::address>, NameResolverError> query_host_addresses(std::string_view host,
                                                                               const ResolverConfig& config) {
  if (auto bad = check_name(host)) return err(*bad);
  const std::string prefix = "Failed to resolve host address: ";
  ResolverContext ctx;
  if (auto e = ctx.init(config)) return err(generic(prefix + *e));
  std::vector<asio::ip::address> out;
  std::string failure = "no address records";
  for (const ns_type type : {ns_t_a, ns_t_aaaa}) {
    auto answer = ctx.query(std::string(host), type);
    if (!answer) {
      failure = answer.error();
      continue;
    }
    bool parsed = walk_answers(*answer, type, [&](const ns_msg&, const ns_rr& rr) {
      std::span<const uint8_t> rd(ns_rr_rdata(rr), ns_rr_rdlen(rr));
      if (type == ns_t_a && rd.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(rd.begin(), rd.end(), b.begin());
        out.emplace_back(asio::ip::address_v4(b));
      } else if (type == ns_t_aaaa && rd.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(rd.begin(), rd.end(), b.begin());
        out.emplace_back(asio::ip::address_v6(b));
      }
      return true;
    });
    if (!parsed) failure = "malformed answer";
  }
  if (out.empty()) return err(generic(prefix + failure));
  return out;
}

namespace {
// Built outside the coroutines: GCC 12 mis-copies a coroutine's own strings
// into lambda captures.
std::function<Result<std::vector<std::string>, NameResolverError>()> txt_call(std::string host, ResolverConfig c) {
  return [host = std::move(host), c = std::move(c)] { return query_txt_records(host, c); };
}
std::function<Result<std::string, NameResolverError>()> ptr_call(asio::ip::address addr, ResolverConfig c) {
  return [addr, c = std::move(c)] { return query_ptr_record(addr, c); };
}
}  // namespace

Awaitable<Result<std::vector<std::string>, NameResolverError>> lookup_txt_records(std::string host,
                                                                                  ResolverConfig config) {
  if (auto bad = check_name(host)) co_return err(*bad);
  co_return co_await run_blocking("dns txt lookup", txt_call(std::move(host), std::move(config)));
}

Awaitable<Result<std::string, NameResolverError>> lookup_ptr_record(asio::ip::address addr, ResolverConfig config) {
  co_return co_await run_blocking("dns ptr lookup", ptr_call(addr, std::move(config)));
}

}  // namespace lumerk
