#include "lumerk_core/logging/log_facilities.h"

#include <array>
#include <mutex>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::array<std::string_view, 11> kReservedNames = {
    "all", "external", "enabled", "lumerk", "common", "default", "error", "warn", "info", "debug", "trace"};

constexpr std::array<std::string_view, 12> kReservedTags = {"#all",     "#warn",    "#info",     "#error",
                                                            "#debug",   "#trace",   "#lumerk",   "#enabled",
                                                            "#default", "#warning", "#external", "#unspecified"};

constexpr std::array<std::string_view, 8> kDefaultFacilityNames = {
    "attach", "corectx", "compression", "registry", "lumerk_core", "lumerk_tools", "lumerk_core::*", "lumerk_tools::*"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The three syntax rules shared by names and the part of a tag after "#".
APIResult<void> check_name_syntax(std::string_view name) {
  if (name.empty()) return err(LumerkAPIError::parse_error("log facility name can not be empty", name));
  if (!ascii_alnum(name[0]) && name[0] != '_')
    return err(
        LumerkAPIError::parse_error("first character of log facility name must be ASCII alphanumeric or '_'", name));
  for (char c : name.substr(1)) {
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != ':')
      return err(LumerkAPIError::parse_error(
          "characters of log facility name must be ASCII alphanumeric or one of '-_:'", name));
  }
  return {};
}

LogFacilityTable initial_table() {
  LogFacilityTable table;
  table.emplace("", default_log_facilities());
  return table;
}

// The current snapshot. The mutex guards only the pointer: readers copy it,
// writers swap it when it is still the one they copied from.
struct TableSlot {
  std::mutex mutex;
  std::shared_ptr<const LogFacilityTable> table = std::make_shared<const LogFacilityTable>(initial_table());

  std::shared_ptr<const LogFacilityTable> load() {
    std::lock_guard lock(mutex);
    return table;
  }
  // Installs `next` when the slot still holds `expected`; otherwise hands
  // back the newer snapshot in `expected`.
  bool compare_exchange(std::shared_ptr<const LogFacilityTable>& expected,
                        std::shared_ptr<const LogFacilityTable> next) {
    std::lock_guard lock(mutex);
    if (table != expected) {
      expected = table;
      return false;
    }
    table = std::move(next);
    return true;
  }
};

TableSlot& table_slot() {
  static TableSlot slot;
  return slot;
}

// Applies `change` to a copy of the current snapshot and installs the copy,
// again from the newer snapshot when another writer came first. The copy is
// made outside the lock.
template <class F>
void update_table(F change) {
  auto& slot = table_slot();
  auto current = slot.load();
  for (;;) {
    auto next = std::make_shared<LogFacilityTable>(*current);
    change(*next);
    if (slot.compare_exchange(current, std::move(next))) return;
  }
}

}  // namespace

APIResult<void> check_log_facility_name(std::string_view name) {
  if (auto r = check_name_syntax(name); !r) return r;
  for (std::string_view reserved : kReservedNames) {
    if (name.starts_with(reserved))
      return err(LumerkAPIError::parse_error("log facility name can not start with a reserved name", name));
  }
  return {};
}

APIResult<void> check_log_facility_tag(std::string_view tag) {
  if (tag.size() < 2) return err(LumerkAPIError::parse_error("log facility tag can not be empty", tag));
  if (tag[0] != '#') return err(LumerkAPIError::parse_error("log facility tags must begin with '#'", tag));
  if (auto r = check_name_syntax(tag.substr(1)); !r) return r;
  for (std::string_view reserved : kReservedTags) {
    if (tag == reserved) return err(LumerkAPIError::parse_error("log facility tag can not be a reserved tag", tag));
  }
  return {};
}

APIResult<LogFacility> new_log_facility(std::string_view name, std::span<const std::string> tags) {
  if (auto r = check_log_facility_name(name); !r) return err(std::move(r.error()));
  LogFacility facility{std::string(name), {}};
  for (const auto& tag : tags) {
    if (auto r = check_log_facility_tag(tag); !r) return err(std::move(r.error()));
    facility.tags.insert(tag);
  }
  return facility;
}

LogFacilityMap log_facility_map(const std::vector<LogFacilityDecl>& declarations) {
  LogFacilityMap map;
  for (const auto& d : declarations) {
    LogFacility f = unwrap_or_log(new_log_facility(d.name, d.tags));
    auto name = f.name;
    map.insert_or_assign(std::move(name), std::move(f));
  }
  return map;
}

LogKeyFacilities default_log_facilities() {
  LogKeyFacilities defaults;
  for (std::string_view name : kDefaultFacilityNames)
    defaults.emplace(std::string(name), LogFacilityTags{"#common", "#lumerk"});
  return defaults;
}

APIResult<void> add_log_facilities(std::string_view log_key, std::span<const LogFacilityMap> facility_maps) {
  update_table([&](LogFacilityTable& table) {
    auto it = table.find(log_key);
    if (it == table.end()) it = table.emplace(std::string(log_key), default_log_facilities()).first;
    for (const auto& map : facility_maps) {
      for (const auto& [name, facility] : map) {
        auto& tags = it->second[name];
        tags.insert(facility.tags.begin(), facility.tags.end());
        tags.insert("#lumerk");
      }
    }
  });
  return {};
}

APIResult<void> remove_log_facilities(std::string_view log_key) {
  // The entry of the empty key holds the defaults for the process's life.
  if (log_key.empty()) return {};
  update_table([&](LogFacilityTable& table) {
    if (auto it = table.find(log_key); it != table.end()) table.erase(it);
  });
  return {};
}

std::shared_ptr<const LogFacilityTable> log_facility_table() { return table_slot().load(); }

}  // namespace lumerk
