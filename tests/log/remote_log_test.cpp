/*
 * Checks which log records become telemetry and in what form. The first test gives hand-built
 * records straight to RemoteLogFilter; the others configure the program's logging with a
 * RecordingSink and log through the macros, so a record passes through the whole chain before the
 * sink is inspected. A LogCapture beside the sink shows that what is withheld from telemetry is
 * still logged.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/log_config_fixture.h"
#include "log/remote_log_filter.h"
#include "support/log_capture.h"

namespace quarn::log {
namespace {

using testing_support::ProgramLoggingTest;

TEST(RemoteLogFilterTest, DecidesWhatBecomesTelemetry) {
  struct Case {
    bool packaged;
    Level level;
    LogOptions options;
    std::string_view path;
    std::string_view templ;
    bool passes;
  };
  const std::string_view http = "/src/util/network/http_client/connection_pool.cpp";
  const std::string_view retry = "Retrying (0 attempts remain) after connection broken by '{}': {}";
  // In a packaged build, WARNING and above pass and lower levels need remote_log; no_remote_log
  // beats both. One warning is dropped by default: the connection pool's retry message with 0
  // attempts left. It passes again with remote_log, at ERROR, with 1 attempt remaining, or from
  // another source file.
  const Case cases[] = {
      {false, Level::ERROR, {}, "/src/a.cpp", "x", false},
      {false, Level::INFO, {.remote_log = true}, "/src/a.cpp", "x", false},
      {true, Level::WARNING, {}, "/src/a.cpp", "x", true},
      {true, Level::CRITICAL, {}, "/src/a.cpp", "x", true},
      {true, Level::INFO, {}, "/src/a.cpp", "x", false},
      {true, Level::DEBUG, {.remote_log = true}, "/src/a.cpp", "x", true},
      {true, Level::ERROR, {.no_remote_log = true}, "/src/a.cpp", "x", false},
      {true, Level::ERROR, {.remote_log = true, .no_remote_log = true}, "/src/a.cpp", "x", false},
      {true, Level::WARNING, {}, http, retry, false},
      {true, Level::WARNING, {.remote_log = true}, http, retry, true},
      {true, Level::ERROR, {}, http, retry, true},
      {true, Level::WARNING, {}, http, "Retrying (1 attempts remain) after connection broken by", true},
      {true, Level::WARNING, {}, "/src/sync/uploader.cpp", retry, true},
  };
  RemoteLogFilter filter;
  for (const Case& c : cases) {
    // The one filter above serves all the cases while this variable changes, so the build kind has
    // to be looked up during the call and not kept from construction. The old value returns at the
    // end of each pass.
    test_support::ScopedEnvironmentVariable frozen(std::string(kFrozenBuildVariable), c.packaged ? "1" : "0");
    LogRecord record;
    record.level = c.level;
    // The record holds only a pointer; the options live in the cases table, which outlasts it.
    record.options = &c.options;
    record.pathname = c.path;
    record.msg = c.templ;
    EXPECT_EQ(filter.filter(record), c.passes)
        << c.packaged << " " << level_name(c.level) << " remote=" << c.options.remote_log
        << " no_remote=" << c.options.no_remote_log << " " << c.path << " " << c.templ;
  }
}

class RemoteLogHandlerTest : public ProgramLoggingTest {};

TEST_F(RemoteLogHandlerTest, RecordsBecomeLogsOrExceptions) {
  configure();
  QLOG_WARNING("Took too long waiting for thread '{:>}' to finish (timeout = {:>})", "Uploader", 5);
  QLOG_INFO("not sent");
  QLOG_OPT(Level::INFO, {.remote_log = true}, "Sent at {} anyway", "INFO");
  try {
    throw std::out_of_range("no such item");
  } catch (...) {
    QLOG_EXCEPTION("Lookup failed");
  }
  auto logs = sink_->logs();
  // Four records were logged: the plain INFO is dropped, and the one with an active exception goes
  // to exceptions() instead of logs().
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "WARNING");
  EXPECT_EQ(logs[0].message, "Took too long waiting for thread 'Uploader' to finish (timeout = 5)");
  // The template written with {:>} arrives with its values filled in, while the plain {} of the
  // INFO record below stays unfilled.
  EXPECT_EQ(logs[0].unformatted, logs[0].message);
  EXPECT_NE(logs[0].path.find("remote_log_test.cpp"), std::string::npos);
  EXPECT_GT(logs[0].line, 0);
  EXPECT_EQ(logs[1].level, "INFO");
  EXPECT_EQ(logs[1].unformatted, "Sent at {} anyway");
  auto exceptions = sink_->exceptions();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_TRUE(exceptions[0].starts_with("out_of_range|Traceback (most recent call last):\n")) << exceptions[0];
  EXPECT_TRUE(exceptions[0].ends_with("\nout_of_range: no such item")) << exceptions[0];
}

TEST_F(RemoteLogHandlerTest, ExceptionAskedForOutsideAHandlerIsSentAsALogWithMisuseWarnings) {
  configure();
  test_support::LogCapture capture;
  // No exception is being handled here, so there is nothing to record as one. The message is sent
  // as an ordinary log, followed by two warnings about the misuse.
  QLOG_EXCEPTION("Nothing to see {}", 1);
  auto logs = sink_->logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].message, "Nothing to see 1");
  // The path is taken from the first log because it depends on where the sources were built. The
  // line number shows as {} since this is the unfilled template.
  EXPECT_EQ(logs[1].unformatted,
            "LOGGING MISUSE WARNING: Emitted remote log record instead of recording an exception, because exc_info was "
            "(None, None, None). This may be because Logger.exception() or Logger._log(exc_info=True) was called from "
            "outside any exception handler. Record was: <LogRecord: name: quarn_root.engine, "
            "level: ERROR, path name: " +
                logs[0].path + ", line number: {}, \"Nothing to see {}\">");
  EXPECT_EQ(logs[2].message,
            "LOGGING MISUSE WARNING: Logger.exception() and Logger._log(exc_info=True) should only be called from an "
            "exception handler.");
  EXPECT_TRUE(sink_->exceptions().empty());
  EXPECT_EQ(capture.records().size(), 3u);
}

TEST_F(RemoteLogHandlerTest, AWarningRaisedWhileRecordingTelemetryIsNotSentAgain) {
  configure();
  test_support::LogCapture capture;
  // Logs from inside record_log, as a sink that fails to store a metric might. If that warning
  // went to the sink again, each one would raise another without end.
  sink_->on_record = [] { QLOG_WARNING("dropped metric {} because database could not be initialized.", "x"); };
  QLOG_WARNING("first");
  EXPECT_EQ(sink_->logs().size(), 1u) << "the sink's own warning does not recurse through it";
  // The nested warning comes first because it is logged and captured while "first" is still on its
  // way through the handlers.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "dropped metric x because database could not be initialized.", "first"}))
      << "but it is still written";
}

class DeveloperBuildRemoteTest : public ProgramLoggingTest {
 protected:
  // Passing false sets the build variable to "0" before the test body configures logging.
  DeveloperBuildRemoteTest() : ProgramLoggingTest(false) {}
};

TEST_F(DeveloperBuildRemoteTest, NothingBecomesTelemetry) {
  configure();
  // CRITICAL would pass in a packaged build, so only the build kind can be what holds it back.
  QLOG_CRITICAL("not sent from a developer's tree");
  EXPECT_TRUE(sink_->logs().empty());
}

}  // namespace
}  // namespace quarn::log
