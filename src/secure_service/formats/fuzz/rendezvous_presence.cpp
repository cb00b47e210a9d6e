// The buddy list's check of a device's record on arbitrary value bytes, at
// three clocks (long before, inside and at the end of the seeds' lifetime):
// never crashes; a refusal names its cause and reads as one diagnostic
// line; a record is taken only when every check holds and it has not
// expired, and the choice among the taken ones picks one of them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/secure_service/formats/rendezvous_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  using Reason = PresenceRefusal::Reason;
  const std::span<const uint8_t> input(data, size);
  const PeerIdentity peer{7, "k"};
  const RendezvousPointer pointer{"d", "n", "r"};
  for (const UtcInstant now : {UtcInstant{0, 0}, UtcInstant{1773039900, 0}, UtcInstant{1773040080, 0}}) {
    auto checked = check_rendezvous_presence(input, peer, pointer, now);
    if (checked) {
      const RendezvousRecord& r = checked->record;
      if (r.v != 1 || r.user_id != 7 || r.device_id != "d" || r.encryption_public_key != "k") std::abort();
      if (checked->expires_in < 0) std::abort();
      const AcceptedRendezvous both[] = {*checked, *checked};
      if (choose_buddy_presence(both).chosen != 0u) std::abort();
      continue;
    }
    const PresenceRefusal& refused = checked.error();
    const std::string line = presence_refusal_text(refused);
    if (line.empty() || line[0] != ' ' || line.find('\n') != std::string::npos) std::abort();
    if (refused.reason != Reason::Invalid && refused.error.empty()) std::abort();
    const PresenceChecks& c = refused.checks;
    if (refused.reason == Reason::Invalid && c.version_ok && c.user_ok && c.device_ok && c.identity_ok &&
        c.expires_in > 0)
      std::abort();
  }
  return 0;
}
