// Log facilities: named categories of log records with "#" group tags, the
// rules their names and tags follow, the default set every core has, and
// the process-wide table of facilities per log key that start-up fills and
// shut-down empties. The table is copy-on-write: readers take a complete
// snapshot (a pointer copy), writers build a changed copy and install it by
// compare-and-swap, starting again when another writer came first.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"  // LogFacilityDecl
#include "lumerk_core/core_types/api_error.h"

namespace lumerk {

using LogFacilityTags = std::set<std::string, std::less<>>;

struct LogFacility {
  std::string name;
  LogFacilityTags tags;
  friend bool operator==(const LogFacility&, const LogFacility&) = default;
};

// One component's facilities, by name.
using LogFacilityMap = std::map<std::string, LogFacility, std::less<>>;
// One log key's facilities: name to the union of the declared tags.
using LogKeyFacilities = std::map<std::string, LogFacilityTags, std::less<>>;
// Log key to its facilities.
using LogFacilityTable = std::map<std::string, LogKeyFacilities, std::less<>>;

// ParseError with the rule's message and the refused text as value.
APIResult<void> check_log_facility_name(std::string_view name);
// For a tag whose part after "#" breaks a name rule, the value is that part.
APIResult<void> check_log_facility_tag(std::string_view tag);

// The checked facility; duplicate tags collapse.
APIResult<LogFacility> new_log_facility(std::string_view name, std::span<const std::string> tags);

// A component's declarations as its facility map. A declaration that breaks
// the rules is a programming error and stops the program.
LogFacilityMap log_facility_map(const std::vector<LogFacilityDecl>& declarations);

// The eight facilities of every core, each tagged "#common" and "#lumerk".
LogKeyFacilities default_log_facilities();

// Adds the components' facilities (in registration order) under the key,
// whose entry starts from the defaults when it is new; every name also gets
// the tag "#lumerk". Always succeeds.
APIResult<void> add_log_facilities(std::string_view log_key, std::span<const LogFacilityMap> facility_maps);
// Removes the key's entry; a missing entry is not an error.
APIResult<void> remove_log_facilities(std::string_view log_key);

// The current snapshot of the table. Its first value holds only the empty
// key "" with the defaults.
std::shared_ptr<const LogFacilityTable> log_facility_table();

}  // namespace lumerk
