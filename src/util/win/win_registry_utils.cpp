/*
 * Reads registry keys, subkeys and values on top of the os/registry layer. The functions that take
 * a key path all open their key through open_registry_key and then work on the returned key
 * object. Values are enumerated under a time limit into a list that caller and worker share under
 * a mutex, so the caller can leave with a partial result while the worker is still busy. Subkey
 * names and single values are read directly, without that limit.
 */
#include "util/win/win_registry_utils.h"

#include <mutex>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/exception_utils.h"

namespace quarn {

namespace {

// What the worker has read so far; shared with a worker that may outlive its caller.
struct EnumerationResult {
  // Guards values, which the worker appends to while the caller may already be copying.
  std::mutex mutex;
  std::vector<RegistryValue> values;
};

// A given value name leaves the key path whole. Without one, "A\B\C" gives key "A\B" and value
// "C", a lone "C" gives an empty key and value "C", and "A\" gives key "A" with an empty value
// name.
std::pair<std::string, std::string> split_value_name(std::string_view key_path,
                                                     std::optional<std::string_view> value_name) {
  if (value_name) return {std::string(key_path), std::string(*value_name)};
  auto last = key_path.rfind('\\');
  if (last == std::string_view::npos) return {std::string(), std::string(key_path)};
  return {std::string(key_path.substr(0, last)), std::string(key_path.substr(last + 1))};
}

// Logs the warning the hive keeps about an ignored file, however the read ended.
class IgnoredFileWarning {
 public:
  explicit IgnoredFileWarning(const os::RegistryHive& hive) : hive_(hive) {}
  ~IgnoredFileWarning() {
    try {
      if (auto warning = hive_.take_ignored_file_warning()) QLOG_WARNING("{}", *warning);
    } catch (...) {
      // Nothing may leave a destructor; the warning comes again with the next reason.
    }
  }
  IgnoredFileWarning(const IgnoredFileWarning&) = delete;
  IgnoredFileWarning& operator=(const IgnoredFileWarning&) = delete;

 private:
  const os::RegistryHive& hive_;
};

}  // namespace

std::shared_ptr<const os::RegistryKey> open_registry_key(std::string_view key_path, RegistryRoot root_key) {
  const std::shared_ptr<os::RegistryHive> hive = os::registry_hive(root_key);
  // Declared after hive, so it is destroyed first and its reference stays valid. Its destructor
  // runs both when open_key returns and when it throws.
  const IgnoredFileWarning warning(*hive);
  return hive->open_key(key_path);
}

std::vector<RegistryValue> get_registry_key_values(std::shared_ptr<const os::RegistryKey> registry_key,
                                                   Seconds time_limit) {
  // Asked on the caller's thread before the worker starts, so this call is not covered by the time
  // limit.
  std::size_t count = registry_key->value_count();
  auto result = std::make_shared<EnumerationResult>();
  // The key and the result are captured as shared pointers by value, which keeps both alive for a
  // worker that runs on after this function has returned.
  SyncThread::invoke_function_with_timeout(
      [registry_key, result, count] {
        catch_all({.message = "Failed to enumerate regkey values"}, [&] {
          for (std::size_t index = 0; index < count; ++index) {
            auto value = registry_key->enum_value(index);
            // The count was taken earlier; an index that no longer yields a value ends the list
            // early.
            if (!value) break;
            // Locked only for the append. If the lock were held across enum_value, a hanging read
            // would also block the caller at its copy below.
            std::lock_guard lock(result->mutex);
            result->values.push_back(std::move(*value));
          }
        });
      },
      time_limit, "Read regkeys");
  std::lock_guard lock(result->mutex);
  return result->values;  // a copy: a late worker changes only its own list
}

std::vector<std::string> get_registry_key_subkeys(const os::RegistryKey& registry_key) {
  std::vector<std::string> names;
  for (std::size_t index = 0, count = registry_key.subkey_count(); index < count; ++index) {
    auto name = registry_key.enum_subkey(index);
    // As with the values, a subkey missing at its index ends the list rather than raising.
    if (!name) break;
    names.push_back(std::move(*name));
  }
  return names;
}

std::vector<RegistryValue> get_registry_key_values_by_key_path(std::string_view key_path, RegistryRoot root_key) {
  return get_registry_key_values(open_registry_key(key_path, root_key));
}

std::vector<std::string> get_registry_key_subkeys_by_key_path(std::string_view key_path, RegistryRoot root_key) {
  return get_registry_key_subkeys(*open_registry_key(key_path, root_key));
}

RegistryValue get_registry_key_value_by_key_path_and_value_name(std::string_view key_path,
                                                                std::optional<std::string_view> value_name,
                                                                RegistryRoot root_key) {
  auto [key, name] = split_value_name(key_path, value_name);
  return open_registry_key(key, root_key)->query_value(name);
}

os::RegistryData get_registry_key_value_data_by_key_path_and_value_name(std::string_view key_path,
                                                                        std::optional<std::string_view> value_name,
                                                                        std::optional<int> data_type,
                                                                        std::optional<os::RegistryData> default_data,
                                                                        RegistryRoot root_key) {
  RegistryValue value;
  // Only the two not-found errors can be answered with the default; other exceptions pass through.
  // A default is returned without the type check below.
  try {
    value = get_registry_key_value_by_key_path_and_value_name(key_path, value_name, root_key);
  } catch (const os::RegistryKeyNotFoundError&) {
    if (default_data) return *default_data;
    throw;
  } catch (const os::RegistryValueNotFoundError&) {
    if (default_data) return *default_data;
    throw;
  }
  if (data_type) quarn_assert_equal(*data_type, value.type);
  return value.data;
}

}  // namespace quarn
