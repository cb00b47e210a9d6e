// Port mapping on a found UPnP internet gateway: SOAP requests posted to the
// gateway's connection service. Every operation blocks the calling thread for
// its HTTP requests (up to 10 seconds each): on the runtime, call them through
// run_blocking.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_tools/igd/search.h"
#include "lumerk_tools/igd/xml.h"
#include "lumerk_tools/result.h"

namespace lumerk::igd {

enum class PortMappingProtocol : uint8_t { TCP = 0, UDP = 1 };

std::string_view protocol_text(PortMappingProtocol protocol);

// Maps `external_port` at the gateway to `local_address` (address and port).
Result<void, IgdError> igd_add_port(const IgdGateway& gateway, PortMappingProtocol protocol, uint16_t external_port,
                                    const asio::ip::tcp::endpoint& local_address, uint32_t lease_duration,
                                    std::string_view description);

// Maps an external port of the gateway's choosing (or, without
// AddAnyPortMapping, a random one) and returns it.
Result<uint16_t, IgdError> igd_add_any_port(const IgdGateway& gateway, PortMappingProtocol protocol,
                                            const asio::ip::tcp::endpoint& local_address, uint32_t lease_duration,
                                            std::string_view description);

Result<void, IgdError> igd_remove_port(const IgdGateway& gateway, PortMappingProtocol protocol, uint16_t external_port);

Result<asio::ip::address, IgdError> igd_get_external_ip(const IgdGateway& gateway);

// One AddPortMapping request, without the zero-port checks of igd_add_port.
Result<void, IgdError> igd_add_port_mapping(const IgdGateway& gateway, PortMappingProtocol protocol,
                                            uint16_t external_port, const asio::ip::tcp::endpoint& local_address,
                                            uint32_t lease_duration, std::string_view description);

// The SOAPAction header value for an action of the gateway's service, quotes
// included.
std::string igd_soap_action(const IgdGateway& gateway, std::string_view action);

// The SOAP envelope around one action element.
std::string igd_envelope(std::string_view action_element);

// Posts the envelope and returns the response element named `response_name`,
// or the UPnP fault the gateway answered with.
Result<XmlElement, IgdError> igd_perform_action(const IgdGateway& gateway, std::string_view soap_action,
                                                std::string_view envelope, std::string_view response_name);

// One SOAP POST; the body whatever the status.
Result<std::string, IgdError> igd_soap_request(const asio::ip::tcp::endpoint& address, std::string_view control_path,
                                               std::string_view soap_action, std::string_view envelope);

// Text with the five XML special characters written as entities.
std::string xml_escape(std::string_view text);

}  // namespace lumerk::igd
