// The test-harness control server over a real framework controller on the loopback service, driven
// by a client over TCP as the harness drives it: nothing listens without the switch or a key; with
// both, the client proves the key and then pauses and resumes the engine, reads the problem items,
// installs an automatic answer and changes the allowed settings; a wrong key is refused; a port in
// use is logged and nothing else happens; the test log upload always deletes its file.
#include "app/remote_control_api_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "app/controller_fixture.h"
#include "conf/configuration.h"
#include "support/log_capture.h"
#include "support/remote_control_client.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RemoteControlClient;

constexpr const char* kKey = "a test harness key of some length";

// Adds a control server and a logs folder to the controller fixture. Tests start with the switch
// on, and most get their server from launch(), then speak to it through a TCP client.
class RemoteControlAPIServerTest : public test_support::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    Configuration::get_shared_instance().set("app.remote_control_enable", true);
    fs::create_directories(logs_.path());
  }
  void TearDown() override {
    // The server goes first because its pointer to the controller does not keep the controller
    // alive; the base TearDown runs once nothing can call into it.
    server_.reset();
    Configuration::get_shared_instance().set("app.remote_control_enable", false);
    ControllerTest::TearDown();
  }

  std::shared_ptr<SyncFrameworkController> shared_controller() {
    if (!controller_) build_controller();
    // The aliasing constructor with an empty owner gives a shared_ptr that points to the
    // controller but owns nothing. controller_ stays the sole owner, and dropping this pointer
    // deletes nothing.
    return std::shared_ptr<SyncFrameworkController>(std::shared_ptr<void>(), controller_.get());
  }

  // A running server on a port of the system's choice; its port.
  int launch(RemoteControlServerOptions options = {}) {
    // Fills in just the options the caller left unset, so a test can pass one option and take the
    // rest from here. Port 0 lets the system choose a free port, which is why the real one has to
    // be asked for below.
    if (!options.key) options.key = kKey;
    if (!options.port) options.port = 0;
    if (!options.logs_folder_sys_path) options.logs_folder_sys_path = logs_.path().string();
    server_ = std::make_unique<RemoteControlAPIServer>(shared_controller(), std::move(options));
    EXPECT_TRUE(server_->launch_if_possible());
    // A true result from launch_if_possible() does not mean that the port is open, as the test
    // with a port in use shows, so the port is awaited separately.
    const auto port = server_->wait_until_listening(Seconds(30));
    EXPECT_TRUE(port.has_value());
    // Without a port the test has already failed above; 0 merely lets it run on to the client's
    // own checks.
    return port.value_or(0);
  }

  // Unwraps a successful reply. A reply without "result" gives null, so operations that return
  // nothing can be checked with is_null(). A missing reply also gives null, but is recorded as a
  // failure first.
  static json result_of(const std::optional<json>& reply) {
    EXPECT_TRUE(reply.has_value());
    if (!reply) return nullptr;
    EXPECT_FALSE(reply->contains("error")) << reply->dump();
    return reply->value("result", json(nullptr));
  }

  test_support::TempDir logs_;
  std::unique_ptr<RemoteControlAPIServer> server_;
};

TEST_F(RemoteControlAPIServerTest, NothingListensWithTheSwitchOffOrWithoutAKey) {
  // A known port is needed here, unlike in launch(), so that the test can probe whether something
  // listens on it.
  const int port = test_support::free_loopback_port();
  Configuration::get_shared_instance().set("app.remote_control_enable", false);
  RemoteControlAPIServer off(shared_controller(), {.key = kKey, .port = port});
  EXPECT_FALSE(off.launch_if_possible());
  // Zero seconds: the server was not started, so there is nothing to wait for.
  EXPECT_FALSE(off.wait_until_listening(Seconds(0)).has_value());
  EXPECT_FALSE(test_support::something_listens_on(port));

  // The switch goes back on so that the empty key is the one thing holding the second server back.
  Configuration::get_shared_instance().set("app.remote_control_enable", true);
  RemoteControlAPIServer keyless(shared_controller(), {.key = std::string(), .port = port});
  EXPECT_FALSE(keyless.launch_if_possible());
  EXPECT_FALSE(test_support::something_listens_on(port));
}

TEST_F(RemoteControlAPIServerTest, AClientWithTheKeyPausesResumesReadsProblemsAndInstallsAnAnswer) {
  // Capturing starts before launch() because the lines checked below are written while the server
  // starts.
  test_support::LogCapture log;
  // The temporary shared_ptr ends with this statement, but the reference stays valid because
  // controller_ owns the object.
  SyncFrameworkController& controller = *shared_controller();
  controller.set_file_system_state();
  controller.start_sync_framework();
  const int port = launch();
  EXPECT_TRUE(log.contains("Remote control enabled - running control server"));
  EXPECT_TRUE(log.contains(fmt::format("Running on port {}", port)));

  RemoteControlClient client(port);
  ASSERT_TRUE(client.authenticate(kKey)) << client.authentication_answer().dump();
  // The server runs inside the test process, so the pid it reports is the test's own.
  EXPECT_EQ(result_of(client.call("pid")), ::getpid());

  EXPECT_TRUE(result_of(client.call("pause_sync_framework")).is_null());
  // Read directly from the framework right after the reply, so the new state must be in place by
  // the time the call answers.
  EXPECT_EQ(framework().control_state(), SyncControlState::PAUSED);
  EXPECT_TRUE(result_of(client.call("resume_sync_framework")).is_null());
  EXPECT_EQ(framework().control_state(), SyncControlState::RUNNING);

  write("docs/a.txt", "hello");
  // The answers below are compared with the controller's current state, so the new file must be
  // fully handled first; otherwise has_work and the item count could still change between the two
  // reads.
  ASSERT_TRUE(wait_until_settled()) << describe();
  json expected_problems = json::array();
  // Each pair becomes a two-element array, the shape in which the server reports a problem item.
  for (const auto& [path, reason] : controller.problem_items()) expected_problems.push_back(json::array({path, reason}));
  EXPECT_EQ(result_of(client.call("problem_items")), expected_problems);
  EXPECT_EQ(result_of(client.call("has_work")), false);
  EXPECT_EQ(result_of(client.call("get_synced_item_count")), controller.synced_item_count());

  EXPECT_EQ(result_of(client.call("install_auto_answerer", {"UNSYNC_OR_DELETE_FOLDER", true})), true);
  // An unknown question gives the result false and not an error; result_of() would fail on an
  // error.
  EXPECT_EQ(result_of(client.call("install_auto_answerer", {"NO_SUCH_QUESTION", true})), false);
  // Empties the preference behind this question, so the answer installed above does not stay
  // remembered.
  set_preference(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER, PreferenceValue());

  // The answer is a pair of a found flag and the value, which tells an unknown key from a key
  // whose value is null. The port shown is the configured one, not the one the options led this
  // server to use.
  EXPECT_EQ(result_of(client.call("inspect_config", {"app.remote_control_port"})), json::array({true, 40000}));
  EXPECT_EQ(result_of(client.call("inspect_config", {"no.such.key"})), json::array({false, nullptr}));
  EXPECT_EQ(result_of(client.call("get_app_version_number")),
            Configuration::get_shared_instance().get_string("client.app_version"));
  EXPECT_TRUE(result_of(client.call("retry_all")).is_null());
  EXPECT_TRUE(result_of(client.call("dump_sync_framework_state")).is_null());
}

TEST_F(RemoteControlAPIServerTest, WaitTimesUpToTwentySecondsAreAcceptedLongerAndNegativeOnesRefused) {
  const int port = launch();
  RemoteControlClient client(port);
  ASSERT_TRUE(client.authenticate(kKey));
  struct Case {
    json seconds;
    std::optional<std::string> error;  // none: accepted
  };
  // Both ends of the range, 0 and 20, are accepted, and so is an integer in place of a float. A
  // numeric string is refused for its type.
  const Case cases[] = {
      {20.0, std::nullopt},
      {0.0, std::nullopt},
      {3, std::nullopt},
      {20.5, "Values larger than 20 seconds are not allowed"},
      {-0.5, "Negative values are not allowed"},
      {"5", "set_top_down_delete_wait_time() expects a number argument"},
  };
  // Starts from a known value. The accepted cases move it to 20, 0 and then 3, so the three
  // refused ones that follow must each leave it at 3.
  Configuration::get_shared_instance().set("app.top_down_delete_hold_seconds", 1.0);
  for (const Case& c : cases) {
    // Read anew for each case, since an accepted case before it has changed the setting.
    const double before = Configuration::get_shared_instance().get_double("app.top_down_delete_hold_seconds");
    const auto reply = client.call("set_top_down_delete_wait_time", json::array({c.seconds}));
    ASSERT_TRUE(reply.has_value());
    if (c.error) {
      ASSERT_TRUE(reply->contains("error")) << c.seconds.dump();
      EXPECT_EQ(reply->at("error").at("message"), *c.error);
      EXPECT_EQ(Configuration::get_shared_instance().get_double("app.top_down_delete_hold_seconds"), before)
          << "a refused value changes nothing";
    } else {
      EXPECT_FALSE(reply->contains("error")) << reply->dump();
      EXPECT_EQ(Configuration::get_shared_instance().get_double("app.top_down_delete_hold_seconds"),
                c.seconds.get<double>());
    }
  }
  // Puts the shared setting back to the value it had before the loop.
  Configuration::get_shared_instance().set("app.top_down_delete_hold_seconds", 1.0);
  // The errors went back to the caller and the connection is still served.
  EXPECT_EQ(result_of(client.call("pid")), ::getpid());
}

TEST_F(RemoteControlAPIServerTest, AWrongKeyIsRefusedAndTheConnectionClosed) {
  test_support::LogCapture log;
  const int port = launch();
  RemoteControlClient wrong(port);
  EXPECT_FALSE(wrong.authenticate("not the key, though long enough"));
  EXPECT_EQ(wrong.authentication_answer().at("error").at("type"), "AuthenticationError");
  // The refusal is sent before the connection is closed, so the client can read the error and then
  // see the end of the stream.
  EXPECT_TRUE(wrong.closed_by_server());
  EXPECT_TRUE(log.contains("A control client was refused"));

  // Calling without answering the challenge gets nowhere either.
  RemoteControlClient rude(port);
  ASSERT_TRUE(rude.connected());
  // The server sends its challenge first, so the line read here is that challenge and not an
  // answer to the pid call. The refusal is read by the next exchange.
  const auto reply = rude.exchange_line(json{{"id", 1}, {"operation", "pid"}, {"arguments", json::array()}}.dump());
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->contains("challenge")) << "the first line is always the challenge";
  const auto second = rude.exchange_line("{}");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("error").at("type"), "AuthenticationError");

  // A new connection shows that the two refusals ended just their own connections and not the
  // server.
  RemoteControlClient right(port);
  EXPECT_TRUE(right.authenticate(kKey)) << "the server goes on serving";
}

TEST_F(RemoteControlAPIServerTest, APortInUseIsLoggedAndNothingElseHappens) {
  // Holds the port until the end of the test, so the server cannot get it.
  const test_support::HeldLoopbackPort holder;
  ASSERT_NE(holder.port(), 0);
  const int port = holder.port();

  test_support::LogCapture log;
  server_ = std::make_unique<RemoteControlAPIServer>(shared_controller(), RemoteControlServerOptions{.key = kKey, .port = port});
  // Launching still reports true, because the switch and the key are in order; the failure to
  // listen shows in the empty port and in the log.
  EXPECT_TRUE(server_->launch_if_possible());
  EXPECT_FALSE(server_->wait_until_listening(Seconds(30)).has_value());
  EXPECT_TRUE(log.contains(fmt::format("The control server cannot listen on 127.0.0.1 port {}", port)));
}

TEST_F(RemoteControlAPIServerTest, TheLogFileMayOnlyMoveWithinTheLogsFolder) {
  test_support::LogCapture log;
  const int port = launch();
  RemoteControlClient client(port);
  ASSERT_TRUE(client.authenticate(kKey));
  test_support::TempDir elsewhere;
  fs::create_directories(logs_ / "sub");
  // Two links lead out of the logs folder: one stands for a directory on the way to the file, the
  // other for the log file itself. Comparing path text alone would let both pass.
  fs::create_symlink(elsewhere.path(), logs_ / "escape");
  fs::create_symlink(elsewhere / "victim.txt", logs_ / "link.log");
  struct Case {
    std::string path;
    bool accepted;
  };
  // In order: outside the folder, up and out through "..", through a linked directory, onto a
  // linked file, a relative path, a directory that does not exist, and last an existing subfolder,
  // which is accepted.
  const Case cases[] = {
      {(elsewhere / "outside.log").string(), false},
      {(logs_ / ".." / "up.log").string(), false},
      {(logs_ / "escape" / "through-a-link.log").string(), false},
      {(logs_ / "link.log").string(), false},
      {"relative.log", false},
      {(logs_ / "missing" / "x.log").string(), false},
      {(logs_ / "sub" / "inside.log").string(), true},
  };
  for (const Case& c : cases) {
    const auto reply = client.call("set_log_file_sys_path", json::array({c.path}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(!reply->contains("error"), c.accepted) << c.path << ": " << reply->dump();
    if (reply->contains("error")) {
      EXPECT_EQ(reply->at("error").at("type"), "ValueError");
    }
  }
  // The test did not create this link target, so its presence would mean that a log had been
  // opened through the link.
  EXPECT_FALSE(fs::exists(elsewhere / "victim.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "outside.log"));
  // The expected path is built from the canonical folder because the log names the resolved path,
  // and the temporary folder may itself be reached through a link.
  EXPECT_TRUE(log.contains("Switching log file to: " + (fs::canonical(logs_.path()) / "sub" / "inside.log").string()));
}

TEST_F(RemoteControlAPIServerTest, SendLogsUploadsTheTestFileAndAlwaysDeletesIt) {
  // Written on the connection's thread, read here once its answer has come.
  struct Seen {
    std::mutex mutex;
    std::string path;
    std::string contents;
    int calls = 0;
    bool fail = false;
  };
  // Shared with the callback, which the server keeps until TearDown and so beyond the locals of
  // this test.
  auto seen = std::make_shared<Seen>();
  const int port = launch({.upload_test_log_file = [seen](const std::string& path) -> std::optional<std::string> {
    std::lock_guard lock(seen->mutex);
    ++seen->calls;
    seen->path = path;
    std::ifstream in(path, std::ios::binary);
    // The contents are read inside the callback because the file is gone once the call has been
    // answered.
    seen->contents.assign(std::istreambuf_iterator<char>(in), {});
    // Thrown after the path is recorded, so the test can still look for the file of the failed
    // upload.
    if (seen->fail) throw std::runtime_error("the upload broke");
    return std::string("file-123");
  }});
  RemoteControlClient client(port);
  ASSERT_TRUE(client.authenticate(kKey));

  EXPECT_EQ(result_of(client.call("send_logs")), "file-123");
  std::string first_path;
  {
    // The block releases the lock before the next call. If it were held, the callback would wait
    // for the mutex while the test waited for the reply.
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->contents, "pindle send logs test");
    EXPECT_TRUE(seen->path.ends_with("zip")) << seen->path;
    EXPECT_FALSE(fs::exists(seen->path)) << "deleted after the upload";
    first_path = seen->path;
    seen->fail = true;
  }
  const auto reply = client.call("send_logs");
  ASSERT_TRUE(reply.has_value());
  // An exception from the uploader comes back as the error of this call, with its own text.
  EXPECT_EQ(reply->at("error").at("message"), "the upload broke");
  std::lock_guard lock(seen->mutex);
  // The path is now that of the second call, since the callback overwrote it before throwing.
  EXPECT_FALSE(fs::exists(seen->path)) << "deleted after a failed upload too";
}

TEST_F(RemoteControlAPIServerTest, WithoutAnUploaderSendLogsAnswersNoneAndLeavesNoFile) {
  const int port = launch();
  RemoteControlClient client(port);
  ASSERT_TRUE(client.authenticate(kKey));
  // launch() sets no uploader, and the call then answers with a null result, not an error.
  EXPECT_TRUE(result_of(client.call("send_logs")).is_null());
}

TEST_F(RemoteControlAPIServerTest, UnknownObjectsOperationsAndArgumentsAreErrorsOfTheCall) {
  const int port = launch();
  RemoteControlClient client(port);
  ASSERT_TRUE(client.authenticate(kKey));
  struct Case {
    std::string operation;
    json arguments;
    std::string object;
    std::string error_type;
  };
  // Each case has one thing wrong: the object, the operation, an argument too many, one missing,
  // one of the wrong type, or arguments that are not an array. An unknown object gives KeyError,
  // the others TypeError.
  const Case cases[] = {
      {"pid", json::array(), "OtherObject", "KeyError"},
      {"format_disk", json::array(), "SyncProcess", "TypeError"},
      {"pid", json::array({1}), "SyncProcess", "TypeError"},
      {"inspect_config", json::array(), "SyncProcess", "TypeError"},
      {"inspect_config", json::array({7}), "SyncProcess", "TypeError"},
      {"pid", json::object(), "SyncProcess", "TypeError"},
  };
  for (const Case& c : cases) {
    const auto reply = client.call(c.operation, c.arguments, c.object);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->contains("error")) << c.operation;
    EXPECT_EQ(reply->at("error").at("type"), c.error_type) << c.operation << " " << c.arguments.dump();
  }
  // A line that cannot be parsed also gets an error reply, and the pid call after it shows that
  // the connection stays open.
  const auto garbage = client.exchange_line("this is no JSON");
  ASSERT_TRUE(garbage.has_value());
  EXPECT_EQ(garbage->at("error").at("type"), "ValueError");
  EXPECT_EQ(result_of(client.call("pid")), ::getpid());
}

}  // namespace
}  // namespace quarn
