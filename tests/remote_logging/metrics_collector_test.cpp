#include "remote_logging/metrics_collector.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/performance_analytics.h"
#include "oracle/oracle.h"
#include "remote_logging/metrics_test_fixture.h"

namespace quarn {
namespace {

using test_support::live_rows;
using test_support::MetricsTest;
using test_support::outgoing_rows;

class MetricsCollectorTest : public MetricsTest {
 protected:
  // The payloads of the live rows by event type.
  std::map<std::string, nlohmann::json> payloads() {
    std::map<std::string, nlohmann::json> out;
    for (const MetricRow& row : live_rows()) {
      nlohmann::json payload = payload_as_dict(row);
      out[payload["event_type"].get<std::string>()] = payload;
    }
    return out;
  }
  MetricsCollector& collector = get_metrics_collector();
};

TEST_F(MetricsCollectorTest, TheLatencyRecorderRecordsATimerAndACounter) {
  double now = 100.0;
  MetricAndLatencyRecorder recorder("SCAN", "scanner", {{"side", "local"}}, true, false, &collector,
                                    {{"items", 3}}, [&] { return now; });
  recorder.run([&](MetricAndLatencyRecorder& r) {
    now = 102.5;
    r.key_value_pairs["folders"] = 2;
  });
  const auto rows = payloads();
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_TRUE(rows.count("SCAN_TIMER"));
  EXPECT_DOUBLE_EQ(rows.at("SCAN_TIMER")["value"].get<double>(), 2.5);
  EXPECT_EQ(rows.at("SCAN_TIMER")["type"], "timer");
  EXPECT_EQ(rows.at("SCAN_TIMER")["folders"], "2");
  EXPECT_EQ(rows.at("SCAN_TIMER")["items"], "3");
  EXPECT_EQ(rows.at("SCAN_COUNTER")["tags"]["side"], "local");
  EXPECT_EQ(rows.at("SCAN_COUNTER_START")["value"], 1);
  EXPECT_THROW(recorder.enter(), std::logic_error);
  EXPECT_THROW(recorder.stop_timer(), std::logic_error);
}

TEST_F(MetricsCollectorTest, TheLatencyRecorderIsMisusedLoudly) {
  EXPECT_THROW(MetricAndLatencyRecorder("X", "m"), std::invalid_argument);
  MetricAndLatencyRecorder recorder("X", "m", {}, false, false, &collector);
  EXPECT_THROW(recorder.stop_timer(), std::logic_error);
  EXPECT_THROW((void)recorder.timer_value_in_seconds(), std::logic_error);
  recorder.enter();
  EXPECT_THROW(recorder.enter(), std::logic_error);
}

TEST_F(MetricsCollectorTest, ABlockThatRaisesIsRecordedOnlyWhenAskedFor) {
  for (const bool on_exception : {false, true}) {
    AggregatedMetric::delete_all();
    EXPECT_THROW(collector.record_metric_and_latency(
                     "FAIL", "m", [](MetricAndLatencyRecorder&) { throw std::out_of_range("no"); }, {}, false,
                     on_exception),
                 std::out_of_range);
    const auto rows = payloads();
    if (!on_exception) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("FAIL_TIMER")["tags"]["exception_type"], "out_of_range");
    EXPECT_EQ(rows.at("FAIL_COUNTER")["tags"]["exception_type"], "out_of_range");
  }
}

TEST_F(MetricsCollectorTest, TheLiveStoreKeepsItsNewestRowsAndCountsTheDroppedOnes) {
  Configuration::get_shared_instance().set("metrics_store.max_row_count", 10);
  for (int i = 0; i < 25; ++i) collector.record_app_metric("E" + std::to_string(i), "m");
  collector.record_app_metric("E24", "m");  // an existing row takes no room
  const auto rows = payloads();
  ASSERT_EQ(rows.size(), 11u) << "ten rows and the count of the dropped ones";
  for (int i = 15; i < 25; ++i) EXPECT_TRUE(rows.count("E" + std::to_string(i))) << "E" << i;
  ASSERT_TRUE(rows.count(std::string(MetricsStore::DROPPED_ROWS_METRIC)));
  EXPECT_EQ(rows.at(std::string(MetricsStore::DROPPED_ROWS_METRIC))["value"], 15);
  EXPECT_EQ(rows.at("E24")["value"], 2);
}

TEST_F(MetricsCollectorTest, NoUserFileNameTokenOrUrlQueryIsStored) {
  collector.record_app_metric("API_CALL", "api", TSDBType::COUNTER, 1, {{"where", "https://h/x?id=Secret1"}}, false,
                              {{"url", "https://api.example.com/2.0/files/123?fields=name&access_token=abcdefghijklmnopq"},
                               {"note", "see https://h/p?q=private later"},
                               {"token", "abcdefghijklmnopqrstuvwxyz"},
                               {"header", "Authorization=Bearer_abcdefghijklmnopqrstu"}});
  collector.record_log("WARNING", "/src/sync/uploader.cpp", 7, "Could not upload /home/u/Secret Plans.docx",
                       "Could not upload {}");
  try {
    throw std::runtime_error("cannot open /home/u/Secret Plans.docx");
  } catch (...) {
    collector.record_exception_from_handler();
  }
  std::string stored;
  for (const MetricRow& row : live_rows()) stored += row.payload + "\n";
  for (const char* secret : {"Secret", "fields=name", "abcdefghijkl", "private", "Bearer_abc"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in\n" << stored;
  }
  const auto rows = payloads();
  EXPECT_EQ(rows.at("logged_warning")["message"], "Could not upload {}");
  EXPECT_EQ(rows.at("runtime_error")["category"], "diagnostic");
}

TEST(TelemetrySafeTextTest, TheValueOfEverySensitiveKeyIsMasked) {
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {"token=abc", "token=---"},
      {"access_token=abcdefghijklmnopqrst", "access_token=---qrst"},
      {R"({"refresh_token": "abcdefghijklmnopqrst"})", R"({"refresh_token": "---qrst"})"},
      {"\"client_secret\"\t:\t\"abc\"", "\"client_secret\"\t:\t\"---\""},
      {"PASSWORD = hunter2", "PASSWORD = ---"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "Authorization: --- abcdefghijklmnopqrstuvwxyz"},
      {"Set-Cookie: session=abcdefghijklmnopqrst; Path=/", "Set-Cookie: ---qrst; Path=/"},
      {"a=1&password=pw&b=2", "a=1&password=---&b=2"},
      {"code:123,next", "code:---,next"},
      {"barcode=12345", "barcode=---"},
      {"my_token=abc;other=1", "my_token=---;other=1"},
      {"jwt_private_key_passphrase=abcdefghijklmnopqrstu", "jwt_private_key_passphrase=---rstu"},
      {"token=aaa then token=bbbbbbbbbbbbbbbbbbbb", "token=--- then token=---bbbb"},
      // Nothing to mask: no value, a longer key, no separator, no key at all.
      {"token=", "token="},
      {"token= \"\"", "token= \"\""},
      {"tokens=abc", "tokens=abc"},
      {"token abc", "token abc"},
      {"no secrets here", "no secrets here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry_safe_text(c.text), c.masked) << c.text;
}

// The masking reads texts as this pattern does: a sensitive key in any case, optionally quoted, "="
// or ":" with blanks around, an optional quote, then the value up to a blank, quote or separator.
TEST(TelemetrySafeTextTest, MasksWhatTheKeyValuePatternFindsInAnyText) {
  std::string keys;
  for (std::string_view key : SENSITIVE_KEYS) keys += (keys.empty() ? "" : "|") + std::string(key);
  const std::regex pattern("(\"?(?:" + keys + ")\"?\\s*[=:]\\s*\"?)([^\\s\"&,;]+)", std::regex::icase);
  auto masked_by_pattern = [&](const std::string& text) {
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      out.append(text, last, static_cast<std::size_t>(it->position(0)) - last);
      out += (*it)[1].str() + sanitized_token_or_code((*it)[2].str());
      last = static_cast<std::size_t>(it->position(0) + it->length(0));
    }
    return out + text.substr(last);
  };
  const std::vector<std::string> pieces = {"token", "TOKEN", "Access_Token", "code", "set-cookie", "Cookie",
                                           "jwt_private_key", "_passphrase", "password", "=", ":", " ", "\t",
                                           "\"", "&", ",", ";", "x", "abcdefghijklmnopqrstu", "é", "tok"};
  std::mt19937 random(81);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    ASSERT_EQ(telemetry_safe_text(text), masked_by_pattern(text)) << text;
  }
}

TEST_F(MetricsCollectorTest, MetricsOfLowerLayersReachTheCollectorOnceInstalled) {
  MetricsCollector::install_as_sink();
  struct Uninstall {
    ~Uninstall() {
      set_app_metric_sink(nullptr);
      log::set_telemetry_sink(nullptr);
    }
  } uninstall;
  Oracle oracle;
  oracle.ask(std::make_shared<Question>());
  PerformanceAnalytics::get_shared_instance().mark_event_for_remote_logging("scan_item", "Local");
  PerformanceAnalytics::get_shared_instance().record_event("scan_item", 2, "Local");
  const auto rows = payloads();
  ASSERT_TRUE(rows.count("local_scan_item")) << live_rows().size();
  EXPECT_EQ(rows.at("local_scan_item")["value"], 2);
  EXPECT_EQ(rows.at("local_scan_item")["tags"]["module"], "performance_analytics");
  ASSERT_TRUE(rows.count("NUMBER_PENDING_QUESTIONS")) << live_rows().size();
  EXPECT_EQ(rows.at("NUMBER_PENDING_QUESTIONS")["tags"]["module"], "oracle");
  EXPECT_EQ(rows.at("NUMBER_PENDING_QUESTIONS")["type"], "timer");
}

}  // namespace
}  // namespace quarn
