// The simulated internet of the many-node tests: an in-process router of
// hosts. Public hosts sit on a globally routable block, LAN hosts on private
// addresses behind a NAT of a chosen type. Every directed link has its
// latency (base and jitter), loss, duplication, hop count, and can be cut
// and restored. Datagrams travel as whole messages; a message of k
// fragments is lost when any of its fragments is. Streams are reliable and
// ordered, and reset at both ends when a link they use is cut.
//
// A link runs from the sending host to the node that owns the destination
// address: a public host, or the NAT whose public address it is (a LAN host
// is reached through its NAT's link). Every random choice (jitter, loss,
// duplication, a NAT's external ports) comes from a stream derived from the
// seed and the choice's place (the link and the packet's index on it, the
// NAT and its allocation index), so a packet's fate never depends on how
// threads interleave.
//
// Deliveries run on the given executor at their simulated time (timers on
// the process's clock source, a gated ManualClock in tests). The router's
// tables are behind one mutex, never held while a receiver runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lumerk_core/net_base/types/address.h"
#include "lumerk_core/net_base/types/protocol_type.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk::sim {

// A node of the topology: a host or a NAT device.
using NodeIndex = uint32_t;

enum class NatType : uint8_t { None, FullCone, AddressRestricted, PortRestricted, Symmetric };
std::string_view to_string(NatType type);

struct LinkParams {
  std::chrono::microseconds latency{5000};
  // A uniform extra delay in [0, jitter].
  std::chrono::microseconds jitter{0};
  // Per fragment.
  double loss = 0;
  // Per message: delivered a second time, with its own delay.
  double duplication = 0;
  uint8_t hops = 8;
};

// What happened to a datagram or a stream, as the trace records it.
enum class TraceKind : uint8_t {
  Delivered,
  Duplicated,  // the second copy, delivered
  Lost,
  TtlExpired,  // its time-to-live ran out on the way (the sender's NAT saw it)
  Filtered,    // a NAT had no mapping that admits it
  NoListener,  // nothing bound at the destination port
  NoRoute,     // a private address not on the sender's LAN, or a hairpin
  Cut,         // sent on a cut link
  Reset,       // a stream reset by a cut
  PairInUse,   // a dial between two addresses a live stream already joins
};
std::string_view to_string(TraceKind kind);

struct TraceEntry {
  int64_t at_us = 0;
  TraceKind kind = TraceKind::Delivered;
  ProtocolType protocol = ProtocolType::UDP;
  // Before the sender's NAT, and the address it was sent to.
  SocketAddress from;
  SocketAddress to;
  std::size_t bytes = 0;
  bool operator==(const TraceEntry&) const = default;
  std::string to_string() const;
};

// A datagram's fate on its link: whether it is lost, its delay, and the
// delay of its duplicate when there is one.
struct PacketFate {
  bool lost = false;
  std::chrono::microseconds delay{0};
  std::optional<std::chrono::microseconds> duplicate_delay;
  bool operator==(const PacketFate&) const = default;
};
// The fate of the `index`-th datagram (counted from 0) of `fragments`
// fragments on the link `from` → `to`.
PacketFate packet_fate(uint64_t seed, NodeIndex from, NodeIndex to, uint64_t index, std::size_t fragments,
                       const LinkParams& link);

// The fragments a datagram of `bytes` travels as (at least one).
std::size_t fragment_count(std::size_t bytes);

struct Datagram {
  // The source as the receiver sees it (after the sender's NAT).
  SocketAddress from;
  // The receiving socket's own address (before its NAT).
  SocketAddress to;
  std::vector<uint8_t> data;
};
using DatagramReceiver = std::function<void(Datagram)>;

class SimNetwork;
struct StreamPath;

// One end of a simulated stream: whole messages in order, an end of stream
// when the other end closes, a reset when a link of its path is cut.
class SimStreamEnd : public std::enable_shared_from_this<SimStreamEnd> {
 public:
  // This end's address (before its NAT) and the other end's as this end
  // sees it (after the other end's NAT).
  const SocketAddress& local() const { return local_; }
  const SocketAddress& remote() const { return remote_; }
  ProtocolType protocol() const { return protocol_; }

  // Queues the message for the other end; connection_reset once reset,
  // not_connected once this end closed.
  Result<void, error_code> send(std::vector<uint8_t> message);
  // The next message; nothing at the end of the stream; connection_reset
  // once reset.
  Awaitable<Result<std::optional<std::vector<uint8_t>>, error_code>> recv();
  // The other end reads the end of the stream after what was sent before.
  void close();
  bool is_reset() const;

 private:
  friend class SimNetwork;
  struct Inbox {
    std::mutex mutex;
    WaitQueue<> waiters{mutex};
    std::deque<std::vector<uint8_t>> messages;
    bool ended = false;
    bool reset = false;
  };

  std::weak_ptr<SimNetwork> network_;
  std::shared_ptr<StreamPath> path_;
  bool client_side_ = true;
  SocketAddress local_;
  SocketAddress remote_;
  ProtocolType protocol_ = ProtocolType::TCP;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::atomic<bool> closed_{false};
};

using StreamAcceptor = std::function<void(std::shared_ptr<SimStreamEnd>)>;

// A message as it leaves its sender: a datagram the router routed (lost on
// its link or not), or a message sent on a stream.
struct ObservedMessage {
  ProtocolType protocol = ProtocolType::UDP;
  NodeIndex host = 0;
  // The sender's own address (before its NAT), and where it goes.
  SocketAddress from;
  SocketAddress to;
  std::vector<uint8_t> data;
};
using MessageObserver = std::function<void(const ObservedMessage&)>;

class SimNetwork : public std::enable_shared_from_this<SimNetwork> {
 public:
  static std::shared_ptr<SimNetwork> create(Executor executor, uint64_t seed);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // The public block: 11.0.0.0/8, globally routable and no documentation
  // range. LANs: 192.168.N.0/24, one per NAT.
  NodeIndex add_public_host();
  NodeIndex add_nat(NatType type, std::chrono::milliseconds mapping_idle = std::chrono::seconds(60));
  NodeIndex add_lan_host(NodeIndex nat);
  // A host behind a NAT of its own of `type` (a public host for None).
  NodeIndex add_host_behind(NatType type);
  // Moves a LAN host onto the LAN of another NAT, where it takes a new
  // address; its bound ports stay, its streams are not reset.
  void move_lan_host(NodeIndex host, NodeIndex nat);

  Address address_of(NodeIndex node) const;
  // The host's NAT, if it has one.
  std::optional<NodeIndex> nat_of(NodeIndex host) const;
  // Inbound `protocol` traffic to the NAT's external port goes to the host's
  // internal port, whatever the mappings say.
  void add_port_forward(NodeIndex nat, ProtocolType protocol, uint16_t external_port, NodeIndex host,
                        uint16_t internal_port);
  // The NAT's live mappings (idle ones expire).
  std::size_t mapping_count(NodeIndex nat) const;
  // A stateful firewall on a public host: inbound datagrams are admitted
  // only from socket addresses the host has sent a datagram to.
  void set_firewall(NodeIndex host, bool on);

  void set_default_link(const LinkParams& link);
  void set_link(NodeIndex from, NodeIndex to, const LinkParams& link);
  LinkParams link(NodeIndex from, NodeIndex to) const;
  // Cutting a directed link drops what is sent on it and resets every
  // stream whose path uses it, in either direction.
  void cut(NodeIndex from, NodeIndex to);
  void restore(NodeIndex from, NodeIndex to);

  // Binds a datagram socket on the host; port 0 takes a free ephemeral
  // port. Nothing when the port is taken.
  std::optional<uint16_t> bind_datagram(NodeIndex host, uint16_t port, DatagramReceiver receiver);
  void unbind_datagram(NodeIndex host, uint16_t port);
  bool datagram_bound(NodeIndex host, uint16_t port) const;
  // Sends from the host's bound (or any) port; the fate comes later. A
  // time-to-live below the path's hop count opens the sender's NAT mapping
  // and goes no further.
  void send_datagram(NodeIndex host, uint16_t port, const SocketAddress& to, std::vector<uint8_t> data,
                     uint8_t ttl = 64);

  // Listens for streams of `protocol` (TCP or WS) on the host.
  std::optional<uint16_t> listen_stream(NodeIndex host, ProtocolType protocol, uint16_t port, StreamAcceptor acceptor);
  void unlisten_stream(NodeIndex host, ProtocolType protocol, uint16_t port);
  // Dials from the host (from `local_port` when given) and waits for the
  // far end to accept: connection_refused when nothing listens or a NAT
  // turns it away, timed_out after `timeout_ms` over a cut link.
  Awaitable<Result<std::shared_ptr<SimStreamEnd>, error_code>> connect_stream(NodeIndex host, ProtocolType protocol,
                                                                              SocketAddress to, uint32_t timeout_ms,
                                                                              std::optional<uint16_t> local_port = {});

  std::vector<TraceEntry> trace() const;
  void clear_trace();
  // Sees every message sent from now on (none: no more), on the sender's
  // thread with no lock of the router held.
  void set_message_observer(MessageObserver observer);
  // Sees every datagram handed to a listener from now on (none: no more),
  // on the runtime with no lock of the router held: `host` is the host it
  // reached, `from` the sender's own address, `to` where it arrived.
  void set_delivery_observer(MessageObserver observer);
  uint64_t seed() const { return seed_; }
  const Executor& executor() const { return executor_; }

 private:
  friend class SimStreamEnd;
  struct Mapping;
  struct Node;
  struct Route;

  SimNetwork(Executor executor, uint64_t seed);

  NodeIndex add_node(Node node);
  const Node& node(NodeIndex index) const;
  Node& node(NodeIndex index);
  std::optional<NodeIndex> owner_of(const Address& address) const;
  uint16_t free_port(Node& host, bool stream);
  // The sender's source as seen outside its NAT (opening or refreshing its
  // mapping toward `to`).
  SocketAddress translate_out(NodeIndex host, ProtocolType protocol, uint16_t port, const SocketAddress& to);
  // The host and port a packet to the NAT's address reaches, if admitted.
  std::optional<std::pair<NodeIndex, uint16_t>> translate_in(NodeIndex nat, ProtocolType protocol, uint16_t port,
                                                             const SocketAddress& from, bool stream);
  std::optional<Route> route(NodeIndex host, const SocketAddress& to, ProtocolType protocol, TraceEntry& entry);
  // A dial reaching its far end: the listener found, both ends made.
  struct StreamArrival {
    std::shared_ptr<StreamAcceptor> acceptor;
    std::shared_ptr<SimStreamEnd> client;
    std::shared_ptr<SimStreamEnd> server;
    std::chrono::microseconds back{0};
    bool back_cut = false;
    // The host already holds a live stream between the same two addresses
    // (one the far end dialled at the same moment): one address pair
    // carries one stream, so this dial is refused.
    bool pair_in_use = false;
  };
  // Whether the host holds a live end of `protocol` at local port `port`
  // whose far end is `to`; drops the ends of that pair that are gone. The
  // mutex is held.
  bool stream_pair_in_use(NodeIndex host, ProtocolType protocol, uint16_t port, const SocketAddress& to);
  StreamArrival arrive_stream(NodeIndex host, ProtocolType protocol, const SocketAddress& to, uint16_t port,
                              const Route& way, TraceEntry entry);
  void record(TraceEntry entry);
  std::shared_ptr<const MessageObserver> observer() const;
  void deliver_datagram(NodeIndex nat_or_host, SocketAddress to, Datagram datagram, TraceEntry entry, TraceKind kind,
                        std::chrono::microseconds delay);
  void stream_deliver(const std::shared_ptr<StreamPath>& path, bool to_server,
                      std::optional<std::vector<uint8_t>> message);
  void reset_path(const std::shared_ptr<StreamPath>& path);
  std::chrono::microseconds stream_delay(NodeIndex from, NodeIndex to);
  int64_t now_us() const;

  Executor executor_;
  uint64_t seed_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
  LinkParams default_link_;
  std::map<std::pair<NodeIndex, NodeIndex>, LinkParams> links_;
  std::set<std::pair<NodeIndex, NodeIndex>> cut_links_;
  std::map<std::pair<NodeIndex, NodeIndex>, uint64_t> packet_counts_;
  std::vector<std::weak_ptr<StreamPath>> paths_;
  // When arrive_stream next drops the paths that are gone.
  static constexpr std::size_t kPathsPruneMin = 64;
  std::size_t paths_prune_at_ = kPathsPruneMin;
  // Every stream end made, by its protocol, its own address and the far
  // end's: the check for a pair in use looks at its own pair's ends only,
  // not at every live stream. The ends that are gone are dropped when
  // their pair is looked up, and all at once whenever the index has
  // doubled since the last time.
  using StreamPair = std::tuple<ProtocolType, SocketAddress, SocketAddress>;
  std::multimap<StreamPair, std::weak_ptr<SimStreamEnd>> stream_ends_;
  std::size_t stream_ends_prune_at_ = kPathsPruneMin;
  std::vector<TraceEntry> trace_;
  std::shared_ptr<const MessageObserver> observer_;
  std::shared_ptr<const MessageObserver> delivery_observer_;
  uint32_t public_hosts_ = 0;
  uint32_t nats_ = 0;
};

}  // namespace lumerk::sim
