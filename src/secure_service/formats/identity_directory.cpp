#include "src/secure_service/formats/identity_directory.h"

#include <algorithm>
#include <array>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

bool is_directory(const IdentityDirectory& d) { return d.v == 1 && d.kind == kIdentityDirectoryKind; }

template <std::size_t N>
std::array<uint8_t, N> key_array(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

lumerk::Result<InviteRecord, std::string> invite_directory(IdentityDirectory d, int64_t own_user_id) {
  using lumerk::err;
  if (d.user_id < 1 || d.user_id == own_user_id || d.devices.empty())
    return err(std::string("Contact invite identity directory is invalid."));
  if (trim_white_space(d.username).empty() || char_count(d.username) > kMaxInviteNameChars)
    return err(std::string("Contact invite display name is invalid."));
  auto key = parse_secure_public_key(d.encryption_public_key);
  if (!key) return err(std::move(key.error()));
  return InviteRecord{std::move(d), key_array<32>(*key)};
}

lumerk::Result<InviteRecord, std::string> invite_rendezvous(std::span<const uint8_t> value, int64_t own_user_id) {
  using lumerk::err;
  auto r = parse_rendezvous_record(value);
  if (!r) return err(std::string("Contact invite Lumerk record is invalid."));
  if (r->v != 1) return err(std::string("Contact invite Lumerk record version is unsupported."));
  if (r->user_id < 1 || r->user_id == own_user_id || trim_white_space(r->username).empty())
    return err(std::string("Contact invite identity is invalid."));
  auto key = parse_secure_public_key(r->encryption_public_key);
  if (!key) return err(std::move(key.error()));
  return InviteRecord{std::move(*r), key_array<32>(*key)};
}

}  // namespace

lumerk::Result<std::string, codec::WriteError> serialize_identity_directory(const IdentityDirectory& directory) {
  return codec::write_record(directory);
}

codec::ReadResult<IdentityDirectory> parse_identity_directory(std::span<const uint8_t> bytes) {
  return codec::read_record<IdentityDirectory>(bytes);
}

lumerk::Result<bool, std::string> identity_directory_needs_stored(const SecureContext& context) {
  const bool key = context.identity_record_key.has_value();
  const bool owner = context.identity_owner_keypair.has_value();
  if (key != owner)
    return lumerk::err(std::string("Protected identity-directory credentials are incomplete on this device."));
  return key;
}

lumerk::Result<IdentityDirectory, std::string> build_identity_directory(const SecureContext& context,
                                                                        std::string device_name,
                                                                        std::string rendezvous_record_key,
                                                                        std::span<const uint8_t> stored_value,
                                                                        int64_t now_seconds) {
  using lumerk::err;
  auto needs_stored = identity_directory_needs_stored(context);
  if (!needs_stored) return err(std::move(needs_stored.error()));
  auto keys = identity_unavailable_error(context);
  if (!keys) return err(std::move(keys.error()));
  const std::string own_key = encode_base64(keys->public_key);

  std::vector<IdentityDirectoryDevice> devices;
  if (*needs_stored) {
    auto stored = parse_identity_directory(stored_value);
    if (!stored) return err(std::string("Stored Lumerk identity directory contains invalid data."));
    if (!is_directory(*stored) || stored->user_id != context.user_id || stored->encryption_public_key != own_key)
      return err(std::string("Stored Lumerk identity directory does not match this cryptographic identity."));
    devices = std::move(stored->devices);
  }
  std::erase_if(devices, [&](const IdentityDirectoryDevice& d) { return d.device_id == context.device_id; });
  devices.push_back(
      IdentityDirectoryDevice{context.device_id, std::move(device_name), std::move(rendezvous_record_key)});
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(
      devices.begin(), devices.end(),
      [](const IdentityDirectoryDevice& a, const IdentityDirectoryDevice& b) { return a.device_id < b.device_id; });
  devices.erase(std::unique(devices.begin(), devices.end(),
                            [](const IdentityDirectoryDevice& a, const IdentityDirectoryDevice& b) {
                              return a.device_id == b.device_id;
                            }),
                devices.end());

  IdentityDirectory out;
  out.v = 1;
  out.kind = std::string(kIdentityDirectoryKind);
  out.user_id = context.user_id;
  out.username = context.username;
  out.encryption_public_key = own_key;
  out.devices = std::move(devices);
  out.updated_at = format_rfc3339_utc(now_seconds);
  return out;
}

lumerk::Result<PeerDirectoryDevices, std::string> check_peer_identity_directory(std::span<const uint8_t> value,
                                                                                const PeerIdentity& peer) {
  using lumerk::err;
  auto d = parse_identity_directory(value);
  if (!d) return err(std::string("Peer Lumerk identity directory contains invalid data."));
  if (!is_directory(*d) || d->user_id != peer.user_id || d->encryption_public_key != peer.public_key)
    return err(std::string("Peer Lumerk identity directory failed identity validation."));
  if (d->devices.empty()) return err(std::string("Peer Lumerk identity directory has no devices."));
  PeerDirectoryDevices out;
  out.entries = d->devices.size();
  for (auto& e : d->devices) {
    if (trim_white_space(e.device_id).empty() || trim_white_space(e.record_key).empty() ||
        e.record_key.size() > kMaxRecordKeyBytes)
      continue;
    out.pointers.push_back(
        RendezvousPointer{std::move(e.device_id), std::move(e.device_name), std::move(e.record_key)});
  }
  return out;
}

int64_t InviteRecord::user_id() const {
  return std::visit([](const auto& r) { return r.user_id; }, record);
}
const std::string& InviteRecord::username() const {
  return std::visit([](const auto& r) -> const std::string& { return r.username; }, record);
}

lumerk::Result<InviteRecord, std::string> read_invite_record(std::span<const uint8_t> value, int64_t own_user_id) {
  auto d = parse_identity_directory(value);
  if (d && is_directory(*d)) return invite_directory(std::move(*d), own_user_id);
  return invite_rendezvous(value, own_user_id);
}

}  // namespace messenger
