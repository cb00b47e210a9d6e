#include "src/app/window_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "src/app/app_config.h"

namespace app_config {
namespace {

bool read_number(const nlohmann::json& entry, const char* name, int64_t low, int64_t high, int64_t& out) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(high)) return false;
  int64_t value = it->get<int64_t>();
  if (value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  if (text.size() > kMaxWindowStateFileBytes) return {};
  // Labels at the top level and the members of each label's object, each
  // once; nothing deeper than a label's object of plain values.
  bool bad = false;
  std::set<std::string, std::less<>> keys;
  std::string label;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (bad) return false;
    if ((event == E::object_start || event == E::array_start) && depth > 1) bad = true;
    if (event == E::key && depth == 1) {
      label = parsed.get<std::string>();
      bad = !keys.insert(label).second;
    } else if (event == E::key && depth == 2) {
      bad = !keys.insert(label + '\0' + parsed.get<std::string>()).second;
    }
    return !bad;
  };
  auto document = nlohmann::json::parse(text.begin(), text.end(), check, false);
  if (bad || document.is_discarded() || !document.is_object()) return {};
  WindowStates states;
  for (const auto& [label, entry] : document.items()) {
    if (label.empty() || !entry.is_object() || entry.size() != 5) return {};
    WindowState state;
    auto maximized = entry.find("maximized");
    if (!read_number(entry, "width", 1, kMaxWindowSide, state.width) ||
        !read_number(entry, "height", 1, kMaxWindowSide, state.height) ||
        !read_number(entry, "x", -kMaxWindowOffset, kMaxWindowOffset, state.x) ||
        !read_number(entry, "y", -kMaxWindowOffset, kMaxWindowOffset, state.y) || maximized == entry.end() ||
        !maximized->is_boolean())
      return {};
    state.maximized = maximized->get<bool>();
    states.emplace(label, state);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [label, state] : states)
    document[label] = {{"width", state.width},
                       {"height", state.height},
                       {"x", state.x},
                       {"y", state.y},
                       {"maximized", state.maximized}};
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

lumerk::Result<std::string, std::string> window_state_path() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config && config[0] == '/')
    base = config;
  else if (home && home[0] == '/')
    base = std::string(home) + "/.config";
  else
    return lumerk::err(std::string("neither XDG_CONFIG_HOME nor HOME names a folder"));
  return fmt::format("{}/{}/{}", base, kIdentifier, kWindowStateFileName);
}

WindowStates load_window_states(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.resize(kMaxWindowStateFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_window_states(text);
}

lumerk::Result<void, std::string> save_window_states(const std::string& path, const WindowStates& states) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  if (error) return lumerk::err(fmt::format("could not create the folder of {}: {}", path, error.message()));
  std::string temporary = path + ".tmp";
  std::string text = serialize_window_states(states);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
      return lumerk::err(fmt::format("could not write {}", temporary));
  }
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    return lumerk::err(fmt::format("could not replace {}", path));
  }
  return {};
}

}  // namespace app_config
