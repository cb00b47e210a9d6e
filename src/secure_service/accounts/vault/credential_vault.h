// The credential vault: the messenger's secrets and DHT record credentials,
// kept as items of the desktop's Secret Service through the credential
// store, under the caller's application name ("tarnwick.messenger" in the
// product; MessengerServiceState::vault_application) with the entry's
// service name as service and its account name as key, so that two
// messenger services of one process (two devices in a test) keep apart
// entries of the same service and account in one keyring. The network core's
// protected store uses an application of its own, so the two never share
// an item. There is no file fallback: without a Secret Service every call
// fails with "Credential vault is unavailable: ...".
//
// An entry holds key material (raw bytes; every write stores exactly 32) or
// a non-blank text, returned exactly as stored. Every call opens the entry
// afresh; nothing is cached. Failures are one text each and never carry key
// material or an entry's text; a missing entry is no failure.
//
// The calls block on D-Bus: callers on the runtime go through the blocking
// pool. No locks of its own; one read or one write is atomic in the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"

namespace lumerk {
class KeyringError;
}

namespace messenger {

// Absent when nothing (or, for texts, only white space) is stored.
using VaultKeyRead = lumerk::Result<std::optional<std::vector<uint8_t>>, std::string>;
using VaultTextRead = lumerk::Result<std::optional<std::string>, std::string>;
using VaultWrite = lumerk::Result<void, std::string>;

// The store's description of a failure, as the vault's texts end with it;
// it never holds a secret.
std::string vault_failure_description(const lumerk::KeyringError& e);

// The stored bytes, of whatever length they are.
VaultKeyRead vault_read_key_material(std::string_view application, std::string_view service, std::string_view account);
VaultWrite vault_write_key_material(std::string_view application, std::string_view service, std::string_view account,
                                    std::span<const uint8_t, 32> key);

// A text that is blank after trimming Unicode white space reads as absent;
// otherwise it comes back untrimmed.
VaultTextRead vault_read_entry(std::string_view application, std::string_view service, std::string_view account);

// Entries of one account found by one search of the store: each of
// `key_services` as vault_read_key_material would read it alone, each of
// `text_services` as vault_read_entry would; a search that fails fails
// every one of them as that read would fail.
struct VaultAccountRead {
  std::vector<VaultKeyRead> keys;
  std::vector<VaultTextRead> texts;
};
VaultAccountRead vault_read_account(std::string_view application, std::span<const std::string_view> key_services,
                                    std::span<const std::string_view> text_services, std::string_view account);

// A blank value fails with "Protected Lumerk rendezvous metadata cannot be
// empty." without touching the store, and so does one that is no valid
// UTF-8 ("...: Data is not UTF-8 encoded"), which could never be read back;
// otherwise it is stored untrimmed.
// The checks of a text before it is stored, without storing it.
VaultWrite vault_check_entry_text(std::string_view value);
VaultWrite vault_write_entry(std::string_view application, std::string_view service, std::string_view account,
                             std::string_view value);

}  // namespace messenger
