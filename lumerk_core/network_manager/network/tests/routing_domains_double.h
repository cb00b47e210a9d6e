// The routing domains as the network state update edits them, recorded:
// every committed edit with its changes in order, every edit dropped
// uncommitted, and every publication of a domain's peer info.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/network/state/domain_edit_requests.h"

namespace lumerk::testing {

class RecordingRoutingDomains final : public PlatformRoutingDomains {
 public:
  struct Edit {
    RoutingDomain domain = RoutingDomain::LocalNetwork;
    // One text per change: "set_interface_addresses 192.168.1.5/24",
    // "set_network_config", "clear_dial_info_details",
    // "add_dial_info_detail Direct:udp|…", "set_confirmed true".
    std::vector<std::string> changes;
    std::vector<IfAddr> interface_addresses;
    std::vector<DialInfoDetail> dial_info_details;
  };

  std::unique_ptr<PlatformRoutingDomainEditor> edit_routing_domain(RoutingDomain domain) override {
    return std::make_unique<Editor>(*this, domain);
  }
  void publish_peer_info(RoutingDomain domain) override {
    std::lock_guard lock(mutex_);
    published_.push_back(domain);
  }

  std::vector<Edit> committed() const {
    std::lock_guard lock(mutex_);
    return committed_;
  }
  std::vector<Edit> committed(RoutingDomain domain) const {
    std::vector<Edit> out;
    for (auto& e : committed())
      if (e.domain == domain) out.push_back(e);
    return out;
  }
  std::vector<RoutingDomain> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    committed_.clear();
    published_.clear();
    dropped_ = 0;
  }

 private:
  class Editor final : public PlatformRoutingDomainEditor {
   public:
    Editor(RecordingRoutingDomains& owner, RoutingDomain domain) : owner_(owner) { edit_.domain = domain; }
    ~Editor() override {
      if (committed_) return;
      std::lock_guard lock(owner_.mutex_);
      ++owner_.dropped_;
    }
    void set_interface_addresses(std::vector<IfAddr> addresses) override {
      std::string text = "set_interface_addresses";
      for (const auto& a : addresses) text += " " + to_string(a);
      edit_.changes.push_back(text);
      edit_.interface_addresses = std::move(addresses);
    }
    void set_network_config(ProtocolTypeSet, ProtocolTypeSet, AddressTypeSet, std::set<Capability>) override {
      edit_.changes.emplace_back("set_network_config");
    }
    void clear_dial_info_details(std::optional<AddressTypeSet>, std::optional<ProtocolTypeSet>) override {
      edit_.changes.emplace_back("clear_dial_info_details");
    }
    void add_dial_info_detail(DialInfoDetail detail) override {
      edit_.changes.push_back("add_dial_info_detail " + detail.to_string());
      edit_.dial_info_details.push_back(std::move(detail));
    }
    void set_confirmed(bool confirmed) override { edit_.changes.push_back(fmt::format("set_confirmed {}", confirmed)); }
    void commit() override {
      committed_ = true;
      std::lock_guard lock(owner_.mutex_);
      owner_.committed_.push_back(edit_);
    }

   private:
    RecordingRoutingDomains& owner_;
    Edit edit_;
    bool committed_ = false;
  };

  mutable std::mutex mutex_;
  std::vector<Edit> committed_;
  std::vector<RoutingDomain> published_;
  std::size_t dropped_ = 0;
};

}  // namespace lumerk::testing
