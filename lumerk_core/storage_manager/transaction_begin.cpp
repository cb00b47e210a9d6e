// The server half of TransactBegin: the storage manager's entry, which
// finds the remote record store and hands the begin to it with the crypto
// component and the member id of a key.
#include <string>
#include <utility>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/storage_manager/schema_check.h"
#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

Awaitable<APIResult<NetworkResult<InboundTransactBeginResult>>> StorageManager::inbound_transact_begin(
    OpaqueRecordKey record_key, std::shared_ptr<const SignedValueDescriptor> opt_descriptor, bool want_descriptor,
    MemberId signing_member_id, InboundTransactionOrigin origin) const {
  using R = APIResult<NetworkResult<InboundTransactBeginResult>>;
  if (opt_descriptor && want_descriptor)
    co_return R(
        NetworkResult<InboundTransactBeginResult>::invalid_message(std::string(kBeginDescriptorCarriedAndWanted)));
  std::optional<RemoteRecordStore> store = remote_record_store();
  if (!store) co_return err(LumerkAPIError::not_initialized());

  std::shared_ptr<const Crypto> crypto = registry_component<Crypto>(registry());
  InboundTransactionBeginServices services{crypto,
                                           [crypto](const PublicKey& key) { return generate_member_id(*crypto, key); }};
  auto beginning = store->begin_inbound_transaction(std::move(record_key), std::move(opt_descriptor), want_descriptor,
                                                    std::move(signing_member_id), std::move(origin),
                                                    std::move(services));
  co_return co_await std::move(beginning);
}

}  // namespace lumerk
