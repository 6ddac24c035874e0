// Configuration values switched for the users of selected customer enterprises when they sign in.
//
// `ConfigValuesOverwriteForSelectEnterprises` subscribes, under the label "Enable_FF_in_SyncApp",
// to UserLoggedInNotification. Its table is the setting overwrite_config_values_for_enterprises: a
// map from a list of enterprise ids (texts) to a map from setting name to value. On each sign-in,
// every entry whose list holds the user's enterprise id has its values stored in the configuration,
// where they stay for the rest of the run. An entry of another shape is skipped with a warning.
//
// Ownership: the application object owns one; destruction ends the subscription.
//
// Threads: the work runs on the signing-in thread, inside the notification's delivery, so the
// values are stored before the start of sync that follows the sign-in; the configuration store
// guards itself. The class keeps no state of its own besides the subscription.
#pragma once

#include <string>
#include <string_view>

#include "util/notification_center.h"

namespace quarn {

class ConfigValuesOverwriteForSelectEnterprises {
 public:
  static constexpr std::string_view kSubscriber = "Enable_FF_in_SyncApp";
  static constexpr std::string_view kTableKey = "overwrite_config_values_for_enterprises";

  // Subscribes at once.
  ConfigValuesOverwriteForSelectEnterprises();
  ~ConfigValuesOverwriteForSelectEnterprises();
  ConfigValuesOverwriteForSelectEnterprises(const ConfigValuesOverwriteForSelectEnterprises&) = delete;
  ConfigValuesOverwriteForSelectEnterprises& operator=(const ConfigValuesOverwriteForSelectEnterprises&) = delete;

  // Stores the values of every entry of the table that names `enterprise_id`.
  static void apply_for_enterprise(const std::string& enterprise_id);

 private:
  Subscription subscription_;
};

}  // namespace quarn
