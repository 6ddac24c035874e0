#include "conf/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "conf/environment.h"
#include "conf/layers.h"
#include "quarn_deployment.h"
#include "support/configuration_fixture.h"
#include "support/scoped_environment_variable.h"

namespace quarn {
namespace {

using test_support::ConfigurationTest;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Configuration& shared() { return Configuration::get_shared_instance(); }

TEST_F(ConfigurationTest, DefaultsWithoutModeOrEnvironmentLayer) {
  EXPECT_TRUE(Environment::is_gen4());
  EXPECT_EQ(shared().get_int("tracking_number_width"), 8);
  EXPECT_EQ(shared().get_string("client.app_name"), "Quarn Sync");
  EXPECT_EQ(shared().get_string("client.app_version"), "4.0.8127");
  EXPECT_EQ(shared().get_string("client.app_sha1"), "b771664f9");
  EXPECT_EQ(shared().get_backoff_specs("sync_event.rate_limit"), (BackOffSpecs{1.0, 1.5, 60.0}));
  EXPECT_EQ(shared().get_backoff_specs("fs_conflict_failure.back_off"), (BackOffSpecs{1.0, 5.0, 1800.0}));
  EXPECT_EQ(shared().get_time_span("metrics_filter.stale_events_age"), TimeSpan(7 * 24 * 3600));
  EXPECT_EQ(shared().get_time_span("metrics_collector.max_cleanup_time"), 3s);
  EXPECT_DOUBLE_EQ(shared().get_double("metrics_scheduler.leaky_bucket_max_avg_rate"), 1.0 / 600.0);
  EXPECT_DOUBLE_EQ(shared().get_double("client.thread_wait_timeout"), 5.0);  // an integer read as a real
  EXPECT_EQ(shared().get_string_list("app.sync_temp_folder_locations"), (std::vector<std::string>{"/tmp", "/var/tmp"}));
  EXPECT_THAT(shared().get_string_list("client.file_systems_allow_list"), ::testing::Contains("ext4"));
  EXPECT_EQ(shared().get_string("api.url"), std::string(deployment::kApiSite) + "2.0/");
  EXPECT_EQ(shared().get_string("api.key"), deployment::kOAuthClientId);
  EXPECT_TRUE(shared().get_value("logs.gc_debug_flags").is_none());
  EXPECT_FALSE(shared().get_bool("app.eol.should_eol"));
  // Only the drive mode's layer sets these, and the test harness's layer the proxy password.
  for (const char* key : {"qfd.morvik_sys_path", "qfd.ui_sys_path", "ipc.morvik_server.port",
                          "app.enabled_local_state_store", "proxy.ntlm_proxy.password"}) {
    EXPECT_FALSE(shared().contains(key)) << key;
    EXPECT_THROW(shared().get(key), ConfigurationKeyError) << key;
  }
}

TEST_F(ConfigurationTest, MissingKeysAndKindMismatchesRaiseTypedErrors) {
  try {
    shared().get_int("no.such.key");
    FAIL() << "no error";
  } catch (const ConfigurationKeyError& error) {
    EXPECT_EQ(error.key(), "no.such.key");
  }
  EXPECT_THROW(shared().get_int("client.app_name"), ConfigurationTypeError);
  EXPECT_THROW(shared().get_bool("tracking_number_width"), ConfigurationTypeError);
  EXPECT_THROW(shared().get_int("local.scanner.settle_time"), ConfigurationTypeError);  // a real is no integer
  EXPECT_THROW(shared().get_string_list("overwrite_config_values_for_enterprises"), ConfigurationTypeError);
}

TEST_F(ConfigurationTest, SessionIdIsOneRandomUuidPerProcess) {
  const std::string id = shared().get_string("client.session_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  Configuration::reset_shared_instance();
  EXPECT_EQ(shared().get_string("client.session_id"), id);
}

TEST_F(ConfigurationTest, EnterpriseSettingsMapEnterpriseIdsToSettings) {
  const ConfigValue value = shared().get_value("overwrite_config_values_for_enterprises");
  const ConfigMap* map = value.get_if<ConfigMap>();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_TRUE(map->front().key.holds<ConfigList>());
  const ConfigMap* settings = map->front().value.get_if<ConfigMap>();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(*settings, (ConfigMap{ConfigMapEntry{"app.use_db_for_icon_overlay_notifications", false}}));
}

// One -o text, the values it leaves behind and the failure it raises (if any).
struct OverrideCase {
  const char* text;
  std::vector<std::pair<const char*, ConfigValue>> expected;  // read after the call, failing or not
  enum { NONE, KEY_ERROR, VALUE_ERROR } failure = NONE;
  const char* message = "";  // a part of the failure's text
};

TEST_F(ConfigurationTest, CommandLineOverrides) {
  set_sync_mode("QUARN_DESKTOP");  // its layer sets the path settings that take texts
  const std::vector<OverrideCase> cases = {
      {"executor.max_number_upload_threads=3 auto_update.enabled=False",
       {{"executor.max_number_upload_threads", 3}, {"auto_update.enabled", false}}},
      {"auto_update.enabled=TRUE", {{"auto_update.enabled", true}}},
      {R"(qfd.ui_sys_path="/opt/Quarn UI/ui" qfd.morvik_sys_path='/opt/a "b"/m' ipc.sync_server.port=8123)",
       {{"qfd.ui_sys_path", "/opt/Quarn UI/ui"},
        {"qfd.morvik_sys_path", "/opt/a \"b\"/m"},
        {"ipc.sync_server.port", 8123}}},
      // A text value is taken as written, even when it reads as JSON.
      {R"(qfd.morvik_sys_path=8 qfd.ui_sys_path=a\ b)", {{"qfd.morvik_sys_path", "8"}, {"qfd.ui_sys_path", "a b"}}},
      {"qfd.morvik_sys_path=", {{"qfd.morvik_sys_path", ""}}},
      // A setting without a value takes the JSON value as parsed.
      {"ipc.morvik_server.port=4567", {{"ipc.morvik_server.port", 4567}}},
      {"", {{"executor.max_number_upload_threads", 7}}},
      {"executor.max_number_upload_threads",
       {},
       OverrideCase::VALUE_ERROR,
       "Configuration override of executor.max_number_upload_threads is not of the form key=value."},
      {"executor.max_number_upload_threads=3 oops",
       {{"executor.max_number_upload_threads", 3}},
       OverrideCase::VALUE_ERROR,
       "Configuration override number 2 is not of the form key=value."},
      {"   ", {}, OverrideCase::VALUE_ERROR, "holds no key=value setting"},
      {"no.such.key=1", {}, OverrideCase::KEY_ERROR, "no.such.key"},
      {"client.app_name=X",
       {{"client.app_name", "Quarn Sync"}},
       OverrideCase::VALUE_ERROR,
       "Configuration setting with name client.app_name is not overridable."},
      {"executor.max_number_download_threads=2 client.app_name=X executor.max_number_upload_threads=1",
       {{"executor.max_number_download_threads", 2}, {"executor.max_number_upload_threads", 7}},
       OverrideCase::VALUE_ERROR,
       "client.app_name is not overridable"},
      {"executor.max_number_upload_threads=three",
       {{"executor.max_number_upload_threads", 7}},
       OverrideCase::VALUE_ERROR,
       "not valid JSON"},
      {"executor.max_number_upload_threads=3.5",
       {{"executor.max_number_upload_threads", 7}},
       OverrideCase::VALUE_ERROR,
       "holds values of kind integer; a value of kind real does not fit."},
      {"auto_update.enabled=1", {{"auto_update.enabled", true}}, OverrideCase::VALUE_ERROR, "of kind boolean"},
      {"qfd.ui_sys_path='/opt/x", {{"qfd.ui_sys_path", ""}}, OverrideCase::VALUE_ERROR, "No closing quotation"},
  };
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.text);
    Configuration::reset_shared_instance();
    try {
      shared().override_setting(c.text);
      EXPECT_EQ(c.failure, OverrideCase::NONE) << "no failure";
    } catch (const ConfigurationKeyError& error) {
      EXPECT_EQ(c.failure, OverrideCase::KEY_ERROR) << error.what();
      EXPECT_EQ(error.key(), c.message);
    } catch (const ConfigurationValueError& error) {
      EXPECT_EQ(c.failure, OverrideCase::VALUE_ERROR) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    for (const auto& [key, value] : c.expected) EXPECT_EQ(shared().get_value(key), value) << key;
  }
}

// A harness's stand-in drive keeps its files in an ordinary folder, whose birth times its whole
// seconds cannot match: a developer's build may take the files' ids without them, a packaged one not.
TEST_F(ConfigurationTest, OnlyADevelopersBuildMayDropTheCreationTimeFromFileIds) {
  const struct {
    const char* frozen;
    bool overridable;
  } cases[] = {{"0", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frozen);
    test_support::ScopedEnvironmentVariable frozen("QUARN_FROZEN_BUILD", c.frozen);
    Configuration::reset_shared_instance();
    if (c.overridable) {
      shared().override_setting("native_id.file_includes_creation_time_stamp=false");
      EXPECT_FALSE(shared().get_bool("native_id.file_includes_creation_time_stamp"));
    } else {
      EXPECT_THROW(shared().override_setting("native_id.file_includes_creation_time_stamp=false"),
                   ConfigurationValueError);
      EXPECT_TRUE(shared().get_bool("native_id.file_includes_creation_time_stamp"));
    }
  }
  Configuration::reset_shared_instance();
}

TEST_F(ConfigurationTest, AFailedOverrideNamesTheKeyAndNeverShowsTheValue) {
  struct Case {
    const char* sync_env;
    std::string text;
    std::string message;  // a part of the failure's text
  };
  const std::vector<Case> cases = {
      {"PINDLE", "proxy.ntlm_proxy.password:s3cr3t", "override of proxy.ntlm_proxy.password is not of the form"},
      {"PINDLE", "proxy.use_proxy_settings_in_config=s3cr3t", "proxy.use_proxy_settings_in_config cannot take"},
      {"PINDLE", "proxy.ntlm_proxy.password=s3cr3t", "proxy.ntlm_proxy.password is not overridable"},
      {"", "s3cr3t", "override number 1 is not of the form"},
      {"", "executor.max_number_upload_threads=3 s3cr3t:x", "override number 2 is not of the form"},
      {"", "executor.max_number_upload_threads=s3cr3t", "executor.max_number_upload_threads cannot take"},
      {"", "executor.max_number_upload_threads='[\"s3cr3t\"]'", "a value of kind list does not fit"},
      {"", "client.app_name=s3cr3t", "client.app_name is not overridable"},
      {"", "executor.max_number_upload_threads='s3cr3t", "No closing quotation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set_sync_env(c.sync_env);
    try {
      shared().override_setting(c.text);
      ADD_FAILURE() << "no failure";
    } catch (const ConfigurationError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      EXPECT_THAT(error.what(), Not(HasSubstr("s3cr3t")));
    }
  }
}

TEST_F(ConfigurationTest, OverridesParseJsonListsForAllowedListSettings) {
  Configuration configuration;
  configuration.add_overridable_settings({"app.sync_temp_folder_locations", "client.temp_folder_create_sleep_between_attempts"});
  configuration.override_setting(R"(app.sync_temp_folder_locations='["/a", "/b c"]' client.temp_folder_create_sleep_between_attempts=2)");
  EXPECT_EQ(configuration.get_string_list("app.sync_temp_folder_locations"), (std::vector<std::string>{"/a", "/b c"}));
  // An integer given for a real setting is stored as a real, so typed reads keep working.
  EXPECT_EQ(configuration.get_value("client.temp_folder_create_sleep_between_attempts"), ConfigValue(2.0));
}

TEST_F(ConfigurationTest, PindleLayerSelectedWithoutRegardToCase) {
  for (const char* name : {"pindle", "PINDLE", "Pindle"}) {
    SCOPED_TRACE(name);
    set_sync_env(name);
    EXPECT_EQ(Environment::is_pindle(), std::string_view(name) == "PINDLE");
    EXPECT_EQ(shared().get_string("client.app_name"), "Quarn Sync-ṕȉńďĺé");
    EXPECT_EQ(shared().get_string("client.root_directory"), "Quarn Sync-ṕȉńďĺé");
    EXPECT_TRUE(shared().get_bool("app.remote_control_enable"));
    EXPECT_TRUE(shared().get_bool("logs.log_to_stdout"));
    EXPECT_FALSE(shared().get_bool("auto_update.enabled"));
    EXPECT_FALSE(shared().get_bool("proxy.enabled"));
    EXPECT_EQ(shared().get_string("proxy.ntlm_proxy.username"), "test_account");
    EXPECT_EQ(shared().get_string("proxy.ntlm_proxy.password"), deployment::kPindleProxyPassword);
    EXPECT_EQ(shared().get_string("logs.upload_folder_id"), deployment::kPindleLogUploadFolderId);
  }
  // The harness may override its proxy settings; the same override is refused outside it.
  shared().override_setting("proxy.use_proxy_settings_in_config=true proxy.ntlm_proxy.domain=corp");
  EXPECT_TRUE(shared().get_bool("proxy.use_proxy_settings_in_config"));
  EXPECT_EQ(shared().get_string("proxy.ntlm_proxy.domain"), "corp");
  set_sync_env(std::nullopt);
  EXPECT_THROW(shared().override_setting("proxy.use_proxy_settings_in_config=true"), ConfigurationValueError);
}

TEST_F(ConfigurationTest, PindleLayerInDriveMode) {
  set_sync_mode("QUARN_DESKTOP");
  set_sync_env("pindle");
  EXPECT_EQ(shared().get_string("client.app_name"), "Quarn Sync-pindle");
  EXPECT_EQ(shared().get_string("client.root_directory"), "Quarn Sync-pindle");
  EXPECT_TRUE(shared().get_bool("app.enabled_local_state_store"));
  EXPECT_EQ(shared().get_string("qfd.morvik_sys_path"), "");
}

TEST_F(ConfigurationTest, AutomatedAutoUpdateLayer) {
  set_sync_env("automated_auto_update");
  EXPECT_TRUE(shared().get_bool("app.remote_control_enable"));
  EXPECT_FALSE(shared().get_bool("set_default_socket_timeout"));
}

TEST_F(ConfigurationTest, EveryPublicEnvironmentAndModeNamesABuiltInLayer) {
  for (std::string_view mode : enum_values<Modes>()) {
    for (std::string_view env : enum_values<QuarnPublicEnvironments>()) {
      SCOPED_TRACE(fmt::format("{} {}", mode, env));
      set_sync_mode(std::string(mode));
      set_sync_env(std::string(env));
      EXPECT_NO_THROW(Configuration());
    }
  }
  EXPECT_EQ(builtin_layer_module_paths().size(), enum_size<QuarnPublicEnvironments>() + enum_size<Modes>());
}

TEST_F(ConfigurationTest, UnknownLayerFailsCreation) {
  for (const char* name : {"test", "jenkins", "nosuchlayer"}) {
    SCOPED_TRACE(name);
    set_sync_env(name);
    try {
      shared();
      FAIL() << "no error";
    } catch (const ConfigurationLayerError& error) {
      EXPECT_EQ(std::string(error.what()), fmt::format("Configuration layer bin.conf.{} does not exist.", name));
    }
    EXPECT_FALSE(Configuration::is_inited());
  }
  set_sync_env(std::nullopt);
  EXPECT_EQ(shared().get_int("tracking_number_width"), 8);
}

TEST_F(ConfigurationTest, InProcessEnvironmentOverrideWins) {
  set_sync_env("nosuchlayer");
  Environment::override_env("PINDLE");
  EXPECT_EQ(shared().get_string("client.app_name"), "Quarn Sync-ṕȉńďĺé");
}

TEST_F(ConfigurationTest, BadSyncModeIsRefused) {
  for (const char* mode : {"gen4", "quarn_desktop", "DRIVE", " GEN4"}) {
    SCOPED_TRACE(mode);
    set_sync_mode(mode);
    try {
      shared();
      FAIL() << "no error";
    } catch (const InvalidSyncModeError& error) {
      EXPECT_THAT(error.what(), HasSubstr(fmt::format("SYNC_MODE is set to \"{}\"", mode)));
    }
  }
}

TEST_F(ConfigurationTest, ScopedOverrideRestoresValueOrAbsence) {
  {
    ScopedConfigurationOverride upload_threads("executor.max_number_upload_threads", 2);
    ScopedConfigurationOverride new_key("qfd.morvik_sys_path", "/opt/morvik");
    EXPECT_EQ(shared().get_int("executor.max_number_upload_threads"), 2);
    EXPECT_EQ(shared().get_string("qfd.morvik_sys_path"), "/opt/morvik");
  }
  EXPECT_EQ(shared().get_int("executor.max_number_upload_threads"), 7);
  EXPECT_FALSE(shared().contains("qfd.morvik_sys_path"));
}

TEST_F(ConfigurationTest, SharedStoreIsBuiltOnceAndReadWhileWritten) {
  std::vector<Configuration*> seen(8, nullptr);
  std::atomic<int> readers_done{0};
  std::atomic<int> bad_reads{0};
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      readers.emplace_back([&seen, &readers_done, &bad_reads, i] {
        Configuration& configuration = Configuration::get_shared_instance();
        seen[i] = &configuration;
        for (int n = 0; n < 2000; ++n) {
          const std::int64_t value = configuration.get_int("executor.max_number_upload_threads");
          if (value < 1 || value > 9) ++bad_reads;
          if (configuration.get_string("client.app_name") != "Quarn Sync") ++bad_reads;
        }
        ++readers_done;
      });
    }
    for (int n = 0; readers_done.load() < static_cast<int>(seen.size()); ++n)
      shared().set_value("executor.max_number_upload_threads", 1 + n % 9);
  }
  for (Configuration* configuration : seen) EXPECT_EQ(configuration, &shared());
  EXPECT_EQ(bad_reads.load(), 0);
}

}  // namespace
}  // namespace quarn
