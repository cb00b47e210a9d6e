#include "lumerk_tools/network_result.h"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace lumerk {

std::string_view io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::HostUnreachable: return "host unreachable";
    case IoErrorKind::NetworkUnreachable: return "network unreachable";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::NetworkDown: return "network down";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
  }
  return "other error";
}

namespace {

class IoErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "lumerk.io"; }
  std::string message(int ev) const override { return std::string(io_error_kind_text(static_cast<IoErrorKind>(ev))); }
};

IoErrorKind kind_of_errno(int ev) {
  switch (ev) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

const boost::system::error_category& io_error_category() {
  static const IoErrorCategory category;
  return category;
}

IoErrorKind io_error_kind(const error_code& e) {
  if (!e) return IoErrorKind::Other;
  if (e.category() == io_error_category()) return static_cast<IoErrorKind>(e.value());
  if (e == boost::asio::error::eof) return IoErrorKind::UnexpectedEof;
  if (e.category() == boost::system::system_category() || e.category() == boost::system::generic_category())
    return kind_of_errno(e.value());
  const auto condition = e.default_error_condition();
  if (condition.category() == boost::system::generic_category()) return kind_of_errno(condition.value());
  return IoErrorKind::Other;
}

std::string_view network_result_kind_name(NetworkResultKind kind) {
  switch (kind) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return "ServiceUnavailable";
    case NetworkResultKind::NoConnection: return "NoConnection";
    case NetworkResultKind::AlreadyExists: return "AlreadyExists";
    case NetworkResultKind::InvalidMessage: return "InvalidMessage";
    case NetworkResultKind::Value: return "Value";
  }
  return "Value";
}

namespace detail {
std::string network_result_log_text(NetworkResultKind kind, std::string_view payload, std::string_view operation,
                                    std::string_view context, const SourceLocation& location) {
  const std::string at = fmt::format(" at {}:{} in {}", location.file_name(), location.line(), operation);
  std::string_view label;
  switch (kind) {
    case NetworkResultKind::Timeout: return "Timeout" + at + std::string(context);
    case NetworkResultKind::ServiceUnavailable: label = "ServiceUnavailable"; break;
    case NetworkResultKind::NoConnection: label = "No connection"; break;
    case NetworkResultKind::AlreadyExists: label = "Already exists"; break;
    case NetworkResultKind::InvalidMessage: label = "Invalid message"; break;
    case NetworkResultKind::Value: return {};
  }
  return fmt::format("{}({}){}{}", label, payload, at, context);
}

std::string io_error_debug_text(const error_code& e) {
  return fmt::format("IoError {{ kind: {}, code: {}, message: {:?} }}", io_error_kind_text(io_error_kind(e)), e.value(),
                     e.message());
}
}  // namespace detail

IoResult<NetworkResult<>> network_outcome_of_io_error(const error_code& e) {
  using R = NetworkResult<>;
  switch (io_error_kind(e)) {
    // Unreachable hosts and networks and a reset network are a peer that
    // cannot be reached now, not a fault of this node.
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::InvalidInput:
    case IoErrorKind::UnexpectedEof: return R::no_connection(e);
    case IoErrorKind::TimedOut: return R::timeout();
    case IoErrorKind::AddrInUse:
    case IoErrorKind::AddrNotAvailable: return R::already_exists(e);
    case IoErrorKind::InvalidData: return R::invalid_message(e.message());
    default:
      if (e.default_error_condition() == boost::system::errc::network_reset) return R::no_connection(e);
      return err(e);
  }
}

}  // namespace lumerk
