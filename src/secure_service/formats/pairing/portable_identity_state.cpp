#include "src/secure_service/formats/pairing/portable_identity_state.h"

#include "lumerk_tools/text_checks.h"

namespace messenger {
namespace {

struct StateFields {
  std::string username;
  std::string fingerprint;
  std::string identity_secret;
};

}  // namespace
}  // namespace messenger

namespace messenger::codec {
template <>
struct RecordTable<StateFields> {
  using R = StateFields;
  static constexpr auto table =
      codec::table<R>(3, required("username", &R::username), required("fingerprint", &R::fingerprint),
                      required("identitySecret", &R::identity_secret));
};
}  // namespace messenger::codec

namespace messenger {

lumerk::Result<PortableIdentityState, codec::WriteError> make_portable_identity_state(std::string username,
                                                                                      std::string fingerprint,
                                                                                      std::string identity_secret) {
  StateFields fields{std::move(username), std::move(fingerprint), std::move(identity_secret)};
  auto json = codec::write_record(fields);
  if (!json) return lumerk::err(std::move(json.error()));
  return PortableIdentityState{std::move(fields.username), std::move(fields.fingerprint),
                               std::move(fields.identity_secret), std::move(*json)};
}

codec::ReadResult<PortableIdentityState> read_portable_identity_state(codec::JsonCursor& in, std::string_view input,
                                                                      int depth) {
  if (in.peek() != '{') return lumerk::err(in.error("expected an object"));
  const std::size_t start = in.offset();
  StateFields fields;
  if (auto r = codec::detail::read_record(in, fields, depth); !r) return lumerk::err(std::move(r.error()));
  return PortableIdentityState{std::move(fields.username), std::move(fields.fingerprint),
                               std::move(fields.identity_secret),
                               std::string(input.substr(start, in.offset() - start))};
}

codec::ReadResult<PortableIdentityState> parse_portable_identity_state(std::string_view text) {
  if (auto bad = lumerk::utf8_check(text)) return lumerk::err(codec::ReadError{bad->valid_up_to, "invalid UTF-8"});
  codec::JsonCursor in(text);
  auto state = read_portable_identity_state(in, text, 1);
  if (!state) return state;
  if (auto r = in.expect_end(); !r) return lumerk::err(std::move(r.error()));
  return state;
}

}  // namespace messenger
