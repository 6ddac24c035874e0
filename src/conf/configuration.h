// The process-wide store of every tunable value of the program, keyed by dotted lower-case texts such
// as "api.token_refresh_interval".
//
// The shared instance (`Configuration::get_shared_instance()`) is created on first use from the layers,
// in this order: the built-in defaults ("base"), the version, the layer named by the run mode
// (SYNC_MODE) and the layer named by the environment (SYNC_ENV); the application then applies the
// command-line overrides (`override_setting`), and a few settings are written at run time. There is no
// configuration file, and layers are compiled in: a layer name that does not exist fails the creation.
//
// Threads: any thread may read and write. `mutex_` guards `properties_` and `overridable_settings_`;
// reads take it shared, writes exclusively, and no other lock is taken while it is held. Reads return
// copies, so a value stays valid after a concurrent write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conf/base.h"
#include "conf/config_value.h"
#include "desktop_utils/singleton.h"

namespace quarn {

// Every failure of the configuration store.
class ConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key that the store does not hold. No read is ever defaulted, and no override creates a key.
class ConfigurationKeyError : public ConfigurationError {
 public:
  explicit ConfigurationKeyError(std::string key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// A command-line override that cannot be applied: malformed text, a key off the allow-list, a value
// that is not valid JSON or not of the setting's kind.
class ConfigurationValueError : public ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
};

// A typed read of a setting that holds another kind of value.
class ConfigurationTypeError : public ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
};

// The run mode or the environment names a configuration layer that does not exist.
class ConfigurationLayerError : public ConfigurationError {
 public:
  using ConfigurationError::ConfigurationError;
};

// A singleton created on first use: `get_shared_instance()` builds it (which may throw: an unknown
// layer, a bad SYNC_MODE; a later call tries again); `reset_shared_instance()` drops it for tests, when
// nobody uses the old store any more.
class Configuration final : public Singleton<Configuration> {
 public:
  static constexpr bool explicit_init_required = false;

  // Builds a store from the layers (see above), reading SYNC_MODE and SYNC_ENV now.
  Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Applies the text of the command-line option -o: blank-separated key=value tokens with shell-like
  // quoting. Each token replaces the value of an existing key on the allow-list; the value is read as
  // JSON unless the current value is a text (booleans without regard to case). Tokens before a failing
  // one stay applied. An empty text does nothing.
  // Throws ConfigurationKeyError (unknown key) or ConfigurationValueError, whose message names the
  // key (or the token's position) and never shows a value.
  void override_setting(std::string_view commandline_input);

  // Stores the value, creating or replacing the key; returns the store so that calls chain.
  Configuration& set(std::string_view name, ConfigValue value);
  void set_value(std::string_view key, ConfigValue value) { set(key, std::move(value)); }

  // The value of the key; throws ConfigurationKeyError when it is missing.
  ConfigValue get(std::string_view name) const;
  ConfigValue get_value(std::string_view key) const { return get(key); }
  bool contains(std::string_view name) const;

  // Typed reads: ConfigurationKeyError when missing, ConfigurationTypeError for another kind.
  // get_double also reads integers; get_string_list needs a list of texts.
  bool get_bool(std::string_view key) const;
  std::int64_t get_int(std::string_view key) const;
  double get_double(std::string_view key) const;
  std::string get_string(std::string_view key) const;
  std::vector<std::string> get_string_list(std::string_view key) const;
  BackOffSpecs get_backoff_specs(std::string_view key) const;
  TimeSpan get_time_span(std::string_view key) const;

  // Every key held, sorted.
  std::vector<std::string> keys() const;

  // The allow-list of keys that the command line may override.
  bool is_overridable(std::string_view key) const;
  void add_overridable_settings(std::initializer_list<std::string_view> keys);

 private:
  friend class ScopedConfigurationOverride;

  std::optional<ConfigValue> find(std::string_view key) const;
  // Puts back a key's earlier state: the value, or no key at all.
  void restore(std::string_view key, std::optional<ConfigValue> previous);
  void apply_layer(const std::string& module_path);
  // `position` counts the tokens from 1, for a message that must not show the token.
  void override_one(std::string_view token, std::size_t position);

  mutable std::shared_mutex mutex_;
  std::map<std::string, ConfigValue, std::less<>> properties_;
  std::set<std::string, std::less<>> overridable_settings_;
};

// For tests: sets one key of the shared store for the life of the object, then restores the earlier
// value (or removes the key when it did not exist). Nest them like scopes; do not interleave two on one
// key.
class ScopedConfigurationOverride {
 public:
  ScopedConfigurationOverride(std::string key, ConfigValue value);
  ~ScopedConfigurationOverride();
  ScopedConfigurationOverride(const ScopedConfigurationOverride&) = delete;
  ScopedConfigurationOverride& operator=(const ScopedConfigurationOverride&) = delete;

 private:
  std::string key_;
  std::optional<ConfigValue> previous_;
};

}  // namespace quarn
