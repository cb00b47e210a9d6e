// A routing domain's own state as the rest of the node reads it: the state
// both domains share (RoutingDomainDetailCommon), the interface every
// domain's detail offers (RoutingDomainDetail), and the read/write lock a
// controller keeps its detail behind (RoutingDomainDetailLock).
//
// The fields of the common state that are not behind a mutex of their own
// (network config, relay compilation and relay states, dial info details,
// confirmation) and the detail's interface addresses change only through an
// editor commit, under the detail lock taken for writing. The own-peer-info
// cache, the bootstrap peers, the low-water mark and the entry summary each
// have a short mutex of their own and may be used under the read lock.
// Lock order: routing_domains.h.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lumerk_core/component/component.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/peers/peer_info.h"
#include "lumerk_core/routing_table/routing_domains/entry_summary.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_types.h"
#include "lumerk_tools/network_interfaces.h"

namespace lumerk {

class RoutingDomainDetail;
class RoutingDomainDetailCommon;

// Builds the node's own signed peer info of a domain from its common state.
using OwnPeerInfoBuilder = std::function<SharedPeerInfo(const RoutingDomainDetailCommon&)>;
// Works out what the domain needs relays for, from its detail.
using RelayRequirementsComputer = std::function<SharedRelayRequirements(const RoutingDomainDetail&)>;

// What a detail hands the building of its two cached values to.
struct RoutingDomainDetailBuilders {
  OwnPeerInfoBuilder build_peer_info;
  RelayRequirementsComputer compute_relay_requirements;
};

using SharedLowWaterMark = std::shared_ptr<const LowWaterMark>;
using SharedEntrySummary = std::shared_ptr<const EntrySummary>;

class RoutingDomainDetailCommon : public LumerkComponentRegistryAccessor {
 public:
  // No dial info, relays or capabilities, unconfirmed; an empty low-water
  // mark that the first update replaces; the default entry summary.
  RoutingDomainDetailCommon(const LumerkComponentRegistry& registry, RoutingDomain domain,
                            OwnPeerInfoBuilder build_peer_info);

  RoutingDomain routing_domain() const { return routing_domain_; }

  // Changed by the editors under the detail's write lock only.
  RoutingDomainNetworkConfig network_config;
  std::optional<RelayCompilation> opt_relay_compilation;
  // One entry for each relay id of the compilation, none without one.
  std::map<NodeId, RoutingDomainRelayState> relay_states;
  // Class first, then the dial info in its natural order; no duplicates.
  std::vector<DialInfoDetail> dial_info_details;
  bool confirmed = false;

  // The cached own peer info, built on a miss. The cache mutex is held
  // for the whole build, so concurrent callers share one result. A missing
  // builder is a broken invariant.
  SharedPeerInfo make_peer_info() const;
  void clear_cache() const;

  // A copy of the current compilation's relays; empty without one.
  std::vector<RoutingDomainRelay> relays() const;
  std::optional<RoutingDomainRelayState> relay_state(const NodeId& id) const;

  std::vector<NodeRef> bootstrap_peers() const;
  void clear_bootstrap_peers() const;
  void add_bootstrap_peer(NodeRef node) const;

  // Replaces the mark after a reset (and at first); otherwise merges the
  // new sample in, keeping per crypto kind and counter the smaller value
  // and the kinds only the current mark has. A change is logged at debug
  // level with the domain's short name.
  void update_low_water_mark(SharedLowWaterMark mark) const;
  void reset_low_water_mark() const;
  SharedLowWaterMark low_water_mark() const;

  SharedEntrySummary entry_summary() const;
  void set_entry_summary(SharedEntrySummary summary) const;

  // The fields in declaration order, one per line in the alternate form.
  std::string to_text(bool alternate = false) const;

 private:
  struct LowWaterMarkState {
    bool reset = true;
    SharedLowWaterMark mark = std::make_shared<const LowWaterMark>();
  };

  const RoutingDomain routing_domain_;
  const OwnPeerInfoBuilder build_peer_info_;

  mutable std::mutex low_water_mark_mutex_;
  mutable LowWaterMarkState low_water_mark_;  // under low_water_mark_mutex_
  mutable std::mutex peer_info_cache_mutex_;
  mutable SharedPeerInfo current_peer_info_cache_;  // under peer_info_cache_mutex_
  mutable std::mutex bootstrap_peers_mutex_;
  mutable std::vector<NodeRef> bootstrap_peers_;  // under bootstrap_peers_mutex_
  mutable std::mutex entry_summary_mutex_;
  mutable SharedEntrySummary entry_summary_ = std::make_shared<const EntrySummary>();  // under entry_summary_mutex_
};

// The domain state behind a controller's detail lock. Both domains'
// details implement it; the concrete class is reached with as_any().
class RoutingDomainDetail : public LumerkComponentRegistryAccessor {
 public:
  using LumerkComponentRegistryAccessor::LumerkComponentRegistryAccessor;

  virtual std::string debug_text() const = 0;
  // The concrete detail, or nullptr when it is another class.
  template <class T>
  const T* as_any() const {
    return dynamic_cast<const T*>(this);
  }
  template <class T>
  T* as_any_mut() {
    return dynamic_cast<T*>(this);
  }

  virtual RoutingDomain routing_domain() const = 0;
  // Cached until clear_caches; computed on a miss (two concurrent callers
  // may both compute, the later store wins).
  virtual SharedRelayRequirements relay_requirements() const = 0;
  virtual const RoutingDomainNetworkConfig& network_config() const = 0;
  virtual ProtocolTypeSet outbound_protocols() const = 0;
  virtual ProtocolTypeSet inbound_protocols() const = 0;
  virtual AddressTypeSet address_types() const = 0;
  // The domains over which a peer info for this domain may arrive.
  virtual RoutingDomainSet peer_info_source_domains() const = 0;
  virtual bool confirmed() const = 0;
  virtual CapabilitySet capabilities() const = 0;
  virtual std::vector<RoutingDomainRelay> relays() const = 0;
  virtual std::optional<RelayCompilation> relay_compilation() const = 0;
  virtual std::optional<RoutingDomainRelayState> relay_state(const NodeId& id) const = 0;
  virtual const RoutingDomainDetailCommon& common() const = 0;
  // The families of the dial info addresses that no interface of the
  // domain holds: reached through address translation.
  virtual AddressTypeSet nat_address_types() const = 0;
  virtual DialInfoFilter inbound_dial_info_filter() const = 0;
  virtual DialInfoFilter outbound_dial_info_filter() const = 0;
  virtual SharedPeerInfo make_peer_info() const = 0;
  virtual bool can_contain_address(const Address& address) const = 0;
  // Refuses, silently, an address the domain cannot contain, and, with a
  // debug line, a dial info that is not registrable.
  virtual bool ensure_dial_info_is_valid(const DialInfo& dial_info) const = 0;
  // Drops the cached relay requirements and the cached own peer info.
  virtual void clear_caches() const = 0;
  virtual std::vector<NodeRef> bootstrap_peers() const = 0;
  virtual void clear_bootstrap_peers() const = 0;
  virtual void add_bootstrap_peer(NodeRef node) const = 0;
  virtual void update_low_water_mark(SharedLowWaterMark mark) const = 0;
  virtual void reset_low_water_mark() const = 0;
  virtual SharedLowWaterMark low_water_mark() const = 0;
  virtual SharedEntrySummary entry_summary() const = 0;
  virtual void set_entry_summary(SharedEntrySummary summary) const = 0;
  virtual std::string to_display_string(bool alternate = false) const = 0;

  // For the editors, under the write lock.
  virtual RoutingDomainDetailCommon& common_mut() = 0;
  // Sorted; only addresses of the domain's scope.
  virtual const std::vector<IfAddr>& interface_addresses() const = 0;
  virtual std::vector<IfAddr>& interface_addresses_mut() = 0;
  // Whether the domain keeps an interface address of this scope.
  virtual bool keeps_interface_address(const IfAddr& address) const = 0;
};

// What both domains' details share; each domain adds its scopes and text.
class RoutingDomainDetailBase : public RoutingDomainDetail {
 public:
  RoutingDomainDetailBase(const LumerkComponentRegistry& registry, RoutingDomain domain,
                          RoutingDomainDetailBuilders builders);

  RoutingDomain routing_domain() const final { return common_.routing_domain(); }
  SharedRelayRequirements relay_requirements() const final;
  const RoutingDomainNetworkConfig& network_config() const final { return common_.network_config; }
  ProtocolTypeSet outbound_protocols() const final { return common_.network_config.outbound_protocols; }
  ProtocolTypeSet inbound_protocols() const final { return common_.network_config.inbound_protocols; }
  AddressTypeSet address_types() const final { return common_.network_config.address_types; }
  bool confirmed() const final { return common_.confirmed; }
  CapabilitySet capabilities() const final { return common_.network_config.capabilities; }
  std::vector<RoutingDomainRelay> relays() const final { return common_.relays(); }
  std::optional<RelayCompilation> relay_compilation() const final { return common_.opt_relay_compilation; }
  std::optional<RoutingDomainRelayState> relay_state(const NodeId& id) const final { return common_.relay_state(id); }
  const RoutingDomainDetailCommon& common() const final { return common_; }
  AddressTypeSet nat_address_types() const final;
  DialInfoFilter inbound_dial_info_filter() const final { return {inbound_protocols(), address_types()}; }
  DialInfoFilter outbound_dial_info_filter() const final { return {outbound_protocols(), address_types()}; }
  SharedPeerInfo make_peer_info() const final { return common_.make_peer_info(); }
  bool ensure_dial_info_is_valid(const DialInfo& dial_info) const final;
  void clear_caches() const final;
  std::vector<NodeRef> bootstrap_peers() const final { return common_.bootstrap_peers(); }
  void clear_bootstrap_peers() const final { common_.clear_bootstrap_peers(); }
  void add_bootstrap_peer(NodeRef node) const final { common_.add_bootstrap_peer(std::move(node)); }
  void update_low_water_mark(SharedLowWaterMark mark) const final { common_.update_low_water_mark(std::move(mark)); }
  void reset_low_water_mark() const final { common_.reset_low_water_mark(); }
  SharedLowWaterMark low_water_mark() const final { return common_.low_water_mark(); }
  SharedEntrySummary entry_summary() const final { return common_.entry_summary(); }
  void set_entry_summary(SharedEntrySummary summary) const final { common_.set_entry_summary(std::move(summary)); }

  RoutingDomainDetailCommon& common_mut() final { return common_; }
  const std::vector<IfAddr>& interface_addresses() const final { return interface_addresses_; }
  std::vector<IfAddr>& interface_addresses_mut() final { return interface_addresses_; }

 protected:
  // "[a/24, b/64]"
  std::string interface_addresses_text() const;
  // The cached requirements' text, or "None".
  std::string last_relay_requirements_text() const;

 private:
  std::vector<IfAddr> interface_addresses_;
  RoutingDomainDetailCommon common_;
  const RelayRequirementsComputer compute_relay_requirements_;
  // Readers of the detail share its lock, so the cache has a mutex of its
  // own (held only to copy the pointer).
  mutable std::mutex relay_requirements_mutex_;
  mutable SharedRelayRequirements opt_last_relay_requirements_;
  SharedRelayRequirements cached_relay_requirements() const;
  void set_cached_relay_requirements(SharedRelayRequirements r) const;
};

// A reader/writer lock for state read on every message and written seldom:
// readers take one of several stripes (each thread always the same one, on
// a cache line of its own), so readers on different threads share no
// written memory; a writer takes every stripe, in order.
class StripedSharedMutex {
 public:
  static constexpr std::size_t kStripes = 16;

  void lock_shared() const {
    stripes_[this_thread_stripe()].mutex.lock_shared();
    count_held(1);
  }
  void unlock_shared() const {
    count_held(-1);
    stripes_[this_thread_stripe()].mutex.unlock_shared();
  }
  void lock() const {
    for (auto& stripe : stripes_) stripe.mutex.lock();
    count_held(1);
  }
  void unlock() const {
    count_held(-1);
    for (auto& stripe : stripes_) stripe.mutex.unlock();
  }

  // How many locks of this class the calling thread holds; counted in
  // debug builds only (0 otherwise).
  static int held_by_this_thread() { return held_count(); }

 private:
  struct alignas(64) Stripe {
    std::shared_mutex mutex;
  };
  static int& held_count() {
    thread_local int held = 0;
    return held;
  }
  static void count_held([[maybe_unused]] int change) {
#ifndef NDEBUG
    held_count() += change;
#endif
  }
  // Threads take the stripes in turn, in the order of their first use.
  static std::size_t this_thread_stripe() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  mutable std::array<Stripe, kStripes> stripes_;
};

// A controller's detail behind its read/write lock. The lock is blocking
// and held only for short synchronous sections that never suspend.
template <class D>
class RoutingDomainDetailLock : public LumerkComponentRegistryAccessor {
 public:
  RoutingDomainDetailLock(const LumerkComponentRegistry& registry, std::unique_ptr<D> detail)
      : LumerkComponentRegistryAccessor(registry), detail_(std::move(detail)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(*detail_));
  }
  template <class F>
  decltype(auto) write(F&& f) const {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(*detail_);
  }

 private:
  StripedSharedMutex mutex_;
  const std::unique_ptr<D> detail_;
};

}  // namespace lumerk
