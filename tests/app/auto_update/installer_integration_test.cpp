// The hand-over with real processes: the real relauncher, the real updater program over its
// socket, and a fake of the service manager where a failure of it is the point. End to end, an
// offered release is downloaded from the loopback service, verified, installed by the updater, the
// client exits 0 and the relauncher starts the new build, which says its version.
#include "app/auto_update/installer.h"
#include "app/updater/updater_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/auto_update/updater_protocol.h"
#include "app/auto_update/updater_service_control.h"
#include "app/sync_app_notification.h"
#include "app/sync_app_restarter.h"
#include "app/sync_app_terminator.h"
#include "os/unique_fd.h"
#include "support/api_test_support.h"
#include "support/death_test_dir.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/thread_test_utils.h"
#include "support/update_packages.h"
#include "sync/preferences_manager.h"
#include "support/db_test_support.h"
#include "util/network/loopback_fixture.h"
#include "util/notification_center.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::built_program_path;
using test_support::processes_with_argument;

// A service manager whose answers the test sets.
class FakeServiceControl final : public UpdaterServiceControl {
 public:
  std::string_view state() override { return state_; }
  // The call is counted before anything can go wrong, and start_fails wins over start_runs. With
  // the defaults the state becomes RUNNING although nothing listens on the socket; with start_runs
  // false it stays as it was.
  void start() override {
    ++starts;
    if (start_fails) throw std::runtime_error("start refused");
    if (start_runs) state_ = UpdaterServiceState::RUNNING;
  }
  void stop() override {
    ++stops;
    state_ = UpdaterServiceState::STOPPED;
  }
  std::string_view state_ = UpdaterServiceState::STOPPED;
  bool start_runs = true;
  bool start_fails = false;
  int starts = 0;
  int stops = 0;
};

using test_support::read_file;

// A test writes a signed package, then either runs Installer with a fake or real service control,
// or sends the request to the updater itself. Installer and updater meet because both get the same
// socket and install root, below the test's own folder.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The folder must exist before write_package runs, since a file stream creates no folders.
    fs::create_directories(dir_.path() / "updates");
  }
  // The package of `version` in the update folder.
  std::string write_package(const std::string& version, const std::string& bytes) {
    // The name has the form under which the update check stores its packages. The stream is a
    // temporary, so the file is complete when the path is returned.
    const fs::path path = dir_.path() / "updates" / fmt::format("Quarn Sync - {}.zip", version);
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  InstallerOptions options(std::shared_ptr<UpdaterServiceControl> service) const {
    InstallerOptions o;
    o.service = std::move(service);
    o.socket_path = socket_.string();
    o.install_root = root_.string();
    // The marker travels in the restart arguments and so shows up on the relauncher's command
    // line, where processes_with_argument finds it. It is a path in this test's folder, so
    // relaunchers of other tests do not match.
    o.restart_command = RestartCommand{.relauncher = built_program_path(std::string(kRelauncherProgramName)),
                                       .program = "/nonexistent/quarn-sync",
                                       .arguments = {"--marker", marker_}};
    // The waits for the service are shortened, not skipped: the real updater needs a moment to listen.
    o.sleep = [](Seconds s) { std::this_thread::sleep_for(std::chrono::duration<double>(s.count() / 10)); };
    o.install_timeout = Seconds(60.0);
    return o;
  }
  // The control starts the built updater program with the socket and root that options() gives the
  // installer; if one side changed, the two would no longer meet.
  std::shared_ptr<UpdaterServiceControl> real_updater() const {
    return std::make_shared<SpawnedUpdaterControl>(built_program_path(std::string(kUpdaterProgramName)),
                                                   socket_.string(), root_.string());
  }
  // Failures are swallowed because there is often no updater to stop: after a case with a fake
  // service nothing listens on the socket.
  void stop_updater() const {
    try {
      UpdaterRequest stop;
      stop.type = "stop";
      send_updater_request(socket_.string(), stop, 5000ms);
    } catch (const std::exception&) {
    }
  }
  // The request of this process, running 4.0.8127, to install the signed package of `version`.
  UpdaterRequest updater_request(const std::string& version, const std::string& bytes) {
    UpdaterRequest r;
    r.package_path = write_package(version, bytes);
    // The signature is made for this version and these bytes together; a test that changes one of
    // them in the request has to sign again.
    r.signature_hex = test_support::sign_update_package(version, bytes);
    r.pid = ::getpid();
    r.expected_version = version;
    r.running_version = "4.0.8127";
    return r;
  }
  // The same package and signature as in updater_request, in the form Installer takes. The package
  // file is written anew at each call.
  InstallRequest request(const std::string& version, const std::string& bytes) {
    return InstallRequest{.package_path = write_package(version, bytes),
                          .signature = test_support::sign_update_package(version, bytes),
                          .expected_version = version,
                          .current_version = "4.0.8127",
                          .logs_directory = (dir_.path() / "logs").string()};
  }

  // The paths below are built from dir_, so it has to stay the first of these members.
  test_support::DeathTestDir dir_;
  fs::path root_ = dir_.path() / "install";
  fs::path socket_ = dir_.path() / "run" / "updater.sock";
  std::string marker_ = (dir_.path() / "marker").string();
  // Programs started by the test inherit the variable; it names the file in which a started test
  // build leaves its version and arguments.
  test_support::ScopedEnvironmentVariable started_{"QUARN_TEST_STARTED_FILE", (dir_.path() / "started").string()};
};

TEST_F(InstallerTest, EveryAbandonedHandOverEndsItsRelauncherAndAsksForNoShutdown) {
  // The callback holds its own share of the counter, so the counter lives as long as the
  // subscription does.
  auto shutdowns = std::make_shared<std::atomic<int>>(0);
  auto& center = NotificationCenter::get_shared_instance();
  const Subscription subscription = center.subscribe<RequestSyncShutdownNotification>(
      "test", [shutdowns](const RequestSyncShutdownNotification&) { ++*shutdowns; });
  const std::string good = test_support::make_test_build_package("quarn-sync", "4.1.0");
  // `service` is a factory, so a case's control is made when its turn comes and no state carries
  // over from the case before.
  struct Case {
    std::string what;
    std::function<std::shared_ptr<UpdaterServiceControl>()> service;
    std::string bytes;
    bool bad_signature = false;
  };
  // The cases fail at successive points: no service, one that stays stopped, a start that throws,
  // a service said to run with nobody on the socket, and last a real updater that answers with a
  // refusal.
  const std::vector<Case> cases = {
      {"no updater installed", [] {
         auto s = std::make_shared<FakeServiceControl>();
         s->state_ = UpdaterServiceState::NOT_INSTALLED;
         return s;
       }, good},
      {"an updater that never runs", [] {
         auto s = std::make_shared<FakeServiceControl>();
         s->start_runs = false;
         return s;
       }, good},
      {"a service manager that refuses", [] {
         auto s = std::make_shared<FakeServiceControl>();
         s->start_fails = true;
         return s;
       }, good},
      {"an updater said to run that does not listen", [] { return std::make_shared<FakeServiceControl>(); }, good},
      {"the real updater refusing a bad signature", [this] { return real_updater(); }, good, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallRequest r = request("4.1.0", c.bytes);
    // The signature alone is replaced after the request was built, so the package still holds its
    // program and the refusal is left to the updater.
    if (c.bad_signature) r.signature = std::string(128, '0');
    EXPECT_FALSE(Installer([] { return false; }, r, options(c.service())).launch());
    // A process takes a moment to disappear after it is told to end, so the test polls instead of
    // looking once.
    EXPECT_TRUE(testing::wait_until([&] { return processes_with_argument(marker_).empty(); }, 30s))
        << "the relauncher was ended";
    EXPECT_EQ(*shutdowns, 0);
    // `current` is the link to the installed version; without it nothing was installed.
    EXPECT_FALSE(fs::exists(root_ / "current"));
    stop_updater();
  }
  center.unsubscribe("test", subscription);
}

TEST_F(InstallerTest, APackageWithoutTheProgramOrWithAClimbingEntryStartsNoRelauncher) {
  // The third value is the entry's Unix mode in octal: 0100755 is an executable regular file,
  // 0120777 a symbolic link. In the last package the entry has the right name, but it is a link
  // whose text is /bin/sh.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no program", test_support::make_zip({{"bin/other", "x", 0100755}})},
      {"a zip-slip entry", test_support::make_zip({{"bin/quarn-sync", "x", 0100755}, {"../../evil", "x"}})},
      {"a link as the program", test_support::make_zip({{"bin/quarn-sync", "/bin/sh", 0120777}})},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto service = std::make_shared<FakeServiceControl>();
    EXPECT_FALSE(Installer([] { return true; }, request("4.1.0", bytes), options(service)).launch());
    // Zero starts means the package was turned down before the service manager was asked for
    // anything. No relauncher was started either, so the next line looks at once instead of
    // polling for one to end.
    EXPECT_EQ(service->starts, 0);
    EXPECT_TRUE(processes_with_argument(marker_).empty());
  }
}

TEST_F(InstallerTest, TheUpdaterRefusesAZipSlipPackageEvenWhenItIsSigned) {
  const std::string bytes = test_support::make_zip({{"bin/quarn-sync", "x", 0100755}, {"../escaped", "x"}});
  fs::create_directories(root_);
  // The service object is called directly, without process or socket, so the reply comes from
  // install() itself.
  UpdaterService updater({.socket_path = socket_.string(), .install_root = root_.string()});
  // The signature is valid for these bytes, which leaves the climbing entry as the reason for the
  // refusal.
  UpdaterRequest r = updater_request("4.1.0", bytes);
  const UpdaterReply reply = updater.install(r);
  EXPECT_FALSE(reply.installed);
  EXPECT_THAT(reply.error, ::testing::HasSubstr("climbs out"));
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(root_ / "current"));
  // Nor an older version than the one running, however well signed.
  const std::string old = test_support::make_test_build_package("quarn-sync", "4.0.1");
  // Path, signature and expected version change together, so the request is consistent in itself.
  // What remains is the age: 4.0.1 is below the running 4.0.8127, as 1 is less than 8127.
  r.package_path = write_package("4.0.1", old);
  r.signature_hex = test_support::sign_update_package("4.0.1", old);
  r.expected_version = "4.0.1";
  EXPECT_FALSE(updater.install(r).installed);
}

TEST_F(InstallerTest, TheUpdaterProgramServesPastASilentClientAndNeverReplacesTheInstalledVersion) {
  const auto updater = real_updater();
  updater->start();
  // Having called start() is not enough to connect; the test polls until the control reports the
  // updater as running.
  ASSERT_TRUE(quarn::testing::wait_until([&] { return updater->state() == UpdaterServiceState::RUNNING; }, 60s));
  // A client of the same user that connects and never says anything (gone before the updater is
  // told to stop, whatever the test found).
  os::UniqueFd silent(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  // The destructor runs however the test is left, also when an ASSERT returns early, so no updater
  // process stays behind. Locals are destroyed in reverse order, so `silent`, declared before, is
  // still there when it runs.
  struct AtTheEnd {
    std::function<void()> run;
    ~AtTheEnd() { run(); }
  } const stop_at_the_end{[&] {
    silent.reset();
    stop_updater();
  }};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The added byte takes the terminating null along; path and null have to fit into sun_path,
  // which keeps the test folder's path short.
  std::memcpy(address.sun_path, socket_.c_str(), socket_.string().size() + 1);
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::string bytes = test_support::make_test_build_package("quarn-sync", "4.1.0");
  UpdaterRequest r = updater_request("4.1.0", bytes);
  UpdaterReply first;
  // An updater held up by the silent client would let the 60 seconds run out, and the exception
  // would end the test here.
  ASSERT_NO_THROW(first = send_updater_request(socket_.string(), r, 60s)) << "the silent client holds the updater";
  ASSERT_TRUE(first.installed) << first.error;

  // The same version again, however well signed: the folder in use stays as it is.
  const fs::path in_use = root_ / "versions" / "4.1.0" / "in-use";
  std::ofstream(in_use) << "the running build's own file";
  UpdaterReply again;
  // The request is unchanged, and 4.1.0 is still above its running_version 4.0.8127, so the
  // refusal has to come from comparing with the installed version.
  ASSERT_NO_THROW(again = send_updater_request(socket_.string(), r, 60s));
  EXPECT_FALSE(again.installed);
  EXPECT_THAT(again.error, ::testing::HasSubstr("not newer than the installed one"));
  EXPECT_TRUE(fs::exists(in_use));
  // read_symlink gives the link's own text, so this also fixes that the link is relative to the
  // install root.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions/4.1.0"));
}

// The client runs in the child of a death test, since a successful hand-over ends its process; the
// parent then watches what the updater and the relauncher, which outlive the child, leave in the
// shared folder.
class EndToEndUpdateTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    // In this style GoogleTest starts the test program anew for the child and runs the test again
    // up to the EXPECT_EXIT, so SetUp runs there too and the child has its own loopback service.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LoopbackServiceTest::SetUp();
    configure_service_addresses();
  }
  // The client's side, in the death test's child: ends the process when the hand-over succeeds.
  void update_in_this_process() {
    PreferencesManager::reset_shared_instance();
    test_support::ScopedDBFileLocation location(DBFileKind::DATABASE_FILE, (dir.path() / "sync.db").string());
    const std::string bytes = test_support::make_test_build_package("quarn-sync", "4.1.0");
    service->set_releases({local_service::Release{
        "4.1.0", "linux64", service->add_download("quarn-sync-4.1.0.zip", bytes), test_support::sha1_hex_of(bytes),
        nlohmann::json{{"signature", test_support::sign_update_package("4.1.0", bytes)}}}});
    NetworkLayerOptions network_options;
    network_options.session = std::make_shared<QuarnSession>(session_options());
    network_options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    InstallerOptions installer_options;
    installer_options.service = std::make_shared<SpawnedUpdaterControl>(
        built_program_path(std::string(kUpdaterProgramName)), socket_.string(), root_.string());
    installer_options.socket_path = socket_.string();
    installer_options.install_root = root_.string();
    // This old path is not what gets started in the end: the test expects the started build to
    // report 4.1.0, with the arguments given here.
    installer_options.restart_command =
        RestartCommand{.relauncher = built_program_path(std::string(kRelauncherProgramName)),
                       .program = "/opt/old/bin/quarn-sync",
                       .arguments = {"--marker", marker_}};
    // The exit code tells the parent how far the child came: 0 is the orderly end through the
    // terminator, 11 a shutdown request that was not made for an update, 12 an update that
    // returned.
    NotificationCenter::get_shared_instance().subscribe<RequestSyncShutdownNotification>(
        "test", [](const RequestSyncShutdownNotification& request) {
          if (!request.due_to_auto_update()) ::_exit(11);
          SyncAppTerminator::terminate();
        });
    AutoUpdate auto_update([] { return true; },
                           {.session = std::make_shared<test_support::FixedToken>(token),
                            .network = std::make_shared<NetworkLayer>(network_options),
                            .updater_directory = (dir.path() / "autoupdate").string(),
                            .logs_directory = (dir.path() / "logs").string(),
                            .launch_installer = [&](const InstallRequest& r) {
                              // The result of launch() is not looked at: after a failed hand-over
                              // the update returns and the process ends with 12.
                              Installer([] { return true; }, r, installer_options).launch();
                            }});
    auto_update.synchronous_auto_update();
    ::_exit(12);  // the hand-over ended the process before
  }

  // Parent and child must get the same path from this folder, because the parent reads the files
  // that the child's programs write.
  test_support::DeathTestDir shared_;
  fs::path root_ = shared_.path() / "install";
  fs::path socket_ = shared_.path() / "run" / "updater.sock";
  std::string marker_ = (shared_.path() / "marker").string();
  fs::path started_file_ = shared_.path() / "started";
  test_support::ScopedEnvironmentVariable started_{"QUARN_TEST_STARTED_FILE", started_file_.string()};
};

TEST_F(EndToEndUpdateTest, AnOfferedReleaseIsVerifiedHandedOverAndTheRelauncherStartsTheNewBuild) {
  EXPECT_EXIT(update_in_this_process(), ::testing::ExitedWithCode(0), "");
  // The newline ends the line the new build writes, so waiting for it avoids comparing a file that
  // is still being written.
  ASSERT_TRUE(testing::wait_until([&] { return read_file(started_file_).find('\n') != std::string::npos; }, 120s))
      << read_file(started_file_);
  // The line is the version followed by the restart arguments, which shows that the relauncher
  // passed them on to the new build.
  EXPECT_EQ(read_file(started_file_), "4.1.0 --marker " + marker_ + "\n");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions/4.1.0"));
  UpdaterRequest stop;
  stop.type = "stop";
  // The updater outlives the client, so it is stopped here; in contrast to stop_updater() above, a
  // failure counts, as the updater must still be listening.
  EXPECT_NO_THROW(send_updater_request(socket_.string(), stop, 5000ms));
}

}  // namespace
}  // namespace quarn
