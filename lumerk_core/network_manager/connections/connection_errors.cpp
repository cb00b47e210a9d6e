#include "lumerk_core/network_manager/connections/connection_errors.h"

#include <boost/system/errc.hpp>

#include <string>

namespace lumerk {

namespace {
class ConnectionCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "connection"; }
  std::string message(int ev) const override {
    switch (static_cast<ConnectionErrc>(ev)) {
      case ConnectionErrc::own_address: return "refusing to connect to our own address";
      case ConnectionErrc::connection_timeout: return "connection timeout";
      case ConnectionErrc::already_exists: return "connection already exists";
      case ConnectionErrc::filtered: return "connection filtered";
      case ConnectionErrc::table_full: return "connection table is full";
      case ConnectionErrc::failed_to_send: return "failed to send";
    }
    return "unknown connection error";
  }
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    if (static_cast<ConnectionErrc>(ev) == ConnectionErrc::failed_to_send)
      return make_error_condition(boost::system::errc::connection_reset);
    return boost::system::error_condition(ev, *this);
  }
};
}  // namespace

const boost::system::error_category& connection_category() {
  static const ConnectionCategory category;
  return category;
}

error_code make_error_code(ConnectionErrc e) { return error_code(static_cast<int>(e), connection_category()); }

}  // namespace lumerk
