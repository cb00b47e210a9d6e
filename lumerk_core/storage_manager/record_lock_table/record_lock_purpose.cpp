#include "lumerk_core/storage_manager/record_lock_table/record_lock_purpose.h"

namespace lumerk {

std::string_view to_string(StorageManagerLockPurpose purpose) {
  switch (purpose) {
    case StorageManagerLockPurpose::Create: return "Create";
    case StorageManagerLockPurpose::Open: return "Open";
    case StorageManagerLockPurpose::Close: return "Close";
    case StorageManagerLockPurpose::Delete: return "Delete";
    case StorageManagerLockPurpose::Watch: return "Watch";
    case StorageManagerLockPurpose::TransactBegin: return "TransactBegin";
    case StorageManagerLockPurpose::TransactExtend: return "TransactExtend";
    case StorageManagerLockPurpose::TransactEndAndCommit: return "TransactEndAndCommit";
    case StorageManagerLockPurpose::TransactRollback: return "TransactRollback";
    case StorageManagerLockPurpose::TransactDrop: return "TransactDrop";
  }
  return "?";
}

std::string_view to_string(RecordStoreLockPurpose purpose) {
  switch (purpose) {
    case RecordStoreLockPurpose::New: return "New";
    case RecordStoreLockPurpose::Delete: return "Delete";
    case RecordStoreLockPurpose::Watch: return "Watch";
    case RecordStoreLockPurpose::Set: return "Set";
    case RecordStoreLockPurpose::Snapshot: return "Snapshot";
    case RecordStoreLockPurpose::TransactBegin: return "TransactBegin";
    case RecordStoreLockPurpose::TransactEnd: return "TransactEnd";
    case RecordStoreLockPurpose::TransactCommit: return "TransactCommit";
    case RecordStoreLockPurpose::TransactRollback: return "TransactRollback";
    case RecordStoreLockPurpose::TransactSet: return "TransactSet";
    case RecordStoreLockPurpose::TransactGet: return "TransactGet";
  }
  return "?";
}

std::string_view to_string(StorageManagerSubkeyLockPurpose purpose) {
  switch (purpose) {
    case StorageManagerSubkeyLockPurpose::Get: return "Get";
    case StorageManagerSubkeyLockPurpose::Set: return "Set";
    case StorageManagerSubkeyLockPurpose::TransactGet: return "TransactGet";
    case StorageManagerSubkeyLockPurpose::TransactSet: return "TransactSet";
  }
  return "?";
}

std::string_view to_string(RecordStoreSubkeyLockPurpose purpose) {
  switch (purpose) {
    case RecordStoreSubkeyLockPurpose::Get: return "Get";
    case RecordStoreSubkeyLockPurpose::Peek: return "Peek";
    case RecordStoreSubkeyLockPurpose::Set: return "Set";
  }
  return "?";
}

std::string_view to_string(RecordLockKind kind) {
  switch (kind) {
    case RecordLockKind::LifetimeWrite: return "LifetimeWrite";
    case RecordLockKind::Watch: return "Watch";
    case RecordLockKind::Transaction: return "Transaction";
  }
  return "?";
}

}  // namespace lumerk
