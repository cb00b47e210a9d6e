// Rendezvous record reader: never crashes, the readers' checks take
// whatever it reads, and a record it reads writes back to a text that reads
// to the same record, written the same way again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  const std::span<const uint8_t> input(data, size);
  const PeerIdentity peer{7, "k"};
  const RendezvousPointer pointer{"d", "n", "r"};
  const UtcInstant now{1773039900, 0};
  const RouteCheck route = check_rendezvous_route(input, peer, pointer, now);
  if (!route.route && route.route.error().empty()) std::abort();
  // A record without a live route says why; one with a route is not dead.
  if (route.route && route.dead != RouteCheck::Dead::no) std::abort();
  if (auto accepted = check_rendezvous_presence(input, peer, pointer, now))
    (void)choose_buddy_presence(std::span(&*accepted, 1));
  (void)read_invite_record(input, 7);

  auto record = parse_rendezvous_record(input);
  if (!record) return 0;
  auto text = serialize_rendezvous_record(*record);
  if (!text) std::abort();
  auto again = parse_rendezvous_record(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *record)) std::abort();
  if (serialize_rendezvous_record(*again).value() != *text) std::abort();
  return 0;
}
