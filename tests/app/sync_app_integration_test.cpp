// The programs as a user runs them, against the loopback service over HTTPS: the command-line run
// signs in, syncs both ways and stops in order; a sign-out ends it with its own exit code; a
// second desktop instance hands its command line over; a run started offline signs in once the
// service is back; the parent process given is waited for and, when it will not go, killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/client_program_fixture.h"
#include "app/sync_app_delegate.h"
#include "local_service/faults.h"
#include "local_service/local_service.h"
#include "os/process.h"
#include "support/remote_control_client.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::RunningProgram;
using Environment = std::map<std::string, std::optional<std::string>>;
using namespace test_support::client_program;

TEST_F(ClientProgramTest, TheControlServerListensOnlyWithTheSwitchAndAKeyAndSteersTheRun) {
  const int port = test_support::free_loopback_port();
  const std::string key = "the harness key, long enough";
  const std::string port_override = fmt::format("app.remote_control_port={}", port);
  const std::string switch_on = "app.remote_control_enable=true";
  Environment with_key = environment();
  with_key["QUARN_REMOTE_CONTROL_KEY"] = key;

  // The key without the switch: nothing listens.
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments({"-o", port_override}), login_),
                       with_key, password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    EXPECT_FALSE(test_support::something_listens_on(port));
    cli.send_signal(SIGINT);
    EXPECT_EQ(cli.wait().exit_code, 0);
  }
  // The switch without a key: nothing listens either.
  fs::remove(log_);
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-o", port_override, "-o", switch_on}),
                       environment());
    ASSERT_TRUE(wait_until_syncing(cli));
    EXPECT_TRUE(eventually([&] { return read_file(log_).find("no control key is available") != std::string::npos; }));
    EXPECT_FALSE(test_support::something_listens_on(port));
    cli.send_signal(SIGINT);
    EXPECT_EQ(cli.wait().exit_code, 0);
  }
  // Both: a harness with the key steers the run.
  fs::remove(log_);
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-o", port_override, "-o", switch_on}), with_key);
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually([&] { return read_file(log_).find(fmt::format("Running on port {}", port)) != std::string::npos; }))
      << read_file(log_);
  EXPECT_THAT(read_file(log_), HasSubstr("Remote control enabled - running control server"));
  EXPECT_THAT(read_file(log_), ::testing::Not(HasSubstr(key)));

  test_support::RemoteControlClient wrong(port);
  EXPECT_FALSE(wrong.authenticate("somebody else's guess at it"));

  test_support::RemoteControlClient harness(port);
  ASSERT_TRUE(harness.authenticate(key));
  const auto result = [&](const std::string& operation, nlohmann::json arguments = nlohmann::json::array()) {
    const auto reply = harness.call(operation, std::move(arguments));
    EXPECT_TRUE(reply && !reply->contains("error")) << operation << ": " << (reply ? reply->dump() : "no reply");
    return reply ? reply->value("result", nlohmann::json()) : nlohmann::json();
  };
  EXPECT_EQ(result("pid"), cli.pid());
  EXPECT_EQ(result("get_user_is_currently_logged_in"), true);
  result("pause_sync_framework");
  EXPECT_TRUE(eventually([&] { return read_file(log_).find("Pause sync framework.") != std::string::npos; }));
  result("resume_sync_framework");
  write_file(sync_folder() / "while-steered.txt", "steered");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "while-steered.txt").has_value(); }));
  EXPECT_TRUE(result("problem_items").is_array());
  EXPECT_EQ(result("install_auto_answerer", {"UNSYNC_OR_DELETE_FOLDER", true}), true);
  result("set_top_down_delete_wait_time", {20.0});
  const auto refused = harness.call("set_top_down_delete_wait_time", {20.5});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->at("error").at("message"), "Values larger than 20 seconds are not allowed");
  EXPECT_EQ(result("inspect_config", {"app.top_down_delete_hold_seconds"}), nlohmann::json::array({true, 20.0}));

  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, AControlPortInUseIsLoggedAndTheClientGoesOnSyncing) {
  const test_support::HeldLoopbackPort holder;
  ASSERT_NE(holder.port(), 0);
  const int port = holder.port();
  Environment with_key = environment();
  with_key["QUARN_REMOTE_CONTROL_KEY"] = "the harness key, long enough";

  RunningProgram cli(built_program_path("quarn-sync-cli"),
                     with_sign_in(cli_arguments({"-o", fmt::format("app.remote_control_enable=true app.remote_control_port={}", port)}),
                                  login_),
                     with_key, password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  EXPECT_TRUE(eventually([&] {
    return read_file(log_).find(fmt::format("The control server cannot listen on 127.0.0.1 port {}", port)) != std::string::npos;
  })) << read_file(log_);
  write_file(sync_folder() / "still-syncing.txt", "yes");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "still-syncing.txt").has_value(); }));
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, TheProfilerSwitchesWriteTheirFilesWhenSyncStops) {
  const fs::path temp = home_ / "tmp";
  fs::create_directories(temp);
  Environment with_temp = environment();
  with_temp["TMPDIR"] = temp.string();
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments({"-pt", "-y", "-ps", "1", "-v"}), login_),
                     with_temp, password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually([&] { return read_file(log_).find("Performance monitor took sample 2") != std::string::npos; }))
      << read_file(log_);
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);

  const fs::path data = temp / "performance_data" / "process_metrics.data";
  // The sampler writes its file on its own thread; the run may end before it is done only if the
  // write itself were lost, which the log would say.
  ASSERT_TRUE(fs::exists(data)) << read_file(log_);
  const auto record = nlohmann::json::parse(read_file(data));
  EXPECT_GE(record["timestamps"].size(), 2u);
  EXPECT_TRUE(record.contains("events"));
  bool named = false;
  for (const auto& [thread, series] : record["threaded_cpu_metrics"].items())
    named = named || thread.starts_with("PerformanceMonitor");
  EXPECT_TRUE(named) << record["threaded_cpu_metrics"].dump();
  EXPECT_TRUE(read_file(temp / "performance_data" / "callgrind.out").starts_with("# callgrind format"));
  EXPECT_THAT(read_file(log_), HasSubstr("Performance monitor dumping statistics to file."));
}

TEST_F(ClientProgramTest, TheCommandLineRunSignsInSyncsBothWaysAndStopsInOrderOnSigint) {
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       environment(), password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));

    write_file(sync_folder() / "from-here.txt", "made on this machine");
    EXPECT_TRUE(eventually([&] { return service_->find(user_, "from-here.txt").has_value(); }));
    service_->upload_file(user_, 0, "from-there.txt", "made on the service");
    EXPECT_TRUE(eventually([&] { return read_file(sync_folder() / "from-there.txt") == "made on the service"; }));
    EXPECT_TRUE(cli.wait_for_output("from-there.txt", 30s)) << cli.out();

    cli.send_signal(SIGINT);
    const ProgramResult result = cli.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Platform: "));
  }
  const std::string log = read_file(log_);
  EXPECT_TRUE(in_order(log, {"Launching Quarn Sync", "Calling start_application: ", "SyncApp is starting up.",
                             "Attempting to authenticate with saved or specified credentials",
                             "Initialize and start syncing", "Free space on Quarn Sync folder volume: ",
                             "Initialize the sync framework controller...", "Starting the sync framework...",
                             "SyncApp is shutting down (doing auto_update: false).",
                             "Terminating application with reason 'NONE'"}));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(password_)));

  // The next run signs in with the stored session alone, and finds the folder it made.
  fs::remove(log_);
  RunningProgram again(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
  ASSERT_TRUE(wait_until_syncing(again));
  service_->upload_file(user_, 0, "second-run.txt", "again");
  EXPECT_TRUE(eventually([&] { return read_file(sync_folder() / "second-run.txt") == "again"; }));
  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, ASessionThatCannotBeRenewedEndsTheRunSignedOutWithItsExitCode) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                     environment(), password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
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

  const ProgramResult result = cli.wait(120s);
  EXPECT_EQ(result.exit_code, kExitRestartRequested) << result.err;
  const std::string log = read_file(log_);
  EXPECT_THAT(log, HasSubstr("SyncApp is logging out."));
  EXPECT_THAT(log, HasSubstr("A restart was requested: the command-line run ends"));
}

TEST_F(ClientProgramTest, ARunStartedWhileTheServiceIsOfflineSignsInOnceItIsBack) {
  service_->go_offline();
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                     environment(), password_ + "\n");
  ASSERT_TRUE(eventually([&] {
    return read_file(log_).find("Network exception while trying to authenticate.") != std::string::npos;
  })) << cli.err();
  EXPECT_EQ(read_file(log_).find("Starting the sync framework..."), std::string::npos);
  service_->go_online();
  // The retry waits for the sign-in's back-off budget, which the failed attempts have closed for a while.
  ASSERT_TRUE(wait_until_syncing(cli, 180s));
  // It waited for the budget: it did not sign in again and again while the budget held it.
  const std::string log = read_file(log_);
  std::size_t attempts = 0;
  for (std::size_t at = log.find("Attempting to authenticate user"); at != std::string::npos;
       at = log.find("Attempting to authenticate user", at + 1)) {
    ++attempts;
  }
  EXPECT_LE(attempts, 4u) << log.size() << " bytes of log";
  write_file(sync_folder() / "after-the-outage.txt", "kept");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "after-the-outage.txt").has_value(); }));
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, ASecondDesktopInstanceHandsItsCommandLineToTheFirstAndExitsZero) {
  const fs::path first_log = home_ / "first.log";
  RunningProgram first(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", first_log.string()},
                       environment());
  ASSERT_TRUE(first.wait_for_output("Platform: ")) << first.err();

  const fs::path item = sync_folder() / "report.pdf";
  const ProgramResult second = test_support::run_program(
      built_program_path("quarn-sync"), {"--open-file", item.string(), "-lf", (home_ / "second.log").string()},
      environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(eventually([&] {
    return read_file(first_log).find("Another instance handed over its command line: [\"--open-file\", \"" +
                                     item.string() + "\"") != std::string::npos;
  })) << read_file(first_log);
  EXPECT_THAT(read_file(home_ / "second.log"), HasSubstr("The command line was handed over to the running instance"));

  first.send_signal(SIGTERM);
  EXPECT_EQ(first.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, TheTrayApplicationTakesTheNextInstancesOpenFileAndEndsInOrderOnSigterm) {
  // A real X server where Xvfb is installed (the set-up installs it), else Qt's offscreen platform.
  const std::optional<test_support::XDisplay> x_display = test_support::XDisplay::start();
  Environment with_display = environment();
  if (x_display) {
    with_display["DISPLAY"] = x_display->display();
  } else {
    with_display["QT_QPA_PLATFORM"] = "offscreen";
  }
  const fs::path first_log = home_ / "first.log";
  RunningProgram first(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", first_log.string()},
                       with_display);
  ASSERT_TRUE(first.wait_for_output("Platform: ")) << first.err();
  // The window's state machine has started, on the sign-in pane (no stored session).
  EXPECT_TRUE(eventually([&] {
    return read_file(first_log).find("UI Manager state machine transitioning from NOT_STARTED with event LOGIN_STARTED") !=
           std::string::npos;
  }));

  const fs::path item = sync_folder() / "report.pdf";
  const ProgramResult second = test_support::run_program(
      built_program_path("quarn-sync"), {"--open-file", item.string(), "-lf", (home_ / "second.log").string()},
      with_display);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(read_file(home_ / "second.log"), HasSubstr("The command line was handed over to the running instance"));
  EXPECT_TRUE(eventually([&] {
    return read_file(first_log).find("Handling next instance startup, [\"--open-file\", \"" + item.string() + "\"") !=
           std::string::npos;
  })) << read_file(first_log);

  // SIGTERM becomes a shutdown request, which the UI manager's quit sequence carries out.
  first.send_signal(SIGTERM);
  EXPECT_EQ(first.wait().exit_code, 0);
  const std::string log = read_file(first_log);
  EXPECT_THAT(log, HasSubstr("Dispatching RequestSyncShutdownNotification"));
  EXPECT_THAT(log, HasSubstr("SyncApp is shutting down"));
}

TEST_F(ClientProgramTest, AParentProcessThatIgnoresSigtermIsKilledAndAGoneOneIsNotWaitedFor) {
  // A parent that will not go: it ignores SIGTERM (blocked from its start).
  os::ChildProcess stubborn = os::spawn_process({"sleep", "600"}, {.blocked_signals = {SIGTERM}});
  const ProgramResult killed = test_support::run_program_until_output(
      built_program_path("quarn-sync"),
      {"-ppid", std::to_string(stubborn.pid()), "-o", "client.parent_process_wait_time=0.3", "-lf", log_.string()},
      environment(), "Platform: ", SIGTERM);
  EXPECT_EQ(killed.exit_code, 0) << killed.err;
  EXPECT_TRUE(stubborn.wait(10s));  // killed
  EXPECT_THAT(read_file(log_), HasSubstr(fmt::format("Parent process: {} successfully quit", stubborn.pid())));

  // A process that is gone is not waited for: with a wait of 600 s it would still be waiting when
  // the run is given up on (and killed).
  os::ChildProcess gone = os::spawn_process({"true"});
  ASSERT_TRUE(gone.wait(10s));
  fs::remove(log_);
  const ProgramResult at_once = test_support::run_program_until_output(
      built_program_path("quarn-sync"),
      {"-ppid", std::to_string(gone.pid()), "-o", "client.parent_process_wait_time=600", "-lf", log_.string()},
      environment(), "Platform: ", SIGTERM);
  EXPECT_EQ(at_once.exit_code, 0) << at_once.err;
}

// A free port of the loopback interface (free when asked; nothing else here takes ports by number).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(MainJobTest, ScriptsRunSyncsAFileDroppedThroughTheControlApi) {
  const char* source_dir = std::getenv("QUARN_TEST_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  test_support::TempDir home;
  const std::uint16_t port = free_port();
  const fs::path data = home / ".local/share/quarn-sync-demo";
  RunningProgram run("/bin/bash", {(fs::path(source_dir) / "scripts/run").string()},
                     {{"HOME", home.path().string()},
                      {"XDG_DATA_HOME", (home / ".local/share").string()},
                      {"XDG_CONFIG_HOME", (home / ".config").string()},
                      {"XDG_RUNTIME_DIR", std::nullopt},
                      {"QUARN_RUN_BUILD_DIR", built_program_path("")},
                      {"QUARN_SYNC_DEMO_PORT", std::to_string(port)},
                      {"QUARN_SYNC_SERVICE", std::nullopt},
                      {"QUARN_FROZEN_BUILD", "0"},
                      {"SYNC_ENV", std::nullopt},
                      {"SYNC_MODE", std::nullopt}});
  ASSERT_TRUE(run.wait_for_output("Platform: ")) << run.out() << run.err();
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "Quarn Sync"); }, 60s)) << run.out() << run.err();

  // The file dropped into the service, through its control API, arrives within 30 seconds.
  const std::string key = read_file(data / "service/control.key");
  const ProgramResult drop = test_support::run_program(
      "/usr/bin/curl",
      {"--silent", "--show-error", "--fail", "--cacert", (data / "service/ca.pem").string(), "-H",
       "X-Quarn-Control-Key: " + key.substr(0, key.find_last_not_of("\n") + 1), "-d",
       R"({"as": "demo@example.com", "parent": 0, "name": "dropped.txt", "content": "through the control API"})",
       fmt::format("https://127.0.0.1:{}/_control/upload", port)});
  ASSERT_EQ(drop.exit_code, 0) << drop.err;
  EXPECT_TRUE(eventually([&] { return read_file(home / "Quarn Sync/dropped.txt") == "through the control API"; }, 30s))
      << run.out();
  EXPECT_TRUE(run.wait_for_output("dropped.txt", 10s)) << run.out();

  run.send_signal(SIGINT);
  const ProgramResult result = run.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("No problems"));
}

}  // namespace
}  // namespace quarn
