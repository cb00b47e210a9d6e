#include "lumerk_core/network_manager/send_data/io_error_message.h"

#include <map>
#include <memory>
#include <mutex>

namespace lumerk {

namespace {

// Enough for the fixed refusal texts and the per-node ones of a large
// routing table.
constexpr std::size_t kMaxTexts = 4096;

class MessageCategory final : public boost::system::error_category {
 public:
  explicit MessageCategory(std::string text) : text_(std::move(text)) {}
  const char* name() const noexcept override { return "lumerk.message"; }
  std::string message(int) const override { return text_; }

 private:
  std::string text_;
};

struct Texts {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<MessageCategory>, std::less<>> categories;
};

Texts& texts() {
  static Texts* t = new Texts();  // never destroyed: error codes may outlive static destruction
  return *t;
}

}  // namespace

error_code io_error_with_message(std::string_view text) {
  Texts& t = texts();
  std::lock_guard lock(t.mutex);
  auto it = t.categories.find(text);
  if (it == t.categories.end()) {
    if (t.categories.size() >= kMaxTexts) return io_error(IoErrorKind::Other);
    it = t.categories.emplace(std::string(text), std::make_unique<MessageCategory>(std::string(text))).first;
  }
  return error_code(static_cast<int>(IoErrorKind::Other), *it->second);
}

}  // namespace lumerk
