// The server API facade against the loopback service over real HTTPS: the request of every
// operation in both run modes, the bucket and deadline each uses, the upload protocol with its
// preflight, and the results of answers that failed or never came.
#include "sync/core/quarn_server_api/quarn_server_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "support/api_test_support.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "support/scoped_environment_variable.h"
#include "util/app_metric_sink.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"
#include "util/sync_app_status_notification.h"
#include "util/time_utils.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using local_service::LoggedRequest;
using local_service::TransportFault;
using test_support::content_of;
using test_support::LogCapture;
using test_support::NotificationRecorder;
using Reason = SyncFailureReason;

// Also the size at which an upload starts to be preflighted: kMiB - 1 bytes go straight up, kMiB
// bytes are preflighted first.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Keeps events marked for remote logging apart from events recorded, because the facade marks its
// event when it is made but records it when the error really happens. Both lists are guarded, and
// the getters return copies, so a test can read them without holding the lock.
class RecordingAnalytics final : public AnalyticsEventRecorder {
 public:
  void mark_event_for_remote_logging(std::string_view identifier) override {
    std::lock_guard lock(mutex_);
    marked_.emplace_back(identifier);
  }
  void record_event(std::string_view identifier) override {
    std::lock_guard lock(mutex_);
    recorded_.emplace_back(identifier);
  }
  std::vector<std::string> marked() const {
    std::lock_guard lock(mutex_);
    return marked_;
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> marked_;
  std::vector<std::string> recorded_;
};

class RecordingMetrics final : public AppMetricSink {
 public:
  void record_app_metric(const AppMetric& metric) override {
    std::lock_guard lock(mutex_);
    metrics_.push_back(metric);
  }
  // The sink is set for the whole process, so metrics of other modules may arrive here too and are
  // filtered out. The order of arrival is kept, which lets a test take [0] as its first call.
  std::vector<AppMetric> of_module(const std::string& module) const {
    std::lock_guard lock(mutex_);
    std::vector<AppMetric> found;
    for (const auto& m : metrics_) {
      if (m.module == module) found.push_back(m);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AppMetric> metrics_;
};

std::string read_all(ReadableStream& stream) {
  std::string data;
  char buffer[4096];
  // Both a read without a value and a read of 0 bytes end the loop. Just the *n bytes of this read
  // are appended, because the rest of the buffer may still hold bytes of an earlier one.
  while (auto n = stream.read(buffer)) {
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  return data;
}

// Counts messages and not occurrences: a message that contains the text twice counts once.
std::size_t count_containing(const LogCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& message : capture.messages()) {
    if (message.find(text) != std::string::npos) ++n;
  }
  return n;
}

SyncAppStatusNotification status_notification(std::string_view status) {
  SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
  // LOGGED_OUT is cleared before the wanted flag is set. In this order a call with LOGGED_OUT
  // itself would still end with that flag on.
  detail.set_flag(SyncAppStatusValue::LOGGED_OUT, false);
  detail.set_flag(status, true);
  return SyncAppStatusNotification(detail, status);
}

// Gives each test a loopback service, a network layer on a fake clock and facades made by
// make_api. What a facade does is seen from two sides: the requests the service logged, and the
// callbacks, analytics and metrics recorded here.
class QuarnServerAPITest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the service's port and its user ids are needed below.
    LoopbackServiceTest::SetUp();
    configure_service_addresses();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    // Waiting for a bucket is measured on this clock, so a test can let a call wait for 3599
    // seconds without spending them. The constant random value makes the backoff times repeatable.
    options.clock = clock;
    options.random = [] { return 0.5; };
    // Names the loopback service, address and port together, as a host that may receive the bearer
    // token.
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    network = std::make_shared<NetworkLayer>(options);
    alice = service->user_id("alice@example.com");
    set_app_metric_sink(metrics);
  }
  void TearDown() override {
    // The facades call back into this fixture and use its network, so they are destroyed before
    // the base class takes the service down. The sink is process-wide and would otherwise carry
    // over into the next test.
    set_app_metric_sink(nullptr);
    apis_.clear();
    LoopbackServiceTest::TearDown();
  }

  // The facade lives in apis_ until TearDown. Holding it by unique_ptr keeps earlier references
  // valid when a second call makes the vector grow. The address of `mode` is passed on, so the
  // argument has to outlive the facade, as the shared gen4() and drive() objects do.
  QuarnServerAPI& make_api(const QuarnServerAPIMode& mode = QuarnServerAPIMode::gen4(), bool force = false) {
    apis_.push_back(std::make_unique<QuarnServerAPI>(
        [this] { network_down_calls.fetch_add(1); },
        [this](const std::string& token_used) {
          // The callback may run on whatever thread makes the request, so the list is guarded.
          std::lock_guard lock(mutex_);
          failed_tokens_.push_back(token_used);
        },
        force,
        QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(token),
                              .network = network,
                              .mode = &mode,
                              .analytics = analytics}));
    return *apis_.back();
  }
  std::vector<std::string> failed_tokens() const {
    std::lock_guard lock(mutex_);
    return failed_tokens_;
  }
  std::vector<LoggedRequest> logged() const { return service->requests(); }
  // The facade pings the service by itself after a connection error. Leaving /ping out makes the
  // counts cover the requests of the operations alone.
  std::vector<LoggedRequest> logged_api() const {
    std::vector<LoggedRequest> found;
    for (auto& r : service->requests()) {
      if (r.path != "/ping") found.push_back(r);
    }
    return found;
  }
  std::string id_of(const nlohmann::json& item) const { return item["id"].get<std::string>(); }
  // The facade handles ids as text, the service's own functions take numbers.
  local_service::Id numeric(const std::string& id) const { return std::stoll(id); }
  // Closes the bucket as if a backoff of this many seconds had been suggested for it. open_bucket
  // undoes this by reporting a success.
  void close_bucket(std::string_view bucket, double seconds) {
    network->backoff_controller().backoff().update_with_suggested_backoff_time(bucket, seconds);
  }
  void open_bucket(std::string_view bucket) { network->backoff_controller().backoff().mark_operation_succeeded(bucket); }
  int add_fault(FaultRule rule) { return service->add_fault(std::move(rule)); }
  // Until removed: the HTTP client may retry a request once on a kept-alive connection that closed.
  static FaultRule reset_connection(std::string method, std::string path) {
    FaultRule rule;
    // -1 keeps the rule in force until remove_fault. A rule that fired once could be hidden by the
    // client's own second attempt, and the call would then succeed.
    rule.times = -1;
    rule.method = std::move(method);
    rule.path = std::move(path);
    rule.transport.drop = TransportFault::Drop::before_response;
    return rule;
  }
  // `times` stays at its default, which one matching request uses up. Tests rely on this: the next
  // call to the same address gets the service's real answer.
  static FaultRule answer(std::string method, std::string path, unsigned status, std::string body) {
    FaultRule rule;
    rule.method = std::move(method);
    rule.path = std::move(path);
    rule.status = status;
    rule.body = std::move(body);
    rule.content_type = "application/json";
    return rule;
  }

  // Created with the fixture object, because SetUp already hands it to the network layer.
  std::shared_ptr<test_support::FakeBackoffClock> clock = std::make_shared<test_support::FakeBackoffClock>();
  std::shared_ptr<NetworkLayer> network;
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::atomic<int> network_down_calls{0};
  local_service::Id alice = 0;

 private:
  std::vector<std::unique_ptr<QuarnServerAPI>> apis_;
  mutable std::mutex mutex_;
  std::vector<std::string> failed_tokens_;
};

// ---- requests

struct Golden {
  // One row describes the request expected from one operation. The same row serves both modes, and
  // the drive fields state just the differences.
  std::string name;
  std::function<void(QuarnServerAPI&)> call;
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string gen4_sync_header;  // "QuarnSync" in the mirror mode; "" = absent (never sent in the drive mode)
  std::string if_match;          // "" = absent
  nlohmann::json body = nullptr;  // JSON bodies; null = no body; "multipart" = not compared
  // Empty here and null below mean "the same as in the mirror mode", so a row cannot ask for an
  // empty query in the drive mode alone.
  std::map<std::string, std::string> drive_query = {};  // where the drive mode's query differs
  nlohmann::json drive_body = nullptr;                  // where the drive mode's body differs
};

TEST_F(QuarnServerAPITest, EveryOperationSendsItsRequestInBothModes) {
  // The items are made through the service directly, so that the ids exist. Results are ignored
  // throughout: in the second mode some calls meet what the first left behind, such as the folder
  // "New", and just the request sent is compared.
  const std::string folder = id_of(service->create_folder(alice, 0, "Folder"));
  const std::string target = id_of(service->create_folder(alice, 0, "Target"));
  const std::string doomed = id_of(service->create_folder(alice, 0, "Doomed"));
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "hello"));
  // Written without spaces because the QuarnSync header is compared as text, character by
  // character.
  const std::string S = R"(["synced","partially_synced"])";
  // Built outside the table because inside its lambdas `api` is the facade, which hides the
  // fixture's function of that name.
  const std::string gat_url = api("folders/0/items?view=subfolder_sync_forked_tree&marker=m2");
  const std::string version_platform(VersionPlatform::of_this_process());
  // The header lists the sync states an item must be in for the change to go through. Moving to
  // another parent names the destination as well; renaming in place passes NotChanged for the
  // parent, so the destination disappears from both header and body. Locking sends an object under
  // "lock", unlocking sends null.
  const std::vector<Golden> table = {
      {"create_folder", [&](auto& api) { api.create_folder("0", "New"); }, "POST", "/2.0/folders", {},
       R"({"destination_sync_state":)" + S + "}", "",
       {{"name", "New"}, {"parent", {{"id", "0"}}}, {"sync_state", "synced"}}, {},
       {{"name", "New"}, {"parent", {{"id", "0"}}}}},
      {"move_folder to another parent", [&](auto& api) { api.move_folder(folder, target, NotChanged, "etag-1"); },
       "PUT", "/2.0/folders/" + folder, {},
       R"({"destination_sync_state":)" + S + R"(,"target_sync_state":)" + S + "}", "etag-1",
       {{"parent", {{"id", target}}}}},
      {"move_folder renamed in place", [&](auto& api) { api.move_folder(folder, NotChanged, "Renamed", std::nullopt); },
       "PUT", "/2.0/folders/" + folder, {}, R"({"target_sync_state":)" + S + "}", "", {{"name", "Renamed"}}},
      {"sync_folder", [&](auto& api) { api.sync_folder(folder); }, "PUT", "/2.0/folders/" + folder, {}, "", "",
       {{"sync_state", "synced"}}},
      {"unsync_folder", [&](auto& api) { api.unsync_folder(folder); }, "PUT", "/2.0/folders/" + folder, {},
       R"({"target_sync_state":)" + S + "}", "", {{"sync_state", "not_synced"}}},
      {"get_app_settings", [&](auto& api) { api.get_app_settings(); }, "GET", "/2.0/apps/me/settings"},
      {"get_folder_collaborations", [&](auto& api) { api.get_folder_collaborations(folder, {"id"}); }, "GET",
       "/2.0/folders/" + folder + "/collaborations", {{"fields", "id"}}},
      {"get_folder_info", [&](auto& api) { api.get_folder_info(folder, false, {"name", "etag"}); }, "GET",
       "/2.0/folders/" + folder, {{"fields", "name,etag"}}},
      {"get_folder_info of the children", [&](auto& api) { api.get_folder_info(folder, true, {"name"}); }, "GET",
       "/2.0/folders/" + folder + "/items", {{"fields", "name"}, {"limit", "1000"}}},
      {"get_folder_info of the children from an offset", [&](auto& api) { api.get_folder_info(folder, true, {"name"}, 1000); },
       "GET", "/2.0/folders/" + folder + "/items", {{"fields", "name"}, {"limit", "1000"}, {"offset", "1000"}}},
      {"delete_collab", [&](auto& api) { api.delete_collab("77"); }, "DELETE", "/2.0/collaborations/77"},
      {"get_all_items", [&](auto& api) { api.get_all_items("0"); }, "GET", "/2.0/folders/0/items",
       {{"view", "subfolder_sync_forked_tree"}}},
      {"get_gat_result_from_an_url",
       [&](auto& api) { api.get_gat_result_from_an_url(gat_url); },
       "GET", "/2.0/folders/0/items", {{"view", "subfolder_sync_forked_tree"}, {"marker", "m2"}}},
      {"create_shared_link_on_folder", [&](auto& api) { api.create_shared_link_on_folder(folder); }, "PUT",
       "/2.0/folders/" + folder, {}, "", "", {{"shared_link", nlohmann::json::object()}}},
      {"create_shared_link_on_file", [&](auto& api) { api.create_shared_link_on_file(file); }, "PUT",
       "/2.0/files/" + file, {}, R"({"parent_sync_state":)" + S + "}", "", {{"shared_link", nlohmann::json::object()}}},
      {"lock_file", [&](auto& api) { api.lock_file(file); }, "PUT", "/2.0/files/" + file, {{"fields", "lock"}}, "", "",
       {{"lock", {{"", ""}}}}},
      {"lock_file unlocking", [&](auto& api) { api.lock_file(file, false); }, "PUT", "/2.0/files/" + file,
       {{"fields", "lock"}}, "", "", {{"lock", nullptr}}},
      {"move_file to another parent", [&](auto& api) { api.move_file(file, target, "b.txt", "etag-2"); }, "PUT",
       "/2.0/files/" + file, {}, R"({"destination_sync_state":)" + S + R"(,"parent_sync_state":)" + S + "}", "etag-2",
       {{"name", "b.txt"}, {"parent", {{"id", target}}}}},
      {"move_file renamed in place", [&](auto& api) { api.move_file(file, NotChanged, "c.txt", std::nullopt); }, "PUT",
       "/2.0/files/" + file, {}, R"({"parent_sync_state":)" + S + "}", "", {{"name", "c.txt"}}},
      {"get_file_info", [&](auto& api) { api.get_file_info(file, {"sha1"}); }, "GET", "/2.0/files/" + file,
       {{"fields", "sha1"}}},
      {"download", [&](auto& api) { api.download(file); }, "GET", "/2.0/files/" + file + "/content"},
      {"download of a version", [&](auto& api) { api.download(file, "12"); }, "GET", "/2.0/files/" + file + "/content",
       {{"version", "12"}}},
      {"upload_new_file", [&](auto& api) { api.upload_new_file("0", "n.txt", content_of("new"), 1.0, 2.0); }, "POST",
       "/api/2.0/files/content", {}, R"({"destination_sync_state":)" + S + "}", "", "multipart"},
      {"upload_overwrite_file",
       [&](auto& api) { api.upload_overwrite_file(file, content_of("v2"), "sha-old", "c.txt", false, 2.0); }, "POST",
       "/api/2.0/files/" + file + "/content", {}, R"({"parent_sync_state":)" + S + "}", "sha-old", "multipart"},
      {"delete_file", [&](auto& api) { api.delete_file("998"); }, "DELETE", "/2.0/files/998", {},
       R"({"parent_sync_state":)" + S + "}"},
      {"delete_file with its checksum", [&](auto& api) { api.delete_file("998", "sha-1"); }, "DELETE", "/2.0/files/998",
       {}, R"({"parent_sync_state":)" + S + "}", "sha-1"},
      {"delete_folder", [&](auto& api) { api.delete_folder(doomed); }, "DELETE", "/2.0/folders/" + doomed,
       {{"recursive", "true"}}, R"({"target_sync_state":)" + S + "}"},
      {"get_current_user", [&](auto& api) { api.get_current_user(); }, "GET", "/2.0/users/me",
       {{"fields", "id,name,login,enterprise,hostname"}}},
      {"get_group_memberships_for_current_user", [&](auto& api) { api.get_group_memberships_for_current_user({"id"}); },
       "GET", "/2.0/users/me/memberships", {{"fields", "id"}}},
      {"get_events", [&](auto& api) { api.get_events("5", 50); }, "GET", "/2.0/events",
       {{"stream_position", "5"}, {"stream_type", "sync"}, {"limit", "50"}}, "", "", nullptr,
       {{"stream_position", "5"}, {"stream_type", "all"}, {"limit", "50"}}},
      {"get_realtime_server", [&](auto& api) { api.get_realtime_server(); }, "OPTIONS", "/2.0/events",
       {{"stream_type", "sync"}}, "", "", nullptr, {{"stream_type", "all"}}},
      {"get_next_app_version", [&](auto& api) { api.get_next_app_version("4.0.0"); }, "GET", "/2.0/apps/me/versions",
       {{"version_after", "4.0.0"}, {"platform", version_platform}}},
  };
  for (const QuarnServerAPIMode* mode : {&QuarnServerAPIMode::gen4(), &QuarnServerAPIMode::drive()}) {
    // Each mode is one shared object, so comparing addresses is enough to tell them apart.
    const bool gen4 = mode == &QuarnServerAPIMode::gen4();
    QuarnServerAPI& api = make_api(*mode);
    for (const auto& g : table) {
      SCOPED_TRACE(fmt::format("{} in {}", g.name, mode->class_name));
      // Cleared before each call, so that the single request expected below belongs to this row.
      service->clear_requests();
      g.call(api);
      const auto requests = logged_api();
      // One request also holds for the two upload rows: their contents are 3 and 2 bytes long, far
      // below the preflight size.
      ASSERT_EQ(requests.size(), 1u);
      const LoggedRequest& r = requests.front();
      EXPECT_EQ(r.method, g.method);
      EXPECT_EQ(r.path, g.path);
      // Collected into a map so that the order of the parameters does not matter.
      std::map<std::string, std::string> query;
      for (const auto& [k, v] : r.query) query[k] = v;
      EXPECT_EQ(query, !gen4 && !g.drive_query.empty() ? g.drive_query : g.query);
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
      if (gen4 && !g.gen4_sync_header.empty()) {
        EXPECT_EQ(r.header("QuarnSync"), g.gen4_sync_header);
      } else {
        // The streamed value is evaluated just when the check fails, and then the header is
        // present, so the dereference is valid.
        EXPECT_FALSE(r.header("QuarnSync").has_value()) << *r.header("QuarnSync");
      }
      if (g.if_match.empty()) {
        EXPECT_FALSE(r.header("If-Match").has_value());
      } else {
        EXPECT_EQ(r.header("If-Match"), g.if_match);
      }
      // The drive body is used if the row has one; create_folder, for instance, then expects no
      // sync_state. A null body means that no byte may be sent, and "multipart" skips the
      // comparison.
      const nlohmann::json& body = !gen4 && !g.drive_body.is_null() ? g.drive_body : g.body;
      if (body.is_null()) {
        EXPECT_EQ(r.body_size, 0u);
      } else if (body != "multipart") {
        EXPECT_EQ(nlohmann::json::parse(r.body), body);
      }
    }
  }
}

TEST_F(QuarnServerAPITest, TheRunModeChoosesTheModeOfTheFacade) {
  // An unset variable counts as the mirror mode, the same as "GEN4". QUARN_DESKTOP selects the
  // drive mode.
  for (const auto& [sync_mode, expected] :
       std::vector<std::pair<std::optional<std::string>, std::string_view>>{
           {std::nullopt, "Gen4QuarnServerAPI"}, {"GEN4", "Gen4QuarnServerAPI"}, {"QUARN_DESKTOP", "QuarnServerAPI"}}) {
    SCOPED_TRACE(sync_mode.value_or("unset"));
    // Lives for one pass of the loop, so each case begins from the environment the test started
    // with.
    test_support::ScopedEnvironmentVariable mode(std::string(Environment::SYNC_MODE_KEY), sync_mode);
    EXPECT_EQ(QuarnServerAPIMode::of_run_mode().class_name, expected);
  }
}

TEST_F(QuarnServerAPITest, GetFileInfoAndContentAsksForTheDownloadUrlAndStreamsTheContent) {
  QuarnServerAPI& api = make_api();
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "the content"));
  service->clear_requests();
  // The caller asks for two fields and the facade adds download_url to them. The content is then
  // fetched from the address in the answer, not from the file's usual content address.
  auto [info, content] = api.get_file_info_and_content(file, {"sha1", "size"});
  ASSERT_TRUE(info.is_success()) << info.to_string();
  EXPECT_EQ(info.quarn_item_json()["sha1"], data_sha1("the content"));
  ASSERT_TRUE(content.has_value());
  ASSERT_TRUE(content->is_success()) << content->to_string();
  // Downloaded content is held as a stream and not as JSON, so the caller reads it piece by piece.
  const auto* stream = std::get_if<std::shared_ptr<StreamedResponseBody>>(&content->quarn_item());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_all(**stream), "the content");
  const auto requests = logged_api();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].param("fields"), "sha1,size,download_url");
  // rfind with position 0 can match at the start alone, so this tests for the prefix.
  EXPECT_EQ(requests[1].path.rfind("/d/" + file + "/", 0), 0u) << requests[1].path;
}

// ---- buckets and deadlines

TEST_F(QuarnServerAPITest, EachOperationWaitsInItsBucketUntilItsDeadline) {
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "hello"));
  // 2 MiB is large enough to be preflighted, so the first request of this upload waits in the
  // bucket for file information.
  const std::string big(2 * kMiB, 'b');
  const std::string gat_url = api("folders/0/items");
  struct Case {
    std::string name;
    std::function<QuarnResult(QuarnServerAPI&)> call;
    std::string_view bucket;
    double deadline;  // seconds
  };
  // The bucket and the deadline are chosen separately. The group memberships share FILE_OPS with
  // the file calls yet may wait 3600 seconds where those give up at 60.
  const std::vector<Case> table = {
      {"get_file_info", [&](auto& api) { return api.get_file_info(file); }, BackoffBudgetIdentifier::FILE_OPS, 60},
      {"delete_file", [&](auto& api) { return api.delete_file("998"); }, BackoffBudgetIdentifier::FILE_OPS, 60},
      {"download", [&](auto& api) { return api.download(file); }, BackoffBudgetIdentifier::FILE_OPS, 60},
      {"small upload", [&](auto& api) { return api.upload_new_file("0", "s.txt", content_of("s"), {}, {}); },
       BackoffBudgetIdentifier::FILE_OPS, 60},
      {"preflight of a large upload",
       [&](auto& api) { return api.upload_new_file("0", "big.bin", content_of(big), {}, {}); },
       BackoffBudgetIdentifier::FILE_INFORMATION, 60},
      {"get_group_memberships_for_current_user",
       [&](auto& api) { return api.get_group_memberships_for_current_user(); }, BackoffBudgetIdentifier::FILE_OPS,
       3600},
      {"get_current_user", [&](auto& api) { return api.get_current_user(); },
       BackoffBudgetIdentifier::USER_INFORMATION, 3600},
      {"get_events", [&](auto& api) { return api.get_events(); }, BackoffBudgetIdentifier::OLVEC, 3600},
      {"get_realtime_server", [&](auto& api) { return api.get_realtime_server(); }, BackoffBudgetIdentifier::OLVEC,
       3600},
      {"get_all_items", [&](auto& api) { return api.get_all_items("0"); }, BackoffBudgetIdentifier::API_GAT, 3600},
      {"get_gat_result_from_an_url",
       [&](auto& api) { return api.get_gat_result_from_an_url(gat_url); },
       BackoffBudgetIdentifier::API_GAT, 3600},
      {"get_next_app_version", [&](auto& api) { return api.get_next_app_version("1.0"); },
       BackoffBudgetIdentifier::AUTO_UPDATE, 3600},
      {"get_app_settings", [&](auto& api) { return api.get_app_settings(); }, BackoffBudgetIdentifier::UNKNOWN, 3600},
  };
  QuarnServerAPI& api = make_api();
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Closed past the deadline: RETRY_AFTER at once, with the UTC time at which the bucket opens.
    service->clear_requests();
    // A wait exactly as long as the deadline is already refused. With 60 seconds, 60 is refused
    // here and 59 is waited for below.
    close_bucket(c.bucket, c.deadline);
    // The wait runs on the fake clock, but retry-after is given in real time, so it is bracketed
    // by two readings of the system clock. For 60 seconds it must lie more than 55 after the first
    // and less than 65 after the second.
    const auto before = std::chrono::system_clock::now();
    const QuarnResult refused = c.call(api);
    EXPECT_EQ(refused.failure_reason(), Reason::RETRY_AFTER) << refused.to_string();
    ASSERT_TRUE(refused.error_info().contains("retry-after")) << refused.to_string();
    const auto opens = parse_iso8601(refused.error_info()["retry-after"].get<std::string>()).as_utc();
    EXPECT_GT(opens, before + std::chrono::seconds(static_cast<int>(c.deadline) - 5));
    EXPECT_LT(opens, std::chrono::system_clock::now() + std::chrono::seconds(static_cast<int>(c.deadline) + 5));
    // A refused call must not reach the service at all.
    EXPECT_TRUE(logged_api().empty());
    open_bucket(c.bucket);
    // Closed for less than the deadline: the call waits for the bucket and is sent.
    close_bucket(c.bucket, c.deadline - 1);
    const QuarnResult waited = c.call(api);
    // Just RETRY_AFTER is ruled out. The call may fail in another way, as deleting the file 998,
    // which this test never made, can.
    EXPECT_NE(waited.failure_reason(), Reason::RETRY_AFTER) << waited.to_string();
    EXPECT_FALSE(logged_api().empty());
    // Several rows share a bucket, so one left closed would delay or refuse the call of a later
    // row.
    open_bucket(c.bucket);
  }
}

// ---- uploads

TEST_F(QuarnServerAPITest, LargeUploadsArePreflightedAndGoToThePreflightsUploadUrl) {
  struct Case {
    std::uint64_t size;
    bool preflighted;
  };
  QuarnServerAPI& api = make_api();
  // The two middle sizes sit on either side of the limit: 1048575 bytes take one request, 1048576
  // take two.
  for (const Case& c : {Case{500 * 1024, false}, Case{kMiB - 1, false}, Case{kMiB, true}, Case{2 * kMiB, true}}) {
    SCOPED_TRACE(c.size);
    const std::string name = fmt::format("file-{}.bin", c.size);
    const std::string data(c.size, 'x');
    service->clear_requests();
    const QuarnResult result = api.upload_new_file("0", name, content_of(data), 1.0, 2.0);
    ASSERT_TRUE(result.is_success()) << result.to_string();
    const auto requests = logged_api();
    ASSERT_EQ(requests.size(), c.preflighted ? 2u : 1u);
    const LoggedRequest& upload = requests.back();
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, "/api/2.0/files/content");
    if (c.preflighted) {
      EXPECT_EQ(requests[0].method, "OPTIONS");
      EXPECT_EQ(requests[0].path, "/2.0/files/content");
      EXPECT_EQ(nlohmann::json::parse(requests[0].body),
                (nlohmann::json{{"name", name}, {"parent", {{"id", "0"}}}, {"size", c.size}}));
      // Both upload addresses have the same path. The upload_session parameter is what shows that
      // the address came from the preflight.
      EXPECT_TRUE(upload.param("upload_session").has_value()) << upload.query_string;
    } else {
      EXPECT_FALSE(upload.param("upload_session").has_value()) << upload.query_string;
    }
    // A passed preflight is remembered just until its upload succeeds; an entry left here would
    // pile up with every large file.
    EXPECT_EQ(api.preflight_state().passed_count(), 0u);
  }
}

// The preflight may hand out an upload address on another host: the token goes with the upload
// when that host lies under the service's own domain, and never to any other host.
TEST_F(QuarnServerAPITest, ThePreflightsUploadHostGetsTheTokenOnlyUnderTheServicesDomain) {
  const std::string port = std::to_string(service->port());
  // The overrides have to be in force before the network layer and the facade are made, because
  // the hosts that may get the token are derived from the configured addresses.
  ScopedConfigurationOverride api_url("api.url", ConfigValue("https://api.quarn.localhost:" + port + "/2.0/"));
  ScopedConfigurationOverride upload_url("api.upload_url",
                                         ConfigValue("https://upload.quarn.localhost:" + port + "/api/2.0/"));
  NetworkLayerOptions options;  // the token hosts as configured
  options.session = std::make_shared<QuarnSession>(session_options());
  options.clock = clock;
  options.random = [] { return 0.5; };
  network = std::make_shared<NetworkLayer>(options);
  QuarnServerAPI& api = make_api();
  struct Case {
    std::string upload_host;
    bool gets_token;
  };
  // The first host shares quarn.localhost with the API address. The second shares just
  // "localhost", which must not be enough.
  for (const Case& c : {Case{"uploads-2.quarn.localhost", true}, Case{"uploads.elsewhere.localhost", false}}) {
    SCOPED_TRACE(c.upload_host);
    service->set_upload_host(c.upload_host);
    service->clear_requests();
    const QuarnResult result =
        api.upload_new_file("0", "to-" + c.upload_host + ".bin", content_of(std::string(2 * kMiB, 'u')), {}, {});
    std::vector<LoggedRequest> uploads;
    // Picks out the uploads, since the preflight goes to the API host and says nothing about the
    // upload host.
    for (const LoggedRequest& r : logged()) {
      if (r.method == "POST" && r.path == "/api/2.0/files/content") uploads.push_back(r);
    }
    // (Without a credential the service refuses the body before it logs the request.)
    if (c.gets_token) ASSERT_FALSE(uploads.empty());
    else EXPECT_FALSE(result.is_success());
    for (const LoggedRequest& upload : uploads) {
      // Searched for and not compared whole, since the Host header also carries a port when it is
      // not the default one.
      EXPECT_NE(upload.header("Host").value_or("").find(c.upload_host), std::string::npos);
      EXPECT_EQ(upload.header("Authorization").has_value(), c.gets_token);
    }
    if (c.gets_token) {
      EXPECT_TRUE(result.is_success()) << result.to_string();
      // One upload means that the token went along at the first attempt, without a refusal and a
      // second try.
      EXPECT_EQ(uploads.size(), 1u);
      EXPECT_TRUE(failed_tokens().empty()) << "no renewal of a good token";
    }
  }
}

// The checksum of the version being replaced goes out as If-Match with both requests, so the
// service can refuse the change at either step if the file is no longer that version.
TEST_F(QuarnServerAPITest, ANewVersionIsPreflightedWithItsChecksum) {
  QuarnServerAPI& api = make_api();
  const auto uploaded = service->upload_file(alice, 0, "v.bin", "one");
  const std::string file = id_of(uploaded);
  const std::string sha1 = uploaded["sha1"];
  service->clear_requests();
  const QuarnResult result = api.upload_overwrite_file(file, content_of(std::string(2 * kMiB, 'v')), sha1, "v.bin",
                                                       false, 1700000000.0);
  ASSERT_TRUE(result.is_success()) << result.to_string();
  const auto requests = logged_api();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "OPTIONS");
  EXPECT_EQ(requests[0].path, "/2.0/files/" + file + "/content");
  EXPECT_EQ(requests[0].header("If-Match"), sha1);
  // The file already has its place, so the preflight body names no parent, unlike that of a new
  // file.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"name", "v.bin"}, {"size", 2 * kMiB}}));
  EXPECT_EQ(requests[1].path, "/api/2.0/files/" + file + "/content");
  EXPECT_TRUE(requests[1].param("upload_session").has_value());
  EXPECT_EQ(requests[1].header("If-Match"), sha1);
  // Despite the header's name its value is the SHA-1 of the new content, while If-Match holds that
  // of the old one.
  EXPECT_EQ(requests[1].header("Content-MD5"), data_sha1(std::string(2 * kMiB, 'v')));
}

// The first sync (preflights forced until the first COMPLETE status, as the cloud adapter makes its
// facade): a small file costs one request, a large one its preflight and its upload; an account
// out of space has every upload preflighted, so that no more content is sent for nothing, until an
// answer shows room again.
TEST_F(QuarnServerAPITest, DuringTheFirstSyncSmallFilesGoWithoutPreflightUnlessTheAccountIsOutOfSpace) {
  QuarnServerAPI& api = make_api(QuarnServerAPIMode::gen4(), /*force=*/true);
  // Created before the first status is posted, so that the message about the end of forcing can be
  // counted at the end.
  LogCapture capture;
  // The methods of the requests one upload sent, and its failure reason.
  auto upload = [&](const std::string& name, std::uint64_t size) {
    // Limits the log to the requests of this one upload, so the list of methods shows whether it
    // was preflighted.
    service->clear_requests();
    const QuarnResult result = api.upload_new_file("0", name, content_of(std::string(size, 'f')), {}, {});
    std::vector<std::string> methods;
    for (const auto& request : logged_api()) methods.push_back(request.method);
    return std::pair{methods, std::string(result.failure_reason())};
  };
  const std::vector<std::string> upload_only = {"POST"}, preflight_and_upload = {"OPTIONS", "POST"},
                                 preflight_only = {"OPTIONS"};
  const std::string none(Reason::NONE), quota(Reason::QUOTA_EXCEEDED);
  // The space in use before the first upload; the limit set in the steps is reckoned from it.
  const std::int64_t full = static_cast<std::int64_t>(service->state().accounts().space_used(alice));
  const auto set_space = [&](std::int64_t bytes) {
    service->state().accounts().set_user_limits(alice, bytes, std::nullopt);
  };
  // `before` sets up the condition and runs just before the upload it belongs to.
  struct Step {
    std::string what;
    std::function<void()> before;
    std::string name;
    std::uint64_t size;
    std::pair<std::vector<std::string>, std::string> sent;
  };
  // The steps build on each other. By the fourth, 10 + 10 bytes and 2 MiB have been stored, so the
  // limit full + 2 MiB + 20 is met exactly and 100 more bytes do not fit. That upload is sent and
  // refused, which turns on the preflight for the next small file. Once the limit is raised, e.txt
  // is preflighted a last time, and its success lets f.txt go alone.
  const std::vector<Step> steps = {
      {"a small file", [] {}, "a.txt", 10, {upload_only, none}},
      {"another, while in progress",
       [] { NotificationCenter::get_shared_instance().notify(status_notification(SyncAppStatusValue::IN_PROGRESS)); },
       "b.txt", 10, {upload_only, none}},
      {"a large file", [] {}, "big.bin", 2 * kMiB, {preflight_and_upload, none}},
      {"a small file into a full account", [&] { set_space(full + 2 * kMiB + 20); }, "c.txt", 100,
       {upload_only, quota}},
      {"the next small file is preflighted and sends nothing", [] {}, "d.txt", 100, {preflight_only, quota}},
      {"room again: the preflight passes", [&] { set_space(1 << 30); }, "e.txt", 100,
       {preflight_and_upload, none}},
      {"and the next small file goes alone", [] {}, "f.txt", 100, {upload_only, none}},
  };
  for (const Step& step : steps) {
    step.before();
    EXPECT_EQ(upload(step.name, step.size), step.sent) << step.what;
  }
  // IN_PROGRESS was posted above and must not have ended the forcing.
  EXPECT_TRUE(api.preflight_state().is_forcing());

  NotificationCenter::get_shared_instance().notify(status_notification(SyncAppStatusValue::COMPLETE));
  EXPECT_FALSE(api.preflight_state().is_forcing());
  EXPECT_EQ(upload("g.txt", 10), std::pair(upload_only, none));
  EXPECT_EQ(upload("h.bin", 2 * kMiB), std::pair(preflight_and_upload, none));
  // After the first sync only the size decides, the account's space no more.
  set_space(0);
  // Two uploads are needed: while forcing, the second would have been preflighted after the first
  // was refused. Now both are simply sent.
  EXPECT_EQ(upload("i.txt", 10), std::pair(upload_only, quota));
  EXPECT_EQ(upload("j.txt", 10), std::pair(upload_only, quota));
  // A second COMPLETE changes nothing, so the message is still logged once.
  NotificationCenter::get_shared_instance().notify(status_notification(SyncAppStatusValue::COMPLETE));
  EXPECT_EQ(count_containing(capture, "Setting _force_preflight_check_on_uploads to False"), 1u);
}

TEST_F(QuarnServerAPITest, ARefusedPreflightSendsNoUpload) {
  QuarnServerAPI& api = make_api();
  const std::string big(2 * kMiB, 'd');
  // Takes the name, so that the second upload meets a conflict already at its preflight.
  ASSERT_TRUE(api.upload_new_file("0", "dup.bin", content_of(big), {}, {}).is_success());
  service->clear_requests();
  const QuarnResult refused = api.upload_new_file("0", "dup.bin", content_of(big), {}, {});
  EXPECT_EQ(refused.failure_reason(), Reason::ITEM_NAME_IN_USE) << refused.to_string();
  EXPECT_EQ(refused.error_info()["status_code"], 409);
  const auto requests = logged_api();
  // The 2 MiB of content are not sent once the preflight has said no.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "OPTIONS");
  EXPECT_EQ(api.preflight_state().passed_count(), 0u);
}

// A preflight that passed is remembered when its upload fails. On the retry this mark sends the
// content to the default address, in case the address handed out was the cause, and the setting
// decides whether the retry is preflighted at all.
TEST_F(QuarnServerAPITest, AnUploadThatFailsAfterItsPreflightIsPreflightedAgainAndGoesToTheDefaultAddress) {
  for (const bool skip_during_retry : {false, true}) {
    SCOPED_TRACE(skip_during_retry);
    ScopedConfigurationOverride skip("uploads.skip_preflight_check_during_retry", ConfigValue(skip_during_retry));
    // A facade for each setting starts with no preflight remembered, and the differing names keep
    // the two uploads from conflicting.
    QuarnServerAPI& api = make_api();
    const std::string name = fmt::format("retried-{}.bin", skip_during_retry);
    // Parent and name together identify a new file, so this value finds the entry the upload below
    // makes.
    const UploadItem item = NewFileUploadItem{"0", name};
    const std::string big(2 * kMiB, 'r');
    // Hits the upload and not the preflight, which is an OPTIONS request to a different path.
    FaultRule fail = answer("POST", "/api/2.0/files/content", 503, R"({"code":"internal_server_error"})");
    add_fault(fail);
    service->clear_requests();
    EXPECT_EQ(api.upload_new_file("0", name, content_of(big), {}, {}).failure_reason(), Reason::TRANSIENT_ERROR);
    EXPECT_TRUE(api.preflight_state().is_passed(item));
    service->clear_requests();
    const QuarnResult retried = api.upload_new_file("0", name, content_of(big), {}, {});
    ASSERT_TRUE(retried.is_success()) << retried.to_string();
    const auto requests = logged_api();
    ASSERT_EQ(requests.size(), skip_during_retry ? 1u : 2u);
    if (!skip_during_retry) {
      EXPECT_EQ(requests[0].method, "OPTIONS");
    }
    EXPECT_EQ(requests.back().path, "/api/2.0/files/content");
    // Holds with both settings: even a repeated preflight does not bring its upload address into
    // use.
    EXPECT_FALSE(requests.back().param("upload_session").has_value());
    // The success ends the retry state, so a later upload of the same name begins anew.
    EXPECT_FALSE(api.preflight_state().is_passed(item));
  }
}

TEST_F(QuarnServerAPITest, APreflightWithoutUploadUrlUploadsToTheDefaultAddress) {
  QuarnServerAPI& api = make_api();
  // A success that lacks upload_url. The upload must still go through, with one logged complaint
  // and without the upload_session parameter.
  add_fault(answer("OPTIONS", "/2.0/files/content", 200, R"({"upload_token":"t"})"));
  LogCapture capture;
  service->clear_requests();
  ASSERT_TRUE(api.upload_new_file("0", "no-url.bin", content_of(std::string(2 * kMiB, 'n')), {}, {}).is_success());
  EXPECT_EQ(count_containing(capture, "No upload_url was found in the OPTIONS results. API is breaking its contract."),
            1u);
  const auto requests = logged_api();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].param("upload_session").has_value());
}

TEST_F(QuarnServerAPITest, CreatingInAParentThatIsGoneReportsTheParentDeleted) {
  QuarnServerAPI& api = make_api();
  const std::string gone = id_of(service->create_folder(alice, 0, "Gone"));
  service->trash(alice, numeric(gone));
  // The service can just say that some item was not found. Each of these calls creates something,
  // so the missing item must be its parent, and the reason is changed to say so. The large upload
  // learns it from its preflight.
  const std::vector<std::pair<std::string, std::function<QuarnResult()>>> table = {
      {"create_folder", [&] { return api.create_folder(gone, "Sub"); }},
      {"small upload", [&] { return api.upload_new_file(gone, "s.txt", content_of("s"), {}, {}); }},
      {"preflighted upload",
       [&] { return api.upload_new_file(gone, "b.bin", content_of(std::string(2 * kMiB, 'g')), {}, {}); }},
  };
  for (const auto& [name, call] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call().failure_reason(), Reason::PARENT_ITEM_DELETED);
  }
  // Without the adjuster a missing item stays ITEM_DELETED.
  EXPECT_EQ(api.get_folder_info(gone).failure_reason(), Reason::ITEM_DELETED);
}

// Uploads read the forcing state while another thread ends it. The order is left open, so the
// checks cover what must hold either way: all 24 uploads succeed, forcing is off and no preflight
// is left over.
TEST_F(QuarnServerAPITest, UploadsFromManyThreadsWhileTheStatusTurnsComplete) {
  QuarnServerAPI& api = make_api(QuarnServerAPIMode::gen4(), /*force=*/true);
  constexpr int kThreads = 6;
  constexpr int kUploadsEach = 4;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it. The rest can be captured by reference,
    // since the threads are joined before these variables end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUploadsEach; ++i) {
        // The thread and loop numbers make each name unique, so no upload can fail over a name in
        // use.
        const QuarnResult r = api.upload_new_file("0", fmt::format("t{}-{}.txt", t, i), content_of("x"), {}, {});
        if (r.is_success()) succeeded.fetch_add(1);
      }
    });
  }
  std::thread status([&] {
    NotificationCenter::get_shared_instance().notify(status_notification(SyncAppStatusValue::COMPLETE));
  });
  for (auto& t : threads) t.join();
  status.join();
  EXPECT_EQ(succeeded.load(), kThreads * kUploadsEach);
  EXPECT_FALSE(api.preflight_state().is_forcing());
  EXPECT_EQ(api.preflight_state().passed_count(), 0u);
}

// ---- answers that failed or never came

TEST_F(QuarnServerAPITest, AConnectionResetDuringADownloadPingsTheService) {
  QuarnServerAPI& api = make_api();
  // Making the facade is enough to mark the event; it is recorded when a connection fails although
  // the service can still be pinged.
  EXPECT_THAT(analytics->marked(), ::testing::ElementsAre("CONNECTION_ERROR_WHILE_NETWORK_UP"));
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "hello"));
  const std::string content_path = "/2.0/files/" + file + "/content";
  {
    SCOPED_TRACE("the ping answers");
    LogCapture capture;
    const int reset = add_fault(reset_connection("GET", content_path));
    const QuarnResult result = api.download(file);
    // The rule has no limit of its own, so it must be removed before the later blocks and the last
    // download use the same file.
    service->remove_fault(reset);
    EXPECT_EQ(result.failure_reason(), Reason::COMMUNICATION_ERROR);
    // The caller gets COMMUNICATION_ERROR whether or not the ping answers. The ping decides what
    // else happens: an answer leads to the log message and the event, silence leads to the
    // callback that reports the network down.
    EXPECT_EQ(network_down_calls.load(), 0);
    EXPECT_THAT(analytics->recorded(), ::testing::ElementsAre("CONNECTION_ERROR_WHILE_NETWORK_UP"));
    EXPECT_EQ(count_containing(capture, "Hit connection error but was still able to ping Quarn, original exception:"),
              1u);
  }
  {
    SCOPED_TRACE("the ping gets no answer");
    const int reset = add_fault(reset_connection("GET", content_path));
    const int no_ping = add_fault(reset_connection("HEAD", "/ping"));
    const QuarnResult result = api.download(file);
    service->remove_fault(reset);
    service->remove_fault(no_ping);
    EXPECT_EQ(result.failure_reason(), Reason::COMMUNICATION_ERROR);
    EXPECT_EQ(network_down_calls.load(), 1);
    // Still the one event of the first block: with no answer to the ping nothing is added.
    EXPECT_EQ(analytics->recorded().size(), 1u);
  }
  {
    SCOPED_TRACE("the information answers and the download is reset");
    const int reset = add_fault(reset_connection("GET", "/d/*"));
    auto [info, content] = api.get_file_info_and_content(file);
    service->remove_fault(reset);
    // The first request was answered, yet the connection error of the second fails the information
    // too, and no content is returned. A refusal by status is handled differently: the information
    // then stays a success.
    EXPECT_EQ(info.failure_reason(), Reason::COMMUNICATION_ERROR);
    EXPECT_FALSE(content.has_value());
  }
  EXPECT_TRUE(api.download(file).is_success());
}

TEST_F(QuarnServerAPITest, AJsonAnswerThatDoesNotParseIsATransientError) {
  QuarnServerAPI& api = make_api();
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "hello"));
  // Status 200 and the JSON type, but the body breaks off in the middle. An answer did arrive, so
  // the network is not reported as down.
  add_fault(answer("GET", "/2.0/files/" + file, 200, "{\"id\": "));
  EXPECT_EQ(api.get_file_info(file).failure_reason(), Reason::TRANSIENT_ERROR);
  EXPECT_EQ(network_down_calls.load(), 0);
}

TEST_F(QuarnServerAPITest, ALockedDownloadIsLockedAgainstDownloads) {
  QuarnServerAPI& api = make_api();
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "hello"));
  const std::string locked = R"({"type":"error","status":403,"code":"access_denied_item_locked"})";
  add_fault(answer("GET", "/2.0/files/" + file + "/content", 403, locked));
  EXPECT_EQ(api.download(file).failure_reason(), Reason::ITEM_LOCKED_AGAINST_DOWNLOADS);
  // Just the second request is refused. The information stays usable, and the failure is reported
  // with the content.
  add_fault(answer("GET", "/d/*", 403, locked));
  auto [info, content] = api.get_file_info_and_content(file);
  EXPECT_TRUE(info.is_success());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->failure_reason(), Reason::ITEM_LOCKED_AGAINST_DOWNLOADS);
  // Now the information is refused, so there is no address to fetch from and no content result.
  // The reason is still the one for downloads, because the call was made in order to download.
  add_fault(answer("GET", "/2.0/files/" + file, 403, locked));
  auto [locked_info, no_content] = api.get_file_info_and_content(file);
  EXPECT_EQ(locked_info.failure_reason(), Reason::ITEM_LOCKED_AGAINST_DOWNLOADS);
  EXPECT_FALSE(no_content.has_value());
  // Other calls keep the plain reason.
  add_fault(answer("GET", "/2.0/files/" + file, 403, locked));
  EXPECT_EQ(api.get_file_info(file).failure_reason(), Reason::ITEM_LOCKED);
}

TEST_F(QuarnServerAPITest, ARefusedTokenCallsTheAuthenticationFailedCallbackWithIt) {
  QuarnServerAPI& api = make_api();
  const std::string used = token;
  // The token expires on the service's side while the facade's session goes on handing out the
  // same one.
  service->expire_access_token(used);
  const QuarnResult result = api.get_current_user();
  EXPECT_EQ(result.failure_reason(), Reason::AUTHENTICATION_ERROR) << result.to_string();
  // The callback receives the very token that was refused, so its owner can tell whether it has
  // been replaced in the meantime.
  EXPECT_THAT(failed_tokens(), ::testing::ElementsAre(used));
  EXPECT_EQ(network_down_calls.load(), 0);
}

TEST_F(QuarnServerAPITest, TermsOfServiceRequiredIsPosted) {
  QuarnServerAPI& api = make_api();
  // Has to exist before the request, as it counts what is posted from then on.
  NotificationRecorder<TermsOfServiceRequiredNotification> posted;
  add_fault(answer("GET", "/2.0/users/me", 403, R"({"type":"error","status":403,"code":"terms_of_service_required"})"));
  EXPECT_EQ(api.get_current_user().failure_reason(), Reason::TERMS_OF_SERVICE_REQUIRED);
  EXPECT_EQ(posted.count(), 1u);
  // Refused for its terms of service, the account still has a good token, so the callback for
  // failed authentication stays silent.
  EXPECT_TRUE(failed_tokens().empty());
  EXPECT_TRUE(api.get_current_user().is_success());
  EXPECT_EQ(posted.count(), 1u);
}

// ---- events

TEST_F(QuarnServerAPITest, ANumericNextStreamPositionBecomesText) {
  QuarnServerAPI& api = make_api();
  // The number is larger than 2^53, so a detour through a floating-point value would change its
  // last digits. The expected text has all 19 of them.
  add_fault(answer("GET", "/2.0/events", 200,
                   R"({"chunk_size":0,"next_stream_position":1234567890123456789,"entries":[]})"));
  const QuarnResult numeric_position = api.get_events("0");
  ASSERT_TRUE(numeric_position.is_success()) << numeric_position.to_string();
  EXPECT_EQ(numeric_position.quarn_item_json()["next_stream_position"], "1234567890123456789");
  const QuarnResult served = api.get_events("0");
  ASSERT_TRUE(served.is_success()) << served.to_string();
  EXPECT_TRUE(served.quarn_item_json()["next_stream_position"].is_string());
  const auto recorded = metrics->of_module("quarn_server_api");
  // Two calls, two metrics: both the altered answer and the service's own are timed.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].metric_type, "API_CALL");
  EXPECT_EQ(recorded[0].extra_tags.at("method"), "API_CALL_EVENTS_GET");
  EXPECT_TRUE(recorded[0].is_timer);
}

TEST_F(QuarnServerAPITest, ARealtimeAnswerWithoutEntriesIsAnUnexpectedError) {
  QuarnServerAPI& api = make_api();
  const QuarnResult served = api.get_realtime_server();
  ASSERT_TRUE(served.is_success()) << served.to_string();
  EXPECT_TRUE(served.quarn_item_json()["entries"].is_array());
  LogCapture capture;
  // Valid JSON with status 200, so the result is a success until the facade looks for the
  // "entries" list.
  add_fault(answer("OPTIONS", "/2.0/events", 200, R"({"chunk_size":1})"));
  const QuarnResult bogus = api.get_realtime_server();
  EXPECT_EQ(bogus.failure_reason(), Reason::UNEXPECTED_ERROR);
  // The result is a failure but still holds the data it was refused for.
  EXPECT_EQ(bogus.quarn_item_json(), (nlohmann::json{{"chunk_size", 1}}));
  EXPECT_EQ(count_containing(capture, "Quarn API for get_realtime_server returned bogus quarn_item data:"), 1u);
}

// ---- identifiers

TEST_F(QuarnServerAPITest, ItemInfoFollowsTheKindOfTheNativeId) {
  QuarnServerAPI& api = make_api();
  const std::string folder = id_of(service->create_folder(alice, 0, "Folder"));
  const std::string file = id_of(service->upload_file(alice, 0, "a.txt", "hello"));
  // The kind stored in the native id decides whether the folder or the file address is asked; the
  // id text alone could not tell.
  EXPECT_EQ(api.get_item_info(QuarnNativeID(folder, ItemType::FOLDER), {"name"}).quarn_item_json()["name"], "Folder");
  EXPECT_EQ(api.get_item_info(QuarnNativeID(file, ItemType::FILE), {"name"}).quarn_item_json()["name"], "a.txt");
  // Written as try and catch because the text of the exception is checked too.
  try {
    api.get_item_info(QuarnNativeID(file, QuarnNativeItemType::WEB_LINK));
    ADD_FAILURE() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Making API queries for QuarnNativeItemType 2 is not yet supported"));
  }
}

TEST_F(QuarnServerAPITest, EmptyIdentifiersAreRefusedBeforeAnyRequest) {
  QuarnServerAPI& api = make_api();
  // An empty parent text and a MoveTarget without a value are both refused. To leave the parent as
  // it is, a caller has to say NotChanged.
  const std::vector<std::pair<std::string, std::function<void()>>> assertions = {
      {"create_folder", [&] { api.create_folder("", "x"); }},
      {"move_folder", [&] { api.move_folder("", NotChanged, "x", std::nullopt); }},
      {"move_file to an empty parent", [&] { api.move_file("1", std::string(), NotChanged, std::nullopt); }},
      {"move_file to no parent", [&] { api.move_file("1", MoveTarget(), NotChanged, std::nullopt); }},
      {"delete_file", [&] { api.delete_file(""); }},
      {"get_file_info", [&] { api.get_file_info(""); }},
      {"download", [&] { api.download(""); }},
      {"upload_overwrite_file", [&] { api.upload_overwrite_file("", content_of("x"), std::nullopt, "x", false, {}); }},
  };
  for (const auto& [name, call] : assertions) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), AssertionError);
  }
  // These checks raise a different exception type than the ones above. The upload passes a stream
  // but leaves its length unset, and without the length the choice between a direct and a
  // preflighted upload could not be made.
  const std::vector<std::pair<std::string, std::function<void()>>> type_errors = {
      {"get_folder_collaborations", [&] { api.get_folder_collaborations(""); }},
      {"delete_collab", [&] { api.delete_collab(""); }},
      {"an upload without its length",
       [&] { api.upload_new_file("0", "x", UploadContent{.stream = content_of("x").stream}, {}, {}); }},
  };
  for (const auto& [name, call] : type_errors) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), TypeError);
  }
  // Covers both tables: each call was stopped before anything was sent.
  EXPECT_TRUE(logged_api().empty());
}

}  // namespace
}  // namespace quarn
