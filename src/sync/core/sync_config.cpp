/*
 * Implements settings whose keys and value types are fixed by a schema, with the stored values
 * kept in a separate, shareable map. Reads and writes first expand the caller's key to its full
 * form and assert that the schema has it. A read then falls back from the stored value to the
 * default; a write checks the type and the set-once rule, stores, and publishes once the lock is
 * released. A section view is another object of the same class, with a filtered schema over the
 * same map.
 */
#include "sync/core/sync_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "desktop_utils/quarn_assert.h"
#include "os/text.h"

namespace quarn {
namespace {

using T = SyncConfigType;
using json = nlohmann::json;

// Keeps the schema tables below short; the last argument in each row is the set-once flag.
ConfigSchemaItem item(json default_value, SyncConfigType type, bool set_once) {
  return ConfigSchemaItem(std::move(default_value), type, set_once);
}

}  // namespace

ConfigSchemaItem::ConfigSchemaItem(json default_value, SyncConfigType value_type, bool set_once_flag)
    : default_value_(std::move(default_value)), value_type_(value_type), set_once_flag_(set_once_flag) {
  // Checks the member and not the parameter, which has been moved from by this point.
  quarn_assert(accepts(default_value_), "Configuration default {} does not match its type.", default_value_.dump());
}

bool ConfigSchemaItem::accepts(const json& value) const {
  switch (value_type_) {
    case T::TEXT:
      return value.is_string();
    case T::BOOLEAN:
      return value.is_boolean();
    case T::INTEGER:
      return value.is_number_integer();
    case T::FLOATING:
      return value.is_number_float();
    case T::PAIR:
      // Only the length is checked, not the elements: [0, 1] and ["0", null] both pass, so a
      // reader of a pair must check the element types itself.
      return value.is_array() && value.size() == 2;
  }
  return false;
}

SyncConfig::SyncConfig(std::string config_name, ConfigSchema config_schema, const InitialConfig& initial_config)
    : SyncConfig(std::move(config_name), std::move(config_schema), std::make_shared<Values>(), std::string()) {
  // Going through `set` gives initial values the same checks and publication as later ones. They
  // also use up the single set of a set-once key, so listing such a key twice fails the assertion.
  for (const auto& [key, value] : initial_config) set(key, value);
}

SyncConfig::SyncConfig(std::string config_name, ConfigSchema config_schema, std::shared_ptr<Values> values,
                       std::string section)
    : name_(std::move(config_name)),
      schema_(std::move(config_schema)),
      values_(std::move(values)),
      section_(std::move(section)) {}

std::string SyncConfig::full_key(std::string_view key) const {
  std::string full = section_.empty() ? std::string(key) : fmt::format("{}.{}", section_, key);
  quarn_assert(schema_.contains(full), "Configuration key not found in schema.");
  return full;
}

// Dereferences the lookup unchecked, so the argument must come from `full_key`, which has asserted
// that the key exists.
const ConfigSchemaItem& SyncConfig::schema_item(const std::string& full_key) const { return schema_.find(full_key)->second; }

std::string SyncConfig::topic(std::string_view full_key) const {
  // The key part stays in full form even for a view: "poll_wait_time" set through the "conflict"
  // view goes out on "SyncFramework.CONFLICTConfig.conflict.poll_wait_time".
  return fmt::format("{}.{}.{}", kTopicPrefix, name_, full_key);
}

json SyncConfig::get(std::string_view key) const {
  const std::string full = full_key(key);
  {
    std::lock_guard guard(values_->mutex);
    auto stored = values_->values.find(full);
    if (stored != values_->values.end()) return stored->second;
  }
  // The schema is const after construction, so the default is read without the lock.
  return schema_item(full).default_value();
}

std::string SyncConfig::to_string() const {
  std::string text;
  for (const auto& [key, item] : schema_) {
    // The dot is part of the test because the next line cuts it off with the section: for
    // "conflict", 9 characters go and "conflict.poll_wait_time" shows as "poll_wait_time".
    if (!section_.empty() && !key.starts_with(section_ + ".")) continue;
    const std::string_view shown_key = section_.empty() ? std::string_view(key) : std::string_view(key).substr(section_.size() + 1);
    // `get` takes the short key and adds the section again. It locks once per key, so the text is
    // not one consistent snapshot if another thread sets values meanwhile.
    text += fmt::format("{}{}: {}", text.empty() ? "" : "\n", shown_key,
                        key.find("auth_token") != std::string::npos ? std::string("<hidden>") : get(shown_key).dump());
  }
  return text;
}

void SyncConfig::set(std::string_view key, json value) {
  const std::string full = full_key(key);
  const ConfigSchemaItem& schema = schema_item(full);
  quarn_assert(schema.accepts(value), "Configuration value does not match expected type.");
  {
    std::lock_guard guard(values_->mutex);
    auto stored = values_->values.find(full);
    if (stored != values_->values.end()) {
      // Tested before equality, and only against stored values, never the default. A first set of
      // "reset_db" to false, its default, is stored and published; a second one fails here.
      quarn_assert(!schema.set_once_flag(), "Configuration value is set-once and already has a value.");
      if (stored->second == value) return;
      stored->second = value;
    } else {
      values_->values.emplace(full, value);
    }
  }
  // Sent after the lock is released, because a subscriber that reads or sets this configuration
  // would otherwise block on the non-recursive mutex. Two threads setting one key may therefore
  // publish in a different order than they stored.
  PubSub::instance().send_message(topic(full),
                                  json{{"config_name", name_}, {"config_key", full}, {"config_value", value}});
}

ConfigChangeSubscription SyncConfig::subscribe_for_configuration_change(std::string_view key,
                                                                        ConfigChangeCallback callback) {
  // The key is resolved first, so an unknown one fails before anything is subscribed. The callback
  // later receives the full key, even when the subscriber passed a short one.
  std::string subscribed_topic = topic(full_key(key));
  const PubSub::ListenerId id =
      PubSub::instance().subscribe(subscribed_topic, [callback = std::move(callback)](const NamedValues& message) {
        callback(message.at("config_name").get<std::string>(), message.at("config_key").get<std::string>(),
                 message.at("config_value"));
      });
  return ConfigChangeSubscription(std::move(subscribed_topic), id);
}

std::shared_ptr<SyncConfig> SyncConfig::get_config_subset(std::string_view section) const {
  // Views nest: asking a view of "a" for "b" gives the prefix "a.b", while the name comes from the
  // last section alone, "BConfig".
  const std::string prefix = section_.empty() ? std::string(section) : fmt::format("{}.{}", section_, section);
  ConfigSchema subset;
  for (const auto& [key, schema] : schema_) {
    if (key.starts_with(prefix)) subset.emplace(key, schema);
  }
  // Uses `new` because `std::make_shared` cannot reach the private constructor. Sharing `values_`
  // lets the view outlive its parent.
  return std::shared_ptr<SyncConfig>(
      new SyncConfig(fmt::format("{}Config", os::ascii_upper(section)), std::move(subset), values_, prefix));
}

// ---- The three configurations -------------------------------------------------------------------

const ConfigSchema& SyncFrameworkConfig::config_schema() {
  static const ConfigSchema schema = {
      {"db_sys_path", item("", T::TEXT, true)},
      {"icon_db_sys_path", item("", T::TEXT, true)},
      {"monitor_state_db_sys_path", item("", T::TEXT, true)},
      {"reset_db", item(false, T::BOOLEAN, true)},
      {"profiler.memory", item(false, T::BOOLEAN, true)},
      {"profiler.snapshot_period", item(1, T::INTEGER, true)},
      {"profiler.time", item(false, T::BOOLEAN, true)},
      {"profiler.watch_time_only_when_active", item(false, T::BOOLEAN, true)},
      {"conflict.name_suffix", item("", T::TEXT, false)},
      {"conflict.max_retry_count", item(3, T::INTEGER, false)},
      {"conflict.max_retry_wait_time_in_seconds", item(3600, T::INTEGER, false)},
      {"conflict.retry_wait_time", item(3, T::INTEGER, false)},
      {"conflict.max_retry_after_wait_time", item(15, T::INTEGER, false)},
      {"conflict.poll_wait_time", item(1, T::INTEGER, false)},
      {"serialize_network_requests", item(false, T::BOOLEAN, true)},
  };
  return schema;
}

SyncFrameworkConfig::SyncFrameworkConfig(const InitialConfig& initial_config)
    : SyncConfig(std::string(kName), config_schema(), initial_config) {}

const ConfigSchema& LocalFSSyncConfig::config_schema() {
  // Floating defaults need a decimal point: a plain 3 would be a JSON integer and fail the item's
  // assertion.
  static const ConfigSchema schema = {
      {"sync_root_sys_path", item("", T::TEXT, true)},
      {"sync_root_directory_inode", item(0, T::INTEGER, true)},
      {"root_item_id", item(0, T::INTEGER, true)},
      {"disable_path_cache", item(false, T::BOOLEAN, true)},
      {"full_scanner.finish_wait_time", item(0.25, T::FLOATING, false)},
      {"event_filter.buffer_wait_time", item(3.0, T::FLOATING, false)},
      {"event_filter.reoccupied_location_wait_time", item(300.0, T::FLOATING, false)},
      {"expect_no_changes", item(false, T::BOOLEAN, true)},
      {"execution.max_concurrent_command_sync_events", item(1, T::INTEGER, false)},
      {"execution.max_concurrent_content_sync_events", item(1, T::INTEGER, false)},
  };
  return schema;
}

LocalFSSyncConfig::LocalFSSyncConfig(const InitialConfig& initial_config)
    : SyncConfig(std::string(kName), config_schema(), initial_config) {}

const ConfigSchema& QuarnFSSyncConfig::config_schema() {
  // Keys that also appear in the local schema are independent settings with their own defaults:
  // `event_filter.buffer_wait_time` is 180.0 here and 3.0 there. The token is not set-once, so it
  // can be replaced at run time, and each differing value is published.
  static const ConfigSchema schema = {
      {"quarn_auth_token", item("", T::TEXT, false)},
      {"expect_no_changes", item(false, T::BOOLEAN, true)},
      // (root id, FOLDER): the application stores the id as text.
      {"root_item_id", item(json::array({0, 1}), T::PAIR, true)},
      {"root_owner_id", item("", T::TEXT, true)},
      {"quarn_listener_wait_time", item(5, T::INTEGER, false)},
      {"quarn_event_retrieval_limit", item(200, T::INTEGER, false)},
      {"event_filter.buffer_wait_time", item(180.0, T::FLOATING, false)},
      {"execution.max_concurrent_command_sync_events", item(1, T::INTEGER, false)},
      {"execution.max_concurrent_content_sync_events", item(1, T::INTEGER, false)},
      {"monitor_db_sys_path", item("", T::TEXT, false)},
      {"max_olvec_timeout_while_awaiting_pending_changes", item(2.0, T::FLOATING, false)},
  };
  return schema;
}

QuarnFSSyncConfig::QuarnFSSyncConfig(const InitialConfig& initial_config)
    : SyncConfig(std::string(kName), config_schema(), initial_config) {}

}  // namespace quarn
