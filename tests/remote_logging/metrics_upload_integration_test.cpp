// Telemetry end to end: records made through the collector travel to the loopback service's metrics
// endpoint over real HTTPS, in the packaged build's logging set-up.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "conf/environment.h"
#include "desktop_utils/frozen_build.h"
#include "desktop_utils/log/config.h"
#include "local_service/util.h"
#include "log/config.h"
#include "log/log.h"
#include "log/telemetry_sink.h"
#include "remote_logging/metrics_scheduler.h"
#include "remote_logging/metrics_sender.h"
#include "remote_logging/metrics_test_fixture.h"
#include "support/log_capture.h"
#include "support/thread_test_utils.h"
#include "util/network/loopback_fixture.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using local_service::LoggedRequest;
using quarn::testing::wait_until;

// The collection address carries a query as well, but logged requests are compared by path alone.
constexpr const char* kMetricsPath = "/index.php";

// Builds the whole chain for each test: collector, store, scheduler, sender and network layer,
// pointed at the loopback service. Sending does not start by itself; a test calls
// start_sending_remote_logs() when its records and faults are in place, then waits for what the
// service has logged.
class MetricsUploadTest : public test_support::LoopbackServiceTest {
 protected:
  MetricsUploadTest() {
    Environment::override_env("");
    Configuration::reset_shared_instance();
  }
  ~MetricsUploadTest() override {
    // The sinks go first, so that nothing logged during the rest of the clean-up reaches a
    // collector that is being dropped.
    log::set_telemetry_sink(nullptr);
    set_app_metric_sink(nullptr);
    log::dict_config(log::LoggingConfig{});
    log::logger_named(log::ROOT_LOGGER_NAME).set_level(log::Level::NOTSET);
    // Has to happen here and not by member destruction: layer is declared after metrics_ and would
    // be destroyed first, while the collector's sender still holds a plain pointer to it.
    metrics_.reset();
    Configuration::reset_shared_instance();
  }

  void SetUp() override {
    LoopbackServiceTest::SetUp();
    // Created here and not with the fixture, because it writes its retry settings into the
    // configuration that the constructor has just reset.
    metrics_.emplace();
    Configuration& config = Configuration::get_shared_instance();
    config.set("metrics.collection_url", service->base_url() + "index.php?rm=quarn_gen204_sync_record");
    // No aggregation delay, a short pause after failures and a generous rate limit, so that
    // uploads follow records quickly.
    config.set("metrics_scheduler.aggregration_period", 0);
    config.set("metrics_scheduler.failure_wait_time", 0.2);
    config.set("metrics_scheduler.leaky_bucket_size", 100);
    config.set("metrics_scheduler.leaky_bucket_max_avg_rate", 100.0);
    config.set("metrics_collector.max_cleanup_time", std::chrono::seconds(1));
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    layer = std::make_unique<NetworkLayer>(options);
    NetworkLayer* network = layer.get();
    // The collector calls this factory with its store. The lambda keeps only a raw pointer, so the
    // network layer must outlive the collector.
    MetricsCollector::init_shared_instance(std::make_shared<MetricsStore>(), [network](std::shared_ptr<MetricsStore> store) {
      return std::make_shared<MetricsScheduler>(std::make_shared<MetricsSender>(std::move(store), network));
    });
    MetricsCollector::install_as_sink();
  }
  void TearDown() override {
    // Sending stops while the service is still up; the base class takes down its part afterwards.
    get_metrics_collector().stop_sending_remote_logs();
    LoopbackServiceTest::TearDown();
  }

  // The packaged program's logging, with its telemetry handler.
  void configure_packaged_logging() {
    log::configure_logging({.logging_level = log::Level::DEBUG, .log_to_stdout = false, .redirect_stderr = false});
  }

  std::vector<LoggedRequest> posts() const {
    std::vector<LoggedRequest> out;
    for (const LoggedRequest& request : service->requests()) {
      if (request.path == kMetricsPath && request.method == "POST") out.push_back(request);
    }
    return out;
  }
  // Tests wait on this count, which tells a refused attempt from an accepted one.
  std::size_t answered(unsigned status) const {
    std::size_t n = 0;
    for (const LoggedRequest& request : posts()) n += request.status == status ? 1 : 0;
    return n;
  }
  // The event types of each batch the service took, in order.
  std::vector<std::vector<std::string>> batch_types() const {
    std::vector<std::vector<std::string>> out;
    for (const nlohmann::json& batch : service->metric_batches()) {
      std::vector<std::string> types;
      for (const nlohmann::json& element : batch) types.push_back(element["event_type"].get<std::string>());
      out.push_back(types);
    }
    return out;
  }

  // Declared first, so the variable is set before the constructor body resets the configuration
  // and is restored after the other members are gone.
  test_support::ScopedEnvironmentVariable frozen_{std::string(kFrozenBuildVariable), "1"};
  std::optional<test_support::MetricsEnvironment> metrics_;
  std::unique_ptr<NetworkLayer> layer;
};

TEST_F(MetricsUploadTest, ALoggedWarningArrivesAsAGzippedAsciiJsonArray) {
  configure_packaged_logging();
  get_metrics_collector().start_sending_remote_logs();
  // The two placeholders are treated differently: the path under {} must stay out of the upload,
  // while the value under {:>} is written into the template. The expected text is therefore
  // "Upload of {} failed: EACCES" and the accented word.
  QLOG_WARNING("Upload of {} failed: {:>} caf\xc3\xa9", "/home/u/Private.txt", "EACCES");
  ASSERT_TRUE(wait_until([&] { return answered(200) >= 1; }));
  const LoggedRequest post = posts().back();
  EXPECT_EQ(post.header("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(post.header("Content-Type").value_or(""), "application/json");
  ASSERT_TRUE(post.body_kept);
  const std::optional<std::string> body = local_service::gunzip(post.body);
  ASSERT_TRUE(body.has_value());
  // The accented letter has to travel as a JSON escape; parsing below turns it back into the two
  // UTF-8 bytes.
  for (unsigned char c : *body) ASSERT_LT(c, 0x80) << *body;
  EXPECT_EQ(body->find("Private"), std::string::npos) << *body;
  const nlohmann::json batch = nlohmann::json::parse(*body);
  ASSERT_TRUE(batch.is_array());
  const nlohmann::json* warning = nullptr;
  // The batch may hold other records too, so the warning is searched for. The pointer stays valid
  // because batch is not changed afterwards.
  for (const nlohmann::json& element : batch) {
    if (element["event_type"] == "logged_warning") warning = &element;
  }
  ASSERT_NE(warning, nullptr) << batch.dump(2);
  EXPECT_EQ((*warning)["unformatted_message"], "Upload of {} failed: EACCES caf\xc3\xa9");
  EXPECT_EQ((*warning)["category"], "diagnostic");
  EXPECT_EQ((*warning)["value"], 1);
  EXPECT_EQ((*warning)["tags"]["module"], "metrics_upload_integration_test");
  // The file is deleted after the answer arrives, so the service can log its 200 before the file
  // is gone; hence the wait.
  EXPECT_TRUE(wait_until([] { return !std::filesystem::exists(MetricsStore::outgoing_sys_path()); }))
      << "deleted once sent";
}

TEST_F(MetricsUploadTest, ARefusedUploadResendsTheSameRowsWhileNewRecordsWait) {
  FaultRule refuse;
  refuse.method = "POST";
  refuse.path = kMetricsPath;
  refuse.status = 500;
  service->add_fault(refuse);
  // Recorded before sending starts, so the first batch is known to hold this row alone.
  get_metrics_collector().record_app_metric("FIRST", "test");
  get_metrics_collector().start_sending_remote_logs();
  // Once the refusal is seen, FIRST is already in the outgoing file, so SECOND can only land in
  // the new live file.
  ASSERT_TRUE(wait_until([&] { return answered(500) >= 1; }));
  get_metrics_collector().record_app_metric("SECOND", "test");
  ASSERT_TRUE(wait_until([&] { return service->metric_batches().size() >= 1; }));
  EXPECT_EQ(batch_types()[0], std::vector<std::string>{"FIRST"}) << "the outgoing rows again, and nothing else";
  // The next record wakes the thread, and the live rows go out together.
  get_metrics_collector().record_app_metric("THIRD", "test");
  ASSERT_TRUE(wait_until([&] { return service->metric_batches().size() >= 2; }));
  // With the budget's own record of the refused upload, made on the scheduler's thread.
  std::vector<std::string> second = batch_types()[1];
  // The rows come from two threads, so their order in the table is not fixed.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"OPERATION_FAILED", "SECOND", "THIRD"}));
}

TEST_F(MetricsUploadTest, AStopDuringAWaitMakesOneLastBoundedAttempt) {
  // With the telemetry handler on, what the scheduler's own thread logs is stored but never wakes it.
  configure_packaged_logging();
  // With an hour between attempts, a second request during the test can only be caused by the
  // stop.
  Configuration::get_shared_instance().set("metrics_scheduler.failure_wait_time", 3600);
  FaultRule refuse;
  refuse.method = "POST";
  refuse.path = kMetricsPath;
  refuse.status = 400;  // refused without closing the upload budget
  service->add_fault(refuse);
  get_metrics_collector().record_app_metric("WAITING", "test");
  get_metrics_collector().start_sending_remote_logs();
  ASSERT_TRUE(wait_until([&] { return answered(400) >= 1; }));

  // The endpoint now keeps its answer until the test is over: the last attempt ends by its bound.
  // The bound leaves a loaded machine the time to reach the endpoint again.
  Configuration::get_shared_instance().set("metrics_collector.max_cleanup_time", std::chrono::seconds(5));
  FaultRule hang;
  hang.method = "POST";
  hang.path = kMetricsPath;
  // The request is accepted but not answered, so the last attempt can end only by running out of
  // time.
  hang.hold = true;
  service->add_fault(hang);
  test_support::LogCapture capture;
  get_metrics_collector().stop_sending_remote_logs();
  // Comes after the stop has returned, which shows that the stop did not depend on an answer.
  service->release_held_answers();
  EXPECT_TRUE(capture.contains("Shutting down...  No more metrics will be sent to Quarn until sync is restarted."))
      << fmt::format("{}", fmt::join(capture.messages(), "\n"));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("Took too long waiting for thread"), std::string::npos) << record.message;
  }
  EXPECT_EQ(posts().size(), 2u) << "the refused attempt, then one last attempt";
  EXPECT_FALSE(get_metrics_collector().sending_remote_logs_is_allowed());
  // No attempt was accepted, so the WAITING row must survive the shutdown.
  EXPECT_TRUE(std::filesystem::exists(MetricsStore::outgoing_sys_path())) << "unsent rows wait for the next run";
}

TEST_F(MetricsUploadTest, WithoutAnAddressNothingIsDeletedUnsent) {
  Configuration::get_shared_instance().set("metrics.collection_url", "");
  get_metrics_collector().record_app_metric("KEPT", "test");
  // The collector owns its store. The empty deleter lets the sender borrow it without freeing it a
  // second time.
  MetricsSender sender(std::shared_ptr<MetricsStore>(&get_metrics_collector().store(), [](MetricsStore*) {}),
                       layer.get());
  EXPECT_FALSE(sender.send());
  // The row was moved to the outgoing file before the attempt failed, and it stays there.
  EXPECT_EQ(test_support::outgoing_rows().size(), 1u);
  EXPECT_TRUE(posts().empty());
}

TEST_F(MetricsUploadTest, AnEmptyOutgoingFileIsDeletedWithoutAPost) {
  MetricsSender sender(std::shared_ptr<MetricsStore>(&get_metrics_collector().store(), [](MetricsStore*) {}),
                       layer.get());
  // Nothing was recorded, so there is no batch to post. This counts as success and the outgoing
  // file is cleared away, unlike the failed attempt without an address.
  EXPECT_TRUE(sender.send());
  EXPECT_FALSE(std::filesystem::exists(MetricsStore::outgoing_sys_path()));
  EXPECT_TRUE(posts().empty());
}

}  // namespace
}  // namespace quarn
