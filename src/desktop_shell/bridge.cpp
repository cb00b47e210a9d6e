#include "src/desktop_shell/bridge.h"

#include "src/desktop_shell/web_view_host.h"

namespace desktop_shell {

std::string bridge_script(std::string_view page_values) {
  // Posts {name, args} as JSON text and gives back the host's answer. The
  // engine rejects with an Error whose message is the host's text; the page
  // is given the text itself. `page` holds what the shell hands the page
  // when its view is made; values that do not read as an object give {}.
  auto values = nlohmann::json::parse(page_values, nullptr, false);
  if (!values.is_object()) values = nlohmann::json::object();
  const std::string page_text = nlohmann::json(values.dump()).dump();
  static const std::string script = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tarnwickShell;
  if (!handler || typeof handler.postMessage !== 'function') return;
  const post = handler.postMessage.bind(handler);
  const textOf = (error) =>
    error instanceof Error ? String(error.message) : String(error);
  const invoke = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(textOf(error));
    }
    return post(message).then(
      (value) => value,
      (error) => { throw textOf(error); });
  };
  const core = Object.freeze({ invoke });
  const page = Object.freeze(JSON.parse(PAGE_VALUES));
  const shown = handlers.tarnwickShellViewShown;
  const viewShown = () => {
    if (shown && typeof shown.postMessage === 'function') shown.postMessage('');
  };
  Object.defineProperty(window, 'tarnwickShell', {
    value: Object.freeze({ core, page, viewShown }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";
  constexpr std::string_view kSlot = "PAGE_VALUES";
  std::string out = script;
  out.replace(out.find(kSlot), kSlot.size(), page_text);
  return out;
}

Responder::Responder(std::weak_ptr<BridgeCalls> calls, uint64_t call_id)
    : calls_(std::move(calls)), call_id_(call_id) {}

Responder::Responder(Responder&& other) noexcept
    : calls_(std::move(other.calls_)), call_id_(std::exchange(other.call_id_, 0)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (call_id_ != 0) reject(std::string(kNoAnswerText));
    calls_ = std::move(other.calls_);
    call_id_ = std::exchange(other.call_id_, 0);
  }
  return *this;
}

Responder::~Responder() {
  if (call_id_ != 0) reject(std::string(kNoAnswerText));
}

void Responder::resolve(nlohmann::json value) {
  if (call_id_ == 0) return;
  auto id = std::exchange(call_id_, 0);
  if (auto calls = calls_.lock()) calls->answer(id, {true, std::move(value), {}, {}});
}

void Responder::resolve_json_text(std::string json_text) {
  if (call_id_ == 0) return;
  auto id = std::exchange(call_id_, 0);
  if (auto calls = calls_.lock()) calls->answer(id, {true, nullptr, {}, std::move(json_text)});
}

void Responder::reject(std::string message) {
  if (call_id_ == 0) return;
  auto id = std::exchange(call_id_, 0);
  if (auto calls = calls_.lock()) calls->answer(id, {false, nullptr, std::move(message), {}});
}

std::optional<Invocation> read_bridge_message(std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return std::nullopt;
  auto args = message.value("args", nlohmann::json::object());
  if (!args.is_object()) return std::nullopt;
  Invocation invocation;
  invocation.command = name->get<std::string>();
  invocation.args = std::move(args);
  return invocation;
}

}  // namespace desktop_shell
