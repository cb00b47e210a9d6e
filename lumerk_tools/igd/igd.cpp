#include "lumerk_tools/igd/igd.h"

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include <optional>

#include "lumerk_tools/igd/http.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/tools.h"

namespace lumerk::igd {

namespace {

constexpr std::string_view kMessagesTarget = "lumerk_tools::igd::messages";
constexpr int kAddAnyAttempts = 20;
constexpr uint16_t kSamePortValuesRequired = 724;

// The service type requests are addressed to: the one discovery found.
std::string_view service_type_of(const IgdGateway& gateway) {
  const std::string_view t = gateway.service_type;
  if (t == kWanIpConnection1 || t == kWanIpConnection2 || t == kWanPppConnection1) return t;
  return kWanIpConnection1;
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

struct MappingValues {
  PortMappingProtocol protocol;
  uint16_t external_port;
  asio::ip::tcp::endpoint local_address;
  uint32_t lease_duration;
  std::string_view description;
};

// The value of an input argument this client knows; DeletePortMapping only
// knows the first three.
std::optional<std::string> known_value(std::string_view name, const MappingValues& v, bool add) {
  if (name == "NewRemoteHost") return std::string();
  if (name == "NewExternalPort") return std::to_string(v.external_port);
  if (name == "NewProtocol") return std::string(protocol_text(v.protocol));
  if (!add) return std::nullopt;
  if (name == "NewInternalPort") return std::to_string(v.local_address.port());
  if (name == "NewInternalClient") return address_text(v.local_address.address());
  if (name == "NewEnabled") return std::string("1");
  if (name == "NewPortMappingDescription") return std::string(v.description);
  if (name == "NewLeaseDuration") return std::to_string(v.lease_duration);
  return std::nullopt;
}

std::string argument_lines(const std::vector<std::string>& names, const MappingValues& v, bool add) {
  std::string out;
  for (const auto& name : names) {
    auto value = known_value(name, v, add);
    if (!value) {
      log::warn(kMessagesTarget, "Unknown argument: " + name);
      continue;
    }
    if (!out.empty()) out += '\n';
    const std::string n = xml_escape(name);
    out += fmt::format("<{}>{}</{}>", n, xml_escape(*value), n);
  }
  return out;
}

std::string action_element(const IgdGateway& gateway, std::string_view action, std::string_view arguments) {
  return fmt::format("<u:{0} xmlns:u=\"{1}\">\n        {2}\n        </u:{0}>", action,
                     xml_escape(service_type_of(gateway)), arguments);
}

const std::vector<std::string>* table_entry(const IgdGateway& gateway, const std::string& action) {
  auto it = gateway.control_schema.find(action);
  return it == gateway.control_schema.end() ? nullptr : &it->second;
}

Result<XmlElement, IgdError> perform(const IgdGateway& gateway, std::string_view action, std::string_view arguments) {
  return igd_perform_action(gateway, igd_soap_action(gateway, action),
                            igd_envelope(action_element(gateway, action, arguments)),
                            fmt::format("{}Response", action));
}

template <class Exchange>
Result<std::string, IgdError> soap_post(const Exchange& exchange, const asio::ip::tcp::endpoint& address,
                                        std::string_view control_path, std::string_view soap_action,
                                        std::string_view envelope) {
  HttpRequest req;
  req.method = boost::beast::http::verb::post;
  req.server = address;
  req.target = std::string(control_path);
  req.headers = {{"SOAPAction", std::string(soap_action)}, {"Content-Type", "text/xml"}};
  req.body = std::string(envelope);
  auto res = exchange(std::move(req));
  if (!res) return err(IgdError::plain("http error: " + res.error()));
  if (!is_valid_utf8(res->body)) return err(IgdError::plain("http error: response body is not valid utf-8"));
  return std::move(res->body);
}

uint16_t random_external_port() {
  const uint32_t r = random_u32() & 0xFFFF;
  return static_cast<uint16_t>(32768 + r % 32767);
}

}  // namespace

std::string_view protocol_text(PortMappingProtocol protocol) {
  return protocol == PortMappingProtocol::UDP ? "UDP" : "TCP";
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t plain_from = 0;  // the text since the last special character
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(text.substr(plain_from, i - plain_from));
    out.append(entity);
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
  return out;
}

std::string igd_soap_action(const IgdGateway& gateway, std::string_view action) {
  return fmt::format("\"{}#{}\"", service_type_of(gateway), action);
}

std::string igd_envelope(std::string_view action_element) {
  return fmt::format("<?xml version=\"1.0\"?>\n"
                     "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                     "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
                     "<s:Body>{}</s:Body>\n"
                     "</s:Envelope>",
                     action_element);
}

Result<std::string, IgdError> igd_soap_request(const asio::ip::tcp::endpoint& address, std::string_view control_path,
                                               std::string_view soap_action, std::string_view envelope) {
  return soap_post(http_exchange_blocking, address, control_path, soap_action, envelope);
}

Result<XmlElement, IgdError> igd_perform_action(const IgdGateway& gateway, std::string_view soap_action,
                                                std::string_view envelope, std::string_view response_name) {
  auto body = gateway.exchange ? soap_post(gateway.exchange, gateway.addr, gateway.control_url, soap_action, envelope)
                               : igd_soap_request(gateway.addr, gateway.control_url, soap_action, envelope);
  if (!body) return err(std::move(body.error()));
  auto root = xml_read_element(*body);
  if (!root) return err(std::move(root.error()));

  const XmlElement* soap_body = root->child("Body");
  if (soap_body == nullptr) return err(IgdError::parse_error("no soap body"));
  if (const XmlElement* response = soap_body->child(response_name)) return XmlElement(*response);

  const XmlElement* fault = soap_body->child("Fault");
  const XmlElement* detail = fault ? fault->child("detail") : nullptr;
  const XmlElement* upnp = detail ? detail->child("UPnPError") : nullptr;
  if (upnp == nullptr) return err(IgdError::parse_error("unrecognized soap response"));
  const auto code_text = xml_child_text(*upnp, "errorCode");
  const auto code = code_text ? igd_parse_u16(*code_text) : std::nullopt;
  if (!code) return err(IgdError::parse_error("invalid upnp fault code"));
  const auto description = xml_child_text(*upnp, "errorDescription");
  return err(IgdError::upnp_fault(*code, description.value_or("")));
}

Result<void, IgdError> igd_add_port_mapping(const IgdGateway& gateway, PortMappingProtocol protocol,
                                            uint16_t external_port, const asio::ip::tcp::endpoint& local_address,
                                            uint32_t lease_duration, std::string_view description) {
  const auto* inputs = table_entry(gateway, "AddPortMapping");
  if (inputs == nullptr) return err(IgdError::plain("unsupported action: AddPortMapping"));
  const MappingValues v{protocol, external_port, local_address, lease_duration, description};
  auto res = perform(gateway, "AddPortMapping", argument_lines(*inputs, v, true));
  if (!res) return err(std::move(res.error()));
  return {};
}

Result<void, IgdError> igd_add_port(const IgdGateway& gateway, PortMappingProtocol protocol, uint16_t external_port,
                                    const asio::ip::tcp::endpoint& local_address, uint32_t lease_duration,
                                    std::string_view description) {
  if (external_port == 0) return err(IgdError::plain("external port cannot be zero"));
  if (local_address.port() == 0) return err(IgdError::plain("local port cannot be zero"));
  return igd_add_port_mapping(gateway, protocol, external_port, local_address, lease_duration, description);
}

Result<uint16_t, IgdError> igd_add_any_port(const IgdGateway& gateway, PortMappingProtocol protocol,
                                            const asio::ip::tcp::endpoint& local_address, uint32_t lease_duration,
                                            std::string_view description) {
  if (local_address.port() == 0) return err(IgdError::plain("local port cannot be zero"));

  if (const auto* inputs = table_entry(gateway, "AddAnyPortMapping")) {
    const MappingValues v{protocol, random_external_port(), local_address, lease_duration, description};
    auto res = perform(gateway, "AddAnyPortMapping", argument_lines(*inputs, v, true));
    if (!res) return err(std::move(res.error()));
    const auto text = xml_child_text(*res, "NewReservedPort");
    const auto port = text ? igd_parse_u16(*text) : std::nullopt;
    if (!port) return err(IgdError::parse_error("invalid reserved port"));
    return *port;
  }

  for (int attempt = 0; attempt < kAddAnyAttempts; ++attempt) {
    const uint16_t port = random_external_port();
    auto res = igd_add_port_mapping(gateway, protocol, port, local_address, lease_duration, description);
    if (res) return port;
    if (res.error().upnp_error_code == kSamePortValuesRequired) {
      auto same =
          igd_add_port_mapping(gateway, protocol, local_address.port(), local_address, lease_duration, description);
      if (!same) return err(std::move(same.error()));
      return local_address.port();
    }
  }
  return err(IgdError::plain("no ports available"));
}

Result<void, IgdError> igd_remove_port(const IgdGateway& gateway, PortMappingProtocol protocol,
                                       uint16_t external_port) {
  const auto* inputs = table_entry(gateway, "DeletePortMapping");
  if (inputs == nullptr) return err(IgdError::plain("unsupported action: DeletePortMapping"));
  const MappingValues v{protocol, external_port, {}, 0, {}};
  auto res = perform(gateway, "DeletePortMapping", argument_lines(*inputs, v, false));
  if (!res) return err(std::move(res.error()));
  return {};
}

Result<asio::ip::address, IgdError> igd_get_external_ip(const IgdGateway& gateway) {
  const std::string element = fmt::format("<m:GetExternalIPAddress xmlns:m=\"{}\">\n        </m:GetExternalIPAddress>",
                                          xml_escape(service_type_of(gateway)));
  auto res = igd_perform_action(gateway, igd_soap_action(gateway, "GetExternalIPAddress"), igd_envelope(element),
                                "GetExternalIPAddressResponse");
  if (!res) return err(std::move(res.error()));
  const auto text = xml_child_text(*res, "NewExternalIPAddress");
  error_code ec;
  asio::ip::address address;
  if (text && !text->empty() && text->find('%') == std::string::npos) address = asio::ip::make_address(*text, ec);
  if (!text || text->empty() || text->find('%') != std::string::npos || ec)
    return err(IgdError::parse_error("invalid external ip address"));
  return address;
}

}  // namespace lumerk::igd
