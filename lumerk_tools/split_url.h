// Strict URL splitting for dial info: scheme, user information, host, port,
// path, fragment and query, and the text form that writes the parts back.
// The user information, path and fragment are percent-decoded; the query is
// kept exactly as written. The fragment comes before the query in both
// directions: path "#" fragment "?" query.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumerk_tools/result.h"

namespace lumerk {

struct SplitUrlError {
  std::string text;
  // "SplitUrlError: " and the text.
  std::string to_string() const { return "SplitUrlError: " + text; }
  std::string debug_text() const { return to_string(); }
  bool operator==(const SplitUrlError&) const = default;
};

// A host name (ASCII letters, digits, "-" and ".", as written) or an IP address.
struct SplitUrlHost {
  std::variant<std::string, boost::asio::ip::address> value;

  bool is_hostname() const { return std::holds_alternative<std::string>(value); }
  // A host name as written; IPv4 dotted; IPv6 in brackets.
  std::string to_string() const;
  bool operator==(const SplitUrlHost&) const = default;
};

struct SplitUrlPath {
  std::string path;                     // without the leading "/", decoded
  std::optional<std::string> fragment;  // decoded
  std::optional<std::string> query;     // as written

  // The encoded path, "#" and the encoded fragment, "?" and the query.
  std::string to_string() const;
  bool operator==(const SplitUrlPath&) const = default;
};

struct SplitUrl {
  std::string scheme;
  std::optional<std::string> userinfo;
  SplitUrlHost host;
  std::optional<uint16_t> port;
  std::optional<SplitUrlPath> path;

  std::string to_string() const;
  bool operator==(const SplitUrl&) const = default;
};

Result<SplitUrl, SplitUrlError> split_url(std::string_view url);

// The host's text form, ":" and the URL's port (or `default_port`).
std::string host_port_text(const SplitUrl& url, uint16_t default_port);

// Percent-decoding of ASCII text into UTF-8; the error is its text.
Result<std::string, std::string> url_decode(std::string_view text);
// The path encoder.
std::string url_encode(std::string_view text);
// The user-information encoder.
std::string url_encode_userinfo(std::string_view text);

}  // namespace lumerk
