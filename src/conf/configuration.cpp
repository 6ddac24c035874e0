#include "conf/configuration.h"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conf/environment.h"
#include "conf/layers.h"
#include "conf/version.h"
#include "desktop_utils/frozen_build.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "os/bounded_json.h"

namespace quarn {
namespace {

// The keys the command line may override, before any layer adds to them.
constexpr std::string_view kBuiltInOverridableSettings[] = {
    "auto_update.enabled",
    "auto_update.enable_local_auto_update",
    "ui.login_view.inject_firebug_lite",
    "executor.max_number_upload_threads",
    "executor.max_number_download_threads",
    "ipc.morvik_server.port",
    "ipc.sync_server.port",
    "qfd.morvik_sys_path",
    "qfd.ui_sys_path",
    // Files' ids without their creation time: for a drive whose files' times are whole seconds
    // while its folder is an ordinary one (a harness's stand-in drive; not in a packaged build).
    "native_id.file_includes_creation_time_stamp",
    "client.parent_process_wait_time",
    // The test-harness control server: without its key (never a setting) it does not listen.
    "app.remote_control_enable",
    "app.remote_control_port",
    // The service's addresses: a run against another deployment than the built-in one.
    "api.url",
    "api.upload_url",
    "api.oauth_url",
    "api.oauth_authorize_url",
    "api.redirect_url",
    "api.ping_url",
    "metrics.collection_url",
    // The deployment's web site, which the tray's Open item names and opens.
    "contact.url.quarn_default_homepage",
    "client.company_website",
};

// Splits a text into words as a POSIX shell does, without expansions: blanks separate words; a
// backslash keeps the next character; single quotes keep everything up to the next single quote; in
// double quotes a backslash keeps only a following double quote or backslash.
std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == text.size()) throw ConfigurationValueError("No escaped character");
      word += text[i];
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) throw ConfigurationValueError("No closing quotation");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size()) throw ConfigurationValueError("No closing quotation");
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

ConfigValue from_json(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null: return ConfigValue();
    case nlohmann::json::value_t::boolean: return ConfigValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return ConfigValue(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return ConfigValue(static_cast<double>(value));
      return ConfigValue(static_cast<std::int64_t>(value));
    }
    case nlohmann::json::value_t::number_float: return ConfigValue(json.get<double>());
    case nlohmann::json::value_t::string: return ConfigValue(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      ConfigList list;
      for (const auto& item : json) list.push_back(from_json(item));
      return ConfigValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ConfigMap map;
      for (const auto& [key, item] : json.items()) map.push_back({ConfigValue(key), from_json(item)});
      return ConfigValue(std::move(map));
    }
    default: break;
  }
  throw ConfigurationValueError(fmt::format("Unsupported JSON value of type {}", json.type_name()));
}

// The parsed override value in the kind of the current value; an integer may stand for a real, and a
// setting without a value takes any kind. Throws for another kind: the typed reads would fail later,
// far from the command line.
ConfigValue fit_to_current_kind(std::string_view key, const ConfigValue& current, ConfigValue parsed) {
  if (current.is_none() || parsed.kind() == current.kind()) return parsed;
  if (current.kind() == ConfigValueKind::DOUBLE && parsed.kind() == ConfigValueKind::INT)
    return ConfigValue(static_cast<double>(*parsed.get_if<std::int64_t>()));
  throw ConfigurationValueError(
      fmt::format("Configuration setting {} holds values of kind {}; a value of kind {} does not fit.", key,
                  config_value_kind_name(current.kind()), config_value_kind_name(parsed.kind())));
}

}  // namespace

ConfigurationKeyError::ConfigurationKeyError(std::string key)
    : ConfigurationError(fmt::format("Configuration setting {} does not exist.", key)), key_(std::move(key)) {}

Configuration::Configuration() {
  overridable_settings_.insert(std::begin(kBuiltInOverridableSettings), std::end(kBuiltInOverridableSettings));
  apply_base_layer(*this);
  apply_version_layer(*this);
  if (const auto mode_layer = Environment::mode_module_path()) apply_layer(*mode_layer);
  if (const auto environment_layer = Environment::environment_module_path()) apply_layer(*environment_layer);
  // A packaged build takes its releases from the service only: a local release source would let
  // anything that can start the program with -o choose what it installs.
  if (is_frozen_build()) overridable_settings_.erase("auto_update.enable_local_auto_update");
  // Nor does a packaged build let the files' ids lose their creation time.
  if (is_frozen_build()) overridable_settings_.erase("native_id.file_includes_creation_time_stamp");
  // The distribution's package manager updates an installation under /usr; the program never does.
  if (is_distribution_packaged_install()) {
    set("auto_update.enabled", false);
    overridable_settings_.erase("auto_update.enabled");
  }
}

void Configuration::apply_layer(const std::string& module_path) {
  if (!apply_builtin_layer(module_path, *this))
    throw ConfigurationLayerError(fmt::format("Configuration layer {} does not exist.", module_path));
}

// Failures of an override name the key, never the value or the token: a value may be a password.
void Configuration::override_setting(std::string_view commandline_input) {
  if (commandline_input.empty()) return;
  const std::vector<std::string> tokens = split_shell_words(commandline_input);
  if (tokens.empty()) throw ConfigurationValueError("The configuration override holds no key=value setting.");
  // A text without "=" fails at its first token, before anything is applied.
  for (std::size_t i = 0; i < tokens.size(); ++i) override_one(tokens[i], i + 1);
}

void Configuration::override_one(std::string_view token, std::size_t position) {
  const std::size_t equals = token.find('=');
  if (equals == std::string_view::npos) {
    // "proxy.ntlm_proxy.password:pw": the key it begins with is named when there is such a key.
    const std::size_t key_end =
        token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-");
    const std::string_view key = token.substr(0, key_end);
    if (!key.empty() && contains(key))
      throw ConfigurationValueError(fmt::format("Configuration override of {} is not of the form key=value.", key));
    throw ConfigurationValueError(
        fmt::format("Configuration override number {} is not of the form key=value.", position));
  }
  const std::string_view key = token.substr(0, equals);
  const std::string_view text = token.substr(equals + 1);
  const ConfigValue current = get(key);

  ConfigValue value;
  if (current.holds<std::string>()) {
    value = ConfigValue(text);
  } else {
    const std::string json_text = current.holds<bool>() ? casefold(text) : std::string(text);
    nlohmann::json json;
    try {
      json = os::parse_bounded_json(json_text);
    } catch (const nlohmann::json::exception&) {
      throw ConfigurationValueError(
          fmt::format("Configuration setting {} cannot take the value given: it is not valid JSON.", key));
    }
    value = from_json(json);
  }
  if (!is_overridable(key))
    throw ConfigurationValueError(fmt::format("Configuration setting with name {} is not overridable.", key));
  set(key, fit_to_current_kind(key, current, std::move(value)));
  // The value stays out of the log: it may be a secret.
  QLOG_INFO("Configuration setting {} overridden from the command line", key);
}

Configuration& Configuration::set(std::string_view name, ConfigValue value) {
  std::unique_lock lock(mutex_);
  const auto it = properties_.find(name);
  if (it != properties_.end())
    it->second = std::move(value);
  else
    properties_.emplace(std::string(name), std::move(value));
  return *this;
}

std::optional<ConfigValue> Configuration::find(std::string_view key) const {
  std::shared_lock lock(mutex_);
  const auto it = properties_.find(key);
  if (it == properties_.end()) return std::nullopt;
  return it->second;
}

ConfigValue Configuration::get(std::string_view name) const {
  auto value = find(name);
  if (!value) throw ConfigurationKeyError(std::string(name));
  return std::move(*value);
}

bool Configuration::contains(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return properties_.find(name) != properties_.end();
}

namespace {

template <typename T>
T typed(std::string_view key, const ConfigValue& value, ConfigValueKind wanted) {
  if (const T* held = value.get_if<T>()) return *held;
  throw ConfigurationTypeError(fmt::format("Configuration setting {} holds a value of kind {}, not {}.", key,
                                           config_value_kind_name(value.kind()), config_value_kind_name(wanted)));
}

}  // namespace

bool Configuration::get_bool(std::string_view key) const {
  return typed<bool>(key, get(key), ConfigValueKind::BOOL);
}

std::int64_t Configuration::get_int(std::string_view key) const {
  return typed<std::int64_t>(key, get(key), ConfigValueKind::INT);
}

double Configuration::get_double(std::string_view key) const {
  const ConfigValue value = get(key);
  if (const auto* integer = value.get_if<std::int64_t>()) return static_cast<double>(*integer);
  return typed<double>(key, value, ConfigValueKind::DOUBLE);
}

std::string Configuration::get_string(std::string_view key) const {
  return typed<std::string>(key, get(key), ConfigValueKind::TEXT);
}

std::vector<std::string> Configuration::get_string_list(std::string_view key) const {
  const ConfigValue value = get(key);
  const auto& list = typed<ConfigList>(key, value, ConfigValueKind::LIST);
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const ConfigValue& item : list) {
    const auto* text = item.get_if<std::string>();
    if (!text)
      throw ConfigurationTypeError(fmt::format("Configuration setting {} is not a list of texts: {}", key, value));
    texts.push_back(*text);
  }
  return texts;
}

BackOffSpecs Configuration::get_backoff_specs(std::string_view key) const {
  return typed<BackOffSpecs>(key, get(key), ConfigValueKind::BACKOFF_SPECS);
}

TimeSpan Configuration::get_time_span(std::string_view key) const {
  return typed<TimeSpan>(key, get(key), ConfigValueKind::TIME_SPAN);
}

std::vector<std::string> Configuration::keys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> result;
  result.reserve(properties_.size());
  for (const auto& [key, value] : properties_) result.push_back(key);
  return result;
}

bool Configuration::is_overridable(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return overridable_settings_.find(key) != overridable_settings_.end();
}

void Configuration::add_overridable_settings(std::initializer_list<std::string_view> keys) {
  std::unique_lock lock(mutex_);
  for (std::string_view key : keys) overridable_settings_.emplace(key);
}

void Configuration::restore(std::string_view key, std::optional<ConfigValue> previous) {
  if (previous) {
    set(key, std::move(*previous));
    return;
  }
  std::unique_lock lock(mutex_);
  if (const auto it = properties_.find(key); it != properties_.end()) properties_.erase(it);
}

ScopedConfigurationOverride::ScopedConfigurationOverride(std::string key, ConfigValue value)
    : key_(std::move(key)), previous_(Configuration::get_shared_instance().find(key_)) {
  Configuration::get_shared_instance().set(key_, std::move(value));
}

ScopedConfigurationOverride::~ScopedConfigurationOverride() {
  Configuration::get_shared_instance().restore(key_, std::move(previous_));
}

}  // namespace quarn
