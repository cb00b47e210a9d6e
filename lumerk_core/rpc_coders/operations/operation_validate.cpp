#include "lumerk_core/rpc_coders/operations/operation_validate.h"

#include <algorithm>
#include <utility>

#include "lumerk_core/crypto/cached_signature_checks.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/guard.h"

namespace lumerk {

namespace {

RPCResult<void> record_kind_of(const OpaqueRecordKey& key) {
  if (key.kind() != kCryptoKindLMK0) return err(RPCError::protocol("unsupported cryptosystem"));
  return {};
}

RPCResult<void> descriptor_check(const DHTRecordChecks& checks, const SignedValueDescriptor& descriptor,
                                 const CryptoSystem& cs, const OpaqueRecordKey& key) {
  auto r = checks.validate_descriptor(descriptor, cs, key);
  if (!r) return err(RPCError::protocol(r.error().to_string()));
  return {};
}

RPCResult<void> value_check(const DHTRecordChecks& checks, const SignedValueData& value,
                            const SignedValueDescriptor& descriptor, uint32_t subkey, const CryptoSystem& cs) {
  auto r = checks.validate_value(value, descriptor, subkey, cs);
  if (!r) return err(RPCError::protocol(r.error().to_string()));
  if (!*r) return err(RPCError::protocol("signed value data did not validate"));
  return {};
}

// Owners and schema bytes; the signatures are not compared.
bool descriptors_match(const SignedValueDescriptor& a, const SignedValueDescriptor& b) {
  return a.owner == b.owner && a.schema_data == b.schema_data;
}

// The answer's descriptor, when it carries one: signed for the record, and
// the one the asking node holds if it holds one.
RPCResult<void> answer_descriptor_check(const std::optional<SignedValueDescriptor>& descriptor,
                                        const OpaqueRecordKey& key, const DescriptorMode& mode, const CryptoSystem& cs,
                                        const DHTRecordChecks& checks, const char* mismatch_text) {
  if (!descriptor) return {};
  if (auto r = descriptor_check(checks, *descriptor, cs, key); !r) return r;
  if (const auto* held = mode.held(); held && !descriptors_match(*descriptor, *held))
    return err(RPCError::protocol(mismatch_text));
  return {};
}

std::string descriptor_debug_text(const SignedValueDescriptor& d) {
  return "SignedValueDescriptor { owner: " + d.owner.to_string() + ", schema_data: (len " +
         std::to_string(d.schema_data.size()) + "), signature: " + d.signature.to_string() + " }";
}

std::string subkeys_debug_text(const ValueSubkeyRangeSet& set) {
  std::string out = "[";
  for (const auto& [first, last] : set.ranges()) {
    if (out.size() > 1) out += ",";
    out += std::to_string(first);
    if (last != first) out += ".." + std::to_string(last);
  }
  return out + "]";
}

// Subkeys of the set, at most MAX_INSPECT_VALUE_A_SEQS_LEN; the empty set
// asks for all.
std::size_t inspect_limit(const ValueSubkeyRangeSet& set) {
  if (set.empty()) return MAX_INSPECT_VALUE_A_SEQS_LEN;
  uint64_t n = 0;
  for (const auto& [first, last] : set.ranges()) n += uint64_t(last) - first + 1;
  return std::size_t(std::min<uint64_t>(n, MAX_INSPECT_VALUE_A_SEQS_LEN));
}

template <class Context>
const Context* context_as(const ValidateContext& context) {
  return std::get_if<Context>(&context.value);
}

// Each DHT answer with the context variant it is checked against.
template <class Answer>
struct AnswerContextOf;
template <>
struct AnswerContextOf<RPCOperationGetValueA> {
  using type = ValidateGetValueContext;
};
template <>
struct AnswerContextOf<RPCOperationSetValueA> {
  using type = ValidateSetValueContext;
};
template <>
struct AnswerContextOf<RPCOperationInspectValueA> {
  using type = ValidateInspectValueContext;
};
template <>
struct AnswerContextOf<RPCOperationTransactBeginA> {
  using type = ValidateTransactBeginContext;
};
template <>
struct AnswerContextOf<RPCOperationTransactCommandA> {
  using type = ValidateTransactCommandContext;
};

RPCResult<void> check_answer(const RPCOperationGetValueA& a, const ValidateGetValueContext& c, const CryptoSystem& cs,
                             const DHTRecordChecks& checks) {
  return validate_get_value_a(a, c, cs, checks);
}
RPCResult<void> check_answer(const RPCOperationSetValueA& a, const ValidateSetValueContext& c, const CryptoSystem& cs,
                             const DHTRecordChecks& checks) {
  return validate_set_value_a(a, c, cs, checks);
}
RPCResult<void> check_answer(const RPCOperationInspectValueA& a, const ValidateInspectValueContext& c,
                             const CryptoSystem& cs, const DHTRecordChecks& checks) {
  return validate_inspect_value_a(a, c, cs, checks);
}
RPCResult<void> check_answer(const RPCOperationTransactBeginA& a, const ValidateTransactBeginContext& c,
                             const CryptoSystem& cs, const DHTRecordChecks& checks) {
  return validate_transact_begin_a(a, c, cs, checks);
}
RPCResult<void> check_answer(const RPCOperationTransactCommandA& a, const ValidateTransactCommandContext& c,
                             const CryptoSystem& cs, const DHTRecordChecks& checks) {
  return validate_transact_command_a(a, c, cs, checks);
}

struct ValidationServices {
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<DHTRecordChecks> checks;

  static ValidationServices of(const ComponentDirectoryHandle& registry) {
    if (!registry) return {};
    return {registry->lookup<Crypto>(), registry->lookup<DHTRecordChecks>()};
  }
};

// The bytes of an answer's values and descriptors, which its check hashes.
template <class Fields>
std::size_t checked_bytes(const Fields& f) {
  std::size_t n = 0;
  if constexpr (requires { f.value; })
    if (f.value) n += f.value->value_data.blob().size();
  if constexpr (requires { f.descriptor; })
    if (f.descriptor) n += f.descriptor->schema_data.size();
  return n;
}

// A DHT answer: its context's variant first, then the check. One whose
// signatures the verified-signature cache passed before (the same value
// answered by several holders, the descriptor the node holds) runs here
// when the answer is small, with no pool job; any other runs as one pool
// job that owns a copy of the answer (the values and peers it holds are
// shared).
template <class Answer>
Awaitable<RPCResult<void>> validate_dht_answer(const Answer& answer, std::string_view name,
                                               const OperationValidateContext& context) {
  using Context = typename AnswerContextOf<Answer>::type;
  if (!context.question_context) co_return err(RPCError::ignore("missing question context for " + std::string(name)));
  const Context* question = context_as<Context>(*context.question_context);
  if (!question) co_return err(RPCError::ignore("Wrong context type for " + std::string(name)));
  const auto services = ValidationServices::of(context.registry);
  const auto cs = services.crypto ? services.crypto->get(kCryptoKindLMK0) : std::nullopt;
  if (!cs || !services.checks) co_return err(RPCError::ignore("no DHT record checks for " + std::string(name)));
  const CpuTier tier = cpu_tier(checked_bytes(answer.fields()), kGuardInlineLimit, kGuardYieldLimit);
  if (tier != CpuTier::Pool) {
    std::optional<RPCResult<void>> checked;
    {
      const CachedSignatureChecksOnly cached_only;
      RPCResult<void> here = check_answer(answer, *question, **cs, *services.checks);
      if (!cached_only.missed()) checked = std::move(here);
    }
    if (checked) {
      if (tier == CpuTier::InlineThenYield) {
        auto yielding = yield_now();
        co_await std::move(yielding);
      }
      co_return std::move(*checked);
    }
  }
  auto job = cs->async_op(
      [answer, question_context = context.question_context, checks = services.checks](const CryptoSystem& system) {
        return check_answer(answer, *context_as<Context>(*question_context), system, *checks);
      });
  co_return co_await std::move(job);
}

Awaitable<RPCResult<void>> validate_transact_begin_q_async(const RPCOperationTransactBeginQ& q,
                                                           const OperationValidateContext& context) {
  if (auto r = record_kind_of(q.fields().key); !r) co_return r;
  if (!q.fields().descriptor) co_return RPCResult<void>{};
  const auto services = ValidationServices::of(context.registry);
  const auto cs = services.crypto ? services.crypto->get(kCryptoKindLMK0) : std::nullopt;
  if (!cs || !services.checks) co_return err(RPCError::ignore("no DHT record checks for TransactBeginQ"));
  auto job = cs->async_op([q, checks = services.checks](const CryptoSystem& system) {
    return validate_transact_begin_q(q, system, checks.get());
  });
  co_return co_await std::move(job);
}

}  // namespace

const SignedValueDescriptor* DescriptorMode::held() const {
  const auto* d = std::get_if<SharedSignedValueDescriptor>(&value);
  return d ? d->get() : nullptr;
}

std::string DescriptorMode::debug_text() const {
  const auto* d = held();
  return d ? "HaveDescriptor(" + descriptor_debug_text(*d) + ")" : "WantDescriptor";
}

std::string ValidateInspectValueContext::debug_text(bool pretty) const {
  const std::string open = pretty ? " {\n    " : " { ";
  const std::string sep = pretty ? ",\n    " : ", ";
  const std::string close = pretty ? ",\n}" : " }";
  return "ValidateInspectValueContext" + open + "opaque_record_key: " + opaque_record_key.to_string() + sep +
         "descriptor_mode: " + descriptor_mode.debug_text() + sep + "subkeys: " + subkeys_debug_text(subkeys) + close;
}

RPCResult<void> validate_transact_begin_q(const RPCOperationTransactBeginQ& q, const CryptoSystem& cs,
                                          const DHTRecordChecks* checks) {
  const auto& f = q.fields();
  if (auto r = record_kind_of(f.key); !r) return r;
  if (!f.descriptor) return {};
  if (!checks) return err(RPCError::ignore("no DHT record checks for TransactBeginQ"));
  return descriptor_check(*checks, *f.descriptor, cs, f.key);
}

RPCResult<void> validate_get_value_a(const RPCOperationGetValueA& a, const ValidateGetValueContext& c,
                                     const CryptoSystem& cs, const DHTRecordChecks& checks) {
  const auto& f = a.fields();
  if (auto r = record_kind_of(c.opaque_record_key); !r) return r;
  if (auto r = answer_descriptor_check(f.descriptor, c.opaque_record_key, c.descriptor_mode, cs, checks,
                                       "GetValue descriptor does not match last descriptor");
      !r)
    return r;
  if (!f.value) return {};
  const SignedValueDescriptor* descriptor = f.descriptor ? &*f.descriptor : c.descriptor_mode.held();
  if (!descriptor) return err(RPCError::protocol("no last descriptor, requires a descriptor"));
  return value_check(checks, *f.value, *descriptor, c.subkey, cs);
}

RPCResult<void> validate_set_value_a(const RPCOperationSetValueA& a, const ValidateSetValueContext& c,
                                     const CryptoSystem& cs, const DHTRecordChecks& checks) {
  const auto& f = a.fields();
  if (auto r = record_kind_of(c.opaque_record_key); !r) return r;
  if (auto r = descriptor_check(checks, c.descriptor, cs, c.opaque_record_key); !r) return r;
  if (!f.value) return {};
  return value_check(checks, *f.value, c.descriptor, c.subkey, cs);
}

RPCResult<void> validate_inspect_value_a(const RPCOperationInspectValueA& a, const ValidateInspectValueContext& c,
                                         const CryptoSystem& cs, const DHTRecordChecks& checks) {
  const auto& f = a.fields();
  if (auto r = record_kind_of(c.opaque_record_key); !r) return r;
  const std::size_t limit = inspect_limit(c.subkeys);
  if (f.seqs.size() > limit)
    return err(RPCError::protocol(
        "InspectValue seqs length is greater than subkeys requested: " + std::to_string(f.seqs.size()) + " > " +
        std::to_string(limit) + ": " + c.debug_text(true)));
  return answer_descriptor_check(f.descriptor, c.opaque_record_key, c.descriptor_mode, cs, checks,
                                 "InspectValue descriptor does not match last descriptor");
}

RPCResult<void> validate_transact_begin_a(const RPCOperationTransactBeginA& a, const ValidateTransactBeginContext& c,
                                          const CryptoSystem& cs, const DHTRecordChecks& checks) {
  if (auto r = record_kind_of(c.opaque_record_key); !r) return r;
  return answer_descriptor_check(a.fields().descriptor, c.opaque_record_key, c.descriptor_mode, cs, checks,
                                 "TransactBegin descriptor does not match last descriptor");
}

RPCResult<void> validate_transact_command_a(const RPCOperationTransactCommandA& a,
                                            const ValidateTransactCommandContext& c, const CryptoSystem& cs,
                                            const DHTRecordChecks& checks) {
  const auto& f = a.fields();
  if (!f.transaction_valid) return {};
  switch (c.command) {
    case TransactCommand::End:
    case TransactCommand::Commit:
    case TransactCommand::Rollback:
      if (f.seqs) return err(RPCError::protocol("seqs must not be specified for this command"));
      if (f.subkey) return err(RPCError::protocol("subkey must not be specified for this command"));
      if (f.value) return err(RPCError::protocol("value must not be specified for this command"));
      break;
    case TransactCommand::Get:
      if (f.subkey != c.opt_subkey)
        return err(RPCError::protocol("subkey returned did not match requested subkey for get"));
      break;
    case TransactCommand::Set: {
      if (!f.subkey) return err(RPCError::protocol("subkey must be specified"));
      if (c.opt_subkey != f.subkey)
        return err(RPCError::protocol("subkey returned did not match requested subkey for set"));
      if (f.value && c.opt_value) {
        const auto sent = c.opt_value->value_data.seq();
        const auto returned = f.value->value_data.seq();
        if (sent && (!returned || *returned < *sent))
          return err(RPCError::protocol("value returned did not have equal or greater sequence number"));
      }
      break;
    }
  }
  if (auto r = record_kind_of(c.opaque_record_key); !r) return r;
  // Without the descriptor (End, Commit, Rollback only) there is nothing
  // left to check: the answer carries no seqs, subkey or value.
  if (!c.descriptor) {
    if (c.command == TransactCommand::Get || c.command == TransactCommand::Set)
      return err(RPCError::internal("transact command needs the record's descriptor"));
    return {};
  }
  auto count = checks.subkey_count(c.descriptor->schema_data);
  if (!count) return err(RPCError::protocol(count.error().to_string()));
  if (f.seqs && f.seqs->size() != *count) return err(RPCError::protocol("seqs list mismatch"));
  if (f.subkey && (*count == 0 || *f.subkey > *count - 1)) return err(RPCError::protocol("subkey out of range"));
  if (!f.value) return {};
  if (!f.subkey) return err(RPCError::protocol("value specified without subkey"));
  return value_check(checks, *f.value, *c.descriptor, *f.subkey, cs);
}

std::optional<RPCResult<void>> validate_operation_now(const RPCOperation& operation) {
  const RPCOperationKind& kind = operation.kind();
  if (const RPCQuestion* q = kind.as_question()) {
    const auto& detail = q->detail().value;
    if (std::holds_alternative<RPCOperationTransactBeginQ>(detail)) return std::nullopt;
    if (const auto* command = std::get_if<RPCOperationTransactCommandQ>(&detail)) return command->validate();
    return RPCResult<void>{};
  }
  if (const RPCStatement* s = kind.as_statement()) return validate_statement(s->detail());
  const auto& detail = kind.as_answer()->detail().value;
  if (std::holds_alternative<RPCOperationGetValueA>(detail) || std::holds_alternative<RPCOperationSetValueA>(detail) ||
      std::holds_alternative<RPCOperationInspectValueA>(detail) ||
      std::holds_alternative<RPCOperationTransactBeginA>(detail) ||
      std::holds_alternative<RPCOperationTransactCommandA>(detail))
    return std::nullopt;
  return RPCResult<void>{};
}

Awaitable<RPCResult<void>> validate_operation(const RPCOperation& operation, OperationValidateContext context) {
  if (std::optional<RPCResult<void>> now = validate_operation_now(operation)) co_return std::move(*now);
  const RPCOperationKind& kind = operation.kind();
  if (const RPCQuestion* q = kind.as_question()) {
    const auto& begin = std::get<RPCOperationTransactBeginQ>(q->detail().value);
    auto check = validate_transact_begin_q_async(begin, context);
    co_return co_await std::move(check);
  }
  const RPCAnswer* a = kind.as_answer();
  const std::string_view name = a->detail().desc();
  const auto& detail = a->detail().value;
  if (const auto* get = std::get_if<RPCOperationGetValueA>(&detail)) {
    auto check = validate_dht_answer(*get, name, context);
    co_return co_await std::move(check);
  }
  if (const auto* set = std::get_if<RPCOperationSetValueA>(&detail)) {
    auto check = validate_dht_answer(*set, name, context);
    co_return co_await std::move(check);
  }
  if (const auto* inspect = std::get_if<RPCOperationInspectValueA>(&detail)) {
    auto check = validate_dht_answer(*inspect, name, context);
    co_return co_await std::move(check);
  }
  if (const auto* begin = std::get_if<RPCOperationTransactBeginA>(&detail)) {
    auto check = validate_dht_answer(*begin, name, context);
    co_return co_await std::move(check);
  }
  const auto& command = std::get<RPCOperationTransactCommandA>(detail);
  auto check = validate_dht_answer(command, name, context);
  co_return co_await std::move(check);
}

}  // namespace lumerk
