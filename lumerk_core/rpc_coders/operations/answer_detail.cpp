#include "lumerk_core/rpc_coders/operations/answer_detail.h"

#include <memory>
#include <string_view>
#include <utility>

#include "lumerk_core/rpc_coders/address_coder.h"
#include "lumerk_core/rpc_coders/operations/operation_fields.h"
#include "lumerk_core/rpc_coders/peer_info_coder.h"
#include "lumerk_core/rpc_coders/signed_value_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

using AnswerDetail = RPCAnswerDetail;

template <class Record>
RPCResult<AnswerDetail> as_answer_detail(RPCResult<Record> record) {
  return into_detail<AnswerDetail>(std::move(record));
}

// ---- Shared field coders ----------------------------------------------------

// A peer list of at most `max` elements; `too_long` before any element is
// decoded. Elements failing with Ignore are dropped.
RPCResult<PeerList> decode_peer_list(const OperationDecodeContext& context, capnp::List<wire::PeerInfo>::Reader list,
                                     std::size_t max, std::string_view too_long) {
  if (list.size() > max) return err(RPCError::ignore(too_long));
  PeerList peers;
  peers.reserve(list.size());
  for (auto element : list) {
    auto peer = decode_peer_info(context, element);
    if (!peer) {
      if (peer.error().kind() == RPCErrorKind::Ignore) continue;
      return err(std::move(peer.error()));
    }
    peers.push_back(std::make_shared<const PeerInfo>(std::move(*peer)));
  }
  return peers;
}

// The peers at a member's `peers` pointer; absent is "missing peers" unless
// the answer takes an absent list as empty.
template <class Reader>
RPCResult<PeerList> decode_peers_field(const OperationDecodeContext& context, Reader r, std::size_t max,
                                       std::string_view too_long, bool absent_is_empty = false) {
  if (!r.hasPeers()) {
    if (absent_is_empty) return PeerList{};
    return err(RPCError::ignore("missing peers"));
  }
  return decode_peer_list(context, r.getPeers(), max, too_long);
}

// A seqs list of at most `max` elements; `too_long` before any is read.
RPCResult<SeqList> decode_seq_list(capnp::List<uint32_t>::Reader list, std::size_t max, std::string_view too_long) {
  if (list.size() > max) return err(RPCError::ignore(too_long));
  auto values = read_u32_list(list);
  if (!values) return err(std::move(values.error()));
  return seqs_from_wire(*values);
}

template <class Reader>
RPCResult<SeqList> decode_required_seqs(Reader r, std::size_t max, std::string_view too_long) {
  if (!r.hasSeqs()) return err(RPCError::ignore("missing seqs"));
  return decode_seq_list(r.getSeqs(), max, too_long);
}

template <class Reader>
RPCResult<std::optional<SignedValueData>> decode_optional_value(Reader r) {
  if (!r.hasValue()) return std::optional<SignedValueData>{};
  auto value = decode_signed_value_data(r.getValue());
  if (!value) return err(std::move(value.error()));
  return std::optional<SignedValueData>(std::move(*value));
}

template <class Reader>
RPCResult<std::optional<SignedValueDescriptor>> decode_optional_descriptor(Reader r) {
  if (!r.hasDescriptor()) return std::optional<SignedValueDescriptor>{};
  auto descriptor = decode_signed_value_descriptor(r.getDescriptor());
  if (!descriptor) return err(std::move(descriptor.error()));
  return std::optional<SignedValueDescriptor>(std::move(*descriptor));
}

template <class Builder>
RPCResult<void> encode_peers_field(const PeerList& peers, Builder b, std::string_view length_text) {
  auto count = count_to_u32(peers.size(), RPCErrorKind::Internal, length_text);
  if (!count) return err(std::move(count.error()));
  auto list = b.initPeers(*count);
  for (unsigned i = 0; i < *count; ++i)
    if (auto r = encode_peer_info(*peers[i], list[i]); !r) return r;
  return {};
}

template <class Builder>
RPCResult<void> encode_seqs_field(const SeqList& seqs, Builder b) {
  auto count = count_to_u32(seqs.size(), RPCErrorKind::Internal, "invalid seqs list length");
  if (!count) return err(std::move(count.error()));
  auto list = b.initSeqs(*count);
  for (unsigned i = 0; i < *count; ++i) list.set(i, seqs[i].value_or(kNoValueSeqNum));
  return {};
}

// ---- Decoders, one per member struct --------------------------------------

RPCResult<AnswerDetail> decode_status_a(wire::OperationStatusA::Reader r) {
  std::optional<NodeStatus> node_status;
  if (r.hasNodeStatus()) {
    (void)r.getNodeStatus();  // a pointer of another kind fails here
    node_status = NodeStatus{};
  }
  std::optional<SenderInfo> sender_info;
  if (r.hasSenderInfo()) {
    auto socket_address = decode_sender_info(r.getSenderInfo());
    if (!socket_address) return err(std::move(socket_address.error()));
    sender_info = SenderInfo{*socket_address};
  }
  return as_answer_detail(RPCOperationStatusA::create(node_status, std::move(sender_info)));
}

RPCResult<AnswerDetail> decode_find_node_a(const OperationDecodeContext& context, wire::OperationFindNodeA::Reader r) {
  auto peers =
      decode_peers_field(context, r, MAX_FIND_NODE_A_PEERS_LEN, "peers_reader length > MAX_FIND_NODE_A_PEERS_LEN");
  if (!peers) return err(std::move(peers.error()));
  return as_answer_detail(RPCOperationFindNodeA::create(std::move(*peers)));
}

RPCResult<AnswerDetail> decode_app_call_a(wire::OperationAppCallA::Reader r) {
  if (!r.hasMessage()) return err(RPCError::ignore("missing message"));
  const auto message = r.getMessage();
  if (message.size() > MAX_APP_CALL_A_MESSAGE_LEN)
    return err(RPCError::ignore("mr length > MAX_APP_CALL_A_MESSAGE_LEN"));
  return as_answer_detail(RPCOperationAppCallA::create(copy_bytes(message)));
}

RPCResult<AnswerDetail> decode_get_value_a(const OperationDecodeContext& context, wire::OperationGetValueA::Reader r) {
  const bool accepted = r.getAccepted();
  auto value = decode_optional_value(r);
  if (!value) return err(std::move(value.error()));
  auto peers =
      decode_peers_field(context, r, MAX_GET_VALUE_A_PEERS_LEN, "peers_reader length > MAX_GET_VALUE_A_PEERS_LEN");
  if (!peers) return err(std::move(peers.error()));
  auto descriptor = decode_optional_descriptor(r);
  if (!descriptor) return err(std::move(descriptor.error()));
  return as_answer_detail(
      RPCOperationGetValueA::create(accepted, std::move(*value), std::move(*peers), std::move(*descriptor)));
}

RPCResult<AnswerDetail> decode_set_value_a(const OperationDecodeContext& context, wire::OperationSetValueA::Reader r) {
  const bool accepted = r.getAccepted();
  const bool need_descriptor = r.getNeedDescriptor();
  auto value = decode_optional_value(r);
  if (!value) return err(std::move(value.error()));
  auto peers = decode_peers_field(context, r, MAX_SET_VALUE_A_PEERS_LEN,
                                  "peers_reader length > MAX_SET_VALUE_A_PEERS_LEN", true);
  if (!peers) return err(std::move(peers.error()));
  return as_answer_detail(
      rule_of_received(RPCOperationSetValueA::create(accepted, need_descriptor, std::move(*value), std::move(*peers))));
}

RPCResult<AnswerDetail> decode_watch_value_a(const OperationDecodeContext& context,
                                             wire::OperationWatchValueA::Reader r) {
  const bool accepted = r.getAccepted();
  const uint64_t duration = r.getDuration();
  const uint64_t watch_id = r.getWatchId();
  auto peers =
      decode_peers_field(context, r, MAX_WATCH_VALUE_A_PEERS_LEN, "peers_reader length > MAX_WATCH_VALUE_A_PEERS_LEN");
  if (!peers) return err(std::move(peers.error()));
  return as_answer_detail(
      rule_of_received(RPCOperationWatchValueA::create(accepted, duration, std::move(*peers), watch_id)));
}

RPCResult<AnswerDetail> decode_inspect_value_a(const OperationDecodeContext& context,
                                               wire::OperationInspectValueA::Reader r) {
  const bool accepted = r.getAccepted();
  auto seqs =
      decode_required_seqs(r, MAX_INSPECT_VALUE_A_SEQS_LEN, "seqs_reader length > MAX_INSPECT_VALUE_A_SEQS_LEN");
  if (!seqs) return err(std::move(seqs.error()));
  auto peers = decode_peers_field(context, r, MAX_INSPECT_VALUE_A_PEERS_LEN,
                                  "peers_reader length > MAX_INSPECT_VALUE_A_PEERS_LEN");
  if (!peers) return err(std::move(peers.error()));
  auto descriptor = decode_optional_descriptor(r);
  if (!descriptor) return err(std::move(descriptor.error()));
  return as_answer_detail(
      RPCOperationInspectValueA::create(accepted, std::move(*seqs), std::move(*peers), std::move(*descriptor)));
}

RPCResult<AnswerDetail> decode_transact_begin_a(const OperationDecodeContext& context,
                                                wire::OperationTransactBeginA::Reader r) {
  const bool accepted = r.getAccepted();
  const bool need_descriptor = r.getNeedDescriptor();
  auto descriptor = decode_optional_descriptor(r);
  if (!descriptor) return err(std::move(descriptor.error()));
  const uint64_t stored_id = r.getTransactionId();
  const std::optional<uint64_t> transaction_id = stored_id == 0 ? std::nullopt : std::optional(stored_id);
  const uint64_t duration = r.getDuration();
  auto seqs =
      decode_required_seqs(r, MAX_TRANSACT_BEGIN_A_SEQS_LEN, "seqs_reader length > MAX_TRANSACT_BEGIN_A_SEQS_LEN");
  if (!seqs) return err(std::move(seqs.error()));
  auto peers = decode_peers_field(context, r, MAX_TRANSACT_BEGIN_A_PEERS_LEN,
                                  "peers_reader length > MAX_TRANSACT_BEGIN_A_PEERS_LEN", true);
  if (!peers) return err(std::move(peers.error()));
  // The constructor holds the same rules; from the wire they are the
  // sender's fault.
  return as_answer_detail(rule_of_received(
      RPCOperationTransactBeginA::create(accepted, need_descriptor, std::move(*descriptor), transaction_id, duration,
                                         std::move(*seqs), std::move(*peers))));
}

RPCResult<AnswerDetail> decode_transact_command_a(wire::OperationTransactCommandA::Reader r) {
  const bool transaction_valid = r.getTransactionValid();
  const uint64_t duration = r.getDuration();
  // A short data section reads subkey 0, which is a subkey.
  const uint32_t subkey_value = r.getSubkey();
  const std::optional<uint32_t> subkey = subkey_from_wire(subkey_value);
  std::optional<SeqList> seqs;
  if (r.hasSeqs()) {
    auto decoded = decode_seq_list(r.getSeqs(), MAX_TRANSACT_COMMAND_A_SEQS_LEN,
                                   "seqs_reader length > MAX_TRANSACT_COMMAND_A_SEQS_LEN");
    if (!decoded) return err(std::move(decoded.error()));
    seqs = std::move(*decoded);
  }
  auto value = decode_optional_value(r);
  if (!value) return err(std::move(value.error()));
  SharedSignedValueData shared_value;
  if (*value) shared_value = std::make_shared<const SignedValueData>(std::move(**value));
  return as_answer_detail(rule_of_received(RPCOperationTransactCommandA::create(
      transaction_valid, duration, std::move(seqs), subkey, std::move(shared_value))));
}

// ---- Encoders -------------------------------------------------------------

RPCResult<void> encode(const RPCOperationStatusA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initStatusA();
  if (f.node_status) b.initNodeStatus();
  if (f.sender_info) encode_sender_info(f.sender_info->socket_address, b.initSenderInfo());
  return {};
}

RPCResult<void> encode(const RPCOperationFindNodeA& a, wire::Answer::Detail::Builder d) {
  return encode_peers_field(a.fields().peers, d.initFindNodeA(), "invalid closest nodes list length");
}

RPCResult<void> encode(const RPCOperationAppCallA& a, wire::Answer::Detail::Builder d) {
  d.initAppCallA().setMessage(data_of(a.fields().message));
  return {};
}

RPCResult<void> encode(const RPCOperationGetValueA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initGetValueA();
  b.setAccepted(f.accepted);
  if (f.value) encode_signed_value_data(*f.value, b.initValue());
  if (auto r = encode_peers_field(f.peers, b, "invalid peers list length"); !r) return r;
  if (f.descriptor) encode_signed_value_descriptor(*f.descriptor, b.initDescriptor());
  return {};
}

RPCResult<void> encode(const RPCOperationSetValueA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initSetValueA();
  b.setAccepted(f.accepted);
  b.setNeedDescriptor(f.need_descriptor);
  if (f.value) encode_signed_value_data(*f.value, b.initValue());
  return encode_peers_field(f.peers, b, "invalid peers list length");
}

RPCResult<void> encode(const RPCOperationWatchValueA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initWatchValueA();
  b.setAccepted(f.accepted);
  b.setDuration(f.duration);
  b.setWatchId(f.watch_id);
  return encode_peers_field(f.peers, b, "invalid peers list length");
}

RPCResult<void> encode(const RPCOperationInspectValueA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initInspectValueA();
  b.setAccepted(f.accepted);
  if (auto r = encode_seqs_field(f.seqs, b); !r) return r;
  if (auto r = encode_peers_field(f.peers, b, "invalid peers list length"); !r) return r;
  if (f.descriptor) encode_signed_value_descriptor(*f.descriptor, b.initDescriptor());
  return {};
}

RPCResult<void> encode(const RPCOperationTransactBeginA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initTransactBeginA();
  b.setAccepted(f.accepted);
  b.setNeedDescriptor(f.need_descriptor);
  if (f.descriptor) encode_signed_value_descriptor(*f.descriptor, b.initDescriptor());
  b.setTransactionId(f.transaction_id.value_or(0));
  b.setDuration(f.duration);
  if (auto r = encode_seqs_field(f.seqs, b); !r) return r;
  return encode_peers_field(f.peers, b, "invalid peers list length");
}

RPCResult<void> encode(const RPCOperationTransactCommandA& a, wire::Answer::Detail::Builder d) {
  const auto& f = a.fields();
  auto b = d.initTransactCommandA();
  b.setTransactionValid(f.transaction_valid);
  b.setDuration(f.duration);
  if (f.seqs)
    if (auto r = encode_seqs_field(*f.seqs, b); !r) return r;
  b.setSubkey(f.subkey.value_or(kNoSubkey));
  if (f.value) encode_signed_value_data(*f.value, b.initValue());
  return {};
}

}  // namespace

std::string_view RPCAnswerDetail::desc() const { return kAnswerDetailNames[value.index()]; }

RPCResult<void> encode_answer(const RPCAnswerDetail& detail, wire::Answer::Builder builder) {
  return std::visit([&](const auto& record) { return encode(record, builder.getDetail()); }, detail.value);
}

RPCResult<RPCAnswerDetail> decode_answer(const OperationDecodeContext& context, wire::Answer::Reader reader) {
  const auto d = reader.getDetail();
  switch (d.which()) {
    case wire::Answer::Detail::STATUS_A: return decode_status_a(d.getStatusA());
    case wire::Answer::Detail::FIND_NODE_A: return decode_find_node_a(context, d.getFindNodeA());
    case wire::Answer::Detail::APP_CALL_A: return decode_app_call_a(d.getAppCallA());
    case wire::Answer::Detail::GET_VALUE_A: return decode_get_value_a(context, d.getGetValueA());
    case wire::Answer::Detail::SET_VALUE_A: return decode_set_value_a(context, d.getSetValueA());
    case wire::Answer::Detail::WATCH_VALUE_A: return decode_watch_value_a(context, d.getWatchValueA());
    case wire::Answer::Detail::INSPECT_VALUE_A: return decode_inspect_value_a(context, d.getInspectValueA());
    case wire::Answer::Detail::TRANSACT_BEGIN_A: return decode_transact_begin_a(context, d.getTransactBeginA());
    case wire::Answer::Detail::TRANSACT_COMMAND_A: return decode_transact_command_a(d.getTransactCommandA());
  }
  return err(RPCError::ignore("not in schema"));
}

}  // namespace lumerk
