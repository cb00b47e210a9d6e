// A question this node asked and the answer a peer sent to it: the answer
// is checked against the question as the asking side does (the DHT
// answers against the context the question registers, with the DHT's real
// record checks), then a StatusA or FindNodeA that passes goes to what
// consumes it on the asking side: the node status and the sender info on
// the asked node's entry, the capability check of the peers found, the
// fanout's reading of the result and their registration in a real routing
// table. No input may reach a broken invariant: a FatalFault ends the run.
//
// Input: a 16-bit little-endian length, that many bytes of the question
// operation, then the answer operation's bytes (both as they travel).
// fuzz-flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/operations/operation_validate.h"
#include "lumerk_core/rpc_coders/tests/fuzz_decode_context.h"
#include "lumerk_core/rpc_processor/fanout/fanout_call.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::answer_to_question_fuzz {
namespace {

NodeId id_of(uint8_t fill) { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }

class NoOwnPeerInfo final : public OwnPeerInfoSource {
 public:
  SharedPeerInfo own_peer_info(RoutingDomain) const override { return nullptr; }
};

struct World {
  Runtime rt{1, 1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<RoutingTable> table;
  std::optional<NodeRef> asked;

  World() {
    Crypto::create_registered(registry);
    register_storage_record_checks(registry);
    table = RoutingTable::create({registry->lookup<Crypto>(), std::make_shared<NoOwnPeerInfo>(), {}, {}, {}});
    table->set_own_identity(
        NodeIdGroup::typed_group_from_value(id_of(1)),
        PublicKeyGroup::typed_group_from_value(PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1)))),
        {});
    auto registered = table->register_node_with_id(RoutingDomain::PublicInternet, id_of(2));
    if (!registered) std::abort();
    asked = registered->node_ref();
  }
};

World& world() {
  // Never destroyed: the fuzzer ends the process without unwinding it.
  static World* w = new World();
  return *w;
}

// The context the asking side registers with a DHT question, where the
// question alone gives it (a held descriptor only when the question sends
// one).
SharedValidateContext context_of(const RPCQuestionDetail& question) {
  const auto descriptor_mode = [](const std::optional<SignedValueDescriptor>& held) {
    return held ? DescriptorMode::have(std::make_shared<const SignedValueDescriptor>(*held)) : DescriptorMode::want();
  };
  std::optional<ValidateContext> context;
  if (const auto* q = std::get_if<RPCOperationGetValueQ>(&question.value)) {
    context = ValidateContext{ValidateGetValueContext{q->fields().key, DescriptorMode::want(), q->fields().subkey}};
  } else if (const auto* q = std::get_if<RPCOperationSetValueQ>(&question.value)) {
    if (q->fields().descriptor)
      context = ValidateContext{ValidateSetValueContext{q->fields().key, *q->fields().descriptor, q->fields().subkey}};
  } else if (const auto* q = std::get_if<RPCOperationInspectValueQ>(&question.value)) {
    context =
        ValidateContext{ValidateInspectValueContext{q->fields().key, DescriptorMode::want(), q->fields().subkeys}};
  } else if (const auto* q = std::get_if<RPCOperationTransactBeginQ>(&question.value)) {
    context = ValidateContext{ValidateTransactBeginContext{q->fields().key, descriptor_mode(q->fields().descriptor)}};
  }
  if (!context) return nullptr;
  return std::make_shared<const ValidateContext>(std::move(*context));
}

void consume(World& w, const RPCQuestionDetail& question, const RPCAnswerDetail& answer) {
  if (const auto* a = std::get_if<RPCOperationStatusA>(&answer.value)) {
    if (!std::holds_alternative<RPCOperationStatusQ>(question.value)) return;
    if (a->fields().node_status) w.asked->set_node_status(RoutingDomain::PublicInternet, *a->fields().node_status);
    if (a->fields().sender_info) {
      const Flow flow{PeerAddress{ProtocolType::UDP, SocketAddress::parse("11.0.0.2:5150").value()}, std::nullopt};
      (void)w.asked->set_last_sender_info(RoutingDomain::PublicInternet, flow, *a->fields().sender_info);
    }
    return;
  }
  if (const auto* a = std::get_if<RPCOperationFindNodeA>(&answer.value)) {
    const auto* q = std::get_if<RPCOperationFindNodeQ>(&question.value);
    if (q == nullptr) return;
    if (!peers_meet_capabilities(a->fields().peers, q->fields().capabilities)) return;
    auto output = find_node_fanout_output(RPCNetworkResult<PeerList>(NetworkResult<PeerList>::ok(a->fields().peers)));
    if (!output) std::abort();
    (void)w.table->register_nodes_with_peer_info_list(std::move(output->peers));
  }
}

}  // namespace
}  // namespace lumerk::answer_to_question_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumerk;
  using namespace lumerk::answer_to_question_fuzz;
  if (size < 2) return 0;
  const std::size_t question_size = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8;
  if (size - 2 < question_size) return 0;
  const std::span<const uint8_t> in(data + 2, size - 2);
  World& w = world();
  try {
    const auto& context = testing::fuzz_decode_context();
    auto question_op = decode_operation_bytes(context, in.first(question_size));
    if (!question_op) return 0;
    const RPCQuestion* question = question_op->kind().as_question();
    if (question == nullptr) return 0;
    auto answer_op = decode_operation_bytes(context, in.subspan(question_size));
    if (!answer_op) return 0;
    const RPCAnswer* answer = answer_op->kind().as_answer();
    if (answer == nullptr) return 0;
    auto validating =
        validate_operation(*answer_op, OperationValidateContext{w.registry, context_of(question->detail())});
    if (!w.rt.block_on(std::move(validating))) return 0;
    consume(w, question->detail(), answer->detail());
  } catch (const FatalFault& fault) {
    std::fprintf(stderr, "FatalFault at %s:%u: %s\n", fault.location().file_name(),
                 static_cast<unsigned>(fault.location().line()), fault.message().c_str());
    std::abort();
  }
  return 0;
}
