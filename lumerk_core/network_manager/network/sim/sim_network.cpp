#include "lumerk_core/network_manager/network/sim/sim_network.h"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "lumerk_tools/assembly_buffer.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/timer.h"

namespace lumerk::sim {

namespace {

constexpr uint16_t kFirstEphemeralPort = 49152;
constexpr uint16_t kLowestNatPort = 1024;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A stream of draws that depends only on the seed and the given place.
class Draws {
 public:
  Draws(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) : state_(seed) {
    for (uint64_t v : {a, b, c}) {
      state_ ^= v;
      splitmix(state_);
    }
  }
  uint64_t next() { return splitmix(state_); }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

constexpr uint64_t kNatPortStream = 0x4E4154ull;  // the NAT port allocations' own salt

std::chrono::microseconds jittered(Draws& draws, const LinkParams& link) {
  const auto jitter = link.jitter.count();
  if (jitter <= 0) return link.latency;
  return link.latency +
         std::chrono::microseconds(static_cast<int64_t>(draws.next() % static_cast<uint64_t>(jitter + 1)));
}

error_code sim_error(IoErrorKind kind) { return io_error(kind); }

}  // namespace

std::string_view to_string(NatType type) {
  switch (type) {
    case NatType::None: return "None";
    case NatType::FullCone: return "FullCone";
    case NatType::AddressRestricted: return "AddressRestricted";
    case NatType::PortRestricted: return "PortRestricted";
    case NatType::Symmetric: return "Symmetric";
  }
  return "?";
}

std::string_view to_string(TraceKind kind) {
  switch (kind) {
    case TraceKind::Delivered: return "Delivered";
    case TraceKind::Duplicated: return "Duplicated";
    case TraceKind::Lost: return "Lost";
    case TraceKind::TtlExpired: return "TtlExpired";
    case TraceKind::Filtered: return "Filtered";
    case TraceKind::NoListener: return "NoListener";
    case TraceKind::NoRoute: return "NoRoute";
    case TraceKind::Cut: return "Cut";
    case TraceKind::Reset: return "Reset";
    case TraceKind::PairInUse: return "PairInUse";
  }
  return "?";
}

std::string TraceEntry::to_string() const {
  return fmt::format("{} {} {} {} -> {} ({} bytes)", at_us, sim::to_string(kind), lumerk::to_string(protocol),
                     from.to_string(), to.to_string(), bytes);
}

std::size_t fragment_count(std::size_t bytes) {
  return std::max<std::size_t>(1, (bytes + assembly::kFragmentLen - 1) / assembly::kFragmentLen);
}

PacketFate packet_fate(uint64_t seed, NodeIndex from, NodeIndex to, uint64_t index, std::size_t fragments,
                       const LinkParams& link) {
  Draws draws(seed, from, to, index);
  PacketFate fate;
  for (std::size_t i = 0; i < fragments; ++i)
    if (draws.unit() < link.loss) fate.lost = true;
  const bool duplicated = draws.unit() < link.duplication;
  fate.delay = jittered(draws, link);
  const auto second = jittered(draws, link);
  if (!fate.lost && duplicated) fate.duplicate_delay = second;
  return fate;
}

struct SimNetwork::Mapping {
  ProtocolType protocol = ProtocolType::UDP;
  NodeIndex host = 0;
  uint16_t internal_port = 0;
  // Symmetric NATs map each destination apart.
  std::optional<SocketAddress> destination;
  uint16_t external_port = 0;
  std::set<Address> sent_addresses;
  std::set<SocketAddress> sent_endpoints;
  int64_t last_used_us = 0;
};

struct SimNetwork::Node {
  enum class Kind : uint8_t { PublicHost, LanHost, Nat };
  Kind kind = Kind::PublicHost;
  Address address;
  std::optional<NodeIndex> nat;
  std::map<uint16_t, std::shared_ptr<DatagramReceiver>> datagram_ports;
  std::map<std::pair<ProtocolType, uint16_t>, std::shared_ptr<StreamAcceptor>> listeners;
  std::set<uint16_t> stream_ports;
  uint16_t next_datagram_port = kFirstEphemeralPort;
  uint16_t next_stream_port = kFirstEphemeralPort;
  // A NAT's state.
  NatType nat_type = NatType::None;
  int64_t mapping_idle_us = 0;
  std::vector<Mapping> mappings;
  uint64_t allocations = 0;
  std::map<std::pair<ProtocolType, uint16_t>, std::pair<NodeIndex, uint16_t>> forwards;
  uint32_t lan_index = 0;
  uint32_t lan_hosts = 0;
  // A public host's firewall and the endpoints it has sent to.
  bool firewalled = false;
  std::set<SocketAddress> firewall_sent;
};

// The way a packet takes: the link it travels and its source as the far
// end sees it.
struct SimNetwork::Route {
  NodeIndex link_to = 0;
  SocketAddress seen_from;
};

// Both ends of one stream, the links it uses and what is on the way.
struct StreamPath {
  std::weak_ptr<SimStreamEnd> client;
  std::weak_ptr<SimStreamEnd> server;
  std::pair<NodeIndex, NodeIndex> forward;
  std::pair<NodeIndex, NodeIndex> backward;
  // Per direction (0: to the server, 1: to the client): the time the last
  // message arrives and what is still on the way, in order.
  int64_t last_arrival_us[2] = {0, 0};
  std::deque<std::optional<std::vector<uint8_t>>> in_flight[2];
  bool reset = false;
};

SimNetwork::SimNetwork(Executor executor, uint64_t seed) : executor_(std::move(executor)), seed_(seed) {}

SimNetwork::~SimNetwork() = default;

std::shared_ptr<SimNetwork> SimNetwork::create(Executor executor, uint64_t seed) {
  return std::shared_ptr<SimNetwork>(new SimNetwork(std::move(executor), seed));
}

int64_t SimNetwork::now_us() const { return TimerClock::now().time_since_epoch().count() / 1000; }

NodeIndex SimNetwork::add_node(Node n) {
  nodes_.push_back(std::move(n));
  return static_cast<NodeIndex>(nodes_.size() - 1);
}

const SimNetwork::Node& SimNetwork::node(NodeIndex index) const {
  if (index >= nodes_.size()) raise_fatal(fmt::format("no simulated node {}", index));
  return nodes_[index];
}

SimNetwork::Node& SimNetwork::node(NodeIndex index) {
  if (index >= nodes_.size()) raise_fatal(fmt::format("no simulated node {}", index));
  return nodes_[index];
}

namespace {
Address public_address(uint32_t n) {
  // 11.0.0.0/8, from 11.0.0.1 on.
  const uint32_t v = 0x0B000000u + n + 1;
  return Address::ipv4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)});
}
}  // namespace

NodeIndex SimNetwork::add_public_host() {
  std::lock_guard lock(mutex_);
  Node n;
  n.kind = Node::Kind::PublicHost;
  n.address = public_address(public_hosts_++);
  return add_node(std::move(n));
}

NodeIndex SimNetwork::add_nat(NatType type, std::chrono::milliseconds mapping_idle) {
  std::lock_guard lock(mutex_);
  Node n;
  n.kind = Node::Kind::Nat;
  n.address = public_address(public_hosts_++);
  n.nat_type = type == NatType::None ? NatType::FullCone : type;
  n.mapping_idle_us = std::chrono::duration_cast<std::chrono::microseconds>(mapping_idle).count();
  n.lan_index = nats_++;
  if (n.lan_index > 255) raise_fatal("at most 256 simulated NATs");
  return add_node(std::move(n));
}

NodeIndex SimNetwork::add_lan_host(NodeIndex nat) {
  std::lock_guard lock(mutex_);
  Node& device = node(nat);
  if (device.kind != Node::Kind::Nat) raise_fatal("a LAN host needs a NAT");
  if (device.lan_hosts >= 250) raise_fatal("at most 250 hosts behind one simulated NAT");
  Node n;
  n.kind = Node::Kind::LanHost;
  n.nat = nat;
  n.address =
      Address::ipv4({192, 168, static_cast<uint8_t>(device.lan_index), static_cast<uint8_t>(++device.lan_hosts + 1)});
  return add_node(std::move(n));
}

void SimNetwork::move_lan_host(NodeIndex host, NodeIndex nat) {
  std::lock_guard lock(mutex_);
  Node& device = node(nat);
  if (device.kind != Node::Kind::Nat) raise_fatal("a LAN host needs a NAT");
  if (device.lan_hosts >= 250) raise_fatal("at most 250 hosts behind one simulated NAT");
  Node& moved = node(host);
  if (moved.kind != Node::Kind::LanHost) raise_fatal("only a LAN host moves to another LAN");
  moved.nat = nat;
  moved.address =
      Address::ipv4({192, 168, static_cast<uint8_t>(device.lan_index), static_cast<uint8_t>(++device.lan_hosts + 1)});
}

NodeIndex SimNetwork::add_host_behind(NatType type) {
  if (type == NatType::None) return add_public_host();
  return add_lan_host(add_nat(type));
}

Address SimNetwork::address_of(NodeIndex n) const {
  std::lock_guard lock(mutex_);
  return node(n).address;
}

std::optional<NodeIndex> SimNetwork::nat_of(NodeIndex host) const {
  std::lock_guard lock(mutex_);
  return node(host).nat;
}

void SimNetwork::add_port_forward(NodeIndex nat, ProtocolType protocol, uint16_t external_port, NodeIndex host,
                                  uint16_t internal_port) {
  std::lock_guard lock(mutex_);
  node(nat).forwards[{protocol, external_port}] = {host, internal_port};
}

void SimNetwork::set_firewall(NodeIndex host, bool on) {
  std::lock_guard lock(mutex_);
  Node& h = node(host);
  h.firewalled = on;
  h.firewall_sent.clear();
}

std::size_t SimNetwork::mapping_count(NodeIndex nat) const {
  std::lock_guard lock(mutex_);
  const Node& n = node(nat);
  const int64_t now = now_us();
  return static_cast<std::size_t>(std::count_if(n.mappings.begin(), n.mappings.end(), [&](const Mapping& m) {
    return now - m.last_used_us < n.mapping_idle_us;
  }));
}

void SimNetwork::set_default_link(const LinkParams& link) {
  std::lock_guard lock(mutex_);
  default_link_ = link;
}

void SimNetwork::set_link(NodeIndex from, NodeIndex to, const LinkParams& link) {
  std::lock_guard lock(mutex_);
  links_[{from, to}] = link;
}

LinkParams SimNetwork::link(NodeIndex from, NodeIndex to) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find({from, to});
  return it == links_.end() ? default_link_ : it->second;
}

void SimNetwork::cut(NodeIndex from, NodeIndex to) {
  std::vector<std::shared_ptr<StreamPath>> affected;
  {
    std::lock_guard lock(mutex_);
    cut_links_.insert({from, to});
    const std::pair<NodeIndex, NodeIndex> l{from, to};
    std::erase_if(paths_, [&](const std::weak_ptr<StreamPath>& w) {
      auto p = w.lock();
      if (!p) return true;
      if (p->forward == l || p->backward == l) {
        affected.push_back(std::move(p));
        return true;
      }
      return false;
    });
  }
  for (auto& p : affected) reset_path(p);
}

void SimNetwork::restore(NodeIndex from, NodeIndex to) {
  std::lock_guard lock(mutex_);
  cut_links_.erase({from, to});
}

std::optional<uint16_t> SimNetwork::bind_datagram(NodeIndex host, uint16_t port, DatagramReceiver receiver) {
  std::lock_guard lock(mutex_);
  Node& h = node(host);
  if (port == 0) port = free_port(h, false);
  if (h.datagram_ports.contains(port)) return std::nullopt;
  h.datagram_ports[port] = std::make_shared<DatagramReceiver>(std::move(receiver));
  return port;
}

void SimNetwork::unbind_datagram(NodeIndex host, uint16_t port) {
  std::shared_ptr<DatagramReceiver> released;
  std::lock_guard lock(mutex_);
  auto& ports = node(host).datagram_ports;
  auto it = ports.find(port);
  if (it == ports.end()) return;
  released = std::move(it->second);
  ports.erase(it);
}

bool SimNetwork::datagram_bound(NodeIndex host, uint16_t port) const {
  std::lock_guard lock(mutex_);
  return node(host).datagram_ports.contains(port);
}

uint16_t SimNetwork::free_port(Node& host, bool stream) {
  uint16_t& next = stream ? host.next_stream_port : host.next_datagram_port;
  for (int tries = 0; tries < 65536; ++tries) {
    const uint16_t p = next;
    next = next == 65535 ? kFirstEphemeralPort : static_cast<uint16_t>(next + 1);
    const bool taken = stream ? host.stream_ports.contains(p) : host.datagram_ports.contains(p);
    if (!taken) return p;
  }
  raise_fatal("no free simulated port");
}

SocketAddress SimNetwork::translate_out(NodeIndex host, ProtocolType protocol, uint16_t port, const SocketAddress& to) {
  Node& h = node(host);
  if (!h.nat) return {h.address, port};
  Node& nat = node(*h.nat);
  const int64_t now = now_us();
  std::erase_if(nat.mappings, [&](const Mapping& m) { return now - m.last_used_us >= nat.mapping_idle_us; });
  const bool symmetric = nat.nat_type == NatType::Symmetric;
  auto it = std::find_if(nat.mappings.begin(), nat.mappings.end(), [&](const Mapping& m) {
    return m.protocol == protocol && m.host == host && m.internal_port == port && (!symmetric || m.destination == to);
  });
  if (it == nat.mappings.end()) {
    Mapping m;
    m.protocol = protocol;
    m.host = host;
    m.internal_port = port;
    if (symmetric) m.destination = to;
    Draws draws(seed_, kNatPortStream, *h.nat, nat.allocations++);
    for (;;) {
      const auto candidate = static_cast<uint16_t>(kLowestNatPort + draws.next() % (65536 - kLowestNatPort));
      const bool used =
          std::any_of(nat.mappings.begin(), nat.mappings.end(),
                      [&](const Mapping& o) { return o.protocol == protocol && o.external_port == candidate; }) ||
          nat.forwards.contains({protocol, candidate});
      if (!used) {
        m.external_port = candidate;
        break;
      }
    }
    nat.mappings.push_back(std::move(m));
    it = std::prev(nat.mappings.end());
  }
  it->sent_addresses.insert(to.address);
  it->sent_endpoints.insert(to);
  it->last_used_us = now;
  return {nat.address, it->external_port};
}

std::optional<std::pair<NodeIndex, uint16_t>> SimNetwork::translate_in(NodeIndex nat_index, ProtocolType protocol,
                                                                       uint16_t port, const SocketAddress& from,
                                                                       bool stream) {
  Node& nat = node(nat_index);
  if (auto f = nat.forwards.find({protocol, port}); f != nat.forwards.end()) return f->second;
  if (stream) return std::nullopt;
  const int64_t now = now_us();
  std::erase_if(nat.mappings, [&](const Mapping& m) { return now - m.last_used_us >= nat.mapping_idle_us; });
  for (const Mapping& m : nat.mappings) {
    if (m.protocol != protocol || m.external_port != port) continue;
    bool admitted = false;
    switch (nat.nat_type) {
      case NatType::None:
      case NatType::FullCone: admitted = true; break;
      case NatType::AddressRestricted: admitted = m.sent_addresses.contains(from.address); break;
      case NatType::PortRestricted:
      case NatType::Symmetric: admitted = m.sent_endpoints.contains(from); break;
    }
    if (admitted) return std::pair{m.host, m.internal_port};
  }
  return std::nullopt;
}

std::optional<NodeIndex> SimNetwork::owner_of(const Address& address) const {
  for (NodeIndex i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].address == address) return i;
  return std::nullopt;
}

std::optional<SimNetwork::Route> SimNetwork::route(NodeIndex host, const SocketAddress& to, ProtocolType protocol,
                                                   TraceEntry& entry) {
  const Node& h = node(host);
  const std::optional<NodeIndex> owner = owner_of(to.address);
  if (!owner) return std::nullopt;
  const Node& o = node(*owner);
  if (o.kind == Node::Kind::LanHost) {
    // A private address is reached only from its own LAN.
    if (!h.nat || o.nat != h.nat) return std::nullopt;
    return Route{*owner, entry.from};
  }
  // No hairpinning: a LAN host does not reach its own NAT's address.
  if (h.nat && *owner == *h.nat) return std::nullopt;
  return Route{*owner, translate_out(host, protocol, entry.from.port, to)};
}

void SimNetwork::record(TraceEntry entry) {
  std::lock_guard lock(mutex_);
  trace_.push_back(std::move(entry));
}

void SimNetwork::set_message_observer(MessageObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer ? std::make_shared<const MessageObserver>(std::move(observer)) : nullptr;
}

void SimNetwork::set_delivery_observer(MessageObserver observer) {
  std::lock_guard lock(mutex_);
  delivery_observer_ = observer ? std::make_shared<const MessageObserver>(std::move(observer)) : nullptr;
}

std::shared_ptr<const MessageObserver> SimNetwork::observer() const {
  std::lock_guard lock(mutex_);
  return observer_;
}

std::vector<TraceEntry> SimNetwork::trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

void SimNetwork::clear_trace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

void SimNetwork::send_datagram(NodeIndex host, uint16_t port, const SocketAddress& to, std::vector<uint8_t> data,
                               uint8_t ttl) {
  std::optional<PacketFate> fate;
  TraceEntry entry;
  Datagram datagram;
  NodeIndex link_to = 0;
  std::shared_ptr<const MessageObserver> observer;
  {
    std::lock_guard lock(mutex_);
    entry.at_us = now_us();
    entry.protocol = ProtocolType::UDP;
    entry.from = {node(host).address, port};
    entry.to = to;
    entry.bytes = data.size();
    auto way = route(host, to, ProtocolType::UDP, entry);
    if (!way) {
      entry.kind = TraceKind::NoRoute;
    } else if (cut_links_.contains({host, way->link_to})) {
      entry.kind = TraceKind::Cut;
    } else {
      auto it = links_.find({host, way->link_to});
      const LinkParams& link = it == links_.end() ? default_link_ : it->second;
      if (ttl < link.hops) {
        entry.kind = TraceKind::TtlExpired;
      } else {
        const uint64_t index = packet_counts_[{host, way->link_to}]++;
        fate = packet_fate(seed_, host, way->link_to, index, fragment_count(data.size()), link);
        if (fate->lost) entry.kind = TraceKind::Lost;
        link_to = way->link_to;
        datagram.from = way->seen_from;
        if (node(host).firewalled) node(host).firewall_sent.insert(to);
        observer = observer_;
      }
    }
    if (!fate || fate->lost) trace_.push_back(entry);
  }
  if (observer) (*observer)(ObservedMessage{ProtocolType::UDP, host, entry.from, to, data});
  if (!fate || fate->lost) return;
  datagram.to = to;
  datagram.data = std::move(data);
  if (fate->duplicate_delay)
    deliver_datagram(link_to, to, datagram, entry, TraceKind::Duplicated, *fate->duplicate_delay);
  deliver_datagram(link_to, to, std::move(datagram), entry, TraceKind::Delivered, fate->delay);
}

void SimNetwork::deliver_datagram(NodeIndex at, SocketAddress to, Datagram datagram, TraceEntry entry, TraceKind kind,
                                  std::chrono::microseconds delay) {
  auto timer = std::make_shared<Timer>(executor_);
  timer->expires_after(delay);
  timer->async_wait(
      [self = shared_from_this(), timer, at, to, datagram = std::move(datagram), entry, kind](error_code ec) mutable {
        if (ec) return;
        std::shared_ptr<DatagramReceiver> receiver;
        std::shared_ptr<const MessageObserver> observer;
        NodeIndex reached = 0;
        {
          std::lock_guard lock(self->mutex_);
          entry.at_us = self->now_us();
          std::optional<std::pair<NodeIndex, uint16_t>> target;
          if (self->node(at).kind == Node::Kind::Nat)
            target = self->translate_in(at, ProtocolType::UDP, to.port, datagram.from, false);
          else if (!self->node(at).firewalled || self->node(at).firewall_sent.contains(datagram.from))
            target = std::pair{at, to.port};
          if (!target) {
            entry.kind = TraceKind::Filtered;
          } else {
            Node& host = self->node(target->first);
            auto it = host.datagram_ports.find(target->second);
            if (it == host.datagram_ports.end()) {
              entry.kind = TraceKind::NoListener;
            } else {
              entry.kind = kind;
              receiver = it->second;
              datagram.to = {host.address, target->second};
              observer = self->delivery_observer_;
              reached = target->first;
            }
          }
          self->trace_.push_back(entry);
        }
        if (observer) (*observer)(ObservedMessage{ProtocolType::UDP, reached, entry.from, datagram.to, datagram.data});
        if (receiver) (*receiver)(std::move(datagram));
      });
}

std::optional<uint16_t> SimNetwork::listen_stream(NodeIndex host, ProtocolType protocol, uint16_t port,
                                                  StreamAcceptor acceptor) {
  std::lock_guard lock(mutex_);
  Node& h = node(host);
  if (port == 0) port = free_port(h, true);
  if (h.listeners.contains({protocol, port})) return std::nullopt;
  h.listeners[{protocol, port}] = std::make_shared<StreamAcceptor>(std::move(acceptor));
  h.stream_ports.insert(port);
  return port;
}

void SimNetwork::unlisten_stream(NodeIndex host, ProtocolType protocol, uint16_t port) {
  std::shared_ptr<StreamAcceptor> released;
  std::lock_guard lock(mutex_);
  auto& listeners = node(host).listeners;
  auto it = listeners.find({protocol, port});
  if (it == listeners.end()) return;
  released = std::move(it->second);
  listeners.erase(it);
  if (!listeners.contains({protocol == ProtocolType::TCP ? ProtocolType::WS : ProtocolType::TCP, port}))
    node(host).stream_ports.erase(port);
}

std::chrono::microseconds SimNetwork::stream_delay(NodeIndex from, NodeIndex to) {
  auto it = links_.find({from, to});
  const LinkParams& link = it == links_.end() ? default_link_ : it->second;
  Draws draws(seed_, from, to, packet_counts_[{from, to}]++);
  return jittered(draws, link);
}

namespace {
Awaitable<bool> wait_for(const Executor& ex, std::chrono::microseconds d) {
  Timer timer(ex);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}
}  // namespace

Awaitable<Result<std::shared_ptr<SimStreamEnd>, error_code>> SimNetwork::connect_stream(
    NodeIndex host, ProtocolType protocol, SocketAddress to, uint32_t timeout_ms, std::optional<uint16_t> local_port) {
  auto self = shared_from_this();
  TraceEntry entry;
  std::optional<Route> way;
  std::chrono::microseconds there{0};
  uint16_t port = 0;
  bool cut_path = false;
  bool reserved = false;
  {
    std::lock_guard lock(mutex_);
    Node& h = node(host);
    // A given local port may be shared (a listener's, as with address
    // reuse); an ephemeral one is this stream's alone.
    const bool ephemeral = !local_port;
    port = local_port ? *local_port : free_port(h, true);
    entry.at_us = now_us();
    entry.protocol = protocol;
    entry.from = {h.address, port};
    entry.to = to;
    way = route(host, to, protocol, entry);
    if (!way) {
      entry.kind = TraceKind::NoRoute;
      trace_.push_back(entry);
      co_return err(sim_error(IoErrorKind::HostUnreachable));
    }
    cut_path = cut_links_.contains({host, way->link_to});
    if (!cut_path) there = stream_delay(host, way->link_to);
    if (ephemeral) h.stream_ports.insert(port);
    reserved = ephemeral;
  }
  struct PortRelease {
    std::shared_ptr<SimNetwork> net;
    NodeIndex host;
    uint16_t port;
    bool reserved;
    ~PortRelease() {
      if (!reserved) return;
      std::lock_guard lock(net->mutex_);
      net->node(host).stream_ports.erase(port);
    }
  } release{self, host, port, reserved};

  if (cut_path) {
    entry.kind = TraceKind::Cut;
    record(entry);
    if (!co_await wait_for(executor_, std::chrono::milliseconds(timeout_ms)))
      co_return err(sim_error(IoErrorKind::Interrupted));
    co_return err(sim_error(IoErrorKind::TimedOut));
  }
  if (there > std::chrono::milliseconds(timeout_ms)) {
    co_await wait_for(executor_, std::chrono::milliseconds(timeout_ms));
    co_return err(sim_error(IoErrorKind::TimedOut));
  }
  if (!co_await wait_for(executor_, there)) co_return err(sim_error(IoErrorKind::Interrupted));

  // The far end: its listener and the way back.
  StreamArrival arrival = arrive_stream(host, protocol, to, port, *way, entry);
  const bool back_cut = arrival.back_cut;
  auto acceptor = std::move(arrival.acceptor);
  auto client = std::move(arrival.client);
  auto server = std::move(arrival.server);
  const std::chrono::microseconds back = arrival.back;
  if (arrival.pair_in_use) co_return err(sim_error(IoErrorKind::AddrNotAvailable));
  if (back_cut) {
    co_await wait_for(executor_, std::chrono::milliseconds(timeout_ms) - there);
    co_return err(sim_error(IoErrorKind::TimedOut));
  }
  if (!acceptor) {
    co_await wait_for(executor_, there);
    co_return err(sim_error(IoErrorKind::ConnectionRefused));
  }
  asio::post(executor_, [acceptor, server]() { (*acceptor)(server); });
  if (!co_await wait_for(executor_, back)) co_return err(sim_error(IoErrorKind::Interrupted));
  if (client->is_reset()) co_return err(sim_error(IoErrorKind::ConnectionReset));
  co_return client;
}

bool SimNetwork::stream_pair_in_use(NodeIndex host, ProtocolType protocol, uint16_t port, const SocketAddress& to) {
  auto [it, end] = stream_ends_.equal_range({protocol, SocketAddress{node(host).address, port}, to});
  bool in_use = false;
  while (it != end) {
    const std::shared_ptr<SimStreamEnd> held = it->second.lock();
    if (!held) {
      it = stream_ends_.erase(it);
      continue;
    }
    if (!held->closed_ && !held->path_->reset) in_use = true;
    ++it;
  }
  return in_use;
}

SimNetwork::StreamArrival SimNetwork::arrive_stream(NodeIndex host, ProtocolType protocol, const SocketAddress& to,
                                                    uint16_t port, const Route& way, TraceEntry entry) {
  StreamArrival arrival;
  std::lock_guard lock(mutex_);
  entry.at_us = now_us();
  std::optional<std::pair<NodeIndex, uint16_t>> target;
  if (node(way.link_to).kind == Node::Kind::Nat)
    target = translate_in(way.link_to, protocol, to.port, way.seen_from, true);
  else
    target = std::pair{way.link_to, to.port};
  // The way back runs to the node that owns the source the server sees.
  const NodeIndex back_to = way.seen_from.address != node(host).address ? *node(host).nat : host;
  if (stream_pair_in_use(host, protocol, port, to)) {
    entry.kind = TraceKind::PairInUse;
    arrival.pair_in_use = true;
  } else if (!target) {
    entry.kind = TraceKind::Filtered;
  } else if (auto it = node(target->first).listeners.find({protocol, target->second});
             it == node(target->first).listeners.end()) {
    entry.kind = TraceKind::NoListener;
  } else if (cut_links_.contains({target->first, back_to})) {
    // Cut on the way back: the answer never comes.
    entry.kind = TraceKind::Cut;
    arrival.back_cut = true;
  } else {
    arrival.acceptor = it->second;
    entry.kind = TraceKind::Delivered;
    const NodeIndex server_host = target->first;
    auto path = std::make_shared<StreamPath>();
    path->forward = {host, way.link_to};
    path->backward = {server_host, back_to};
    auto make_end = [&](bool client_side, SocketAddress local, SocketAddress remote) {
      auto end = std::shared_ptr<SimStreamEnd>(new SimStreamEnd());
      end->network_ = weak_from_this();
      end->path_ = path;
      end->protocol_ = protocol;
      end->client_side_ = client_side;
      end->local_ = local;
      end->remote_ = remote;
      return end;
    };
    arrival.client = make_end(true, SocketAddress{node(host).address, port}, to);
    arrival.server = make_end(false, SocketAddress{node(server_host).address, target->second}, way.seen_from);
    path->client = arrival.client;
    path->server = arrival.server;
    // The paths whose ends are all gone are dropped whenever the list has
    // doubled since the last time, so the search for a pair in use runs
    // over about the live paths, not every stream the run ever opened.
    if (paths_.size() >= paths_prune_at_) {
      std::erase_if(paths_, [](const std::weak_ptr<StreamPath>& w) { return w.expired(); });
      paths_prune_at_ = std::max<std::size_t>(kPathsPruneMin, 2 * paths_.size());
    }
    paths_.push_back(path);
    if (stream_ends_.size() >= stream_ends_prune_at_) {
      std::erase_if(stream_ends_, [](const auto& e) { return e.second.expired(); });
      stream_ends_prune_at_ = std::max<std::size_t>(kPathsPruneMin, 2 * stream_ends_.size());
    }
    for (const std::shared_ptr<SimStreamEnd>& made : {arrival.client, arrival.server})
      stream_ends_.emplace(StreamPair{protocol, made->local_, made->remote_}, made);
    arrival.back = stream_delay(server_host, back_to);
  }
  trace_.push_back(entry);
  return arrival;
}

void SimNetwork::stream_deliver(const std::shared_ptr<StreamPath>& path, bool to_server,
                                std::optional<std::vector<uint8_t>> message) {
  const int side = to_server ? 0 : 1;
  std::chrono::microseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    const auto l = to_server ? path->forward : path->backward;
    const int64_t now = now_us();
    const int64_t at = std::max(path->last_arrival_us[side], now + stream_delay(l.first, l.second).count());
    path->last_arrival_us[side] = at;
    delay = std::chrono::microseconds(at - now);
    path->in_flight[side].push_back(std::move(message));
  }
  auto timer = std::make_shared<Timer>(executor_);
  timer->expires_after(delay);
  timer->async_wait([self = shared_from_this(), timer, path, side](error_code ec) {
    if (ec) return;
    std::optional<std::vector<uint8_t>> next;
    std::shared_ptr<SimStreamEnd> target;
    {
      std::lock_guard lock(self->mutex_);
      if (path->reset || path->in_flight[side].empty()) return;
      next = std::move(path->in_flight[side].front());
      path->in_flight[side].pop_front();
      target = side == 0 ? path->server.lock() : path->client.lock();
    }
    if (!target) return;
    auto& inbox = *target->inbox_;
    std::lock_guard lock(inbox.mutex);
    if (next)
      inbox.messages.push_back(std::move(*next));
    else
      inbox.ended = true;
    inbox.waiters.notify_all();
  });
}

void SimNetwork::reset_path(const std::shared_ptr<StreamPath>& path) {
  std::vector<std::shared_ptr<SimStreamEnd>> ends;
  {
    std::lock_guard lock(mutex_);
    if (path->reset) return;
    path->reset = true;
    path->in_flight[0].clear();
    path->in_flight[1].clear();
    for (const auto& w : {path->client, path->server})
      if (auto e = w.lock()) ends.push_back(std::move(e));
    for (const auto& e : ends) {
      TraceEntry entry;
      entry.at_us = now_us();
      entry.kind = TraceKind::Reset;
      entry.protocol = e->protocol_;
      entry.from = e->local_;
      entry.to = e->remote_;
      trace_.push_back(entry);
    }
  }
  for (const auto& e : ends) {
    std::lock_guard lock(e->inbox_->mutex);
    e->inbox_->reset = true;
    e->inbox_->waiters.notify_all();
  }
}

Result<void, error_code> SimStreamEnd::send(std::vector<uint8_t> message) {
  if (closed_.load()) return err(io_error(IoErrorKind::NotConnected));
  {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->reset) return err(io_error(IoErrorKind::ConnectionReset));
  }
  auto net = network_.lock();
  if (!net) return err(io_error(IoErrorKind::NotConnected));
  {
    std::lock_guard lock(net->mutex_);
    if (path_->reset) return err(io_error(IoErrorKind::ConnectionReset));
  }
  if (auto observer = net->observer())
    (*observer)(ObservedMessage{protocol_, client_side_ ? path_->forward.first : path_->backward.first, local_, remote_,
                                message});
  net->stream_deliver(path_, client_side_, std::move(message));
  return {};
}

Awaitable<Result<std::optional<std::vector<uint8_t>>, error_code>> SimStreamEnd::recv() {
  auto inbox = inbox_;
  co_await inbox->waiters.wait([&] { return !inbox->messages.empty() || inbox->ended || inbox->reset; });
  std::lock_guard lock(inbox->mutex);
  if (inbox->reset) co_return err(io_error(IoErrorKind::ConnectionReset));
  if (inbox->messages.empty()) co_return std::optional<std::vector<uint8_t>>();
  auto m = std::move(inbox->messages.front());
  inbox->messages.pop_front();
  co_return std::optional<std::vector<uint8_t>>(std::move(m));
}

void SimStreamEnd::close() {
  if (closed_.exchange(true)) return;
  auto net = network_.lock();
  if (!net) return;
  {
    std::lock_guard lock(net->mutex_);
    if (path_->reset) return;
  }
  net->stream_deliver(path_, client_side_, std::nullopt);
}

bool SimStreamEnd::is_reset() const {
  std::lock_guard lock(inbox_->mutex);
  return inbox_->reset;
}

}  // namespace lumerk::sim
