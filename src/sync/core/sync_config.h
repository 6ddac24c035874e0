// The engine's schema-checked settings: one object for the framework (`SyncFrameworkConfig`), one
// for the local side (`LocalFSSyncConfig`) and one for the cloud side (`QuarnFSSyncConfig`), built by
// the application and handed to the sync framework. Separate from the process-wide Configuration.
//
// Each object holds a closed set of keys declared in its schema; a key has a default, a value type
// and a set-once rule. A key never set reads as its default. Setting a value that differs from the
// stored one (or a first value) stores it and publishes the change on the text topic
// "SyncFramework.{configuration name}.{key}" with the named values config_name, config_key and
// config_value, synchronously on the setting thread; an equal value publishes nothing. A section
// view (`get_config_subset("conflict")`, named "CONFLICTConfig") holds the keys that begin with the
// section, takes short keys ("poll_wait_time" for "conflict.poll_wait_time"), shares the parent's
// stored values, and publishes and subscribes under its own name: a subscriber through the parent
// is not told of sets made through a view, nor the reverse.
//
// Misuse is an assertion failure (logged with the stack, raised as AssertionError): an unknown key
// ("Configuration key not found in schema."), a value of another type ("Configuration value does not
// match expected type."), a second set of a set-once key, even to an equal value ("Configuration
// value is set-once and already has a value."), a schema default of the wrong type. Value types:
// text, boolean, integer (any width; not a boolean), floating (a floating-point number; an integer
// is refused) and pair (a list of two values). Values are JSON values.
//
// Threads: any thread may read, set and subscribe. `Values::mutex`, shared by a configuration and
// its views, guards the stored values and is never held while a change is published.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/core/config_change_source.h"

namespace quarn {

enum class SyncConfigType { TEXT, BOOLEAN, INTEGER, FLOATING, PAIR };

class ConfigSchemaItem {
 public:
  // Asserts that the default is of the type.
  ConfigSchemaItem(nlohmann::json default_value, SyncConfigType value_type, bool set_once_flag);

  const nlohmann::json& default_value() const { return default_value_; }
  SyncConfigType value_type() const { return value_type_; }
  bool set_once_flag() const { return set_once_flag_; }
  // Whether `value` is of the item's type.
  bool accepts(const nlohmann::json& value) const;

 private:
  nlohmann::json default_value_;
  SyncConfigType value_type_;
  bool set_once_flag_;
};

using ConfigSchema = std::map<std::string, ConfigSchemaItem, std::less<>>;
// Initial values, set in this order at construction.
using InitialConfig = std::vector<std::pair<std::string, nlohmann::json>>;

class SyncConfig : public ConfigChangeSource {
 public:
  static constexpr std::string_view kTopicPrefix = "SyncFramework";

  SyncConfig(std::string config_name, ConfigSchema config_schema, const InitialConfig& initial_config = {});

  const std::string& name() const override { return name_; }
  const ConfigSchema& schema() const { return schema_; }

  // config[key]: the stored value, else the default.
  nlohmann::json get(std::string_view key) const;
  nlohmann::json operator[](std::string_view key) const { return get(key); }
  // Typed reads of `get` (the key's type must be the one read).
  std::string get_string(std::string_view key) const { return get(key).get<std::string>(); }
  bool get_bool(std::string_view key) const { return get(key).get<bool>(); }
  std::int64_t get_int(std::string_view key) const { return get(key).get<std::int64_t>(); }
  double get_double(std::string_view key) const { return get(key).get<double>(); }

  // config[key] = value.
  void set(std::string_view key, nlohmann::json value);

  ConfigChangeSubscription subscribe_for_configuration_change(std::string_view key,
                                                              ConfigChangeCallback callback) override;

  // Every key of the schema with its current value, one "key: value" line each, in key order; the
  // values of credential keys (a key named "*auth_token*") are shown as "<hidden>".
  std::string to_string() const;

  // The view of one section, sharing this configuration's stored values.
  std::shared_ptr<SyncConfig> get_config_subset(std::string_view section) const;

 private:
  struct Values {
    mutable std::mutex mutex;
    std::map<std::string, nlohmann::json, std::less<>> values;  // guarded by mutex
  };

  SyncConfig(std::string config_name, ConfigSchema config_schema, std::shared_ptr<Values> values, std::string section);
  // The key with the section prefix, checked against the schema.
  std::string full_key(std::string_view key) const;
  const ConfigSchemaItem& schema_item(const std::string& full_key) const;
  std::string topic(std::string_view full_key) const;

  const std::string name_;
  const ConfigSchema schema_;
  const std::shared_ptr<Values> values_;
  const std::string section_;  // empty for a whole configuration
};

// The framework's settings, named "SyncFramework".
class SyncFrameworkConfig final : public SyncConfig {
 public:
  static constexpr std::string_view kName = "SyncFramework";
  explicit SyncFrameworkConfig(const InitialConfig& initial_config = {});
  static const ConfigSchema& config_schema();
};

// The local side's settings, named after its adapter: "Local".
class LocalFSSyncConfig final : public SyncConfig {
 public:
  static constexpr std::string_view kName = "Local";
  explicit LocalFSSyncConfig(const InitialConfig& initial_config = {});
  static const ConfigSchema& config_schema();
};

// The cloud side's settings, named after its adapter: "Quarn".
class QuarnFSSyncConfig final : public SyncConfig {
 public:
  static constexpr std::string_view kName = "Quarn";
  // The key whose change makes the cloud side's authentication ready again.
  static constexpr std::string_view kAuthenticationConfigKey = "quarn_auth_token";
  explicit QuarnFSSyncConfig(const InitialConfig& initial_config = {});
  static const ConfigSchema& config_schema();
};

}  // namespace quarn
