#include "lumerk_core/rpc_coders/wire_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace lumerk {

uint64_t traversal_limit_words(std::size_t message_bytes) {
  const uint64_t words = message_bytes / sizeof(capnp::word);
  const uint64_t derived = words > kMaxTraversalLimitWords ? kMaxTraversalLimitWords : words * kTraversalWordsPerWord;
  return std::clamp(derived, kMinTraversalLimitWords, kMaxTraversalLimitWords);
}

namespace detail {

RPCError rpc_error_from_library(const kj::Exception& e, std::string_view context) {
  std::string text(e.getDescription().cStr());
  if (context.empty()) return RPCError::protocol(text);
  return RPCError::protocol(std::string(context) + ": " + text);
}

ReadMessage::ReadMessage(std::span<const uint8_t> bytes) {
  const std::size_t word_count = bytes.size() / sizeof(capnp::word);
  kj::ArrayPtr<const capnp::word> words;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
    words = kj::ArrayPtr<const capnp::word>(reinterpret_cast<const capnp::word*>(bytes.data()), word_count);
  } else {
    words_ = kj::heapArray<capnp::word>(word_count);
    if (word_count != 0) std::memcpy(words_.begin(), bytes.data(), word_count * sizeof(capnp::word));
    words = words_.asPtr();
  }
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_limit_words(bytes.size());
  options.nestingLimit = kNestingLimit;
  reader_.emplace(words, options);
}

namespace {

// The first segment a thread lends to its message builders, zeroed while
// no builder holds it.
class ScratchSegment {
 public:
  // The first `words` words, or none when they do not fit or the segment
  // is lent already.
  std::optional<kj::ArrayPtr<capnp::word>> take(unsigned words) {
    if (in_use_ || words > kFirstSegmentWords) return std::nullopt;
    in_use_ = true;
    return kj::arrayPtr(words_.data(), words);
  }
  void give_back() { in_use_ = false; }

 private:
  std::array<capnp::word, kFirstSegmentWords> words_{};
  bool in_use_ = false;
};

thread_local ScratchSegment scratch_segment;

std::vector<uint8_t> flat_bytes(capnp::MessageBuilder& builder, std::size_t tail_room) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  std::vector<uint8_t> out;
  out.reserve(bytes.size() + tail_room);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// One segment in the stream framing, written straight into the bytes: the
// segment count less one (0) and the segment's word count, each 32 bits
// little-endian, then the segment.
std::vector<uint8_t> one_segment_bytes(kj::ArrayPtr<const capnp::word> segment, std::size_t tail_room) {
  const auto content = segment.asBytes();
  const auto words = static_cast<uint32_t>(segment.size());
  std::array<uint8_t, 8> header{};
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(words >> (8 * i));
  std::vector<uint8_t> bytes;
  bytes.reserve(header.size() + content.size() + tail_room);
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), content.begin(), content.end());
  return bytes;
}
}  // namespace

FirstSegmentBuilder::FirstSegmentBuilder(unsigned words) {
  if (const auto segment = scratch_segment.take(words)) {
    scratch_ = true;
    builder_.emplace(*segment);
  } else {
    builder_.emplace(words);
  }
}

FirstSegmentBuilder::~FirstSegmentBuilder() {
  // The builder zeroes the scratch words it used before they are lent again.
  builder_.reset();
  if (scratch_) scratch_segment.give_back();
}

std::vector<uint8_t> single_segment_bytes(capnp::MessageBuilder& builder, std::size_t tail_room) {
  const auto segments = builder.getSegmentsForOutput();
  if (segments.size() == 1) return one_segment_bytes(segments[0], tail_room);
  const auto root = builder.getRoot<capnp::AnyPointer>().asReader();
  // The root pointer takes one word of its own.
  const uint64_t content_words = root.targetSize().wordCount + 1;
  capnp::MallocMessageBuilder copy(static_cast<unsigned>(content_words), capnp::AllocationStrategy::FIXED_SIZE);
  copy.getRoot<capnp::AnyPointer>().set(root);
  return flat_bytes(copy, tail_room);
}

}  // namespace detail

RPCResult<std::vector<uint32_t>> read_u32_list(capnp::List<uint32_t>::Reader list) {
  switch (capnp::AnyList::Reader(list).getElementSize()) {
    case capnp::ElementSize::FOUR_BYTES: {
      std::vector<uint32_t> out;
      out.reserve(list.size());
      for (const uint32_t v : list) out.push_back(v);
      return out;
    }
    case capnp::ElementSize::INLINE_COMPOSITE: return std::vector<uint32_t>{};
    default: return err(RPCError::protocol("list of 32-bit values has elements of another size"));
  }
}

RPCResult<uint32_t> count_to_u32(std::size_t count, RPCErrorKind kind, std::string_view context) {
  if (count > std::numeric_limits<uint32_t>::max())
    return err(RPCError(kind, std::string(context) + ": " + std::string(kOutOfRangeIntegralConversion)));
  return static_cast<uint32_t>(count);
}

}  // namespace lumerk
