#include "lumerk_core/network_manager/network/native/protocol/transport_errors.h"

#include <boost/asio/error.hpp>

#include <cerrno>

#include "lumerk_tools/network_result.h"

namespace lumerk {

namespace {
class TransportCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int ev) const override {
    switch (static_cast<TransportErrc>(ev)) {
      case TransportErrc::already_closed: return "already closed";
      case TransportErrc::tcp_message_too_large: return "sending too large TCP message";
      case TransportErrc::ws_message_too_large: return "sending too large WS message";
      case TransportErrc::udp_message_too_large: return "sending too large UDP message";
      case TransportErrc::punished: return "punished";
      case TransportErrc::udp_partial_send: return "UDP partial send";
      case TransportErrc::wrong_size_send: return "wrong size send";
      case TransportErrc::ws_incoming_too_large: return "too large ws message";
      case TransportErrc::ws_closeframe: return "closeframe";
      case TransportErrc::ws_unexpected_text: return "Unexpected WS message type: Text";
      case TransportErrc::ws_ended: return "connection ended normally";
      case TransportErrc::invalid_ws_dial_info: return "invalid dialinfo for websocket protocol";
      case TransportErrc::invalid_ws_url: return "invalid WebSocket request URL";
      case TransportErrc::no_udp_handler: return "no appropriate UDP protocol handler for dial_info";
      case TransportErrc::own_address_send: return "refusing to send to our own address";
    }
    return "unknown transport error";
  }
  // The WebSocket's end-of-connection errors are of the kind connection
  // reset, so they become no-connection outcomes like the socket's own.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<TransportErrc>(ev)) {
      case TransportErrc::ws_closeframe:
      case TransportErrc::ws_unexpected_text:
      case TransportErrc::ws_ended: return boost::system::errc::connection_reset;
      default: return boost::system::error_condition(ev, *this);
    }
  }
};
}  // namespace

const boost::system::error_category& transport_category() {
  static const TransportCategory category;
  return category;
}

error_code make_error_code(TransportErrc e) { return error_code(static_cast<int>(e), transport_category()); }

}  // namespace lumerk
