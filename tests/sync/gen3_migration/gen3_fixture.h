// For the tests of the previous generation's migration: a private home, configuration and data
// folder (so "sync.db" is a real SQLite file of the test), a recording metric sink, and a previous
// installation written on demand: its user file "Gen3LastUser.YAML" in ~/.config/Quarn Sync and
// its sync folder ~/Documents/My Quarn Files with the read-me file.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "support/db_test_support.h"
#include "support/recording_app_metric_sink.h"
#include "support/scoped_environment_variable.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"

namespace quarn::test_support {

namespace fs = std::filesystem;

class Gen3Test : public DBTest {
 protected:
  Gen3Test()
      : home_(dir_.path() / "home"),
        home_variable_("HOME", home_.string()),
        config_variable_("XDG_CONFIG_HOME", (home_ / ".config").string()),
        data_variable_("XDG_DATA_HOME", (home_ / ".local" / "share").string()) {
    PreferencesManager::reset_shared_instance();
    fs::create_directories(home_ / ".config");
    fs::create_directories(documents());
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    set_app_metric_sink(metrics_);
  }
  ~Gen3Test() override {
    set_app_metric_sink(nullptr);
    PreferencesManager::reset_shared_instance();
  }

  fs::path documents() const { return home_ / "Documents"; }
  fs::path gen3_app_data() const { return home_ / ".config" / "Quarn Sync"; }
  fs::path gen3_folder() const { return documents() / "My Quarn Files"; }
  fs::path backup_folder(const std::string& number = "") const {
    return documents() / ("Quarn Files Backup (not synced" + (number.empty() ? "" : " " + number) + ")");
  }

  // The user file with the given text.
  void write_user_file(const std::string& yaml) const {
    fs::create_directories(gen3_app_data());
    std::ofstream(gen3_app_data() / "Gen3LastUser.YAML", std::ios::binary) << yaml;
  }
  // A previous installation: the user file naming `folder` (the default folder) and user `user_id`,
  // and that folder with its read-me.
  void write_gen3_installation(const std::string& user_id = "42", std::optional<fs::path> folder = std::nullopt) const {
    const fs::path root = folder.value_or(gen3_folder());
    write_user_file("SyncRootPath: " + root.string() + "\nUserID: " + user_id + "\nUserEmail: ann@example.com\n");
    fs::create_directories(root);
    write_file(root / "Quarn Sync ReadMe.pdf", "%PDF read me");
  }

  static void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<AppMetric> metrics_named(const std::string& name) const {
    std::vector<AppMetric> found;
    for (const AppMetric& metric : metrics_->metrics()) {
      if (metric.metric_type == name) found.push_back(metric);
    }
    return found;
  }

  fs::path home_;
  ScopedEnvironmentVariable home_variable_;
  ScopedEnvironmentVariable config_variable_;
  ScopedEnvironmentVariable data_variable_;
  std::shared_ptr<RecordingAppMetricSink> metrics_ = std::make_shared<RecordingAppMetricSink>();
};

}  // namespace quarn::test_support
