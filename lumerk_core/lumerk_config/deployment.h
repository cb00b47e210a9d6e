// Deployment values of the network core: the public bootstrap service that
// a node contacts by default. An operator running their own network sets
// these before building (see README, "Deployment values"); applications can
// also overwrite `network.routing_table.bootstrap` and `bootstrap_keys` in
// the configuration they build.
#pragma once

#include <array>
#include <string_view>

namespace lumerk::deployment {

// DNS name whose TXT records list the bootstrap nodes. The built-in value is
// a placeholder under the reserved ".invalid" domain: it resolves nowhere,
// so an unconfigured build never contacts a network nobody chose.
inline constexpr std::string_view kBootstrapHostName = "bootnode.lumerk.invalid";

// Public keys (kind LMK0, unpadded base64url of 32 bytes) whose signatures
// are accepted on signed bootstrap records. The built-in values are freshly
// generated Ed25519 public keys whose secret halves were discarded: they
// accept no record until the operator puts the bootstrap service's keys here.
inline constexpr std::array<std::string_view, 3> kBootstrapPublicKeys = {
    "R2fmlYBLszhSzpNfTNrWRp5pgnZqMUoTsZGojW4PKhU",
    "admzrLU3hO3UYJWrjmZTotOYjbJ_rhKsijY2T1P0cGw",
    "wPdK9LhdXg1d6yWZeqis-JA5LJU3IWO0D49WjoWHhnE",
};

}  // namespace lumerk::deployment
