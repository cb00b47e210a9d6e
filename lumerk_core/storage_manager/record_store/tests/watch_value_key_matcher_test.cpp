// The member test of a watched record: the owner by kind and bytes, listed
// members by bytes alone, never across lengths.
#include <gtest/gtest.h>

#include <vector>

#include "lumerk_core/storage_manager/record_store/watch_value_key_matcher.h"

namespace lumerk::watch_value_key_matcher_test {
namespace {

const CryptoKind kOtherKind = CryptoKind::from_chars("AAAA");

MemberId member(CryptoKind kind, std::size_t size, uint8_t fill) {
  return MemberId(kind, BareMemberId(std::vector<uint8_t>(size, fill)));
}
MemberId member(uint8_t fill) { return member(kCryptoKindLMK0, 32, fill); }
DHTSchemaSMPLMember listed(std::size_t size, uint8_t fill, uint16_t m_cnt = 1) {
  return DHTSchemaSMPLMember{BareMemberId(std::vector<uint8_t>(size, fill)), m_cnt};
}

const MemberId kOwner = member(0x01);

TEST(WatchValueKeyMatcher, MatchTable) {
  const DHTSchema dflt = DHTSchemaDFLT{3};
  // Members 0x41 and 0x42 (the second with no subkeys of its own), and
  // a 31-byte key of 0x43.
  const DHTSchema smpl = DHTSchemaSMPL{0, {listed(32, 0x41), listed(32, 0x42, 0), listed(31, 0x43)}};
  // The owner's bytes are also a listed member's key.
  const DHTSchema owner_listed = DHTSchemaSMPL{2, {listed(32, 0x01)}};
  const DHTSchema no_members = DHTSchemaSMPL{4, {}};
  struct Case {
    const char* name;
    const DHTSchema* schema;
    MemberId watcher;
    bool matches;
  };
  const Case cases[] = {
      {"DFLT: the owner", &dflt, kOwner, true},
      {"DFLT: anyone else", &dflt, member(0x41), false},
      {"DFLT: the owner's bytes of another kind", &dflt, member(kOtherKind, 32, 0x01), false},
      {"DFLT: a prefix of the owner's bytes", &dflt, member(kCryptoKindLMK0, 31, 0x01), false},
      {"SMPL: the owner", &smpl, kOwner, true},
      {"SMPL: a listed member", &smpl, member(0x41), true},
      {"SMPL: a listed member of another kind", &smpl, member(kOtherKind, 32, 0x41), true},
      {"SMPL: a member without subkeys", &smpl, member(0x42), true},
      {"SMPL: the owner's bytes of another kind, not listed", &smpl, member(kOtherKind, 32, 0x01), false},
      {"SMPL: a listed key's bytes, one byte longer", &smpl, member(kCryptoKindLMK0, 33, 0x41), false},
      {"SMPL: a listed key's bytes, one byte shorter", &smpl, member(kCryptoKindLMK0, 31, 0x41), false},
      {"SMPL: a 32-byte id over a 31-byte listed key", &smpl, member(0x43), false},
      {"SMPL: the 31-byte listed key itself", &smpl, member(kCryptoKindLMK0, 31, 0x43), true},
      {"SMPL: not listed", &smpl, member(0x44), false},
      {"SMPL: the owner's bytes of another kind, listed", &owner_listed, member(kOtherKind, 32, 0x01), true},
      {"SMPL without members: the owner", &no_members, kOwner, true},
      {"SMPL without members: anyone else", &no_members, member(0x41), false},
      {"SMPL without members: the owner's bytes of another kind", &no_members, member(kOtherKind, 32, 0x01), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InboundWatchIsMember is_member = watch_value_key_matcher(*c.schema, kOwner);
    EXPECT_EQ(is_member(c.watcher), c.matches);
    EXPECT_EQ(is_member(c.watcher), c.matches) << "asked again";
  }
}

// One matcher asked about many ids in a row answers each as a fresh one.
TEST(WatchValueKeyMatcher, ManyCallsOnOneMatcher) {
  const DHTSchema smpl = DHTSchemaSMPL{1, {listed(32, 0x41)}};
  const InboundWatchIsMember is_member = watch_value_key_matcher(smpl, kOwner);
  for (int fill = 0; fill < 256; ++fill) {
    const bool expected = fill == 0x01 || fill == 0x41;
    EXPECT_EQ(is_member(member(static_cast<uint8_t>(fill))), expected) << fill;
  }
  EXPECT_TRUE(is_member(kOwner));
  EXPECT_TRUE(is_member(member(0x41)));
}

}  // namespace
}  // namespace lumerk::watch_value_key_matcher_test
