#include "src/secure_service/formats/portable/portable_identity_state.h"

namespace messenger {

lumerk::Result<void, codec::WriteError> write_portable_identity_state(const PortableIdentityState& state,
                                                                      std::string& out) {
  auto text = codec::write_record(state);
  if (!text) return lumerk::err(std::move(text.error()));
  out += *text;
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
