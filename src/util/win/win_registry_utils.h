// Registry reads of the program (administrator policy, the vendor key, diagnostics), over the
// registry of our own platform layer (os/registry).
//
// The root key defaults to HKEY_LOCAL_MACHINE. A value is the triple (name, data, type). A key
// that does not exist raises `os::RegistryKeyNotFoundError`, a value that does not exist
// `os::RegistryValueNotFoundError` (both OS errors with the not-found error number). The value
// enumeration runs with a time limit, on a worker thread "Read regkeys": a hanging enumeration
// costs its caller at most the limit and yields the values read by then. Any thread; the
// enumeration blocks its caller up to the limit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/seconds.h"
#include "os/registry.h"

namespace quarn {

using os::RegistryRoot;
using os::RegistryValue;

inline constexpr Seconds kRegistryEnumerationTimeLimit{1.0};

// Opens a key of the process's hive (`RegistryKeyNotFoundError` when it does not exist). A warning
// the hive keeps about a file it ignored is logged, also when the key is then not found.
std::shared_ptr<const os::RegistryKey> open_registry_key(std::string_view key_path,
                                                         RegistryRoot root_key = RegistryRoot::HKEY_LOCAL_MACHINE);

// The values of an open key, in index order, read with a time limit.
std::vector<RegistryValue> get_registry_key_values(std::shared_ptr<const os::RegistryKey> registry_key,
                                                   Seconds time_limit = kRegistryEnumerationTimeLimit);

// The names of the key's direct subkeys, read on the caller's thread.
std::vector<std::string> get_registry_key_subkeys(const os::RegistryKey& registry_key);

std::vector<RegistryValue> get_registry_key_values_by_key_path(std::string_view key_path,
                                                               RegistryRoot root_key = RegistryRoot::HKEY_LOCAL_MACHINE);
std::vector<std::string> get_registry_key_subkeys_by_key_path(std::string_view key_path,
                                                              RegistryRoot root_key = RegistryRoot::HKEY_LOCAL_MACHINE);

// One value. Without a value name, the last "\"-separated component of `key_path` is the value
// name and the rest the key.
RegistryValue get_registry_key_value_by_key_path_and_value_name(
    std::string_view key_path, std::optional<std::string_view> value_name = std::nullopt,
    RegistryRoot root_key = RegistryRoot::HKEY_LOCAL_MACHINE);

// The data only. A missing key or value gives `default_data` when given, else raises; with a
// `data_type`, the value's type must equal it (an assertion).
os::RegistryData get_registry_key_value_data_by_key_path_and_value_name(
    std::string_view key_path, std::optional<std::string_view> value_name = std::nullopt,
    std::optional<int> data_type = std::nullopt, std::optional<os::RegistryData> default_data = std::nullopt,
    RegistryRoot root_key = RegistryRoot::HKEY_LOCAL_MACHINE);

}  // namespace quarn
