// For the tests that run the programs as a user runs them, against the loopback service over
// HTTPS: a user's machine (a home of its own: data, settings, runtime folder, sync folder), the
// service with its CA as the certificate bundle of the machine's installation, the arguments and
// environment of a run against it, and small helpers that wait on what the run writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_service/local_service.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn::test_support {

namespace client_program {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Polls `condition` every 50 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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

  // Waits until the run has built and started its framework.
  ::testing::AssertionResult wait_until_syncing(RunningProgram& program, std::chrono::milliseconds timeout = 90s) {
    if (eventually([&] { return read_file(log_).find("Starting the sync framework...") != std::string::npos; }, timeout))
      return ::testing::AssertionSuccess();
    const std::string log = read_file(log_);
    return ::testing::AssertionFailure() << "not syncing; stderr: " << program.err()
                                         << "\nlog tail: " << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  test_support::TempDir home_;
  fs::path log_ = home_ / "client.log";
  std::string login_;
  std::string password_ = "correct horse";
  std::unique_ptr<local_service::LocalService> service_;
  local_service::Id user_ = 0;
};

// A run of the command-line client with these arguments added, signed in with the password on its
// first run (the session is stored for later runs).
inline std::vector<std::string> with_sign_in(std::vector<std::string> arguments, const std::string& login) {
  arguments.insert(arguments.end(), {"-u", login, "--password-stdin"});
  return arguments;
}

}  // namespace client_program
}  // namespace quarn::test_support
