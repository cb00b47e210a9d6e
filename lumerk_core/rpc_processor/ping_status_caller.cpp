#include "lumerk_core/rpc_processor/ping_status_caller.h"

#include <utility>

#include "lumerk_core/rpc_processor/rpc_processor.h"

namespace lumerk {

namespace {

// The flow's ordering of a question that went out, and whether it was
// answered.
PingStatusResult sent_and_answered(const RPCResult<StatusOutcome>& outcome) {
  PingStatusResult out;
  if (!outcome) return out;
  const SendDataResult* sent = nullptr;
  if (const StatusOutcome::Answer* answer = outcome->as_answer()) {
    sent = &answer->send_data_result;
    out.answered = true;
  } else if (const StatusOutcome::Failed* failed = outcome->as_failed()) {
    sent = &failed->send_data_result;
  }
  if (sent && sent->network_result.is_value())
    out.sent_on = sequence_ordering_of(sent->network_result.value().flow.protocol_type());
  else
    out.answered = false;
  return out;
}

class RpcPingStatusCaller final : public PingStatusCaller {
 public:
  explicit RpcPingStatusCaller(WeakLumerkComponentRegistry registry) : registry_(std::move(registry)) {}

  Awaitable<PingStatusResult> call_status(Destination destination) override {
    std::optional<LumerkComponentRegistry> registry = registry_.upgrade();
    if (!registry)
      co_return PingStatusResult{
          std::make_shared<const RPCResult<StatusOutcome>>(err(RPCError::try_again("not started up")))};
    std::shared_ptr<RPCProcessor> rpc = registry_component<RPCProcessor>(*registry);
    registry.reset();
    auto calling = rpc->rpc_call_status(std::move(destination));
    RPCResult<StatusOutcome> outcome = co_await std::move(calling);
    PingStatusResult result = sent_and_answered(outcome);
    result.value = std::make_shared<const RPCResult<StatusOutcome>>(std::move(outcome));
    co_return result;
  }

 private:
  WeakLumerkComponentRegistry registry_;
};

}  // namespace

std::shared_ptr<PingStatusCaller> rpc_ping_status_caller(WeakLumerkComponentRegistry registry) {
  return std::make_shared<RpcPingStatusCaller>(std::move(registry));
}

SharedPingStatusOutcome ping_status_outcome(const PingStatusResult& result) {
  if (const SharedPingStatusOutcome* outcome = std::any_cast<SharedPingStatusOutcome>(&result.value)) return *outcome;
  return nullptr;
}

}  // namespace lumerk
