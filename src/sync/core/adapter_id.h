// The process-wide registry of adapter display names: adapter id -> "Local" / "Quarn".
//
// The engine assembly registers the names once before any component starts; every component may
// read them from any thread. A mutex private to the source file guards the map.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Merges the given names into the registry.
void set_adapter_names(const std::map<std::string, std::string>& adapter_names);

// The registered name, or "Unnamed adapter {}" filled with the id.
std::string get_adapter_name(std::string_view adapter_id);
// The same in capitals ("LOCAL"), as log lines name a side.
std::string get_upper_adapter_name(std::string_view adapter_id);

// The registered names, in the order of their adapter ids.
std::vector<std::string> get_all_adapter_names();

}  // namespace quarn
