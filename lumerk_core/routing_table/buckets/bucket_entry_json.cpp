#include "lumerk_core/routing_table/buckets/bucket_entry_json.h"

#include <array>
#include <optional>

#include "lumerk_core/core_types/values/json_helpers.h"
#include "lumerk_core/net_base/peers/peer_info_json.h"
#include "lumerk_core/routing_table/buckets/stats_json.h"

namespace lumerk {

namespace {

constexpr json_form::U64Text kU64Text{};
constexpr std::array<std::string_view, 3> kDomainFields = {"peer_info", "last_seen_our_node_info_ts", "node_status"};
constexpr std::array<std::string_view, 2> kEntrySlotFields = {"key", "value"};
constexpr std::array<std::string_view, 1> kBucketFields = {"entries"};

// Envelope versions: four-byte codes written and read as crypto kinds are.
struct EnvelopeVersionForm {
  template <class T = EnvelopeVersion>
  JsonResult<EnvelopeVersion> read(const JsonValue& j) const {
    auto kind = json_read_as<CryptoKind>(j);
    if (!kind) return err(std::move(kind.error()));
    return kind->bytes();
  }
  void write(JsonWriter& w, const EnvelopeVersion& v) const { w.string_value(CryptoKind(v).to_string()); }
};
constexpr json_form::List<EnvelopeVersionForm> kEntryEnvelopeList{};

// The members of a saved entry, in the writer's order.
enum EntryField : std::size_t {
  kNodeIds,
  kTimeAdded,
  kEnvelopeSupport,
  kUpdatedSinceLastNetworkChange,
  kPublicInternet,
  kLocalNetwork,
  kPeerStats,
  kRpcStats,
  kEntryFieldCount
};
constexpr std::array<std::string_view, kEntryFieldCount> kEntryFields = {
    "node_ids",        "time_added",    "envelope_support", "updated_since_last_network_change",
    "public_internet", "local_network", "peer_stats",       "rpc_stats"};
// Checked in this order once the object is read.
constexpr std::array<EntryField, 6> kRequiredEntryFields = {
    kNodeIds, kTimeAdded, kEnvelopeSupport, kUpdatedSinceLastNetworkChange, kPublicInternet, kLocalNetwork};

// Where the JSON value at the start of `text` (after blanks) ends, when
// its brackets and strings close; otherwise the whole text. The parser
// then checks what lies inside.
std::size_t first_value_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return text.size();
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return text.size();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

struct EntryValues {
  NodeIdGroup node_ids;
  Timestamp time_added = 0;
  std::vector<EnvelopeVersion> envelope_support;
  bool updated_since_last_network_change = false;
  BucketEntryDomainInfo public_internet;
  BucketEntryDomainInfo local_network;
  PeerStats peer_stats;
  RPCStats rpc_stats;
};

JsonStatus read_entry_field(const JsonValue& v, EntryField field, EntryValues& out) {
  switch (field) {
    case kNodeIds: {
      auto r = json_read_as<NodeIdGroup>(v);
      if (!r) return err(std::move(r.error()));
      out.node_ids = std::move(*r);
      return {};
    }
    case kTimeAdded: {
      auto r = kU64Text.read(v);
      if (!r) return err(std::move(r.error()));
      out.time_added = *r;
      return {};
    }
    case kEnvelopeSupport: {
      auto r = kEntryEnvelopeList.read<std::vector<EnvelopeVersion>>(v);
      if (!r) return err(std::move(r.error()));
      out.envelope_support = std::move(*r);
      return {};
    }
    case kUpdatedSinceLastNetworkChange: {
      auto r = json_read_as<bool>(v);
      if (!r) return err(std::move(r.error()));
      out.updated_since_last_network_change = *r;
      return {};
    }
    case kPublicInternet:
    case kLocalNetwork: {
      auto r = (field == kPublicInternet ? kPublicInternetForm : kLocalNetworkForm).read_domain(v);
      if (!r) return err(std::move(r.error()));
      (field == kPublicInternet ? out.public_internet : out.local_network) = std::move(*r);
      return {};
    }
    case kPeerStats: return json_read(v, out.peer_stats);
    case kRpcStats: return json_read(v, out.rpc_stats);
    case kEntryFieldCount: break;
  }
  return {};
}

JsonResult<SharedBucketEntry> read_entry(const JsonValue& j, const SharedBucketEntryContext& context) {
  if (!j.is_object()) return err(json_invalid_type(j, "a BucketEntryInner map"));
  EntryValues values;
  std::array<bool, kEntryFieldCount> seen{};
  for (const auto& member : j.items()) {
    std::size_t field = 0;
    while (field < kEntryFieldCount && kEntryFields[field] != member.key()) ++field;
    if (field == kEntryFieldCount) continue;
    if (seen[field]) return err(json_error(member, "duplicate field `" + member.key() + "`"));
    seen[field] = true;
    LUMERK_JSON_TRY(read_entry_field(member, static_cast<EntryField>(field), values));
  }
  for (const EntryField field : kRequiredEntryFields)
    if (!seen[field]) return err(json_error(j, "missing field `" + std::string(kEntryFields[field]) + "`"));
  std::optional<NodeId> best = values.node_ids.typed_group_get(kCryptoKindLMK0);
  if (!best) return err(json_error(j, "bucket entry has no valid node id"));

  auto entry = std::make_shared<BucketEntry>(context, std::move(*best), values.time_added);
  entry->with_mut([&](BucketEntryInner& e) {
    // The group holds an LMK0 id, so the replacement cannot be refused.
    (void)e.update_node_ids(values.node_ids.items);
    e.set_envelope_support(std::move(values.envelope_support));
    e.set_updated_since_last_network_change(values.updated_since_last_network_change);
    e.domain_info(RoutingDomain::PublicInternet) = std::move(values.public_internet);
    e.domain_info(RoutingDomain::LocalNetwork) = std::move(values.local_network);
    e.peer_stats_mut() = std::move(values.peer_stats);
    e.rpc_stats_mut() = values.rpc_stats;
  });
  return entry;
}

}  // namespace

namespace detail {

ByteBuffer finished_json_bytes(JsonWriter&& w, std::string_view what) {
  if (w.error()) json_serialize_failed("failed to serialize json value to bytes: ", *w.error(), std::string(what));
  const std::string& text = w.text();
  return ByteBuffer(text.begin(), text.end());
}

}  // namespace detail

JsonResult<NodeStatus> JsonCodec<NodeStatus>::read(const JsonValue& j) {
  // A record without fields: any members of an object are skipped, an
  // array must be empty.
  auto r = JsonRecordReader::open(j, "NodeStatus", {});
  if (!r) return err(std::move(r.error()));
  return NodeStatus{};
}

void JsonCodec<NodeStatus>::write(JsonWriter& w, const NodeStatus&) {
  w.begin_object();
  w.end_object();
}

JsonResult<BucketEntryDomainInfo> BucketEntryDomainForm::read_domain(const JsonValue& j) const {
  auto r = JsonRecordReader::open(j, type_name, kDomainFields);
  if (!r) return err(std::move(r.error()));
  BucketEntryDomainInfo out;
  std::optional<SharedPeerInfo> peer_info;
  LUMERK_JSON_TRY(r->optional(0, peer_info));
  if (peer_info) out.peer_info = std::move(*peer_info);
  LUMERK_JSON_TRY(r->required(1, out.last_seen_our_node_info_ts, kU64Text));
  LUMERK_JSON_TRY(r->optional(2, out.node_status));
  return out;
}

void BucketEntryDomainForm::write(JsonWriter& w, const BucketEntryDomainInfo& v) const {
  w.begin_object();
  json_write_field(w, "peer_info", v.peer_info);
  json_write_field(w, "last_seen_our_node_info_ts", v.last_seen_our_node_info_ts, kU64Text);
  json_write_field(w, "node_status", v.node_status);
  w.end_object();
}

void json_write(JsonWriter& w, const SerializedBucketEntryData& v) {
  w.begin_object();
  json_write_field(w, "key", v.key);
  json_write_field(w, "value", v.value);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, SerializedBucketEntryData& v) {
  auto r = JsonRecordReader::open(j, "SerializedBucketEntryData", kEntrySlotFields);
  if (!r) return err(std::move(r.error()));
  SerializedBucketEntryData out;
  LUMERK_JSON_TRY(r->required(0, out.key));
  LUMERK_JSON_TRY(r->required(1, out.value));
  v = std::move(out);
  return {};
}

void json_write(JsonWriter& w, const SerializedBucketData& v) {
  w.begin_object();
  json_write_field(w, "entries", v.entries);
  w.end_object();
}

JsonStatus json_read(const JsonValue& j, SerializedBucketData& v) {
  auto r = JsonRecordReader::open(j, "SerializedBucketData", kBucketFields);
  if (!r) return err(std::move(r.error()));
  return r->required(0, v.entries);
}

void write_bucket_entry_inner(JsonWriter& w, const BucketEntryInner& e) {
  w.begin_object();
  json_write_field(w, kEntryFields[kNodeIds], e.node_ids());
  json_write_field(w, kEntryFields[kTimeAdded], e.time_added(), kU64Text);
  json_write_field(w, kEntryFields[kEnvelopeSupport], e.envelope_support(), kEntryEnvelopeList);
  json_write_field(w, kEntryFields[kUpdatedSinceLastNetworkChange], e.updated_since_last_network_change());
  json_write_field(w, kEntryFields[kPublicInternet], e.domain_info(RoutingDomain::PublicInternet), kPublicInternetForm);
  json_write_field(w, kEntryFields[kLocalNetwork], e.domain_info(RoutingDomain::LocalNetwork), kLocalNetworkForm);
  json_write_field(w, kEntryFields[kPeerStats], e.peer_stats());
  json_write_field(w, kEntryFields[kRpcStats], e.rpc_stats());
  w.end_object();
}

ByteBuffer bucket_entry_inner_to_json(const BucketEntryInner& e) {
  JsonWriter w(512);
  write_bucket_entry_inner(w, e);
  return detail::finished_json_bytes(std::move(w), "bucket entry");
}

ByteBuffer bucket_entry_to_json(const BucketEntry& e) {
  return e.with([](const BucketEntryInner& inner) { return bucket_entry_inner_to_json(inner); });
}

Result<SharedBucketEntry, std::string> bucket_entry_from_json(std::span<const uint8_t> bytes,
                                                              const SharedBucketEntryContext& context) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string_view text = all.substr(0, first_value_end(all));
  auto tree = parse_json_value(text);
  if (!tree) return err(json_error_text(tree.error(), all));
  auto entry = read_entry(*tree, context);
  if (!entry) return err(json_error_text(entry.error(), all));
  return std::move(*entry);
}

ByteBuffer serialized_bucket_data_to_json(const SerializedBucketData& v) {
  JsonWriter w(64 + 64 * v.entries.size());
  json_write(w, v);
  return detail::finished_json_bytes(std::move(w), "serialized bucket data");
}

APIResult<SerializedBucketData> serialized_bucket_data_from_json(std::span<const uint8_t> bytes) {
  return deserialize_json_bytes<SerializedBucketData>(bytes);
}

}  // namespace lumerk
