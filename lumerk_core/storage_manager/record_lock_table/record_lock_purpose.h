// The purposes a DHT record or subkey is locked for, one vocabulary per kind
// of lock table, and the lock kind each whole-record purpose takes.
//
// The storage manager's table uses StorageManagerLockPurpose and
// StorageManagerSubkeyLockPurpose; each record store's table uses
// RecordStoreLockPurpose and RecordStoreSubkeyLockPurpose. Callers elsewhere
// name their purposes in these words: a record store's "lock the record" is
// RecordStoreLockPurpose::New, its subkey lock is Set for a write and Get for
// a read (as is a caller's read-or-write flag); the transactional subkey
// steps of the storage manager are StorageManagerSubkeyLockPurpose::TransactGet
// and TransactSet; the whole-record purposes of a record store's inbound
// transactions and watches are RecordStoreLockPurpose values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lumerk {

enum class StorageManagerLockPurpose : uint8_t {
  Create = 0,
  Open = 1,
  Close = 2,
  Delete = 3,
  Watch = 4,
  TransactBegin = 5,
  TransactExtend = 6,
  TransactEndAndCommit = 7,
  TransactRollback = 8,
  TransactDrop = 9,
};

enum class RecordStoreLockPurpose : uint8_t {
  New = 0,
  Delete = 1,
  Watch = 2,
  Set = 3,
  Snapshot = 4,
  TransactBegin = 5,
  TransactEnd = 6,
  TransactCommit = 7,
  TransactRollback = 8,
  TransactSet = 9,
  TransactGet = 10,
};

enum class StorageManagerSubkeyLockPurpose : uint8_t { Get = 0, Set = 1, TransactGet = 2, TransactSet = 3 };

enum class RecordStoreSubkeyLockPurpose : uint8_t { Get = 0, Peek = 1, Set = 2 };

// Which of a record's locks a whole-record lock takes: the lifetime lock
// exclusively; the lifetime lock shared and the watch lock; or the lifetime
// lock shared and the transaction lock exclusively.
enum class RecordLockKind : uint8_t { LifetimeWrite = 0, Watch = 1, Transaction = 2 };

// The display words: the enumerators' names ("Create", "TransactGet", ...).
std::string_view to_string(StorageManagerLockPurpose purpose);
std::string_view to_string(RecordStoreLockPurpose purpose);
std::string_view to_string(StorageManagerSubkeyLockPurpose purpose);
std::string_view to_string(RecordStoreSubkeyLockPurpose purpose);
std::string_view to_string(RecordLockKind kind);

// The fixed purpose to kind map of each table kind. In the storage manager's
// table Create, Open, Close and Delete exclude everything, Watch takes the
// watch lock and the five transaction purposes the transaction lock; in a
// record store's table every purpose excludes everything.
constexpr RecordLockKind record_lock_kind(StorageManagerLockPurpose purpose) {
  switch (purpose) {
    case StorageManagerLockPurpose::Create:
    case StorageManagerLockPurpose::Open:
    case StorageManagerLockPurpose::Close:
    case StorageManagerLockPurpose::Delete: return RecordLockKind::LifetimeWrite;
    case StorageManagerLockPurpose::Watch: return RecordLockKind::Watch;
    case StorageManagerLockPurpose::TransactBegin:
    case StorageManagerLockPurpose::TransactExtend:
    case StorageManagerLockPurpose::TransactEndAndCommit:
    case StorageManagerLockPurpose::TransactRollback:
    case StorageManagerLockPurpose::TransactDrop: return RecordLockKind::Transaction;
  }
  return RecordLockKind::LifetimeWrite;
}

constexpr RecordLockKind record_lock_kind(RecordStoreLockPurpose) { return RecordLockKind::LifetimeWrite; }

// Every value of each vocabulary, in declaration order.
inline constexpr std::array<StorageManagerLockPurpose, 10> kStorageManagerLockPurposes = {
    StorageManagerLockPurpose::Create,
    StorageManagerLockPurpose::Open,
    StorageManagerLockPurpose::Close,
    StorageManagerLockPurpose::Delete,
    StorageManagerLockPurpose::Watch,
    StorageManagerLockPurpose::TransactBegin,
    StorageManagerLockPurpose::TransactExtend,
    StorageManagerLockPurpose::TransactEndAndCommit,
    StorageManagerLockPurpose::TransactRollback,
    StorageManagerLockPurpose::TransactDrop};
inline constexpr std::array<RecordStoreLockPurpose, 11> kRecordStoreLockPurposes = {
    RecordStoreLockPurpose::New,
    RecordStoreLockPurpose::Delete,
    RecordStoreLockPurpose::Watch,
    RecordStoreLockPurpose::Set,
    RecordStoreLockPurpose::Snapshot,
    RecordStoreLockPurpose::TransactBegin,
    RecordStoreLockPurpose::TransactEnd,
    RecordStoreLockPurpose::TransactCommit,
    RecordStoreLockPurpose::TransactRollback,
    RecordStoreLockPurpose::TransactSet,
    RecordStoreLockPurpose::TransactGet};
inline constexpr std::array<StorageManagerSubkeyLockPurpose, 4> kStorageManagerSubkeyLockPurposes = {
    StorageManagerSubkeyLockPurpose::Get, StorageManagerSubkeyLockPurpose::Set,
    StorageManagerSubkeyLockPurpose::TransactGet, StorageManagerSubkeyLockPurpose::TransactSet};
inline constexpr std::array<RecordStoreSubkeyLockPurpose, 3> kRecordStoreSubkeyLockPurposes = {
    RecordStoreSubkeyLockPurpose::Get, RecordStoreSubkeyLockPurpose::Peek, RecordStoreSubkeyLockPurpose::Set};

}  // namespace lumerk
