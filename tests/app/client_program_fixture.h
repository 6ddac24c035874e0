// For the tests that run the programs as a user runs them, against the loopback service over
// HTTPS: a user's machine (a home of its own: data, settings, runtime folder, sync folder), the
// service with its CA as the certificate bundle of the machine's installation, the arguments and
// environment of a run against it, and small helpers that wait on what the run writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_service/faults.h"
#include "local_service/local_service.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "support/x_display.h"

namespace quarn::test_support {

namespace client_program {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

using test_support::read_file;

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Polls `condition` every 50 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 90s) {
  return quarn::testing::wait_until(condition, timeout, 50ms);
}

// Whether the lines appear in the text in this order.
inline ::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << line << "\" is missing or out of order";
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// A user's machine (a home of its own: data, settings, runtime folder, sync folder) and the
// service, whose CA is the certificate bundle of the machine's installation.
class ClientProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    login_ = fmt::format("cli-{}-{}@example.com", ::getpid(), counter++);
    service_ = std::make_unique<local_service::LocalService>(local_service::LocalServiceOptions{.data_dir = home_ / "service"});
    service_->start();
    user_ = service_->add_user(login_, password_, "Alice");
    fs::create_directories(home_ / "install");
    service_->write_ca_file(home_ / "install" / "cacert.pem");
    write_file(home_ / "registry.json",
               nlohmann::json{{"SOFTWARE\\Quarn\\QuarnSync", {{"InstallPath", (home_ / "install").string()}}}}.dump());
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }

  Environment environment() const {
    return {{"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"QUARN_HKCU_REGISTRY_FILE", (home_ / "registry.json").string()},
            {"QUARN_FROZEN_BUILD", "0"},
            {"SYNC_ENV", std::nullopt},
            {"SYNC_MODE", std::nullopt},
            {"QUARN_SYNC_PASSWORD", std::nullopt},
            // No display: the desktop program runs without a window unless a test gives it one.
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
  }

  // The service's addresses as the settings of a run against it.
  std::string service_overrides() const {
    const std::string site = service_->base_url();
    return fmt::format(
        "api.url={0}2.0/ api.upload_url={0}api/2.0/ api.oauth_url={0}oauth2/ api.oauth_authorize_url={0}api/oauth2/ "
        "api.ping_url={0}ping metrics.collection_url={0}index.php",
        site);
  }

  std::vector<std::string> cli_arguments(std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments = {"-c", "-o", service_overrides(), "-lf", log_.string()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  fs::path sync_folder() const { return home_ / "Quarn Sync"; }

  // The environment of a machine whose administrator chose `folder` as the sync folder (in the
  // machine's settings).
  Environment environment_with_sync_folder_chosen_by_the_administrator(const fs::path& folder) const {
    write_file(home_ / "machine-registry.json", nlohmann::json{{"SOFTWARE\\Quarn\\QuarnSync",
                                                                {{"InstallPath", (home_ / "install").string()},
                                                                 {"SyncRootFolder", folder.string()}}}}
                                                    .dump());
    Environment machine = environment();
    machine["QUARN_HKLM_REGISTRY_FILE"] = (home_ / "machine-registry.json").string();
    return machine;
  }

  // Waits until the run has built and started its framework.
  ::testing::AssertionResult wait_until_syncing(RunningProgram& program, std::chrono::milliseconds timeout = 90s) {
    if (eventually([&] { return read_file(log_).find("Starting the sync framework...") != std::string::npos; }, timeout))
      return ::testing::AssertionSuccess();
    const std::string log = read_file(log_);
    return ::testing::AssertionFailure() << "not syncing; stderr: " << program.err()
                                         << "\nlog tail: " << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  // Once the run announces when its sign-in is tried again (or has started syncing): how long to
  // wait for the start, `base` plus the announced wait.
  std::chrono::milliseconds bound_of_the_sign_in_retry(RunningProgram& program, std::chrono::milliseconds base = 180s) {
    const std::string announced = "The sign-in is tried again once its back-off budget allows, in ";
    EXPECT_TRUE(eventually([&] {
      const std::string log = read_file(log_);
      return log.find(announced) != std::string::npos || log.find("Starting the sync framework...") != std::string::npos;
    }, base)) << program.err();
    const std::string log = read_file(log_);
    if (const std::size_t at = log.find(announced); at != std::string::npos) {
      base += std::chrono::milliseconds(static_cast<long>(std::stod(log.substr(at + announced.size())) * 1000));
    }
    return base;
  }

  // How many times the run's log holds `text`.
  std::size_t count_in_log(std::string_view text) const {
    const std::string log = read_file(log_);
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // The environment of a run with a display: a real X server where Xvfb is installed (the set-up
  // installs it), else Qt's offscreen platform. The server lives as long as the test.
  Environment environment_with_display() {
    if (!x_display_) {
      if (std::optional<test_support::XDisplay> started = test_support::XDisplay::start()) {
        x_display_.emplace(std::move(*started));
      }
    }
    Environment with_display = environment();
    if (x_display_) {
      with_display["DISPLAY"] = x_display_->display();
    } else {
      with_display["QT_QPA_PLATFORM"] = "offscreen";
    }
    return with_display;
  }

  // Polls `condition` as eventually() does, reading meanwhile what the program writes: the desktop
  // program of a developer's build logs to its standard output too, and would stop at a full pipe.
  static bool eventually_reading(RunningProgram& program, const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout = 90s) {
    return eventually([&] {
      program.wait_for_output("\x01", 50ms);
      return condition();
    }, timeout);
  }
  // Reads the run's output until `text` appears after the first `marker`.
  static bool wait_for_output_after(RunningProgram& program, const std::string& marker, const std::string& text,
                                    std::chrono::milliseconds timeout = 60s) {
    return eventually(
        [&] {
          program.wait_for_output("\x01", 100ms);  // reads what is there
          const std::size_t at = program.out().find(marker);
          return at != std::string::npos && program.out().find(text, at + marker.size()) != std::string::npos;
        },
        timeout);
  }
  bool logged(const fs::path& log, const std::string& text) const {
    return read_file(log).find(text) != std::string::npos;
  }

  // The service will not renew the session any more, and the client learns it at its next request
  // (its access token has expired, and a change wakes it).
  void refuse_the_session() {
    local_service::FaultRule refused_refresh;
    refused_refresh.method = "POST";
    refused_refresh.path = "/oauth2/token";
    refused_refresh.body_contains = "grant_type=refresh_token";
    refused_refresh.times = -1;
    refused_refresh.status = 400;
    refused_refresh.code = "invalid_grant";
    refused_refresh.message = "Refresh token has expired";
    service_->add_fault(refused_refresh);
    service_->expire_access_tokens(login_);
    service_->upload_file(user_, 0, "wakes-the-client.txt", "x");
  }

  // A run of its own signs in with the password and stops once it syncs: the session is stored.
  void sign_in_once() {
    RunningProgram cli(test_support::built_program_path("quarn-sync-cli"),
                       cli_arguments({"-u", login_, "--password-stdin"}), environment(), password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    cli.send_signal(SIGTERM);
    ASSERT_EQ(cli.wait().exit_code, 0);
    fs::remove(log_);
  }

  // A run with the stored session alone syncs, and stops in order.
  void signs_in_with_the_stored_session() {
    fs::remove(log_);
    RunningProgram again(test_support::built_program_path("quarn-sync-cli"), cli_arguments(), environment());
    ASSERT_TRUE(wait_until_syncing(again));
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait().exit_code, 0);
  }

  test_support::TempDir home_;
  fs::path log_ = home_ / "client.log";
  std::string login_;
  std::string password_ = "correct horse";
  std::unique_ptr<local_service::LocalService> service_;
  local_service::Id user_ = 0;
  std::optional<test_support::XDisplay> x_display_;
};

// A run of the command-line client with these arguments added, signed in with the password on its
// first run (the session is stored for later runs).
inline std::vector<std::string> with_sign_in(std::vector<std::string> arguments, const std::string& login) {
  arguments.insert(arguments.end(), {"-u", login, "--password-stdin"});
  return arguments;
}

}  // namespace client_program
}  // namespace quarn::test_support
