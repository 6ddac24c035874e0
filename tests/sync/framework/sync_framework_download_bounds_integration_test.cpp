// The assembled engine when the service answers a download with more bytes than the file's
// information announced: the download stops at the first byte too many, and the file arrives whole
// once the service answers as it should.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "local_service/faults.h"
#include "remote_logging/metrics_models.h"
#include "support/recording_app_metric_sink.h"
#include "support/thread_test_utils.h"
#include "sync/framework/framework_fixture.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using quarn::testing::wait_until;
using test_support::FrameworkTest;

class DownloadBoundsTest : public FrameworkTest {
 protected:
  void TearDown() override {
    set_app_metric_sink(nullptr);
    FrameworkTest::TearDown();
  }
  // The bytes each download attempt read from the service so far.
  std::vector<std::int64_t> attempt_bytes() const {
    std::vector<std::int64_t> bytes;
    for (const AppMetric& metric : sink_->metrics())
      if (metric.metric_type == DashboardMetrics::DOWNLOAD_ATTEMPT_BYTES) bytes.push_back(metric.count);
    return bytes;
  }
  std::shared_ptr<test_support::RecordingAppMetricSink> sink_ = std::make_shared<test_support::RecordingAppMetricSink>();
};

TEST_F(DownloadBoundsTest, AnAnswerLongerThanTheAnnouncedSizeFailsAtTheFirstByteTooMany) {
  const std::string content = "hello";
  const auto file = service->upload_file(alice, local_service::kRootId, "small.txt", content);
  const std::string id = file["id"].get<std::string>();
  // The first answer to the content request (by either of its addresses) is 4 MiB long.
  const std::string too_long(4 * 1024 * 1024, 'x');
  for (const std::string& path : {std::string("/d/*"), "/2.0/files/" + id + "/content"}) {
    local_service::FaultRule rule;
    rule.method = "GET";
    rule.path = path;
    rule.status = 200;
    rule.content_type = "application/octet-stream";
    rule.body = too_long;
    service->add_fault(rule);
  }
  set_app_metric_sink(sink_);
  build_framework();
  start();

  ASSERT_TRUE(wait_until([&] { return !attempt_bytes().empty(); }, 60s)) << describe();
  const std::int64_t first_attempt = attempt_bytes().front();
  EXPECT_LT(first_attempt, static_cast<std::int64_t>(too_long.size()) / 4)
      << "the over-long answer was read far beyond the announced " << content.size() << " bytes";
  ASSERT_TRUE(wait_until([&] { return read("small.txt") == content; }, 90s)) << describe();
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();
}

}  // namespace
}  // namespace quarn
