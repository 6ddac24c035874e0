/*
 * Turns a sign-in into configuration writes. The constructor subscribes a callback that hands the
 * notification's enterprise id to the static apply_for_enterprise, which walks a nested map
 * setting and stores the values of the entries whose key list names that id. Malformed parts are
 * logged and passed over one at a time, so a bad entry does not cost the good ones. When two
 * matching entries set the same name, the one met later is stored last.
 */
#include "app/config_values_overwrite_for_select_enterprises.h"

#include <algorithm>

#include "app/authentication_notifications.h"
#include "conf/configuration.h"
#include "log/log.h"

namespace quarn {

namespace {

// Whether `ids` is a list of texts that holds `enterprise_id`; a key of another shape is reported.
bool names_enterprise(const ConfigValue& ids, const std::string& enterprise_id) {
  const ConfigList* list = ids.get_if<ConfigList>();
  // The null test has to come first because the range reads through `list`. An empty list passes
  // as a list of texts: it names nobody and gives no warning.
  const bool only_texts =
      list != nullptr && std::all_of(list->begin(), list->end(), [](const ConfigValue& id) {
        return id.holds<std::string>();
      });
  if (!only_texts) {
    QLOG_WARNING("Skipping an entry of {} whose key is not a list of enterprise ids",
                 ConfigValuesOverwriteForSelectEnterprises::kTableKey);
    return false;
  }
  // Reading through get_if without a null test relies on the check above that the elements are
  // texts.
  return std::any_of(list->begin(), list->end(),
                     [&](const ConfigValue& id) { return *id.get_if<std::string>() == enterprise_id; });
}

}  // namespace

ConfigValuesOverwriteForSelectEnterprises::ConfigValuesOverwriteForSelectEnterprises()
    : subscription_(NotificationCenter::get_shared_instance().subscribe<UserLoggedInNotification>(
          kSubscriber, [](const UserLoggedInNotification& n) { apply_for_enterprise(n.enterprise_id()); })) {}

ConfigValuesOverwriteForSelectEnterprises::~ConfigValuesOverwriteForSelectEnterprises() {
  try {
    NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
  } catch (const TopicNameError&) {
    // The center was made anew (tests): nothing of ours is subscribed any more.
  }
}

void ConfigValuesOverwriteForSelectEnterprises::apply_for_enterprise(const std::string& enterprise_id) {
  Configuration& configuration = Configuration::get_shared_instance();
  // Kept in a local because `entries` and `values` point into it for the whole loop, while set()
  // changes the configuration.
  const ConfigValue table = configuration.get(kTableKey);
  const ConfigMap* entries = table.get_if<ConfigMap>();
  if (entries == nullptr) {
    QLOG_WARNING("Setting {} is not a map; no values are overwritten", kTableKey);
    return;
  }
  for (const ConfigMapEntry& entry : *entries) {
    if (!names_enterprise(entry.key, enterprise_id)) continue;
    const ConfigMap* values = entry.value.get_if<ConfigMap>();
    if (values == nullptr) {
      QLOG_WARNING("Skipping an entry of {} whose values are not a map", kTableKey);
      continue;
    }
    for (const ConfigMapEntry& value : *values) {
      const std::string* key = value.key.get_if<std::string>();
      if (key == nullptr) {
        QLOG_WARNING("Skipping a value of {} whose name is not a text", kTableKey);
        continue;
      }
      // Values are stored as they are met, so those before a malformed name stay in force.
      configuration.set(*key, value.value);
      QLOG_INFO("Setting FF: {} = {} for enterprise_id {}", *key, value.value, enterprise_id);
    }
  }
}

}  // namespace quarn
