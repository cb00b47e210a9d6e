#include "src/secure_service/history/local_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "lumerk_tools/json_string_chars.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/text_checks.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/store/read_receipt_rows.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {

namespace {

using lumerk::err;

static_assert(kHistoryPageLimit == 300);
constexpr int kReadAtColumn = 8;
constexpr int kDeliveryColumn = 9;

constexpr std::string_view kEncryptFailed = "Could not encrypt local message history.";
constexpr std::string_view kStoreFailed = "Could not store encrypted local message: ";
constexpr std::string_view kLocateFailed = "Could not locate encrypted local message: ";
constexpr std::string_view kNonceDamaged = "Local message nonce is damaged.";
constexpr std::string_view kNotAuthenticated = "Local encrypted message history could not be authenticated.";
constexpr std::string_view kTextDamaged = "Local encrypted message text is damaged.";
constexpr std::string_view kUnreadStateFailed = "Could not read unread state: ";
constexpr std::string_view kPrepareHistoryFailed = "Could not prepare encrypted history query: ";
constexpr std::string_view kReadHistoryFailed = "Could not read encrypted local history: ";
constexpr std::string_view kReadHistoryRowFailed = "Could not read encrypted message row: ";
constexpr std::string_view kQueueReadsFailed = "Could not queue encrypted read receipts: ";
constexpr std::string_view kMarkReadFailed = "Could not update local read state: ";
constexpr std::string_view kPreparePendingFailed = "Could not prepare pending read receipts: ";
constexpr std::string_view kReadPendingFailed = "Could not read pending read receipts: ";
constexpr std::string_view kReadPendingRowFailed = "Could not read pending read receipt row: ";

std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// "wireId|type|target|sender|createdAt", built where it is used.
using AssociatedData = fmt::basic_memory_buffer<char, 256>;

void format_associated_data(AssociatedData& out, std::string_view wire_id, std::string_view conversation_type,
                            int64_t target_id, int64_t sender_user_id, std::string_view created_at) {
  fmt::format_to(std::back_inserter(out), "{}|{}|{}|{}|{}", wire_id, conversation_type, target_id, sender_user_id,
                 created_at);
}

// A row's body opened, not yet read: the failure texts of
// decrypt_local_message for a damaged nonce or a body that does not open.
lumerk::Result<crypto::Bytes, std::string> open_row_body(const SecureContext& context, std::string_view wire_id,
                                                         std::string_view conversation_type, int64_t target_id,
                                                         int64_t sender_user_id, std::string_view created_at,
                                                         std::span<const uint8_t> nonce,
                                                         std::span<const uint8_t> cipher) {
  crypto::Nonce row_nonce{};
  if (nonce.size() != row_nonce.size()) return err(std::string(kNonceDamaged));
  std::copy(nonce.begin(), nonce.end(), row_nonce.begin());
  AssociatedData associated_data;
  format_associated_data(associated_data, wire_id, conversation_type, target_id, sender_user_id, created_at);
  auto opened = crypto::open_local_body(context.storage_key.bytes, row_nonce, cipher,
                                        text_bytes({associated_data.data(), associated_data.size()}));
  if (!opened) return err(std::string(kNotAuthenticated));
  return std::move(*opened);
}

// One row of the page as the statement holds it (valid until its next step).
struct HistoryRow {
  int64_t seq = 0;
  std::string_view wire_id;
  int64_t sender_user_id = 0;
  std::string_view sender_username;
  std::span<const uint8_t> nonce;
  std::span<const uint8_t> cipher;
  std::string_view created_at;
  int64_t is_self = 0;
};

// The row of `seq`, read already.
DbResult<HistoryRow> read_history_row(CachedStatement& s, int64_t seq) {
  HistoryRow row;
  auto wire_id = read_text_view(s, 1);
  if (!wire_id) return err(std::move(wire_id.error()));
  auto sender = read_integer(s, 2);
  if (!sender) return err(std::move(sender.error()));
  auto username = read_text_view(s, 3);
  if (!username) return err(std::move(username.error()));
  auto nonce = read_blob_view(s, 4);
  if (!nonce) return err(std::move(nonce.error()));
  auto cipher = read_blob_view(s, 5);
  if (!cipher) return err(std::move(cipher.error()));
  auto created_at = read_text_view(s, 6);
  if (!created_at) return err(std::move(created_at.error()));
  auto is_self = read_integer(s, 7);
  if (!is_self) return err(std::move(is_self.error()));
  row.seq = seq;
  row.wire_id = *wire_id;
  row.sender_user_id = *sender;
  row.sender_username = *username;
  row.nonce = *nonce;
  row.cipher = *cipher;
  row.created_at = *created_at;
  row.is_self = *is_self;
  return row;
}

using UnreadSummary = message_rows::UnreadSummary;

// The page's JSON text is written here, member names as literal text, in
// ascending key order and with nlohmann-json's escapes ('"', '\\', \b \t \n
// \f \r in short form, other control characters as \u00xx, everything else
// as it is): byte for byte the text the page's value dumps to.
//
// The text is written at the end of its string, which is kept a little
// longer than what is written, so that a name or a number is stored without
// a call; the string's capacity is reserved ahead and never filled at once.
class JsonText {
 public:
  // How much longer than its text the string is kept.
  static constexpr std::size_t kSlack = 1024;

  explicit JsonText(std::size_t expected) { text_.reserve(expected + kSlack); }
  // The same in the room of `room`, whose text is written over (its bytes
  // are room already, not filled again), or kept and written after.
  enum KeepText { kDropText, kKeepText };
  JsonText(std::string room, std::size_t expected, KeepText keep = kDropText) : text_(std::move(room)) {
    if (keep == kKeepText) size_ = text_.size();
    text_.reserve(size_ + expected + kSlack);
  }

  template <std::size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(room(N - 1), text, N - 1);
    size_ += N - 1;
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void append(const char* data, std::size_t n) {
    std::memcpy(room(n), data, n);
    size_ += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void integer(int64_t value) {
    char* p = room(20);
    size_ = static_cast<std::size_t>(std::to_chars(p, p + 20, value).ptr - text_.data());
  }
  void boolean(bool value) {
    if (value)
      literal("true");
    else
      literal("false");
  }
  // A UTF-8 text as a JSON string.
  void utf8_string(std::string_view text) {
    put('"');
    lumerk::append_json_string_chars<false>(*this, text, [](std::size_t) {});
    put('"');
  }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {text_.data(), size_}; }
  // The string, for another text to be written over.
  std::string take_room() && { return std::move(text_); }
  std::string take() && {
    text_.resize(size_);
    return std::move(text_);
  }

 private:
  char* room(std::size_t n) {
    if (text_.size() - size_ < n) grow(n);
    return text_.data() + size_;
  }
  // Out of line, so that room() stays a compare where it is called.
  [[gnu::noinline]] void grow(std::size_t n) { text_.resize(size_ + n + kSlack); }

  std::string text_;      // the text, then room for more
  std::size_t size_ = 0;  // of the text
};

// Any text as a JSON string: one that is not UTF-8 as nlohmann-json writes
// it, each bad sequence as U+FFFD. The history's readers check the texts
// of the rows they read, so that only a page made elsewhere holds one.
void write_string(JsonText& out, std::string_view text) {
  if (!lumerk::utf8_check(text)) {
    out.utf8_string(text);
    return;
  }
  out.append(nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void write_optional_string(JsonText& out, const std::optional<std::string>& text) {
  if (text)
    write_string(out, *text);
  else
    out.literal("null");
}

// A delivery summary's members, in two runs: those before "id" and those
// after it. A message object places its own members among them.
void write_summary_head(JsonText& out, const DeliverySummary& summary) {
  out.literal("\"deliveredAt\":");
  write_optional_string(out, summary.delivered_at);
  out.literal(",\"deliveredCount\":");
  out.integer(summary.delivered_count);
  out.literal(",\"deliveryFailed\":");
  out.boolean(summary.delivery_failed);
}

void write_summary_tail(JsonText& out, const DeliverySummary& summary) {
  out.literal(",\"readAt\":");
  write_optional_string(out, summary.read_at);
  out.literal(",\"readCount\":");
  out.integer(summary.read_count);
  out.literal(",\"recipientCount\":");
  out.integer(summary.recipient_count);
  out.literal(",\"retrying\":");
  out.boolean(summary.retrying);
}

// The object delivery_summary_json gives.
void write_delivery_summary(JsonText& out, const DeliverySummary& summary) {
  out.put('{');
  write_summary_head(out, summary);
  out.literal(",\"id\":");
  out.integer(summary.id);
  write_summary_tail(out, summary);
  out.put('}');
}

// A message object is written in two steps: the head ("body",
// "createdAt") as its row is read, the rest once an own row's delivery
// rows, which follow it, are summed: the summary's members come between
// "createdAt" and "format", and around "id". The row's texts were checked
// as UTF-8 when read.
void write_message_head(JsonText& out, std::string_view body, std::string_view created_at) {
  out.literal("{\"body\":");
  out.utf8_string(body);
  out.literal(",\"createdAt\":");
  out.utf8_string(created_at);
}

// The rest of a message: what the row holds after its time.
struct MessageRest {
  std::optional<MessageFormat> format;
  int64_t seq = 0;
  bool is_self = false;
  int64_t sender_user_id = 0;
  std::string sender_username;
  std::string wire_id;
};

void write_message_rest(JsonText& out, const std::optional<MessageFormat>& format, int64_t seq, bool is_self,
                        int64_t sender_user_id, std::string_view sender_username, std::string_view wire_id,
                        const DeliverySummary* summary) {
  if (summary) {
    out.put(',');
    write_summary_head(out, *summary);
  }
  out.literal(",\"format\":");
  if (format)
    out.append(message_format_value(*format).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  else
    out.literal("null");
  out.literal(",\"id\":");
  out.integer(seq);
  out.literal(",\"isSelf\":");
  out.boolean(is_self);
  if (summary) write_summary_tail(out, *summary);
  out.literal(",\"senderId\":");
  out.integer(sender_user_id);
  out.literal(",\"senderUsername\":");
  out.utf8_string(sender_username);
  out.literal(",\"wireId\":");
  out.utf8_string(wire_id);
  out.put('}');
}

// Room for a page's members other than its messages.
std::size_t page_members_room(const HistoryPage& page) {
  return 200 * page.receipts.size() + 80 * page.newly_read.size() + 512;
}

// A message of a few words, with its delivery summary, takes about 300
// bytes of a page's text.
constexpr std::size_t kPageMessagesRoom = static_cast<std::size_t>(kHistoryPageLimit) * 384;

// The page as its rows are read and opened, one at a time.
struct PageListing {
  explicit PageListing(std::string room) : messages(std::move(room), kPageMessagesRoom) {
    own.reserve(static_cast<std::size_t>(kHistoryPageLimit));
  }

  // The messages' array, open while rows are read.
  JsonText messages;
  std::size_t message_count = 0;
  // The delivery summaries of the own rows the receipt list holds (those
  // whose flag is stored as 1), oldest first.
  std::vector<DeliverySummary> own;
  // The failure of the first own row whose summary cannot be read.
  std::optional<std::string> summary_failure;
  // The failure of the first row that does not open; later rows are still
  // read, not opened.
  std::optional<std::string> failure;
  std::size_t rows = 0;
  bool more = false;     // the conversation goes on after the page
  UnreadSummary unread;  // of the page's rows
  // The seq of the message read last and, while it is an opened own row
  // whose delivery rows may still follow, its unwritten rest, their tally,
  // and whether its summary goes on the receipt list (its own flag stored
  // as 1).
  int64_t last_seq = 0;
  bool own_open = false;
  MessageRest own_rest;
  std::optional<DeliveryTally> tally;
  bool receipt_listed = false;
};

// The last message's rest with its delivery summary, once its delivery
// rows are read (without one when they could not be).
void finish_own_row(PageListing& page) {
  if (!page.own_open) return;
  page.own_open = false;
  const MessageRest& rest = page.own_rest;
  std::optional<DeliverySummary> summary;
  if (page.tally) summary = page.tally->summary(page.last_seq);
  page.tally.reset();
  write_message_rest(page.messages, rest.format, rest.seq, rest.is_self, rest.sender_user_id, rest.sender_username,
                     rest.wire_id, summary ? &*summary : nullptr);
  if (summary && page.receipt_listed) page.own.push_back(std::move(*summary));
}

// Adds a delivery row to its tally, keeping the first failure.
void tally_delivery_row(CachedStatement& s, PageListing& page) {
  if (!page.tally) return;
  if (auto added = page.tally->add(s, kDeliveryColumn); !added) {
    page.summary_failure = std::move(added.error());
    page.tally.reset();
  }
}

// Whether to read on: false at the first message after a full page.
DbResult<bool> add_page_row(CachedStatement& s, const SecureContext& context, std::string_view conversation_type,
                            int64_t target_id, PageListing& page) {
  auto seq = read_integer(s, 0);
  if (!seq) return err(std::move(seq.error()));
  if (page.rows > 0 && *seq == page.last_seq) {
    tally_delivery_row(s, page);
    return true;
  }
  finish_own_row(page);
  if (page.rows == static_cast<std::size_t>(kHistoryPageLimit)) {
    page.more = true;
    return false;
  }
  ++page.rows;
  page.last_seq = *seq;
  auto row = read_history_row(s, *seq);
  if (!row) return err(std::move(row.error()));
  // Unread: received and without a read time.
  if (row->is_self == 0 && sqlite3_column_type(s.get(), kReadAtColumn) == SQLITE_NULL) {
    if (!page.unread.first_unread_id) page.unread.first_unread_id = row->seq;
    ++page.unread.count;
  }
  if (page.failure) return true;
  auto opened = open_row_body(context, row->wire_id, conversation_type, target_id, row->sender_user_id, row->created_at,
                              row->nonce, row->cipher);
  if (!opened) {
    page.failure = std::move(opened.error());
    return true;
  }
  // A plain UTF-8 body is written from the opened bytes; any other is read
  // as decrypt_local_message reads it.
  std::string_view body(reinterpret_cast<const char*>(opened->data()), opened->size());
  std::optional<LocalPlaintext> read;
  if (body.starts_with(kFormattedRecordMarker) || lumerk::utf8_check(*opened)) {
    auto plaintext = read_local_plaintext(*opened);
    if (!plaintext) {
      page.failure = std::move(plaintext.error());
      return true;
    }
    read = std::move(*plaintext);
    body = read->body;
  }
  if (page.message_count++ > 0) page.messages.put(',');
  write_message_head(page.messages, body, row->created_at);
  static const std::optional<MessageFormat> kNoFormat;
  const std::optional<MessageFormat>& format = read ? read->format : kNoFormat;
  if (row->is_self != 0 && !page.summary_failure) {
    MessageRest& rest = page.own_rest;
    rest.format = read ? std::move(read->format) : std::nullopt;
    rest.seq = row->seq;
    rest.is_self = true;
    rest.sender_user_id = row->sender_user_id;
    rest.sender_username.assign(row->sender_username);
    rest.wire_id.assign(row->wire_id);
    page.own_open = true;
    page.tally.emplace();
    page.receipt_listed = row->is_self == 1;
    tally_delivery_row(s, page);
  } else {
    write_message_rest(page.messages, format, row->seq, row->is_self != 0, row->sender_user_id, row->sender_username,
                       row->wire_id, nullptr);
  }
  return true;
}

// Keeps the room of a page's text for the next page, unless a page that
// ran beside it left one already or it grew far past a usual page's.
void give_back_page_room(MessengerServiceState& state, std::string room) {
  if (room.capacity() > 4 * kPageMessagesRoom) return;
  state.history_page_room.with([&](std::string& kept) {
    if (kept.capacity() < room.capacity()) kept = std::move(room);
  });
}

// Reads the page's rows, up to the first after a full page.
lumerk::Result<void, std::string> list_page(Connection& db, int64_t account, const std::string& type, int64_t after,
                                            const SecureContext& context, int64_t target_id, PageListing& page) {
  page.messages.put('[');
  auto listed = message_rows::read_history_page(
      db, account, type, target_id, after,
      {kPrepareHistoryFailed, kReadHistoryFailed, kReadHistoryFailed, kReadHistoryRowFailed},
      [&](CachedStatement& row) { return add_page_row(row, context, type, target_id, page); });
  if (!listed) return listed;
  finish_own_row(page);
  page.messages.put(']');
  return {};
}

// The page's failure once every row is read: that of the first own row
// whose summary could not be read, which lies before the first row that
// does not open, else that row's.
lumerk::Result<void, std::string> page_failure(PageListing& page) {
  if (page.summary_failure) return err(std::move(*page.summary_failure));
  if (page.failure) return err(std::move(*page.failure));
  return {};
}

// Queues the read receipts of the conversation's unread incoming messages
// and marks them read, in one transaction: a message stored in between
// cannot end up read without its receipt.
lumerk::Result<void, std::string> mark_conversation_read(Connection& db, int64_t account, const std::string& type,
                                                         int64_t target) {
  auto transaction = begin_deferred_transaction(db);
  if (!transaction) return err(db_errors::with_prefix(kQueueReadsFailed, transaction.error()));
  if (auto queued = read_receipt_rows::queue_for_unread(db, account, type, target, now_rfc3339()); !queued)
    return err(db_errors::with_prefix(kQueueReadsFailed, queued.error()));
  if (auto marked = message_rows::mark_read(db, account, type, target, now_rfc3339()); !marked)
    return err(db_errors::with_prefix(kMarkReadFailed, marked.error()));
  if (auto committed = commit_transaction(std::move(*transaction)); !committed)
    return err(db_errors::with_prefix(kMarkReadFailed, committed.error()));
  return {};
}

lumerk::Result<std::vector<PendingReadReceipt>, std::string> pending_read_receipts(Connection& db, int64_t account,
                                                                                   const std::string& type,
                                                                                   int64_t target) {
  return read_receipt_rows::of_conversation(
      db, account, type, target,
      {kPreparePendingFailed, kReadPendingFailed, kReadPendingFailed, kReadPendingRowFailed});
}

}  // namespace

std::string history_associated_data(std::string_view wire_id, std::string_view conversation_type, int64_t target_id,
                                    int64_t sender_user_id, std::string_view created_at) {
  AssociatedData data;
  format_associated_data(data, wire_id, conversation_type, target_id, sender_user_id, created_at);
  return fmt::to_string(data);
}

std::string received_message_time(std::string_view created_at, int64_t received_at) {
  auto instant = parse_rfc3339(created_at);
  const UtcInstant latest{received_at + kReceivedTimeLeewaySeconds, 0};
  if (!instant || *instant > latest) return format_rfc3339_utc(received_at);
  return format_rfc3339_utc(instant->seconds);
}

lumerk::Result<StoredLocalMessage, std::string> store_local_message(MessengerServiceState& state,
                                                                    const SecureContext& context,
                                                                    const SecureEvent& event, int64_t target_id,
                                                                    bool is_self) {
  const std::string created_at =
      is_self ? event.created_at
              : received_message_time(event.created_at, static_cast<int64_t>(lumerk::raw_timestamp() / 1'000'000));
  const std::string associated_data =
      history_associated_data(event.wire_id, event.conversation_type, target_id, event.sender_user_id, created_at);
  auto plaintext = encode_local_plaintext(event.body, event.format);
  if (!plaintext) return err(std::move(plaintext.error()));
  const crypto::Nonce nonce = crypto::random_nonce();
  auto sealed =
      crypto::seal_local_body(context.storage_key.bytes, nonce, text_bytes(*plaintext), text_bytes(associated_data));
  if (!sealed) return err(std::string(kEncryptFailed));

  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  auto inserted = message_rows::insert(
      db, message_rows::NewMessage{event.wire_id, context.user_id,
                                   message_rows::MessageColumns{
                                       event.conversation_type, target_id, event.sender_user_id, event.sender_username,
                                       Blob(nonce.begin(), nonce.end()), std::move(*sealed), created_at},
                                   is_self});
  if (!inserted) return err(db_errors::with_prefix(kStoreFailed, inserted.error()));
  auto seq = message_rows::seq_of(db, context.user_id, event.wire_id);
  if (!seq) return err(db_errors::with_prefix(kLocateFailed, seq.error()));
  return StoredLocalMessage{*seq, *inserted > 0};
}

lumerk::Result<LocalPlaintext, std::string> read_local_plaintext(std::span<const uint8_t> plaintext) {
  if (lumerk::utf8_check(plaintext)) return err(std::string(kTextDamaged));
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  auto decoded = decode_local_plaintext(text);
  if (!decoded) return err(std::move(decoded.error()));
  if (decoded->format) {
    auto format = validate_message_format(decoded->body, std::move(decoded->format));
    if (!format) return err(std::move(format.error()));
    decoded->format = std::move(*format);
  }
  return std::move(*decoded);
}

lumerk::Result<LocalPlaintext, std::string> decrypt_local_message(const SecureContext& context,
                                                                  std::string_view wire_id,
                                                                  std::string_view conversation_type, int64_t target_id,
                                                                  int64_t sender_user_id, std::string_view created_at,
                                                                  std::span<const uint8_t> nonce,
                                                                  std::span<const uint8_t> cipher) {
  auto opened =
      open_row_body(context, wire_id, conversation_type, target_id, sender_user_id, created_at, nonce, cipher);
  if (!opened) return err(std::move(opened.error()));
  return read_local_plaintext(*opened);
}

lumerk::Result<HistoryPage, std::string> conversation_history_page(MessengerServiceState& state,
                                                                   std::string_view conversation_type,
                                                                   int64_t target_id, int64_t after) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  if (auto keys = identity_unavailable_error(*context); !keys) return err(std::move(keys.error()));
  // The room of the page's text is taken before the connection's caches,
  // so that it does not lie between them and the free end of the heap.
  PageListing page(state.history_page_room.with([](std::string& room) { return std::exchange(room, {}); }));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  const int64_t account = context->user_id;
  const std::string type(conversation_type);

  // The rows, their delivery summaries and the unread summary come from one
  // snapshot, which also takes the file's locks once instead of once a
  // statement. Each row is opened as it is read.
  auto snapshot = begin_deferred_transaction(db);
  if (!snapshot) return err(db_errors::with_prefix(kReadHistoryFailed, snapshot.error()));
  auto listed = list_page(db, account, type, after, *context, target_id, page);
  if (!listed) return err(std::move(listed.error()));
  if (auto failed = page_failure(page); !failed) return err(std::move(failed.error()));
  // A page from the first message to the last holds the whole
  // conversation: its unread rows and own rows are the conversation's.
  const bool whole_conversation = after == 0 && !page.more;
  UnreadSummary unread;
  if (whole_conversation) {
    unread = std::move(page.unread);
  } else if (after == 0) {
    auto summary = message_rows::unread_summary(db, account, type, target_id);
    if (!summary) return err(db_errors::with_prefix(kUnreadStateFailed, summary.error()));
    unread = std::move(*summary);
  }
  // Marking read changes no delivery row. The receipt list is the newest
  // own messages', newest first: the page's own when it holds them all.
  lumerk::Result<std::vector<DeliverySummary>, std::string> receipts{};
  lumerk::Result<std::vector<PendingReadReceipt>, std::string> newly_read{};
  const auto read_receipt_lists = [&] {
    if (whole_conversation) {
      std::reverse(page.own.begin(), page.own.end());
      *receipts = std::move(page.own);
    } else {
      receipts = conversation_receipts(db, account, type, target_id);
    }
    if (receipts) newly_read = pending_read_receipts(db, account, type, target_id);
  };
  // With nothing unread in the snapshot there is nothing to mark, and the
  // lists come from the snapshot too: a message stored since is marked by
  // the page that first lists it, as if it had been stored after the
  // marking.
  const bool marking = after != 0 || unread.count != 0;
  if (!marking) read_receipt_lists();
  if (auto ended = commit_transaction(std::move(*snapshot)); !ended)
    return err(db_errors::with_prefix(kReadHistoryFailed, ended.error()));
  if (marking) {
    if (auto marked = mark_conversation_read(db, account, type, target_id); !marked)
      return err(std::move(marked.error()));
    read_receipt_lists();
  }
  if (!receipts) return err(std::move(receipts.error()));
  if (!newly_read) return err(std::move(newly_read.error()));

  // The page's text is copied out of its room once the connection, whose
  // caches take as much memory again, is closed.
  connection->reset();
  HistoryPage result;
  result.first_unread_id = unread.first_unread_id;
  result.newly_read = std::move(*newly_read);
  result.receipts = std::move(*receipts);
  result.unread_before = unread.count;
  // With room for the view's members, which are written after the messages.
  result.messages.reserve(page.messages.size() + page_members_room(result) + JsonText::kSlack);
  result.messages.assign(page.messages.view());
  result.message_count = page.message_count;
  give_back_page_room(state, std::move(page.messages).take_room());
  return result;
}

namespace {

// Writes the page's text around its messages' array: up to the array into
// `head`, the rest into `tail`, or everything into `head` when a member of
// the view's replaces the array. Returns whether the array goes between.
bool write_page_frame(const HistoryPage& page, const nlohmann::json& members, JsonText& head, JsonText& tail) {
  static constexpr std::string_view kPageKeys[] = {"firstUnreadId", "messages", "newlyRead", "receipts",
                                                   "unreadBefore"};
  JsonText* out = &head;
  bool messages_between = false;
  const auto write_page_member = [&](std::size_t i) {
    out->put('"');
    out->append(kPageKeys[i]);
    out->literal("\":");
    switch (i) {
      case 0:
        if (page.first_unread_id)
          out->integer(*page.first_unread_id);
        else
          out->literal("null");
        break;
      case 1:
        out = &tail;
        messages_between = true;
        break;
      case 2:
        out->put('[');
        for (const PendingReadReceipt& receipt : page.newly_read) {
          if (&receipt != page.newly_read.data()) out->put(',');
          out->literal("{\"senderUserId\":");
          out->integer(receipt.sender_user_id);
          out->literal(",\"wireId\":");
          write_string(*out, receipt.wire_id);
          out->put('}');
        }
        out->put(']');
        break;
      case 3:
        out->put('[');
        for (const DeliverySummary& receipt : page.receipts) {
          if (&receipt != page.receipts.data()) out->put(',');
          write_delivery_summary(*out, receipt);
        }
        out->put(']');
        break;
      default: out->integer(page.unread_before);
    }
  };
  // Both key lists ascend: merge them.
  std::size_t next = 0;
  bool first = true;
  const auto separate = [&] {
    if (!first) out->put(',');
    first = false;
  };
  out->put('{');
  if (members.is_object()) {
    for (auto it = members.begin(); it != members.end(); ++it) {
      const std::string& key = it.key();
      for (; next < std::size(kPageKeys) && kPageKeys[next] < key; ++next) {
        separate();
        write_page_member(next);
      }
      if (next < std::size(kPageKeys) && kPageKeys[next] == key) ++next;
      separate();
      write_string(*out, key);
      out->put(':');
      out->append(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  for (; next < std::size(kPageKeys); ++next) {
    separate();
    write_page_member(next);
  }
  out->put('}');
  return messages_between;
}

std::string_view messages_text(const HistoryPage& page) {
  return page.messages.empty() ? std::string_view("[]") : std::string_view(page.messages);
}

}  // namespace

std::string history_page_text(const HistoryPage& page, const nlohmann::json& members) {
  JsonText head(page_members_room(page));
  JsonText tail(page_members_room(page));
  if (!write_page_frame(page, members, head, tail)) return std::move(head).take();
  const std::string_view messages = messages_text(page);
  std::string text;
  text.reserve(head.size() + messages.size() + tail.size());
  text.append(head.view()).append(messages).append(tail.view());
  return text;
}

ConversationView conversation_view(HistoryPage page, const nlohmann::json& members) {
  ConversationView view;
  if (page.messages.empty() || members.contains("messages")) {
    view.text = history_page_text(page, members);
  } else {
    // The rest of the text is written after the messages in their own
    // string, which the page left room in, and what comes before them put
    // in front.
    const std::size_t room = page_members_room(page);
    JsonText head(512);
    JsonText tail(std::move(page.messages), room, JsonText::kKeepText);
    write_page_frame(page, members, head, tail);
    view.text = std::move(tail).take();
    view.text.insert(0, head.view());
  }
  view.newly_read = std::move(page.newly_read);
  return view;
}

int64_t unread_count(MessengerServiceState& state, std::string_view conversation_type, int64_t target_id) {
  auto context = active_secure_context(state);
  if (!context) return 0;
  auto connection = open_local_database(state.database_path);
  if (!connection) return 0;
  auto count = message_rows::unread_count(**connection, context->user_id, std::string(conversation_type), target_id);
  return count ? *count : 0;
}

std::vector<std::string> active_typing_users(Cell<TypingTable>& typing, std::string_view conversation_type,
                                             int64_t target_id) {
  const MonotonicInstant now = MonotonicInstant::clock::now();
  std::vector<std::string> names;
  typing.with([&](TypingTable& table) {
    std::erase_if(table, [&](const auto& entry) { return entry.second.expires_at <= now; });
    for (const auto& [key, entry] : table)
      if (key.conversation_type == conversation_type && key.target_id == target_id) names.push_back(entry.sender_name);
    // std::string compares as unsigned bytes: capitals before small letters.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  });
  return names;
}

}  // namespace messenger
