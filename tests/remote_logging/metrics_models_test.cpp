/*
 * Pins down what a metric record turns into: the hash that decides which records share a row, and
 * the JSON text that is stored and sent. The tests build application event, log and exception
 * models directly, parse payload() back into JSON and compare single fields, so no upload is
 * involved. payload() returns an optional, and the last test covers the empty case, where the
 * failure itself becomes a stored record. That test is the one that reads the live table.
 */
#include "remote_logging/metrics_models.h"

#include <gtest/gtest.h>

#include "desktop_utils/string_utils.h"
#include "remote_logging/metrics_test_fixture.h"

namespace quarn {
namespace {

using test_support::live_rows;
using test_support::MetricsTest;
using test_support::outgoing_rows;

class MetricsModelTest : public MetricsTest {};

TEST_F(MetricsModelTest, TheValuePairStaysOutOfTheHashWhileOtherPairsAndTagsCount) {
  // The hash must ignore what changes from one record to the next, here the "value" pair and the
  // count, or repeated events would never meet in one row.
  const MetricsAppEventModel base("UPLOAD", "uploader", TSDBType::TIMER, 1, {{"size", "small"}},
                                  {{"value", 1.5}, {"kind", "file"}});
  struct Case {
    const char* what;
    MetricsAppEventModel other;
    bool same_row;
  };
  // Each case differs from base in exactly one argument, so a failure points at the part of the
  // hash that is wrong.
  const Case cases[] = {
      {"another value", {"UPLOAD", "uploader", TSDBType::TIMER, 1, {{"size", "small"}}, {{"value", 9.0}, {"kind", "file"}}}, true},
      {"another count", {"UPLOAD", "uploader", TSDBType::TIMER, 4, {{"size", "small"}}, {{"value", 1.5}, {"kind", "file"}}}, true},
      {"another pair", {"UPLOAD", "uploader", TSDBType::TIMER, 1, {{"size", "small"}}, {{"value", 1.5}, {"kind", "folder"}}}, false},
      {"one pair more", {"UPLOAD", "uploader", TSDBType::TIMER, 1, {{"size", "small"}}, {{"value", 1.5}, {"kind", "file"}, {"x", 1}}}, false},
      {"another tag", {"UPLOAD", "uploader", TSDBType::TIMER, 1, {{"size", "large"}}, {{"value", 1.5}, {"kind", "file"}}}, false},
      {"another type", {"DOWNLOAD", "uploader", TSDBType::TIMER, 1, {{"size", "small"}}, {{"value", 1.5}, {"kind", "file"}}}, false},
      {"another module", {"UPLOAD", "downloader", TSDBType::TIMER, 1, {{"size", "small"}}, {{"value", 1.5}, {"kind", "file"}}}, false},
  };
  const std::string hash = base.aggregation_hash();
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  // Comparing the equality with same_row checks both directions in one loop: the first two cases
  // must share the hash, the other five must not.
  for (const Case& c : cases) EXPECT_EQ(c.other.aggregation_hash() == hash, c.same_row) << c.what;
}

TEST_F(MetricsModelTest, PayloadCutsLongPairsAndBlankTagsBecomeNone) {
  // Both strings exceed their limits: the key of 120 characters is cut to 100 and the value of 300
  // to 250.
  const std::string long_key(120, 'k');
  const std::string long_value(300, 'v');
  const MetricsAppEventModel model("RUN", "app", TSDBType::COUNTER, 1,
                                   {{"empty", ""}, {"blank", "  \t"}, {"number", 7}, {"word", "x"}},
                                   {{long_key, long_value}, {"n", 12}});
  const nlohmann::json payload = nlohmann::json::parse(*model.payload());
  EXPECT_EQ(payload["category"], "analytics");
  EXPECT_EQ(payload["name"], "sync.analytics.RUN");
  EXPECT_EQ(payload["event_type"], "RUN");
  EXPECT_EQ(payload["type"], "counter");
  EXPECT_EQ(payload["aggregation_hash"], model.aggregation_hash());
  EXPECT_TRUE(payload["local_timestamp"].is_number_integer());
  EXPECT_FALSE(payload["session_id"].get<std::string>().empty());
  EXPECT_EQ(payload[std::string(100, 'k')], std::string(250, 'v'));
  // contains() is needed here because operator[] on a const JSON object has no defined result for
  // a missing key.
  EXPECT_FALSE(payload.contains(long_key));
  EXPECT_EQ(payload["n"], "12") << "pairs travel as text";
  const nlohmann::json& tags = payload["tags"];
  EXPECT_EQ(tags["empty"], "NONE");
  EXPECT_EQ(tags["blank"], "NONE");
  // Tags keep their JSON type, so 7 stays a number, while the pair n = 12 above turned into the
  // text "12".
  EXPECT_EQ(tags["number"], 7);
  EXPECT_EQ(tags["word"], "x");
  // The model adds the module, type, version and platform tags itself; the caller passed none of
  // them.
  EXPECT_EQ(tags["module"], "app");
  EXPECT_EQ(tags["type"], "RUN");
  EXPECT_FALSE(tags["version"].get<std::string>().empty());
  EXPECT_NE(tags["platform"].get<std::string>().find('/'), std::string::npos);
  EXPECT_EQ(model.to_string(), "{app:sync.analytics.RUN}");
}

TEST_F(MetricsModelTest, ARecordBeforeSignInCarriesNullUserFields) {
  const nlohmann::json payload = nlohmann::json::parse(*MetricsAppEventModel("RUN", "app").payload());
  for (const char* field : {"user_id", "enterprise_id", "username"}) EXPECT_TRUE(payload[field].is_null()) << field;
}

TEST_F(MetricsModelTest, ATimersValueIsANumberFromTheFirstRecord) {
  // Other numeric pairs become text, but a timer's "value" has to stay a number, since the store
  // later averages it.
  const nlohmann::json payload =
      nlohmann::json::parse(*MetricsAppEventModel("LAT", "m", TSDBType::TIMER, 1, {}, {{"value", 0.42}}).payload());
  ASSERT_TRUE(payload["value"].is_number()) << payload.dump();
  EXPECT_DOUBLE_EQ(payload["value"].get<double>(), 0.42);
}

TEST_F(MetricsModelTest, LogLevelsGiveTheirPriorityAndEventType) {
  // CRITICAL and NOTICE have no priority of their own and fall back to LOGGED_UNKNOWN, yet their
  // event types still carry the level, for example "logged_critical".
  const std::pair<const char*, int> cases[] = {
      {"FATAL", MetricsPriority::LOGGED_FATAL},   {"ERROR", MetricsPriority::LOGGED_ERROR},
      {"WARNING", MetricsPriority::LOGGED_WARNING}, {"INFO", MetricsPriority::LOGGED_INFO},
      {"DEBUG", MetricsPriority::LOGGED_DEBUG},   {"CRITICAL", MetricsPriority::LOGGED_UNKNOWN},
      {"NOTICE", MetricsPriority::LOGGED_UNKNOWN},
  };
  for (const auto& [level, priority] : cases) {
    // The module is the last dotted part of the file name without its extension: a.b.uploader.cpp
    // gives "uploader".
    const MetricsLogModel model(level, "/src/sync/core/a.b.uploader.cpp", 12, "m", "m");
    EXPECT_EQ(model.priority(), priority) << level;
    const nlohmann::json payload = nlohmann::json::parse(*model.payload());
    EXPECT_EQ(payload["event_type"], "logged_" + ascii_lower(level));
    EXPECT_EQ(payload["tags"]["module"], "uploader");
    EXPECT_EQ(payload["tags"]["line_number"], 12);
  }
}

TEST_F(MetricsModelTest, AnExceptionTakesTheFrameThatCalledTheAssertion) {
  const std::vector<MetricFrame> frames = {{"/opt/q/src/app/main.cpp", 10, "main"},
                                           {"/opt/q/src/sync/uploader.cpp", 42, "upload"},
                                           {"/opt/q/src/desktop_utils/quarn_assert.cpp", 7, "fail"}};
  const MetricsExceptionModel model({"AssertionError", {}}, "trace", frames);
  EXPECT_EQ(model.module_name(), "uploader");
  const nlohmann::json payload = nlohmann::json::parse(*model.payload());
  EXPECT_EQ(payload["line_number"], 42);
  EXPECT_EQ(payload["event_type"], "AssertionError");
  EXPECT_EQ(payload["category"], "diagnostic");

  // Same file names, lines and functions under another root, and another trace text: neither
  // difference may change the hash, or each build folder would get its own rows.
  const std::vector<MetricFrame> elsewhere = {{"/home/build/src/app/main.cpp", 10, "main"},
                                              {"/home/build/src/sync/uploader.cpp", 42, "upload"},
                                              {"/home/build/src/desktop_utils/quarn_assert.cpp", 7, "fail"}};
  EXPECT_EQ(MetricsExceptionModel({"AssertionError", {}}, "other trace", elsewhere).aggregation_hash(),
            model.aggregation_hash())
      << "folders never count";
  EXPECT_NE(MetricsExceptionModel({"AssertionError", {{"Inner", "why"}}}, "trace", frames).aggregation_hash(),
            model.aggregation_hash())
      << "the inner chain counts";

  // Without frames the module is "unknown", the line number is the text "0" rather than a number,
  // and the hash covers the exception's type name alone.
  const MetricsExceptionModel bare({"ValueError", {}}, "", {});
  EXPECT_EQ(bare.module_name(), "unknown");
  EXPECT_EQ(nlohmann::json::parse(*bare.payload())["line_number"], "0");
  EXPECT_EQ(bare.aggregation_hash(), MetricAggregator::hash({"ValueError"}));
}

TEST_F(MetricsModelTest, FramesAreReadFromTheProgramsTracebacks) {
  // The heading and the "not a frame" line are skipped, and the last frame is read although no
  // newline ends it.
  const auto frames = frames_from_traceback(
      "Traceback (most recent call last):\n  File \"src/a/b.cpp\", line 3, in f()\nnot a frame\n"
      "  File \"src/c.cpp\", line 44, in quarn::g(int)");
  EXPECT_EQ(frames, (std::vector<MetricFrame>{{"src/a/b.cpp", 3, "f()"}, {"src/c.cpp", 44, "quarn::g(int)"}}));
}

TEST_F(MetricsModelTest, AnUnencodablePayloadMakesNoRowButOneExceptionRecord) {
  // The byte 0xff cannot occur in UTF-8, so the message cannot be written as JSON. Nothing here
  // calls record_metric, so the single row found below comes from payload() reporting its own
  // failure.
  const MetricsLogModel model("ERROR", "/src/a.cpp", 1, "bad \xff byte", "bad {} byte");
  EXPECT_FALSE(model.payload().has_value());
  const std::vector<MetricRow> rows = live_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].priority, MetricsPriority::EXCEPTION);
}

}  // namespace
}  // namespace quarn
