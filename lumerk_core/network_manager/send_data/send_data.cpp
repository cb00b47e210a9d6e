// The one way out to another node: to a named dial info as it is, or by the
// target's contact method, resolved once per call (normally from the
// cache), with each attempt's outcome recorded against its kind and on the
// target's entry. A signalled connection that times out is retried once
// through the target's relay at the same relay dial info.
#include <utility>

#include "lumerk_core/network_manager/network_manager.h"

namespace lumerk {

namespace {

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
SendDataResult named_dial_info_result(NetworkResult<UniqueFlow> r, DialInfo dial_info) {
  return SendDataResult{std::move(r), NodeContactMethodResult::resolved(ContactMethod::Direct{std::move(dial_info)})};
}

SendDataResult contact_method_result(NetworkResult<UniqueFlow> r, NodeContactMethodResult how) {
  return SendDataResult{std::move(r), std::move(how)};
}

// The relay behind a signalled contact method, which a timed-out signal
// falls back to; none for every other outcome.
std::optional<NodeContactMethodResult> relay_fallback(const NodeContactMethodResult& how) {
  const ContactMethod* cm = how.contact_method();
  if (!cm) return std::nullopt;
  if (const auto* reverse = cm->get_if<ContactMethod::SignalReverse>())
    return NodeContactMethodResult::resolved(ContactMethod::InboundRelay{reverse->relay_di});
  if (const auto* punch = cm->get_if<ContactMethod::SignalHolePunch>())
    return NodeContactMethodResult::resolved(ContactMethod::InboundRelay{punch->relay_di});
  return std::nullopt;
}

}  // namespace

Awaitable<Result<SendDataResult, ErrorReport>> NetworkManager::send_data(FilteredNetworkNodeRef node,
                                                                         std::optional<DialInfo> dial_info,
                                                                         SharedBytes data,
                                                                         std::optional<StopToken> stop) {
  if (dial_info) {
    const std::shared_ptr<PlatformNetwork> platform = net();
    auto sending = cut_short_by_stop(platform->send_data_to_dial_info(*dial_info, std::move(data)), stop);
    Result<NetworkResult<UniqueFlow>, ErrorReport> sent = co_await std::move(sending);
    if (!sent) co_return err(std::move(sent.error()));
    if (sent->is_value()) set_last_flow(node.node, sent->value(), raw_timestamp());
    co_return named_dial_info_result(*std::move(sent), *std::move(dial_info));
  }

  const SendDataTarget target = SendDataTarget::of(node);
  auto resolved = get_node_contact_method(target.contact_method_target());
  if (!resolved) co_return err(std::move(resolved.error()));
  NodeContactMethodResult how = *std::move(resolved);
  // Each try awaited here, as send_data_with_contact_method awaits it,
  // with no coroutine of its own.
  for (;;) {
    auto sending = send_by_contact_method(how, target, data, stop);
    Result<NetworkResult<UniqueFlow>, ErrorReport> sent = co_await std::move(sending);
    if (!sent) co_return err(std::move(sent.error()));
    record_contact_method_result(target.contact_method_target(), how, sent->is_value());
    if (sent->is_timeout())
      if (std::optional<NodeContactMethodResult> fallback = relay_fallback(how)) {
        how = *std::move(fallback);
        continue;
      }
    co_return contact_method_result(*std::move(sent), std::move(how));
  }
}

}  // namespace lumerk
