#include "src/secure_service/formats/group_manifest.h"

#include <algorithm>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

ManifestCheck refused(std::string text, std::vector<ManifestEffect> effects = {}) {
  return ManifestCheck{ManifestOutcome::Refused, std::move(text), std::move(effects)};
}

lumerk::Result<crypto::Key, std::string> member_key(std::string_view text) {
  auto bytes = parse_secure_public_key(text);
  if (!bytes) return lumerk::err(std::move(bytes.error()));
  crypto::Key key{};
  std::copy_n(bytes->begin(), key.size(), key.begin());
  return key;
}

std::vector<RendezvousPointer> cacheable_pointers(const std::vector<GroupDevicePointer>& devices) {
  std::vector<RendezvousPointer> out;
  for (const auto& d : devices) {
    const std::string_view id = trim_white_space(d.device_id);
    const std::string_view key = trim_white_space(d.record_key);
    if (id.empty() || key.empty() || key.size() > kMaxRecordKeyBytes) continue;
    out.push_back(RendezvousPointer{std::string(id), d.device_name, std::string(key)});
  }
  return out;
}

}  // namespace

lumerk::Result<std::string, codec::WriteError> serialize_group_manifest(const GroupManifest& manifest) {
  return codec::write_record(manifest);
}
lumerk::Result<std::string, codec::WriteError> serialize_group_manifest_notice(const GroupManifestNotice& notice) {
  return codec::write_record(notice);
}
codec::ReadResult<GroupManifest> parse_group_manifest(std::span<const uint8_t> bytes) {
  return codec::read_record<GroupManifest>(bytes);
}
codec::ReadResult<GroupManifestNotice> parse_group_manifest_notice(std::string_view body) {
  return codec::read_record_text<GroupManifestNotice>(body);
}

ManifestCheck check_group_manifest(const GroupManifest& m, std::string_view record_key,
                                   const std::optional<DeclaredOwner>& declared,
                                   const std::optional<StoredGroup>& stored, const ManifestReader& reader) {
  namespace fx = manifest_effect;
  if (m.v != 1 || m.group_id < 1 || m.owner_user_id < 1) return refused("Group manifest metadata is invalid.");
  if (trim_white_space(m.name).empty() || char_count(m.name) > kMaxGroupNameChars ||
      m.members.size() > kMaxGroupMembers)
    return refused("Group manifest contents are invalid.");
  const auto owner = std::find_if(m.members.begin(), m.members.end(), [&](const GroupMemberManifest& e) {
    return e.user_id == m.owner_user_id && e.role == group_role::kOwner;
  });
  if (owner == m.members.end()) return refused("Group manifest does not contain its owner identity.");
  auto owner_key = member_key(owner->encryption_public_key);
  if (!owner_key) return refused(std::move(owner_key.error()));
  if (declared && (m.owner_user_id != declared->user_id || encode_base64(*owner_key) != declared->public_key))
    return refused("Initial group manifest was not delivered by the declared group owner.");
  if (!stored) {
    // A stranger's notice would otherwise pin keys of its choosing for
    // every member it lists.
    if (declared && !declared->accepted_buddy) return refused("Sender is not an accepted buddy.");
  } else if (stored->owner_user_id != m.owner_user_id) {
    return refused("Group owner identity changed; manifest update was rejected.");
  } else if (stored->revision > m.revision) {
    return ManifestCheck{ManifestOutcome::Ignored, {}, {}};
  }

  std::vector<ManifestEffect> effects;
  std::vector<ManifestEffect> members;
  const GroupMemberManifest* own = nullptr;
  for (const auto& e : m.members) {
    const std::string_view name = trim_white_space(e.username);
    if (e.user_id < 1 || name.empty() || (e.role != group_role::kOwner && e.role != group_role::kMember))
      return refused("Group manifest contains an invalid member.", std::move(effects));
    auto key = member_key(e.encryption_public_key);
    if (!key) return refused(std::move(key.error()), std::move(effects));
    const std::string key_text = encode_base64(*key);
    if (e.user_id == reader.user_id) {
      if (!reader.public_key) return refused(reader.public_key.error(), std::move(effects));
      if (*key != *reader.public_key)
        return refused("Group manifest contains the wrong local identity key.", std::move(effects));
      if (own == nullptr) own = &e;
    } else {
      if (is_keepable_record_key(e.identity_record_key))
        effects.push_back(fx::RememberIdentityRecord{e.user_id, e.identity_record_key});
      effects.push_back(fx::PinPeerKey{e.user_id, std::string(name), key_text});
      effects.push_back(fx::CachePeerPointers{e.user_id, cacheable_pointers(e.devices)});
    }
    members.push_back(fx::StoreMember{m.group_id, e.user_id, std::string(name), key_text, e.role});
  }

  effects.push_back(fx::StoreGroup{m.group_id, std::string(trim_white_space(m.name)), m.owner_user_id,
                                   own ? own->role : std::string(group_role::kMember), std::string(record_key),
                                   m.revision, m.deleted, own == nullptr || m.deleted});
  effects.push_back(fx::DeactivateMembers{m.group_id});
  std::move(members.begin(), members.end(), std::back_inserter(effects));
  if (!trim_white_space(record_key).empty())
    effects.push_back(fx::StoreGroupRecordKey{m.group_id, std::string(record_key)});
  return ManifestCheck{ManifestOutcome::Applied, {}, std::move(effects)};
}

}  // namespace messenger
