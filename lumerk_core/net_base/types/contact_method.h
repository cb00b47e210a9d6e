// How one node is reached from here (`ContactMethod`), the outcome of
// finding that out (`NodeContactMethodResult`) and the fixed classification
// of outcomes that statistics count under (`NodeContactMethodKind`). Plain
// values: a contact method is the key of a node's failure map, so it is
// compared and hashed over its variant and every field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lumerk_core/net_base/types/dial_info.h"

namespace lumerk {

class ContactMethod {
 public:
  // A flow that the target already has with us.
  struct Existing {
    friend bool operator==(const Existing&, const Existing&) = default;
  };
  // Dial the target at one of its own dial infos.
  struct Direct {
    DialInfo target_di;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // Ask the target, through its relay at `relay_di`, to connect back to us.
  struct SignalReverse {
    DialInfo relay_di;
    friend bool operator==(const SignalReverse&, const SignalReverse&) = default;
  };
  // A UDP hole punch signalled through the relay at `relay_di`, between the
  // target's `hole_punch_di` and our `reverse_hole_punch_di`.
  struct SignalHolePunch {
    DialInfo relay_di;
    DialInfo hole_punch_di;
    DialInfo reverse_hole_punch_di;
    friend bool operator==(const SignalHolePunch&, const SignalHolePunch&) = default;
  };
  // Send to the target's relay at `relay_di`, which forwards to the target.
  struct InboundRelay {
    DialInfo relay_di;
    friend bool operator==(const InboundRelay&, const InboundRelay&) = default;
  };
  // Send through our own relay at `relay_di`.
  struct OutboundRelay {
    DialInfo relay_di;
    friend bool operator==(const OutboundRelay&, const OutboundRelay&) = default;
  };
  using Variant = std::variant<Existing, Direct, SignalReverse, SignalHolePunch, InboundRelay, OutboundRelay>;

  // Any one variant converts.
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, ContactMethod> && std::is_constructible_v<Variant, V&&>)
      ContactMethod(V&& v)
      : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // "Existing", "Direct(udp|192.0.2.7:5150)", "SignalReverse(relay=...)",
  // "SignalHolePunch(relay=..., hole_punch=..., reverse_hole_punch=...)",
  // "InboundRelay(relay=...)", "OutboundRelay(relay=...)". Dial infos have
  // one text form, so the alternate form of a contact method reads the same.
  std::string to_string() const;
  // "Existing", "Direct { target_di: UDP(...) }", "SignalHolePunch {
  // relay_di: ..., hole_punch_di: ..., reverse_hole_punch_di: ... }", ...
  std::string debug_text() const;

  friend bool operator==(const ContactMethod&, const ContactMethod&) = default;
  std::size_t hash() const;

 private:
  Variant v_;
};

// The classification of a resolution outcome. The numbers are fixed and are
// the order in which statistics print.
enum class NodeContactMethodKind : uint8_t {
  NoRoutingDomain = 0,
  NoPeerInfo = 1,
  NoContactMethod = 2,
  Punished = 3,
  Existing = 4,
  Direct = 5,
  SignalReverse = 6,
  SignalHolePunch = 7,
  InboundRelay = 8,
  OutboundRelay = 9,
};

inline constexpr std::array<NodeContactMethodKind, 10> kNodeContactMethodKinds = {
    NodeContactMethodKind::NoRoutingDomain, NodeContactMethodKind::NoPeerInfo,
    NodeContactMethodKind::NoContactMethod, NodeContactMethodKind::Punished,
    NodeContactMethodKind::Existing,        NodeContactMethodKind::Direct,
    NodeContactMethodKind::SignalReverse,   NodeContactMethodKind::SignalHolePunch,
    NodeContactMethodKind::InboundRelay,    NodeContactMethodKind::OutboundRelay};

// The kind's name: "NoRoutingDomain", ..., "OutboundRelay".
std::string_view to_string(NodeContactMethodKind kind);
// The kind of a resolved contact method (Existing .. OutboundRelay).
NodeContactMethodKind contact_method_kind(const ContactMethod& cm);

// The outcome of resolving how a node is reached: resolved with the contact
// method to use, or why the node cannot be reached.
class NodeContactMethodResult {
 public:
  static NodeContactMethodResult resolved(ContactMethod cm) { return NodeContactMethodResult(std::move(cm)); }
  // No routing domain allowed by the reference's filter addresses the node.
  static NodeContactMethodResult no_routing_domain() {
    return NodeContactMethodResult(NodeContactMethodKind::NoRoutingDomain);
  }
  // The node has no peer info in the chosen routing domain.
  static NodeContactMethodResult no_peer_info() { return NodeContactMethodResult(NodeContactMethodKind::NoPeerInfo); }
  // The routing domain found no way to reach the node.
  static NodeContactMethodResult no_contact_method() {
    return NodeContactMethodResult(NodeContactMethodKind::NoContactMethod);
  }
  // One of the node's ids is punished.
  static NodeContactMethodResult punished() { return NodeContactMethodResult(NodeContactMethodKind::Punished); }

  NodeContactMethodKind kind() const { return kind_; }
  bool is_resolved() const { return contact_method_.has_value(); }
  // The contact method of a resolved outcome; nullptr otherwise.
  const ContactMethod* contact_method() const { return contact_method_ ? &*contact_method_ : nullptr; }

  // The failures by name; a resolved outcome as its contact method's text.
  std::string to_string() const;
  // The failures by name; "Resolved(" + the contact method's debug form + ")".
  std::string debug_text() const;

  friend bool operator==(const NodeContactMethodResult&, const NodeContactMethodResult&) = default;

 private:
  explicit NodeContactMethodResult(NodeContactMethodKind failure) : kind_(failure) {}
  explicit NodeContactMethodResult(ContactMethod cm) : kind_(contact_method_kind(cm)), contact_method_(std::move(cm)) {}

  NodeContactMethodKind kind_;
  std::optional<ContactMethod> contact_method_;
};

}  // namespace lumerk

template <>
struct std::hash<lumerk::ContactMethod> {
  std::size_t operator()(const lumerk::ContactMethod& cm) const noexcept { return cm.hash(); }
};

LUMERK_TEXT_FORMATTER(lumerk::ContactMethod);
LUMERK_TEXT_FORMATTER(lumerk::NodeContactMethodKind);
LUMERK_TEXT_FORMATTER(lumerk::NodeContactMethodResult);
