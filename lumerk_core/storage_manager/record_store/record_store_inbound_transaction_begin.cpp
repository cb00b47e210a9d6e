// The begin of an inbound transaction on the remote record store: the lock
// of the record, the check of a carried descriptor, the decision, the
// snapshot and the registration.
#include <algorithm>
#include <string>
#include <utility>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/storage_manager/record_store/record_store.h"
#include "lumerk_core/storage_manager/record_store/record_store_lock_wait.h"

namespace lumerk {

namespace {

using BeginOutcome = NetworkResult<InboundTransactBeginResult>;

// Whether `id` names the owner (kind and bytes) or, by its bytes, a member
// of the schema.
bool names_member(const MemberId& id, const MemberId& owner_id, const DHTSchema& schema) {
  return id == owner_id || schema.is_member(id.bytes());
}

}  // namespace

template <class Detail>
APIResult<InboundTransactionPrepared> RecordStoreInner<Detail>::prepare_inbound_transaction(
    const OpaqueRecordKey& record_key, const std::shared_ptr<const SignedValueDescriptor>& opt_descriptor,
    bool want_descriptor, const MemberId& signing_member_id, const InboundTransactionOrigin& origin,
    const std::function<APIResult<MemberId>(const PublicKey&)>& member_id_of) requires
    std::is_same_v<Detail, RemoteRecordDetail> {
  const RecordStoreSettings& settings = record_index.settings();
  auto stored = with_record_mut(record_key, [](const Record<Detail>& r) { return r.descriptor; });
  if (!stored) return err(std::move(stored.error()));

  std::shared_ptr<const SignedValueDescriptor> descriptor;
  APIResult<DHTSchema> schema = err(LumerkAPIError::internal("no schema"));
  if (*stored) {
    descriptor = **stored;
    schema = stored_record_schema(settings, record_key, descriptor);
  } else if (opt_descriptor) {
    descriptor = opt_descriptor;
    schema = DHTSchema::decode(descriptor->schema_data);
  } else {
    return InboundTransactionPrepared(InboundTransactBeginResult::NeedDescriptor{});
  }
  if (!schema) return err(std::move(schema.error()));

  APIResult<MemberId> owner_id = member_id_of(descriptor->owner);
  if (!owner_id) return err(std::move(owner_id.error()));

  const bool member = names_member(signing_member_id, *owner_id, *schema);
  std::size_t count = 0;
  if (const InboundTransactionList* list = inbound_transactions.record_transactions_get(record_key)) {
    count = static_cast<std::size_t>(
        std::count_if(list->transactions.begin(), list->transactions.end(), [&](const InboundTransaction& t) {
          return member ? t.signing_member_id == signing_member_id
                        : !names_member(t.signing_member_id, *owner_id, *schema);
        }));
  }
  const uint64_t limit = member ? settings.limits.member_transaction_limit : settings.limits.public_transaction_limit;
  if (count >= limit ||
      inbound_transactions.origin_transaction_count(origin) >= RecordStoreLimits::kOriginTransactionLimit ||
      inbound_transactions.transaction_count() >= RecordStoreLimits::kStoreTransactionLimit)
    return InboundTransactionPrepared(InboundTransactBeginResult::LimitReached{});

  return InboundTransactionPrepared(InboundTransactionBeginPlan{record_key, std::move(descriptor), signing_member_id,
                                                                schema->subkey_count(), want_descriptor, origin});
}

template <class Detail>
APIResult<InboundTransactBeginResult::Accepted> RecordStoreInner<Detail>::begin_inbound_transaction(
    InboundTransactionBeginPlan plan,
    SharedRecordSnapshot opt_snapshot) requires std::is_same_v<Detail, RemoteRecordDetail> {
  const Timestamp expiration = inbound_transaction_expiration(record_index.settings().limits.transaction_timeout);
  std::vector<std::optional<ValueSeqNum>> seqs = inbound_begin_seqs(opt_snapshot, plan.subkey_count);
  std::shared_ptr<const SignedValueDescriptor> answered = plan.want_descriptor ? plan.descriptor : nullptr;
  auto id = inbound_transactions.add_transaction(plan.record_key, expiration, std::move(plan.signing_member_id),
                                                 std::move(plan.origin), std::move(plan.descriptor),
                                                 std::move(opt_snapshot));
  if (!id) return err(std::move(id.error()));
  return InboundTransactBeginResult::Accepted{std::move(seqs), *id, expiration, std::move(answered)};
}

template <class Detail>
Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> RecordStore<Detail>::begin_inbound_transaction(
    OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> opt_descriptor, bool want_descriptor,
    MemberId signing_member_id, InboundTransactionOrigin origin,
    InboundTransactionBeginServices services) const requires std::is_same_v<Detail, RemoteRecordDetail> {
  return begin_inbound_transaction_in(*this, std::move(record_key), std::move(opt_descriptor), want_descriptor,
                                      std::move(signing_member_id), std::move(origin), std::move(services));
}

template <class Detail>
Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> RecordStore<Detail>::begin_inbound_transaction_in(
    RecordStore self, OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> opt_descriptor,
    bool want_descriptor, MemberId signing_member_id, InboundTransactionOrigin origin,
    InboundTransactionBeginServices services) requires std::is_same_v<Detail, RemoteRecordDetail> {
  using R = APIResult<BeginOutcome>;
  if (opt_descriptor && want_descriptor)
    co_return R(BeginOutcome::invalid_message(std::string(kBeginDescriptorCarriedAndWanted)));

  auto locking = self.record_lock_table_.lock_record(record_key, RecordStoreLockPurpose::TransactBegin);
  auto timed = timed_lock_wait(self.settings_, log_begin_inbound_transaction_lock, std::move(locking));
  RecordGuard guard = co_await std::move(timed);

  // A descriptor from the question reaches the decision only once it is
  // the owner's for this very key: otherwise anyone could plant a record
  // under any key through a later commit. For a held record it is dropped
  // unread (the stored one wins).
  if (opt_descriptor && self.has_record(record_key)) opt_descriptor.reset();
  if (opt_descriptor) {
    std::optional<CryptoSystemGuard> cs = services.crypto->get(record_key.kind());
    APIResult<void> checked = err(LumerkAPIError::generic("unsupported crypto kind"));
    if (cs) {
      auto checking = opt_descriptor->validate(*cs, record_key);
      checked = co_await std::move(checking);
    }
    if (!checked) {
      core_log(log::Level::Debug, "stor", self.settings_->log_key, [&] {
        return "RecordStore(" + self.settings_->name +
               ")::begin_inbound_transaction: " + std::string(kBeginDescriptorMismatch) + ": " +
               checked.error().to_string();
      });
      co_return R(BeginOutcome::invalid_message(std::string(kBeginDescriptorMismatch)));
    }
  }

  APIResult<InboundTransactionPrepared> prepared = self.with_inner([&](Inner& inner) {
    return inner.prepare_inbound_transaction(record_key, opt_descriptor, want_descriptor, signing_member_id, origin,
                                             services.member_id_of);
  });
  if (!prepared) co_return err(std::move(prepared.error()));
  if (auto* limit = std::get_if<InboundTransactBeginResult::LimitReached>(&*prepared))
    co_return R(BeginOutcome::ok(InboundTransactBeginResult{*limit}));
  if (auto* need = std::get_if<InboundTransactBeginResult::NeedDescriptor>(&*prepared))
    co_return R(BeginOutcome::ok(InboundTransactBeginResult{*need}));
  InboundTransactionBeginPlan plan = std::get<InboundTransactionBeginPlan>(std::move(*prepared));

  // Under the record lock, so nothing changes the record between the
  // decision, the picture and the registration; the snapshot takes only
  // `inner`, never this lock.
  auto snapping = self.take_snapshot(record_key);
  APIResult<std::optional<SharedRecordSnapshot>> snapshot = co_await std::move(snapping);
  if (!snapshot) co_return err(std::move(snapshot.error()));

  APIResult<InboundTransactBeginResult::Accepted> accepted = self.with_inner(
      [&](Inner& inner) { return inner.begin_inbound_transaction(std::move(plan), snapshot->value_or(nullptr)); });
  if (!accepted) co_return err(std::move(accepted.error()));
  co_return R(BeginOutcome::ok(InboundTransactBeginResult{std::move(*accepted)}));  // the guard goes last
}

template APIResult<InboundTransactionPrepared> RecordStoreInner<RemoteRecordDetail>::prepare_inbound_transaction(
    const OpaqueRecordKey&, const std::shared_ptr<const SignedValueDescriptor>&, bool, const MemberId&,
    const InboundTransactionOrigin&, const std::function<APIResult<MemberId>(const PublicKey&)>&);
template APIResult<InboundTransactBeginResult::Accepted>
    RecordStoreInner<RemoteRecordDetail>::begin_inbound_transaction(InboundTransactionBeginPlan, SharedRecordSnapshot);
template Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>>
RecordStore<RemoteRecordDetail>::begin_inbound_transaction(OpaqueRecordKey,
                                                           std::shared_ptr<const SignedValueDescriptor>, bool, MemberId,
                                                           InboundTransactionOrigin,
                                                           InboundTransactionBeginServices) const;
template Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>>
RecordStore<RemoteRecordDetail>::begin_inbound_transaction_in(RecordStore, OpaqueRecordKey,
                                                              std::shared_ptr<const SignedValueDescriptor>, bool,
                                                              MemberId, InboundTransactionOrigin,
                                                              InboundTransactionBeginServices);

}  // namespace lumerk
