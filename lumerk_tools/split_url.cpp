#include "lumerk_tools/split_url.h"

#include <arpa/inet.h>

#include <array>

#include "lumerk_tools/text_checks.h"

namespace lumerk {
namespace ip = boost::asio::ip;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alnum(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      auto b = static_cast<uint8_t>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

constexpr std::string_view kPathKeep = "!$%&'()*+,-./:=@_~";
constexpr std::string_view kUserinfoKeep = "!$%&'()*+,-.:;=_~";

SplitUrlError fail(std::string text) { return SplitUrlError{std::move(text)}; }

Result<SplitUrlHost, SplitUrlError> read_host(std::string_view text) {
  if (text.empty()) return err(fail("Host is empty"));
  std::string s(text);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    return SplitUrlHost{ip::address(ip::address_v4(b))};
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    std::string inner(text.substr(1, text.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf.data()) != 1) return err(fail("Invalid ipv6 address"));
    ip::address_v6::bytes_type b;
    std::copy(buf.begin(), buf.end(), b.begin());
    return SplitUrlHost{ip::address(ip::address_v6(b))};
  }
  for (char c : text)
    if (!is_alnum(c) && c != '-' && c != '.') return err(fail("Invalid hostname"));
  return SplitUrlHost{std::string(text)};
}

Result<SplitUrlPath, SplitUrlError> read_path(std::string_view text) {
  std::string_view path = text;
  std::optional<std::string_view> fragment, query;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    query = text.substr(q + 1);
    std::string_view before = text.substr(0, q);
    if (auto h = before.find('#'); h != std::string_view::npos) {
      path = before.substr(0, h);
      fragment = before.substr(h + 1);
    } else {
      path = before;
    }
  } else if (auto h = text.find('#'); h != std::string_view::npos) {
    path = text.substr(0, h);
    fragment = text.substr(h + 1);
  }
  SplitUrlPath out;
  auto p = url_decode(path);
  if (!p) return err(fail(p.error()));
  out.path = std::move(*p);
  if (fragment) {
    auto f = url_decode(*fragment);
    if (!f) return err(fail(f.error()));
    out.fragment = std::move(*f);
  }
  if (query) out.query = std::string(*query);
  return out;
}

}  // namespace

Result<std::string, std::string> url_decode(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return err(std::string("URL is not in ASCII encoding"));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return err(std::string("Invalid URL encoding"));
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return err(std::string("Unexpected character in percent encoding"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (auto e = utf8_check(out)) return err("Decoded URL is not valid UTF-8: " + e->to_string());
  return out;
}

std::string url_encode(std::string_view text) { return encode(text, kPathKeep); }
std::string url_encode_userinfo(std::string_view text) { return encode(text, kUserinfoKeep); }

Result<SplitUrl, SplitUrlError> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return err(fail("No scheme specified"));
  std::string_view scheme = url.substr(0, sep);
  if (scheme.empty() || !is_alpha(scheme[0])) return err(fail("Invalid scheme specified"));
  for (char c : scheme)
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return err(fail("Invalid scheme specified"));

  SplitUrl out;
  out.scheme = std::string(scheme);
  std::string_view rest = url.substr(sep + 3);

  // The authority ends at the first "/": an "@" or ":" in the path never
  // counts, so the text form always splits back to the same host and port.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    auto u = url_decode(rest.substr(0, at));
    if (!u) return err(fail(u.error()));
    out.userinfo = std::move(*u);
    rest = rest.substr(at + 1);
    authority = authority.substr(at + 1);
  }

  std::optional<std::size_t> colon;  // position in `rest` of the port's ":"
  if (rest.size() > 2 && rest[0] == '[') {
    auto close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':' &&
        close + 2 < rest.size())
      colon = close + 1;
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    colon = c;
  }

  std::string_view host_text, path_text;
  bool has_path = false;
  if (colon) {
    host_text = rest.substr(0, *colon);
    auto h = read_host(host_text);
    if (!h) return err(h.error());
    out.host = std::move(*h);
    std::string_view after = rest.substr(*colon + 1);
    std::string_view port_text = after;
    if (auto slash = after.find('/'); slash != std::string_view::npos) {
      port_text = after.substr(0, slash);
      path_text = after.substr(slash + 1);
      has_path = true;
    }
    auto port = parse_u16(port_text);
    if (!port) return err(fail("Invalid port: " + std::string(parse_int_error_text(port.error()))));
    out.port = *port;
  } else {
    host_text = rest;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      host_text = rest.substr(0, slash);
      path_text = rest.substr(slash + 1);
      has_path = true;
    }
    auto h = read_host(host_text);
    if (!h) return err(h.error());
    out.host = std::move(*h);
  }
  if (has_path) {
    auto p = read_path(path_text);
    if (!p) return err(p.error());
    out.path = std::move(*p);
  }
  return out;
}

std::string SplitUrlHost::to_string() const {
  if (const auto* name = std::get_if<std::string>(&value)) return *name;
  const auto& addr = std::get<ip::address>(value);
  if (addr.is_v4()) return addr.to_string();
  return "[" + addr.to_string() + "]";
}

std::string SplitUrlPath::to_string() const {
  std::string out = url_encode(path);
  if (fragment) out += "#" + url_encode(*fragment);
  if (query) out += "?" + *query;
  return out;
}

std::string SplitUrl::to_string() const {
  std::string out = scheme + "://";
  if (userinfo) out += url_encode_userinfo(*userinfo) + "@";
  out += host.to_string();
  if (port) out += ":" + std::to_string(*port);
  if (path) out += "/" + path->to_string();
  return out;
}

std::string host_port_text(const SplitUrl& url, uint16_t default_port) {
  return url.host.to_string() + ":" + std::to_string(url.port.value_or(default_port));
}

}  // namespace lumerk
