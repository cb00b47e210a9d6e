#include "lumerk_core/net_base/types/contact_method.h"

#include <boost/container_hash/hash.hpp>

namespace lumerk {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string ContactMethod::to_string() const {
  return std::visit(
      Overloaded{[](const Existing&) { return std::string("Existing"); },
                 [](const Direct& m) { return "Direct(" + m.target_di.to_string() + ")"; },
                 [](const SignalReverse& m) { return "SignalReverse(relay=" + m.relay_di.to_string() + ")"; },
                 [](const SignalHolePunch& m) {
                   return "SignalHolePunch(relay=" + m.relay_di.to_string() +
                          ", hole_punch=" + m.hole_punch_di.to_string() +
                          ", reverse_hole_punch=" + m.reverse_hole_punch_di.to_string() + ")";
                 },
                 [](const InboundRelay& m) { return "InboundRelay(relay=" + m.relay_di.to_string() + ")"; },
                 [](const OutboundRelay& m) { return "OutboundRelay(relay=" + m.relay_di.to_string() + ")"; }},
      v_);
}

std::string ContactMethod::debug_text() const {
  return std::visit(
      Overloaded{[](const Existing&) { return std::string("Existing"); },
                 [](const Direct& m) { return "Direct { target_di: " + m.target_di.debug_text() + " }"; },
                 [](const SignalReverse& m) { return "SignalReverse { relay_di: " + m.relay_di.debug_text() + " }"; },
                 [](const SignalHolePunch& m) {
                   return "SignalHolePunch { relay_di: " + m.relay_di.debug_text() +
                          ", hole_punch_di: " + m.hole_punch_di.debug_text() +
                          ", reverse_hole_punch_di: " + m.reverse_hole_punch_di.debug_text() + " }";
                 },
                 [](const InboundRelay& m) { return "InboundRelay { relay_di: " + m.relay_di.debug_text() + " }"; },
                 [](const OutboundRelay& m) { return "OutboundRelay { relay_di: " + m.relay_di.debug_text() + " }"; }},
      v_);
}

std::size_t ContactMethod::hash() const {
  std::size_t seed = v_.index();
  std::visit(Overloaded{[](const Existing&) {}, [&](const Direct& m) { boost::hash_combine(seed, m.target_di.hash()); },
                        [&](const SignalHolePunch& m) {
                          boost::hash_combine(seed, m.relay_di.hash());
                          boost::hash_combine(seed, m.hole_punch_di.hash());
                          boost::hash_combine(seed, m.reverse_hole_punch_di.hash());
                        },
                        [&](const auto& m) { boost::hash_combine(seed, m.relay_di.hash()); }},
             v_);
  return seed;
}

std::string_view to_string(NodeContactMethodKind kind) {
  switch (kind) {
    case NodeContactMethodKind::NoRoutingDomain: return "NoRoutingDomain";
    case NodeContactMethodKind::NoPeerInfo: return "NoPeerInfo";
    case NodeContactMethodKind::NoContactMethod: return "NoContactMethod";
    case NodeContactMethodKind::Punished: return "Punished";
    case NodeContactMethodKind::Existing: return "Existing";
    case NodeContactMethodKind::Direct: return "Direct";
    case NodeContactMethodKind::SignalReverse: return "SignalReverse";
    case NodeContactMethodKind::SignalHolePunch: return "SignalHolePunch";
    case NodeContactMethodKind::InboundRelay: return "InboundRelay";
    case NodeContactMethodKind::OutboundRelay: return "OutboundRelay";
  }
  return "NoContactMethod";
}

NodeContactMethodKind contact_method_kind(const ContactMethod& cm) {
  // The variants follow the resolved kinds in order.
  static_assert(static_cast<uint8_t>(NodeContactMethodKind::OutboundRelay) -
                    static_cast<uint8_t>(NodeContactMethodKind::Existing) + 1 ==
                std::variant_size_v<ContactMethod::Variant>);
  return static_cast<NodeContactMethodKind>(static_cast<uint8_t>(NodeContactMethodKind::Existing) +
                                            cm.variant().index());
}

std::string NodeContactMethodResult::to_string() const {
  return contact_method_ ? contact_method_->to_string() : std::string(lumerk::to_string(kind_));
}

std::string NodeContactMethodResult::debug_text() const {
  return contact_method_ ? "Resolved(" + contact_method_->debug_text() + ")" : std::string(lumerk::to_string(kind_));
}

}  // namespace lumerk
