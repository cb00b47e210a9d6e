#include "src/secure_service/formats/portable/portable_identity_state.h"

namespace messenger {

lumerk::Result<void, codec::WriteError> write_portable_identity_state(const PortableIdentityState& state,
                                                                      std::string& out) {
  // The history makes up nearly all of the text: its bodies and about
  // three hundred bytes of names and values a row. A guess too small only
  // costs the writer's buffer growing.
  std::size_t expected = 4096 + 300 * (state.messages.size() + state.receipts.size() + state.contacts.size() +
                                       state.peers.size() + state.group_members.size());
  for (const PortableMessage& m : state.messages) expected += m.body_cipher.size();
  auto text = codec::write_record(state, expected);
  if (!text) return lumerk::err(std::move(text.error()));
  if (out.empty()) {
    out = std::move(*text);
  } else {
    out += *text;
  }
  return {};
}

codec::ReadResult<PortableIdentityState> deserialize_portable_identity_state(codec::JsonCursor& in, int depth) {
  PortableIdentityState state;
  if (auto r = codec::detail::read_record(in, state, depth); !r) return lumerk::err(std::move(r.error()));
  return state;
}

codec::ReadResult<PortableIdentityState> parse_portable_identity_state(std::span<const uint8_t> bytes) {
  return codec::read_record<PortableIdentityState>(bytes);
}

}  // namespace messenger
