// A scripted UPnP gateway on loopback for the gateway manager's tests: the
// toolkit's fake SSDP responder points at its fake HTTP server, which serves
// a device description, a service description and the SOAP actions. Each
// action is recorded; refusals, the external address and the next reserved
// port are scripted, and one action can be held until the test lets it go.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/native/igd_manager.h"
#include "lumerk_tools/igd/tests/fake_gateway.h"
#include "lumerk_tools/igd/xml.h"
#include "lumerk_tools/testing/blocking_queue.h"

namespace lumerk::testing {

struct GatewayAction {
  std::string action;
  std::string external_port;
  std::string internal_client;
  std::string internal_port;
  std::string lease;
  std::string description;
};

class UpnpTestGateway {
 public:
  UpnpTestGateway()
      : http_([this](const igd::testing::RecordedRequest& r) { return answer(r); }),
        ssdp_({{fmt::format("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                            "LOCATION: http://127.0.0.1:{}/rootDesc.xml\r\n\r\n",
                            http_.endpoint().port())}}) {}
  ~UpnpTestGateway() { release(); }
  UpnpTestGateway(const UpnpTestGateway&) = delete;
  UpnpTestGateway& operator=(const UpnpTestGateway&) = delete;

  // Where the manager's probes look: `local_ips` per family (a family
  // missing there has no local address), the search sent to this gateway.
  IgdProbeEnvironment environment() {
    IgdProbeEnvironment env;
    env.find_local_ip = [this](AddressType family) -> std::optional<IpAddr> {
      std::lock_guard lock(mutex_);
      auto it = local_ips.find(family);
      return it == local_ips.end() ? std::nullopt : std::optional<IpAddr>(it->second);
    };
    env.search_options = [this](const IpAddr&) {
      igd::IgdSearchOptions o;
      o.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
      o.broadcast_address = ssdp_.endpoint();
      o.timeout = std::chrono::milliseconds(3000);
      return o;
    };
    return env;
  }

  void set_local_ip(AddressType family, std::optional<IpAddr> ip) {
    std::lock_guard lock(mutex_);
    if (ip)
      local_ips[family] = *ip;
    else
      local_ips.erase(family);
  }
  void set_external_ip(std::string ip) {
    std::lock_guard lock(mutex_);
    external_ip_ = std::move(ip);
  }
  // The next `count` requests of the action are refused.
  void refuse(const std::string& action, int count) {
    std::lock_guard lock(mutex_);
    refusals_[action] = count;
  }
  // The next request of the action waits for release() before it is
  // answered (at most 10 s).
  void hold(const std::string& action) {
    std::lock_guard lock(mutex_);
    held_action_ = action;
    released_ = false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    release_cv_.notify_all();
  }

  std::vector<GatewayAction> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  std::vector<std::string> action_names() const {
    std::vector<std::string> out;
    for (const auto& a : actions()) out.push_back(a.action);
    return out;
  }
  std::size_t searches() const { return ssdp_.searches().size(); }
  // The name of every action as it arrives.
  BlockingQueue<std::string> arrivals;

 private:
  static std::string soap_ok(std::string_view action, std::string_view inner) {
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0}Response "
        "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">{1}</u:{0}Response></s:Body></s:Envelope>\r\n",
        action, inner);
  }
  static std::string soap_fault() {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode>"
           "<errorDescription>Action Failed</errorDescription></UPnPError></detail></s:Fault></s:Body>"
           "</s:Envelope>\r\n";
  }
  static std::string description_document() {
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
           "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>"
           "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><SCPDURL>/WANIPCn.xml</SCPDURL>"
           "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></deviceList></device>"
           "</deviceList></device></root>";
  }
  static std::string service_document() {
    const auto action = [](std::string_view name, std::vector<std::string_view> args) {
      std::string s = "<action><name>" + std::string(name) + "</name><argumentList>";
      for (auto a : args) s += "<argument><name>" + std::string(a) + "</name><direction>in</direction></argument>";
      return s + "</argumentList></action>";
    };
    const std::vector<std::string_view> add = {
        "NewRemoteHost", "NewExternalPort",           "NewProtocol",     "NewInternalPort", "NewInternalClient",
        "NewEnabled",    "NewPortMappingDescription", "NewLeaseDuration"};
    return "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>" +
           action("AddPortMapping", add) + action("AddAnyPortMapping", add) +
           action("DeletePortMapping", {"NewRemoteHost", "NewExternalPort", "NewProtocol"}) +
           action("GetExternalIPAddress", {}) + "</actionList></scpd>";
  }

  igd::testing::ScriptedReply answer(const igd::testing::RecordedRequest& r) {
    if (r.method == "GET") {
      if (r.target == "/rootDesc.xml") return {200, description_document()};
      if (r.target == "/WANIPCn.xml") return {200, service_document()};
      return {404, ""};
    }
    GatewayAction a;
    const auto hash = r.soap_action.find('#');
    if (hash != std::string::npos) a.action = r.soap_action.substr(hash + 1, r.soap_action.size() - hash - 2);
    if (auto root = igd::xml_read_element(r.body)) {
      if (const igd::XmlElement* body = root->child("Body"); body && !body->children.empty()) {
        const igd::XmlElement& e = body->children.front();
        a.external_port = igd::xml_child_text(e, "NewExternalPort").value_or("");
        a.internal_client = igd::xml_child_text(e, "NewInternalClient").value_or("");
        a.internal_port = igd::xml_child_text(e, "NewInternalPort").value_or("");
        a.lease = igd::xml_child_text(e, "NewLeaseDuration").value_or("");
        a.description = igd::xml_child_text(e, "NewPortMappingDescription").value_or("");
      }
    }
    std::unique_lock lock(mutex_);
    actions_.push_back(a);
    arrivals.push(a.action);
    if (held_action_ == a.action) {
      held_action_.reset();
      release_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    }
    if (auto it = refusals_.find(a.action); it != refusals_.end() && it->second > 0) {
      --it->second;
      return {500, soap_fault()};
    }
    if (a.action == "GetExternalIPAddress")
      return {200, soap_ok(a.action, "<NewExternalIPAddress>" + external_ip_ + "</NewExternalIPAddress>")};
    if (a.action == "AddAnyPortMapping")
      return {200, soap_ok(a.action, fmt::format("<NewReservedPort>{}</NewReservedPort>", next_reserved_port_++))};
    return {200, soap_ok(a.action, "")};
  }

  mutable std::mutex mutex_;
  std::condition_variable release_cv_;
  std::map<AddressType, IpAddr> local_ips = {{AddressType::IPV4, asio::ip::make_address("127.0.0.1")}};
  std::string external_ip_ = "203.0.113.7";
  uint16_t next_reserved_port_ = 40001;
  std::map<std::string, int> refusals_;
  std::optional<std::string> held_action_;
  bool released_ = true;
  std::vector<GatewayAction> actions_;
  // Last: they answer on their own threads until destroyed, first.
  igd::testing::FakeHttpServer http_;
  igd::testing::FakeSsdpResponder ssdp_;
};

}  // namespace lumerk::testing
