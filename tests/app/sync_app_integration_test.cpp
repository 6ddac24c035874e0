// The programs as a user runs them, against the loopback service over HTTPS: the command-line run
// signs in, syncs both ways and stops in order; a sign-out ends it with its own exit code; a
// second desktop instance hands its command line over; a run started offline signs in once the
// service is back; the parent process given is waited for and, when it will not go, killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
#include "app/remote_control_api_server.h"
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

TEST_F(ClientProgramTest, ControlClientsThatTrickleOrNestDeeplyNeitherHoldTheServerNorEndTheRun) {
  const int port = test_support::free_loopback_port();
  const std::string key = "the harness key, long enough";
  Environment with_key = environment();
  with_key["QUARN_REMOTE_CONTROL_KEY"] = key;
  RunningProgram cli(built_program_path("quarn-sync-cli"),
                     with_sign_in(cli_arguments({"-o", fmt::format("app.remote_control_enable=true app.remote_control_port={}", port)}),
                                  login_),
                     with_key, password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually([&] { return read_file(log_).find(fmt::format("Running on port {}", port)) != std::string::npos; }))
      << read_file(log_);

  // A request whose id nests a few hundred thousand levels is answered as no request, and the run
  // goes on answering.
  {
    test_support::RemoteControlClient harness(port);
    ASSERT_TRUE(harness.authenticate(key));
    const std::size_t levels = 400'000;
    const auto refused = harness.exchange_line(R"({"id": )" + std::string(levels, '[') + std::string(levels, ']') +
                                               R"(, "object": "SyncProcess", "operation": "pid", "arguments": []})");
    ASSERT_TRUE(refused.has_value()) << "the run ended: " << cli.err();
    EXPECT_EQ(refused->at("error").at("type"), "ValueError") << refused->dump();
    EXPECT_TRUE(refused->at("id").is_null());
    const auto pid = harness.call("pid");
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(pid->value("result", nlohmann::json()), cli.pid());
  }

  // Every slot taken by a client that answers its challenge one byte a second, never ending the
  // line: each is dropped once its whole answer is late, though bytes keep coming.
  std::vector<std::unique_ptr<test_support::RemoteControlClient>> tricklers;
  for (int i = 0; i < RemoteControlAPIServer::kMaximumConnections; ++i) {
    auto trickler = std::make_unique<test_support::RemoteControlClient>(port);
    ASSERT_TRUE(trickler->read_message().has_value()) << "no challenge for client " << i;
    tricklers.push_back(std::move(trickler));
  }
  const auto give_up = std::chrono::steady_clock::now() + 4 * RemoteControlAPIServer::kAuthenticationTimeout;
  while (!tricklers.empty() && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> waits;
    for (const auto& trickler : tricklers) {
      trickler->send_bytes("{");
      waits.push_back({.fd = trickler->fd(), .events = POLLIN, .revents = 0});
    }
    // A second for the server to end some of them, then the next byte of each.
    ASSERT_GE(::poll(waits.data(), waits.size(), 1000), 0);
    for (std::size_t i = waits.size(); i-- > 0;) {
      if (waits[i].revents == 0) continue;
      const std::vector<std::string> lines = tricklers[i]->lines_until_closed();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("AuthenticationError"));
      tricklers.erase(tricklers.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  EXPECT_TRUE(tricklers.empty()) << tricklers.size() << " trickling clients still hold their slots";

  // Then the harness gets in.
  test_support::RemoteControlClient harness(port);
  ASSERT_TRUE(harness.authenticate(key));
  const auto pid = harness.call("pid");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(pid->value("result", nlohmann::json()), cli.pid());

  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, NamesWithControlCharactersReachTheTerminalEscaped) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  struct Case {
    std::string name;     // the file's name on the disk
    std::string printed;  // how the progress line shows it
    std::string raw;      // what must never reach the terminal
  };
  const std::vector<Case> cases = {
      {"two\nlines.txt", "two\\x0alines.txt", "two\nlines"},
      {"clear\x1b[2J.txt", "clear\\x1b[2J.txt", "\x1b["},
      // U+009B, the one-character CSI of a terminal that takes C1 controls.
      {"red\u009b31m.txt", "red\\xc2\\x9b31m.txt", "\u009b"},
  };
  for (const Case& c : cases) write_file(sync_folder() / c.name, "named to fool a terminal");
  for (const Case& c : cases) EXPECT_TRUE(cli.wait_for_output(c.printed, 90s)) << c.printed << "\n" << cli.out();
  cli.send_signal(SIGINT);
  const ProgramResult result = cli.wait();
  EXPECT_EQ(result.exit_code, 0);
  for (const Case& c : cases) EXPECT_EQ(result.out.find(c.raw), std::string::npos) << c.printed;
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

// Once a sync pass is complete, the run gives the memory it freed back to the system, on a thread
// of its own (the release is logged at DEBUG).
TEST_F(ClientProgramTest, OnceSyncIsCompleteTheRunGivesItsFreedMemoryBack) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments({"-v"}), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  for (int i = 0; i < 20; ++i) write_file(sync_folder() / ("file-" + std::to_string(i) + ".txt"), std::string(4096, 'x'));
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "file-19.txt").has_value(); }));
  const auto released_on_its_thread = [&] {
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" IdleMemoryRelease ") != std::string::npos && line.find("Sync is complete: ") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(released_on_its_thread)) << read_file(log_);
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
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

// A run that stopped in order leaves its databases closed in order: the next start checks the
// state database quickly. A run that is killed leaves it unfinished: the next start checks it whole.
TEST_F(ClientProgramTest, TheStartChecksTheStateDatabaseWholeOnlyAfterARunThatDidNotEndInOrder) {
  sign_in_once();
  const auto next_start_checks = [&](int stop_signal) {
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
    EXPECT_TRUE(wait_until_syncing(cli));
    cli.send_signal(stop_signal);
    cli.wait();
    const std::string log = read_file(log_);
    if (log.find("sync.db passed the quick check.") != std::string::npos) return std::string("quick");
    if (log.find("sync.db passed checks.") != std::string::npos) return std::string("full");
    return std::string("none");
  };
  EXPECT_EQ(next_start_checks(SIGTERM), "quick") << "the sign-in run ended in order";
  EXPECT_EQ(next_start_checks(SIGKILL), "quick") << "the run before ended in order";
  EXPECT_EQ(next_start_checks(SIGTERM), "full") << "the run before was killed";
  EXPECT_EQ(next_start_checks(SIGTERM), "quick");
}

// A sync folder on a disk that is not mounted at the start is waited for, never made again in its
// place: a run stopped while it waits ends in order, and once the disk is back the same folder syncs
// both ways without a restart. A folder that turns up there but is not the tracked one is moved
// aside, and nothing of it reaches the service.
TEST_F(ClientProgramTest, ASyncFolderWhoseDiskIsNotThereAtTheStartIsWaitedForAndSyncsOnceItIsBack) {
  const fs::path media = home_ / "media";
  const fs::path disk = media / "disk";
  const fs::path folder = disk / "Quarn Sync";
  fs::create_directories(disk);
  // The administrator's place for the sync folder, on the "disk".
  const Environment machine = environment_with_sync_folder_chosen_by_the_administrator(folder);
  const std::string waiting_line = "is not there (is its disk mounted?): syncing starts once it is back";
  const auto wait_until_waiting = [&](RunningProgram& cli) {
    return eventually_reading(cli, [&] {
      return logged(log_, "is missing and the file system that held it is not there; waiting for it");
    });
  };
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       machine, password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    service_->upload_file(user_, 0, "before.txt", "synced before");
    ASSERT_TRUE(eventually_reading(cli, [&] { return read_file(folder / "before.txt") == "synced before"; }));
    cli.send_signal(SIGTERM);
    ASSERT_EQ(cli.wait().exit_code, 0);
  }

  const fs::path unplugged = media / "unplugged";
  fs::rename(disk, unplugged);
  {
    SCOPED_TRACE("stopped while it waits");
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), machine);
    ASSERT_TRUE(wait_until_waiting(cli)) << cli.err();
    EXPECT_TRUE(cli.wait_for_output(waiting_line, 30s)) << cli.out();
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait(30s).exit_code, 0);
    EXPECT_FALSE(fs::exists(disk)) << "no folder is made in the disk's place";
  }
  {
    SCOPED_TRACE("the disk comes back");
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), machine);
    ASSERT_TRUE(wait_until_waiting(cli)) << cli.err();
    fs::rename(unplugged, disk);
    ASSERT_TRUE(wait_until_syncing(cli, 120s));
    write_file(folder / "from-here.txt", "made on the disk");
    EXPECT_TRUE(eventually_reading(cli, [&] { return service_->find(user_, "from-here.txt").has_value(); }));
    service_->upload_file(user_, 0, "from-there.txt", "made on the service");
    EXPECT_TRUE(eventually_reading(cli, [&] { return read_file(folder / "from-there.txt") == "made on the service"; }));
    EXPECT_EQ(read_file(folder / "before.txt"), "synced before");
    EXPECT_TRUE(service_->find(user_, "before.txt").has_value());
    EXPECT_FALSE(fs::exists(disk / "Quarn Sync (backup)")) << "the folder was taken as the tracked one";
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait().exit_code, 0);
  }

  fs::rename(disk, unplugged);
  {
    SCOPED_TRACE("another disk with a folder of that name comes");
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), machine);
    ASSERT_TRUE(wait_until_waiting(cli)) << cli.err();
    const fs::path other_disk = media / "other";
    fs::create_directories(other_disk / "Quarn Sync");
    write_file(other_disk / "Quarn Sync" / "theirs.txt", "not the client's");
    struct statx birth {};
    if (::statx(AT_FDCWD, (other_disk / "Quarn Sync").c_str(), 0, STATX_BTIME, &birth) != 0 ||
        !(birth.stx_mask & STATX_BTIME)) {
      GTEST_SKIP() << "this file system keeps no birth times, by which another folder is told apart";
    }
    fs::rename(other_disk, disk);
    ASSERT_TRUE(wait_until_syncing(cli, 120s));
    // The tracked state starts again in a fresh folder, from the service.
    EXPECT_TRUE(eventually_reading(cli, [&] { return read_file(folder / "from-there.txt") == "made on the service"; }));
    EXPECT_EQ(read_file(disk / "Quarn Sync (backup)" / "theirs.txt"), "not the client's");
    EXPECT_FALSE(fs::exists(folder / "theirs.txt"));
    EXPECT_FALSE(service_->find(user_, "theirs.txt").has_value());
    EXPECT_TRUE(service_->find(user_, "before.txt").has_value());
    EXPECT_TRUE(service_->find(user_, "from-here.txt").has_value());
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait().exit_code, 0);
  }
}

TEST_F(ClientProgramTest, ASessionThatCannotBeRenewedEndsTheRunSignedOutWithItsExitCode) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                     environment(), password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  refuse_the_session();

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
  // The retry waits for the sign-in's back-off budget, which the failed attempts have closed for a
  // random time that doubles with each failure: the run says how long, and the test waits that long.
  ASSERT_TRUE(wait_until_syncing(cli, bound_of_the_sign_in_retry(cli)));
  // It waited for the budget: it did not sign in again and again while the budget held it.
  EXPECT_LE(count_in_log("Attempting to authenticate user"), 4u);
  write_file(sync_folder() / "after-the-outage.txt", "kept");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "after-the-outage.txt").has_value(); }));
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, AStoredSessionOutlivesAnOutageAtStartAndSignsInOnceTheServiceIsBack) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  service_->go_offline();
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
  // The refresh that got no answer is the network's failure: the client is offline, still signed in.
  ASSERT_TRUE(eventually([&] {
    return read_file(log_).find("Network exception while trying to authenticate.") != std::string::npos;
  }, 180s)) << cli.err();
  service_->clear_requests();
  service_->go_online();
  // A refresh its budget still holds is tried again once the budget allows, as the run announces.
  ASSERT_TRUE(wait_until_syncing(cli, bound_of_the_sign_in_retry(cli)));
  // It never tried again while the budget held it (a held refresh once set off a retry every few
  // milliseconds, each held again).
  EXPECT_LE(count_in_log("Attempting to authenticate with saved or specified credentials"), 4u);
  const std::string log = read_file(log_);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("SyncApp is logging out.")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Attempting to renew previous session failed")));
  // The same session: a refresh, never a password.
  bool refreshed = false;
  for (const auto& request : service_->requests()) {
    if (request.path != "/oauth2/token") continue;
    EXPECT_THAT(request.body, ::testing::Not(HasSubstr("grant_type=password")));
    refreshed = refreshed || request.body.find("grant_type=refresh_token") != std::string::npos;
  }
  EXPECT_TRUE(refreshed);
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

// The service rotates the refresh token on every refresh, and the stored one is then used up: the
// new one is stored before the sign-in looks the user up, and a look-up the service did not answer
// is the network's failure, never a sign-out.
TEST_F(ClientProgramTest, TheStoredSessionSurvivesAKillOrAFailedLookUpBetweenRefreshAndLookUp) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  local_service::FaultRule look_up;
  look_up.method = "GET";
  look_up.path = "/2.0/users/me";
  {
    SCOPED_TRACE("killed while the look-up is unanswered");
    local_service::FaultRule held = look_up;
    held.hold = true;
    service_->add_fault(held);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
    ASSERT_TRUE(eventually([&] { return service_->held_answers() == 1; })) << cli.err();
    cli.send_signal(SIGKILL);
    EXPECT_EQ(cli.wait().exit_code, 128 + SIGKILL);
    service_->clear_faults();
    service_->release_held_answers();
    ASSERT_NO_FATAL_FAILURE(signs_in_with_the_stored_session());
  }
  {
    SCOPED_TRACE("a look-up answered with an error that is no refusal of the token");
    local_service::FaultRule failed = look_up;
    failed.status = 404;
    failed.code = "not_found";
    service_->add_fault(failed);
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
    ASSERT_TRUE(wait_until_syncing(cli, 180s));
    const std::string log = read_file(log_);
    EXPECT_TRUE(in_order(log, {"Failed to get the current user during authentication due to",
                               "Network exception while trying to authenticate.", "Starting the sync framework..."}));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("SyncApp is logging out.")));
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait().exit_code, 0);
  }
}

TEST_F(ClientProgramTest, ARefusedPasswordKeepsTheStoredSessionAndEndsTheRunNotSignedIn) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  RunningProgram wrong(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       environment(), "not the password\n");
  const ProgramResult result = wrong.wait(180s);
  EXPECT_EQ(result.exit_code, kExitNotSignedIn) << result.err;
  const std::string log = read_file(log_);
  EXPECT_THAT(log, HasSubstr("Direct login for OAuth2 failed. Please check your credentials."));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("SyncApp is logging out.")));
  ASSERT_NO_FATAL_FAILURE(signs_in_with_the_stored_session());
}

// A renewal answered "try again after" an endless or huge time: the endless one is no number and
// the renewal goes on at once; a huge one closes the OAuth2 budget for the longest wait (an hour),
// which the renewal waits for once instead of trying again and again, and the session stays.
TEST_F(ClientProgramTest, ARenewalToldToRetryAfterAnEndlessOrHugeTimeNeitherSpinsNorEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  struct Case {
    std::string retry_after;
    bool renewed_at_once;
  };
  const std::vector<Case> cases = {{"inf", true}, {"1e300", false}, {"100000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
    ASSERT_TRUE(wait_until_syncing(cli));
    ASSERT_TRUE(eventually([&] { return service_->waiting_long_polls() > 0; }));  // the change below reaches it
    local_service::FaultRule busy;
    busy.method = "POST";
    busy.path = "/oauth2/token";
    busy.body_contains = "grant_type=refresh_token";
    busy.status = 429;
    busy.code = "rate_limit_exceeded";
    busy.headers = {{"Retry-After", c.retry_after}};
    service_->add_fault(busy);
    service_->expire_access_tokens(login_);
    const std::string name = "wakes-the-client-" + std::to_string(&c - cases.data()) + ".txt";
    service_->upload_file(user_, 0, name, "x");
    if (c.renewed_at_once) {
      EXPECT_TRUE(eventually([&] { return read_file(sync_folder() / name) == "x"; })) << cli.err();
      EXPECT_THAT(read_file(log_), HasSubstr("Unable to parse retry after header " + c.retry_after));
    } else {
      const std::string holding = "Holding operation with identifier OAuth2 for ";
      ASSERT_TRUE(eventually([&] { return read_file(log_).find(holding) != std::string::npos; })) << cli.err();
      const std::string log = read_file(log_);
      const std::size_t at = log.find(holding);
      EXPECT_EQ(at, log.rfind(holding));
      const double seconds = std::stod(log.substr(at + holding.size()));
      EXPECT_GT(seconds, 3500);
      EXPECT_LE(seconds, 3600);
    }
    EXPECT_THAT(read_file(log_), ::testing::Not(HasSubstr("SyncApp is logging out.")));
    cli.send_signal(SIGTERM);
    EXPECT_EQ(cli.wait().exit_code, 0) << cli.err();
    service_->clear_faults();
  }
}

// The application object's start-up fails after its first step (the CA bundle cannot be put in
// place: a folder stands where the file goes): the failure ends the process as a crash before the
// object exists, never through the object that was not made. The desktop program ends with -1.
TEST_F(ClientProgramTest, AFailureWhileTheApplicationObjectIsMadeEndsTheProgramWithoutIt) {
  fs::create_directories(home_ / ".local/share/Quarn Sync/cacert.pem/in the way");
  const ProgramResult result = test_support::run_program(
      built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", log_.string()}, environment());
  EXPECT_EQ(result.exit_code, 255) << result.err;
  const std::string log = read_file(log_);
  EXPECT_TRUE(in_order(log, {"Unhandled exception", "Force terminate application with exit code -1"})) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Terminating application with reason")));
}

// A crash of the command-line run ends it with its crash code whenever it comes, before the
// application object exists too, and one line on standard error says what failed and which log
// holds the report: an override the run refuses (before the object), the CA bundle that cannot be
// put in place (while the object is made).
TEST_F(ClientProgramTest, ACrashOfTheCommandLineRunEndsItWithItsCodeAndOneLineThatNamesTheFailureAndTheLog) {
  struct Case {
    std::string name;
    std::vector<std::string> overrides;
    std::function<void()> fault;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a refused override", {"-o", "client.app_name=X"}, [] {},
       "Configuration setting with name client.app_name is not overridable."},
      {"the CA bundle cannot be put in place", {"-o", service_overrides()},
       [&] { fs::create_directories(home_ / ".local/share/Quarn Sync/cacert.pem/in the way"); }, "cacert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    fs::remove(log_);
    std::vector<std::string> arguments = c.overrides;
    arguments.insert(arguments.end(), {"-lf", log_.string()});
    const ProgramResult result =
        test_support::run_program(built_program_path("quarn-sync-cli"), arguments, environment());
    EXPECT_EQ(result.exit_code, kExitCommandLineCrash) << result.err;
    EXPECT_THAT(result.err, ::testing::StartsWith("Quarn Sync quit unexpectedly: "));
    EXPECT_THAT(result.err, HasSubstr(c.failure));
    EXPECT_THAT(result.err, ::testing::EndsWith(" (the report is in the log " + log_.string() + ")\n"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    const std::string log = read_file(log_);
    EXPECT_THAT(log, HasSubstr("Unhandled exception"));
    EXPECT_THAT(log, HasSubstr(c.failure));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Terminating application with reason")));
  }
}

// A fatal signal (a crash in code, or one another process sends) ends the run with one line that
// names the signal and the log; the signal still ends the process (or, in a sanitizer's build, the
// sanitizer's own report follows).
TEST_F(ClientProgramTest, AFatalSignalEndsTheCommandLineRunWithOneLineThatNamesItAndTheLog) {
  for (const int signal_number : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(signal_number);
    fs::remove(log_);
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       environment(), password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    cli.send_signal(signal_number);
    const ProgramResult result = cli.wait(120s);
    EXPECT_NE(result.exit_code, 0);
    const std::string name = signal_number == SIGSEGV ? "SIGSEGV" : "SIGABRT";
    EXPECT_THAT(result.err, HasSubstr("Quarn Sync quit unexpectedly: " + name + " ("));
    EXPECT_THAT(result.err, HasSubstr(") (its log is " + log_.string() + ")\n"));
  }
}

// A second command-line run beside one that syncs is refused at its start, as a refusal (exit code
// 0, and why on standard error), never as a crash; the first syncs on.
TEST_F(ClientProgramTest, ASecondCommandLineRunIsRefusedWithZeroWhileTheFirstSyncsOn) {
  RunningProgram first(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       environment(), password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(first));

  const fs::path second_log = home_ / "second.log";
  const ProgramResult second = test_support::run_program(
      built_program_path("quarn-sync-cli"), {"-c", "-o", service_overrides(), "-lf", second_log.string()}, environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "Quarn Sync\nAnother instance of Quarn Sync is already running.\n");
  EXPECT_THAT(read_file(second_log), ::testing::Not(HasSubstr("Unhandled exception")));

  write_file(sync_folder() / "after-the-second.txt", "still syncing");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "after-the-second.txt").has_value(); }));
  first.send_signal(SIGTERM);
  EXPECT_EQ(first.wait().exit_code, 0);
}

// A sync folder the run cannot make (its parent folder is immutable: not even root may add to it)
// ends the command-line run as a refusal, with why on standard error: never a crash, nor a run that
// waits for ever without a word.
TEST_F(ClientProgramTest, ASyncFolderThatCannotBeMadeEndsTheCommandLineRunAsARefusal) {
  const fs::path locked = home_ / "locked home";
  fs::create_directories(locked);
  if (test_support::run_program("/usr/bin/chattr", {"+i", locked.string()}, {}).exit_code != 0) {
    GTEST_SKIP() << "this file system or user cannot make a folder immutable";
  }
  Environment with_locked_home = environment();
  with_locked_home["HOME"] = locked.string();
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                     with_locked_home, password_ + "\n");
  const ProgramResult result = cli.wait(90s);
  test_support::run_program("/usr/bin/chattr", {"-i", locked.string()}, {});
  const std::string log = read_file(log_);
  EXPECT_EQ(result.exit_code, 0) << result.err << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_THAT(result.err, HasSubstr("Quarn Sync cannot use its sync folder: "));
  EXPECT_THAT(result.err, HasSubstr("permission denied"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Unhandled exception")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Starting the sync framework...")));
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
  // The host's own lines: on its thread (named in the thread column), and its stop.
  const std::string log = read_file(first_log);
  const std::size_t took_over = log.find("Took over a command line of ");
  ASSERT_NE(took_over, std::string::npos) << log;
  const std::size_t line_start = log.rfind('\n', took_over) + 1;
  EXPECT_THAT(log.substr(line_start, took_over - line_start), HasSubstr(" INFO    SingleInstanceHost "));
  EXPECT_THAT(log.substr(took_over, log.find('\n', took_over) - took_over),
              HasSubstr(" arguments from another instance"));
  EXPECT_THAT(log, HasSubstr("Stopped listening for other instances on "));
}

// A keyring at its first use, in a session without a display (ssh, a server): the Secret Service
// answers, but its default collection is missing and the prompt that would create it ("Choose
// password for new keyring") cannot be shown. The run keeps the session in the encrypted file
// instead of failing the sign-in, and the next run signs in from it.
TEST_F(ClientProgramTest, AKeyringThatCannotPromptForItsFirstCollectionLeavesTheSessionToTheEncryptedFile) {
  for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
  }
  // A private session bus with a keyring daemon that has no collection yet, around each run.
  auto run_in_fresh_keyring = [&](std::vector<std::string> arguments, const std::string& standard_input) {
    std::vector<std::string> command = {
        "--", "/bin/bash", "-c",
        "gnome-keyring-daemon --daemonize --components=secrets >/dev/null && exec \"$@\"", "keyring-session",
        built_program_path("quarn-sync-cli")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<RunningProgram>("/usr/bin/dbus-run-session", command, environment(), standard_input);
  };
  // Ends the client (the child of the session's runner) in order, and then its session.
  auto stop = [&](RunningProgram& session) {
    for (const pid_t pid : test_support::processes_with_argument(log_.string())) {
      if (pid != session.pid()) ::kill(pid, SIGTERM);
    }
    return session.wait();
  };

  std::unique_ptr<RunningProgram> first = run_in_fresh_keyring(cli_arguments({"-u", login_, "--password-stdin"}),
                                                               password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(*first));
  EXPECT_EQ(stop(*first).exit_code, 0);
  EXPECT_THAT(read_file(log_), HasSubstr("keeping them in the encrypted file"));
  EXPECT_THAT(read_file(log_), ::testing::Not(HasSubstr("Unable to log in")));
  EXPECT_TRUE(fs::exists(home_ / ".local/share/Quarn Sync/credentials.enc"));

  fs::remove(log_);
  std::unique_ptr<RunningProgram> again = run_in_fresh_keyring(cli_arguments(), "");
  ASSERT_TRUE(wait_until_syncing(*again));
  EXPECT_EQ(stop(*again).exit_code, 0);
}

// Without XDG_RUNTIME_DIR every instance of the user meets in one runtime folder: a second instance
// still hands its command line to the instance of its own data folder, never to one that runs with
// another HOME, and each HOME's first instance takes the hand-overs of its own.
TEST_F(ClientProgramTest, AnInstanceHandsOverOnlyToTheInstanceOfItsOwnDataFolderWhateverTheRuntimeFolder) {
  const test_support::TempDir other_home;
  Environment first_environment = environment();
  first_environment["XDG_RUNTIME_DIR"] = std::nullopt;
  Environment other_environment = first_environment;
  other_environment["HOME"] = other_home.path().string();
  other_environment["XDG_DATA_HOME"] = (other_home / ".local/share").string();
  other_environment["XDG_CONFIG_HOME"] = (other_home / ".config").string();

  const fs::path first_log = home_ / "first.log";
  const fs::path other_log = other_home / "other.log";
  RunningProgram first(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", first_log.string()},
                       first_environment);
  ASSERT_TRUE(eventually_reading(first, [&] { return logged(first_log, "Listening for other instances on"); }))
      << first.err();
  RunningProgram other(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", other_log.string()},
                       other_environment);
  // Both programs are read while the test waits: a developer's build logs to standard output too.
  auto both_reading = [&](const std::function<bool()>& condition) {
    return eventually_reading(other, [&] {
      first.wait_for_output("\x01", 10ms);
      return condition();
    });
  };
  ASSERT_TRUE(both_reading([&] { return logged(other_log, "Listening for other instances on"); }))
      << read_file(other_log);

  const fs::path item = other_home / "Quarn Sync" / "report.pdf";
  const fs::path second_log = other_home / "second.log";
  const ProgramResult second = test_support::run_program(
      built_program_path("quarn-sync"), {"--open-file", item.string(), "-lf", second_log.string()}, other_environment);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(read_file(second_log), HasSubstr("The command line was handed over to the running instance"));
  const std::string handed_over = "Another instance handed over its command line: [\"--open-file\", \"" + item.string();
  EXPECT_TRUE(both_reading([&] { return logged(other_log, handed_over); })) << read_file(other_log);
  EXPECT_FALSE(logged(first_log, "Another instance handed over its command line")) << read_file(first_log);

  first.send_signal(SIGTERM);
  other.send_signal(SIGTERM);
  EXPECT_EQ(first.wait().exit_code, 0);
  EXPECT_EQ(other.wait().exit_code, 0);
}

TEST_F(ClientProgramTest, TheTrayApplicationTakesTheNextInstancesOpenFileAndEndsInOrderOnSigterm) {
  const Environment with_display = environment_with_display();
  const fs::path first_log = home_ / "first.log";
  // Verbose: the notifications dispatched are logged at DEBUG.
  RunningProgram first(built_program_path("quarn-sync"), {"-v", "-o", service_overrides(), "-lf", first_log.string()},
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

// Without an embedded browser (its helper is missing here) and without a system browser (the opener
// fails), the desktop program shows the sign-in page's address in a window of its own and keeps
// waiting for the sign-in, instead of showing nothing.
TEST_F(ClientProgramTest, WithoutAnyBrowserTheDesktopProgramShowsTheSignInAddress) {
  Environment with_display = environment_with_display();
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  with_display["PATH"] = bin.string() + ":/usr/bin:/bin";
  with_display["QTWEBENGINEPROCESS_PATH"] = (home_ / "no-helper" / "QtWebEngineProcess").string();
  with_display["QTWEBENGINE_DISABLE_SANDBOX"] = std::nullopt;
  const fs::path log = home_ / "desktop.log";
  RunningProgram program(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", log.string()},
                         with_display);
  ASSERT_TRUE(eventually_reading(program, [&] {
    return logged(log, "The sign-in page's address is shown for the user to open it in a browser of their own");
  })) << program.err() << read_file(log).substr(0, 6000);
  EXPECT_TRUE(logged(log, "The browser could not be opened for the sign-in page"));
  // The listener is still open: the attempt has not given up.
  EXPECT_FALSE(logged(log, "The browser sign-in did not complete"));

  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// A session the service will not renew signs the user out, and the desktop program restarts
// through the relauncher: the new process shows the sign-in pane.
TEST_F(ClientProgramTest, ASignedOutDesktopProgramRestartsOnTheSignInPane) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  const Environment with_display = environment_with_display();
  const fs::path desktop_log = home_ / "desktop.log";
  RunningProgram first(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", desktop_log.string()},
                       with_display);
  ASSERT_TRUE(eventually_reading(first, [&] { return logged(desktop_log, "Starting the sync framework..."); }))
      << first.err();
  // The client listens for changes: the one below reaches it.
  ASSERT_TRUE(eventually_reading(first, [&] { return service_->waiting_long_polls() > 0; }));
  refuse_the_session();

  // The relauncher starts the program again once the first process has ended (the new one logs to
  // the same file, and holds the first one's standard output and error).
  auto restarted_on_the_sign_in_pane = [&] {
    const std::string log = read_file(desktop_log);
    const std::size_t logged_out = log.rfind("SyncApp is logging out.");
    const std::size_t start = log.find("Launching Quarn Sync", logged_out == std::string::npos ? 0 : logged_out);
    if (start == std::string::npos) return false;
    return log.find("UI Manager state machine transitioning from NOT_STARTED with event LOGIN_STARTED", start) !=
           std::string::npos;
  };
  const bool restarted = eventually_reading(first, restarted_on_the_sign_in_pane, 180s);
  for (const pid_t pid : test_support::processes_with_argument(desktop_log.string())) ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return test_support::processes_with_argument(desktop_log.string()).empty(); }));
  EXPECT_EQ(first.wait(180s).exit_code, 0) << first.err();
  EXPECT_TRUE(restarted) << read_file(desktop_log);
  EXPECT_THAT(read_file(desktop_log), HasSubstr("SyncApp is logging out."));
}

// The desktop program signs in with a password given with -u, as the command-line run does; a
// refused one shows the sign-in pane and keeps the stored session.
TEST_F(ClientProgramTest, TheDesktopProgramSignsInWithAPasswordGivenAndARefusedOneKeepsTheStoredSession) {
  ASSERT_NO_FATAL_FAILURE(sign_in_once());
  const Environment with_display = environment_with_display();
  const std::string grant = "Attempting to authenticate user " + login_ + " against Quarn servers using the supplied credentials";
  {
    SCOPED_TRACE("the right password");
    RunningProgram desktop(built_program_path("quarn-sync"),
                           {"-o", service_overrides(), "-lf", log_.string(), "-u", login_, "--password-stdin"},
                           with_display, password_ + "\n");
    ASSERT_TRUE(eventually_reading(desktop, [&] { return logged(log_, "Starting the sync framework..."); }))
        << read_file(log_);
    EXPECT_THAT(read_file(log_), HasSubstr(grant));
    desktop.send_signal(SIGTERM);
    EXPECT_EQ(desktop.wait().exit_code, 0);
  }
  {
    SCOPED_TRACE("a wrong password");
    fs::remove(log_);
    RunningProgram desktop(built_program_path("quarn-sync"),
                           {"-o", service_overrides(), "-lf", log_.string(), "-u", login_, "--password-stdin"},
                           with_display, "not the password\n");
    ASSERT_TRUE(eventually_reading(desktop, [&] {
      return logged(log_, "UI Manager state machine transitioning from LOGGED_IN with event LOGOUT");
    })) << read_file(log_);
    const std::string log = read_file(log_);
    EXPECT_TRUE(in_order(log, {grant, "Direct login for OAuth2 failed. Please check your credentials."}));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("SyncApp is logging out.")));
    desktop.send_signal(SIGTERM);
    EXPECT_EQ(desktop.wait().exit_code, 0);
  }
  ASSERT_NO_FATAL_FAILURE(signs_in_with_the_stored_session());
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

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The umask of this process (which its children inherit) for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// scripts/run, started in a home of its own against the loopback service on `port`, with the
// build's programs as they are.
std::unique_ptr<RunningProgram> start_scripts_run(const test_support::TempDir& home, std::uint16_t port,
                                                  std::vector<std::string> arguments = {}) {
  const char* source_dir = std::getenv("QUARN_TEST_SOURCE_DIR");
  if (source_dir == nullptr) return nullptr;
  arguments.insert(arguments.begin(), (fs::path(source_dir) / "scripts/run").string());
  return std::make_unique<RunningProgram>("/bin/bash", arguments,
                                          Environment{{"HOME", home.path().string()},
                                                      {"XDG_DATA_HOME", (home / ".local/share").string()},
                                                      {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                      {"XDG_RUNTIME_DIR", std::nullopt},
                                                      {"QUARN_RUN_BUILD_DIR", built_program_path("")},
                                                      {"QUARN_SYNC_DEMO_PORT", std::to_string(port)},
                                                      {"QUARN_SYNC_SERVICE", std::nullopt},
                                                      {"QUARN_FROZEN_BUILD", "0"},
                                                      {"SYNC_ENV", std::nullopt},
                                                      {"SYNC_MODE", std::nullopt},
                                                      {"DISPLAY", std::nullopt},
                                                      {"WAYLAND_DISPLAY", std::nullopt}});
}

// Drops a file into the demo account's root folder through the service's control API.
ProgramResult drop_into_the_demo_service(const fs::path& data, std::uint16_t port, const std::string& name,
                                         const std::string& content) {
  const std::string key = read_file(data / "service/control.key");
  return test_support::run_program(
      "/usr/bin/curl",
      {"--silent", "--show-error", "--fail", "--cacert", (data / "service/ca.pem").string(), "-H",
       "X-Quarn-Control-Key: " + key.substr(0, key.find_last_not_of("\n") + 1), "-d",
       nlohmann::json{{"as", "demo@example.com"}, {"parent", 0}, {"name", name}, {"content", content}}.dump(),
       fmt::format("https://127.0.0.1:{}/_control/upload", port)});
}

TEST(MainJobTest, ScriptsRunSyncsAFileDroppedThroughTheControlApi) {
  test_support::TempDir home;
  const std::uint16_t port = free_port();
  const fs::path data = home / ".local/share/quarn-sync-demo";
  const ScopedUmask usual_umask(022);
  const std::unique_ptr<RunningProgram> started = start_scripts_run(home, port);
  ASSERT_NE(started, nullptr);
  RunningProgram& run = *started;
  ASSERT_TRUE(run.wait_for_output("Platform: ")) << run.out() << run.err();
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "Quarn Sync"); }, 60s)) << run.out() << run.err();

  // The file dropped into the service, through its control API, arrives within 30 seconds.
  const ProgramResult drop = drop_into_the_demo_service(data, port, "dropped.txt", "through the control API");
  ASSERT_EQ(drop.exit_code, 0) << drop.err;
  EXPECT_TRUE(eventually([&] { return read_file(home / "Quarn Sync/dropped.txt") == "through the control API"; }, 30s))
      << run.out();
  EXPECT_TRUE(run.wait_for_output("dropped.txt", 10s)) << run.out();
  // The synced file gets the modes of the user's umask; the demo's own files stay private.
  EXPECT_EQ(mode_of(home / "Quarn Sync/dropped.txt"), 0644u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "demo-password"), 0600u);
  EXPECT_EQ(mode_of(data / "registry.json"), 0600u);

  run.send_signal(SIGINT);
  const ProgramResult result = run.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("No problems"));
}


// scripts/run --desktop runs the desktop program in place of the command-line run: it signs in with
// the demo account (without a display it runs without its window, and its first run then waits in
// the set-up, where the window's welcome pane would take the user on).
TEST(MainJobTest, ScriptsRunDesktopSignsTheDesktopProgramIn) {
  test_support::TempDir home;
  const std::uint16_t port = free_port();
  const fs::path log = home / "desktop.log";
  // The sign-in's notification is logged at DEBUG.
  const std::unique_ptr<RunningProgram> started =
      start_scripts_run(home, port, {"--desktop", "-lf", log.string(), "-v"});
  ASSERT_NE(started, nullptr);
  RunningProgram& run = *started;
  // Its standard output is read meanwhile, so that the program never blocks on a full pipe.
  ASSERT_TRUE(eventually([&] {
    run.wait_for_output("\x01", 50ms);
    return read_file(log).find("UserLoggedInNotification(Logged in: User ID: ") != std::string::npos;
  }, 90s)) << run.err() << read_file(log).substr(0, 4000);
  const std::string logged = read_file(log);
  EXPECT_NE(logged.find("About to start windows sync application run loop"), std::string::npos);
  EXPECT_NE(logged.find("A password is given for the direct sign-in of demo@example.com"), std::string::npos);

  run.send_signal(SIGINT);
  EXPECT_EQ(run.wait().exit_code, 0) << run.err();
}

}  // namespace
}  // namespace quarn
