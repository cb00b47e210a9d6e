// The message boundary of the RPC coders. Every Cap'n Proto message the
// coders read or write passes through here:
//
// - wire_boundary runs a step that touches the message library and turns a
//   library exception (malformed framing, a bad or out-of-bounds pointer, a
//   wrong pointer kind, an exceeded limit) into the RPCError Protocol with the
//   library's text. It is the only place that catches them: no exception
//   leaves the coders.
// - decode_message reads stream-framed bytes with limits derived from the
//   message's own size, and hands the root struct to a decoder.
// - encode_message builds a message (first segment 1024 words, the thread's
//   reused scratch space when it is free) and writes it as exactly one
//   segment in the stream framing: 32-bit 0, the 32-bit word count, the
//   segment.
//
// The traversal limit of a message is kTraversalWordsPerWord times its word
// count (at least kMinTraversalLimitWords, at most kMaxTraversalLimitWords).
// An honest message visits each of its words once; one whose pointers
// revisit a large object many times runs out of limit long before it costs
// 64 MiB of reading. A message nested inside another (a node info, a value
// blob) is read on its own with its own limit.
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lumerk_core/rpc_coders/rpc_error.h"

namespace lumerk {

inline constexpr uint64_t kMaxTraversalLimitWords = 8388608;
inline constexpr uint64_t kMinTraversalLimitWords = 256;
inline constexpr uint64_t kTraversalWordsPerWord = 4;
inline constexpr int kNestingLimit = 64;
inline constexpr unsigned kFirstSegmentWords = 1024;

// The traversal limit, in words, of a message of `message_bytes` bytes.
uint64_t traversal_limit_words(std::size_t message_bytes);

namespace detail {

RPCError rpc_error_from_library(const kj::Exception& e, std::string_view context);

// A received message read with the derived limits (a trailing partial word
// is not part of it). Bytes already on a word boundary are read where they
// are, so they must outlive the message; others are first copied to aligned
// memory.
class ReadMessage {
 public:
  explicit ReadMessage(std::span<const uint8_t> bytes);
  ReadMessage(const ReadMessage&) = delete;
  ReadMessage& operator=(const ReadMessage&) = delete;
  capnp::MessageReader& reader() { return *reader_; }

 private:
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// A message builder whose first segment holds `words` words. When `words`
// fits this thread's scratch space and that space is free, the segment is
// taken from it: a message that fits allocates no segment, and only the
// words it used are zeroed again (the library's builder writes zeros over
// them when it goes). A larger first segment, or a message built while the
// thread's scratch is taken (one built inside another's fill), gets a
// zeroed segment of its own.
class FirstSegmentBuilder {
 public:
  explicit FirstSegmentBuilder(unsigned words);
  ~FirstSegmentBuilder();
  FirstSegmentBuilder(const FirstSegmentBuilder&) = delete;
  FirstSegmentBuilder& operator=(const FirstSegmentBuilder&) = delete;
  capnp::MallocMessageBuilder& operator*() { return *builder_; }

 private:
  bool scratch_ = false;
  std::optional<capnp::MallocMessageBuilder> builder_;
};

// The builder's message as one segment in the stream framing, with room for
// `tail_room` more bytes reserved behind it: as it is when it has one
// segment, otherwise a copy of the root into a message whose first segment
// holds exactly the root's content.
std::vector<uint8_t> single_segment_bytes(capnp::MessageBuilder& builder, std::size_t tail_room = 0);

template <class T>
struct IsRpcResult : std::false_type {};
template <class T>
struct IsRpcResult<Result<T, RPCError>> : std::true_type {};

}  // namespace detail

// Runs `step` (returning an RPCResult); a library exception thrown inside
// becomes Protocol with the library's text, after `context` and ": " when a
// context is given.
template <class F>
auto wire_boundary(F&& step, std::string_view context = {}) -> std::invoke_result_t<F> {
  static_assert(detail::IsRpcResult<std::invoke_result_t<F>>::value, "a boundary step returns an RPCResult");
  try {
    return step();
  } catch (const kj::Exception& e) {
    return err(detail::rpc_error_from_library(e, context));
  }
}

// Reads `bytes` as a stream-framed message whose root is a `Root` struct and
// returns what `decode(root reader)` returns.
template <class Root, class F>
auto decode_message(std::span<const uint8_t> bytes, F&& decode) -> std::invoke_result_t<F, typename Root::Reader> {
  return wire_boundary([&]() -> std::invoke_result_t<F, typename Root::Reader> {
    detail::ReadMessage message(bytes);
    return decode(message.reader().getRoot<Root>());
  });
}

// Builds a message whose root is a `Root` struct filled by `fill(root
// builder)` (returning RPCResult<void>) and returns its single-segment bytes.
template <class Root, class F>
RPCResult<std::vector<uint8_t>> encode_message(F&& fill) {
  return wire_boundary([&]() -> RPCResult<std::vector<uint8_t>> {
    detail::FirstSegmentBuilder message(kFirstSegmentWords);
    capnp::MallocMessageBuilder& builder = *message;
    if (auto r = fill(builder.initRoot<Root>()); !r) return err(std::move(r.error()));
    return detail::single_segment_bytes(builder);
  });
}

// The elements of a UInt32 list. A list of structs (which the library reads
// as the first 32 bits of each element) is read as no elements; any other
// element size than 32 bits fails with Protocol.
RPCResult<std::vector<uint32_t>> read_u32_list(capnp::List<uint32_t>::Reader list);

// `count` as the 32-bit count of a wire list; a count beyond 32 bits fails
// with `kind` and the text `context`, ": " and the conversion failure's text.
RPCResult<uint32_t> count_to_u32(std::size_t count, RPCErrorKind kind, std::string_view context);

}  // namespace lumerk
