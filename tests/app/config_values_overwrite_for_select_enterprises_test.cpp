// Settings switched at sign-in for the users of selected enterprises, through the real
// notification center and configuration store: who gets them, what else stays, and the log line.
#include "app/config_values_overwrite_for_select_enterprises.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/authentication_notifications.h"
#include "conf/configuration.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

constexpr std::string_view kOverlayKey = "app.use_db_for_icon_overlay_notifications";

void signed_in(const std::string& enterprise_id) {
  NotificationCenter::get_shared_instance().notify(UserLoggedInNotification("7", enterprise_id));
}

// Every setting and its value, to compare before and after.
std::map<std::string, ConfigValue> every_setting() {
  std::map<std::string, ConfigValue> settings;
  const Configuration& configuration = Configuration::get_shared_instance();
  for (const std::string& key : configuration.keys()) settings.emplace(key, configuration.get(key));
  return settings;
}

std::vector<std::string> built_in_enterprise_ids() {
  const ConfigValue table = Configuration::get_shared_instance().get(
      ConfigValuesOverwriteForSelectEnterprises::kTableKey);
  std::vector<std::string> ids;
  for (const ConfigMapEntry& entry : *table.get_if<ConfigMap>()) {
    for (const ConfigValue& id : *entry.key.get_if<ConfigList>()) ids.push_back(*id.get_if<std::string>());
  }
  return ids;
}

ConfigValue ids(const std::vector<std::string>& texts) { return ConfigValue::text_list(texts); }

class ConfigValuesOverwriteTest : public test_support::ConfigurationTest {};

// The built-in table's shape: five enterprises whose users get the overlay key off.
const std::vector<std::string> kListed = {"E-1", "E-2", "E-3", "E-4", "E-5"};
ConfigMap overlay_off_table() {
  return ConfigMap{ConfigMapEntry{ids(kListed), ConfigMap{ConfigMapEntry{std::string(kOverlayKey), false}}}};
}

TEST_F(ConfigValuesOverwriteTest, EveryListedEnterpriseGetsItsValueAndTheLine) {
  // The deployment's own ids (none in a build without them) and those of a table of the same shape.
  std::vector<std::pair<std::string, std::optional<ConfigMap>>> cases;
  for (const std::string& enterprise : built_in_enterprise_ids()) cases.emplace_back(enterprise, std::nullopt);
  for (const std::string& enterprise : kListed) cases.emplace_back(enterprise, overlay_off_table());
  ConfigValuesOverwriteForSelectEnterprises overrides;
  for (const auto& [enterprise, table] : cases) {
    SCOPED_TRACE(enterprise);
    std::optional<ScopedConfigurationOverride> custom;
    if (table) custom.emplace(std::string(ConfigValuesOverwriteForSelectEnterprises::kTableKey), *table);
    // A layer turned the key on; the enterprise's users get it off.
    ScopedConfigurationOverride turned_on(std::string(kOverlayKey), true);
    auto before = every_setting();
    test_support::LogCapture capture;
    signed_in(enterprise);
    EXPECT_FALSE(Configuration::get_shared_instance().get_bool(kOverlayKey));
    EXPECT_TRUE(capture.contains(
        fmt::format("Setting FF: app.use_db_for_icon_overlay_notifications = false for enterprise_id {}", enterprise)));
    auto after = every_setting();
    before.erase(std::string(kOverlayKey));
    after.erase(std::string(kOverlayKey));
    EXPECT_EQ(after, before) << "nothing else changed";
  }
}

TEST_F(ConfigValuesOverwriteTest, AUserOfAnotherEnterpriseChangesNothing) {
  for (const std::optional<ConfigMap>& table : {std::optional<ConfigMap>(), std::optional(overlay_off_table())}) {
    std::optional<ScopedConfigurationOverride> custom;
    if (table) custom.emplace(std::string(ConfigValuesOverwriteForSelectEnterprises::kTableKey), *table);
    ScopedConfigurationOverride turned_on(std::string(kOverlayKey), true);
    ConfigValuesOverwriteForSelectEnterprises overrides;
    const auto before = every_setting();
    test_support::LogCapture capture;
    // Neither a user without an enterprise, nor ids that merely contain or start a listed one.
    for (const char* enterprise : {"FakeEnterpriseID", "", "E-", "E-10", "e-1", "E-1 "}) signed_in(enterprise);
    EXPECT_EQ(every_setting(), before);
    EXPECT_FALSE(capture.contains("Setting FF"));
  }
}

TEST_F(ConfigValuesOverwriteTest, EveryEntryNamingTheEnterpriseApplies) {
  const ConfigMap table{
      ConfigMapEntry{ids({"E-1", "E-7"}), ConfigMap{ConfigMapEntry{"app.top_down_delete_hold_seconds", 2.5},
                                                    ConfigMapEntry{"app.enable_sync_4227_mitigation", false}}},
      ConfigMapEntry{ids({"E-2"}), ConfigMap{ConfigMapEntry{"uploads.preflight_check.threshold", 7}}},
      // Entries of another shape: a lone text as key (never read as a list of its letters), a
      // value that is not a map, a value name that is not a text.
      ConfigMapEntry{"E-7", ConfigMap{ConfigMapEntry{"uploads.preflight_check.threshold", 8}}},
      ConfigMapEntry{ids({"E-7"}), ConfigValue(3)},
      ConfigMapEntry{ids({"E-7"}), ConfigMap{ConfigMapEntry{ConfigValue(5), 9},
                                             ConfigMapEntry{"uploads.denylist.cleanup_interval_seconds", 60}}},
  };
  ScopedConfigurationOverride custom(std::string(ConfigValuesOverwriteForSelectEnterprises::kTableKey), table);
  auto before = every_setting();
  test_support::LogCapture capture;
  {
    ConfigValuesOverwriteForSelectEnterprises overrides;
    signed_in("E-7");
  }
  Configuration& configuration = Configuration::get_shared_instance();
  EXPECT_EQ(configuration.get_double("app.top_down_delete_hold_seconds"), 2.5);
  EXPECT_FALSE(configuration.get_bool("app.enable_sync_4227_mitigation"));
  EXPECT_EQ(configuration.get_int("uploads.denylist.cleanup_interval_seconds"), 60);
  EXPECT_EQ(configuration.get_int("uploads.preflight_check.threshold"), 1048576);
  EXPECT_TRUE(capture.contains("Setting FF: app.top_down_delete_hold_seconds = 2.5 for enterprise_id E-7"));
  EXPECT_TRUE(capture.contains("Setting FF: app.enable_sync_4227_mitigation = false for enterprise_id E-7"));
  EXPECT_TRUE(capture.contains("Setting FF: uploads.denylist.cleanup_interval_seconds = 60 for enterprise_id E-7"));
  std::size_t warnings = 0;
  for (const auto& record : capture.records()) warnings += record.level == log::Level::WARNING;
  EXPECT_EQ(warnings, 3u);

  // Gone, it changes nothing any more.
  before = every_setting();
  signed_in("E-2");
  EXPECT_EQ(every_setting(), before);
}

}  // namespace
}  // namespace quarn
