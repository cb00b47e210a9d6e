// The page bridge. A script placed at document start defines
// window.tarnwickShell.core.invoke(name, args), which returns a promise. Each
// call is posted to the view's script-message handler registered with reply,
// and answered exactly once through the engine's reply object: a JSON value
// resolves the promise, an error text rejects it.
//
// The host side hands every call to the caller's CommandHandler with a
// Responder, which may be answered from any thread: the answer is posted to
// the main loop and given to the call's reply object there. An answer for a
// view that has gone is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_shell {

inline constexpr std::string_view kBridgeHandlerName = "tarnwickShell";
// The handler the bridge's `viewShown()` posts to: the page's first view is
// up and takes input.
inline constexpr std::string_view kViewShownHandlerName = "tarnwickShellViewShown";

// The document-start script of every view: the bridge, and `page_values`
// (a JSON object's text) as the global's `page`.
std::string bridge_script(std::string_view page_values = "{}");

class BridgeCalls;

struct Invocation {
  std::string window_label;  // the calling window
  std::string command;
  nlohmann::json args;  // always an object
};

// Answers one call once. Move-only; the first answer wins and later ones are
// ignored. A Responder dropped without an answer rejects its call with
// kNoAnswerText, so no page call is left waiting.
class Responder {
 public:
  Responder() = default;
  Responder(std::weak_ptr<BridgeCalls> calls, uint64_t call_id);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void resolve(nlohmann::json value);
  // Resolves with a value already written as JSON text, passed on as it is.
  void resolve_json_text(std::string json_text);
  void reject(std::string message);
  bool answered() const { return call_id_ == 0; }

 private:
  std::weak_ptr<BridgeCalls> calls_;
  uint64_t call_id_ = 0;
};

inline constexpr std::string_view kNoAnswerText = "The host gave no answer to this call.";
inline constexpr std::string_view kBadCallText = "The host could not read this call.";

using CommandHandler = std::function<void(Invocation, Responder)>;

// The text the page posts for one call, {"name": text, "args": object} (no
// args: an empty object): its command and arguments, the window label left
// empty. None for any other text.
std::optional<Invocation> read_bridge_message(std::string_view text);

}  // namespace desktop_shell
