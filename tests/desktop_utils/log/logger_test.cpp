/*
 * Drives the logging layer from call to finished record. Most tests open a LogCapture, log through
 * the macros or a Logger, then compare the captured messages, unique messages, levels and call
 * sites. The tree tests instead ask named loggers for their parents, effective levels and
 * handlers. Named loggers and the snapshot threshold outlast a single test, so handlers, levels
 * and the threshold changed here are put back before the test ends.
 */
#include "desktop_utils/log/logger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "desktop_utils/log/log.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace quarn::log {
namespace {

using test_support::LogCapture;

// Builds the path from the source root at run time, so the expected logger names hold wherever the
// tree is checked out.
std::string src_file(std::string_view relative) { return source_root_directory() + "/" + std::string(relative); }

TEST(LoggerTreeTest, ModuleLoggersAreNamedByTheirPathBelowTheSourceRoot) {
  struct Case {
    std::string file;
    std::string logger;
  };
  // The extension is dropped and slashes turn into dots. Paths below desktop_utils hang under
  // their own branch, which is why that word appears twice, while sync and conf go under engine. A
  // path outside the source root, or an empty one, falls back to the bare engine logger.
  const Case cases[] = {
      {src_file("sync/core/sync_event_queue.cpp"), "quarn_root.engine.sync.core.sync_event_queue"},
      {src_file("conf/configuration.h"), "quarn_root.engine.conf.configuration"},
      {src_file("desktop_utils/file_utils.cpp"), "quarn_root.desktop_utils.desktop_utils.file_utils"},
      {"/elsewhere/tool.cpp", "quarn_root.engine"},
      {"", "quarn_root.engine"},
  };
  for (const Case& c : cases) {
    Logger& logger = get_logger(c.file);
    EXPECT_EQ(logger.name(), c.logger) << c.file;
    EXPECT_EQ(&logger, &get_logger(c.file)) << "one logger per file";
  }
  EXPECT_EQ(get_logger(src_file("sync/core/sync_event_queue.cpp")).file_path(),
            src_file("sync/core/sync_event_queue.cpp"));
  // With an explicit root and base name, "/lib/pkg/a/b.cpp" below "/lib/pkg" leaves "a/b.cpp",
  // which becomes ".a.b" after the base. A file outside that root gets the base logger itself.
  EXPECT_EQ(library::get_logger("/lib/pkg/a/b.cpp", "/lib/pkg", "quarn_root.other").name(), "quarn_root.other.a.b");
  EXPECT_EQ(library::get_logger("/lib/other/a.cpp", "/lib/pkg", "quarn_root.other").name(), "quarn_root.other");
}

TEST(LoggerTreeTest, ModuleLoggersTakeLevelAndHandlersFromTheirAncestors) {
  Logger& leaf = logger_named("tree_test.a.b.c");
  Logger& top = logger_named("tree_test");
  EXPECT_EQ(leaf.parent(), &top) << "no logger in between yet";
  Logger& middle = logger_named("tree_test.a");
  EXPECT_EQ(leaf.parent(), &middle) << "a logger made later between them becomes the parent";
  EXPECT_EQ(middle.parent(), &top);

  top.set_level(Level::ERROR);
  EXPECT_FALSE(leaf.is_enabled_for(Level::WARNING));
  EXPECT_TRUE(leaf.is_enabled_for(Level::ERROR));
  middle.set_level(Level::DEBUG);
  EXPECT_TRUE(leaf.is_enabled_for(Level::DEBUG));
  // This check names no logger, so it must not rule out DEBUG while middle lets it through.
  EXPECT_TRUE(detail::may_be_enabled(Level::DEBUG));
  // NOTSET removes middle's own level, so the leaf's lookup goes on up to top and finds ERROR
  // again.
  middle.set_level(Level::NOTSET);
  EXPECT_EQ(leaf.get_effective_level(), Level::ERROR);

  auto upper = std::make_shared<test_support::CaptureHandler>();
  auto lower = std::make_shared<test_support::CaptureHandler>();
  top.add_handler(upper);
  middle.add_handler(lower);
  // Handlers come nearest first: middle's before top's.
  EXPECT_EQ(leaf.relevant_handlers(), (HandlerList{lower, upper}));
  // Turning propagation off still lets middle's own handlers run but stops the walk above it. Only
  // the propagation hierarchy is cut; ancestors() still reaches root.
  middle.set_propagate(false);
  EXPECT_EQ(leaf.relevant_handlers(), (HandlerList{lower}));
  EXPECT_EQ(leaf.propagation_hierarchy(), (std::vector<Logger*>{&leaf, &middle}));
  EXPECT_EQ(leaf.ancestors(), (std::vector<Logger*>{&middle, &top, &logger_named("root")}));

  QLOG_TO(leaf, Level::ERROR, "to {}", "lower");
  EXPECT_EQ(lower->records().size(), 1u);
  EXPECT_TRUE(upper->records().empty());
  // These loggers can be reached by name after the test, so the handlers and the level are taken
  // off them.
  top.remove_handler(upper);
  middle.remove_handler(lower);
  top.set_level(Level::NOTSET);
}

TEST(LoggerTest, ModuleRecordsBelowTheThresholdStandOnTheModulePath) {
  LogCapture capture;
  set_stack_snapshot_threshold(Level::WARNING);
  Logger& logger = get_logger(src_file("sync/core/sync_thread.cpp"));
  QLOG_TO(logger, Level::DEBUG, "debug {}", 1);
  QLOG_TO(logger, Level::WARNING, "warning {}", 2);
  // Reset before the assertions, because a failing ASSERT leaves the test at once and the
  // threshold would stay set for the tests after it.
  set_stack_snapshot_threshold(Level::NOTSET);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].pathname, src_file("sync/core/sync_thread.cpp"));
  EXPECT_EQ(records[0].module, "sync_thread");
  EXPECT_EQ(records[0].lineno, 0);
  EXPECT_EQ(records[0].func_name, "");
  EXPECT_NE(records[1].pathname.find("logger_test.cpp"), std::string::npos);
  EXPECT_GT(records[1].lineno, 0);
  // GoogleTest compiles the body of a TEST into a member function called TestBody, which is the
  // function seen at the call site.
  EXPECT_NE(records[1].func_name.find("TestBody"), std::string::npos);
  EXPECT_EQ(records[1].module, "logger_test");
}

TEST(LoggerTest, MessagesAreFilledFramedOrLeftAsTheyStand) {
  LogCapture capture;
  QLOG_INFO("Current memory usage: {} bytes", 1024);
  // Without arguments the template is not filled at all, so literal braces come through.
  QLOG_INFO("{}");
  QLOG_OPT(Level::INFO, {.subsection_delimiter = true}, "Sync app status is now {}", "PAUSED");
  QLOG_OPT(Level::INFO, {.section_delimiter = true}, "Sync framework internal state");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the two options. With both set, the section frame of 69 signs wins over the subsection
  // frame of 30.
  QLOG_OPT(Level::INFO, ({.section_delimiter = true, .subsection_delimiter = true}), "both");
  std::string rule30(30, '=');
  std::string rule69(69, '=');
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "Current memory usage: 1024 bytes",
                                    "{}",
                                    rule30 + " Sync app status is now PAUSED " + rule30,
                                    "\n" + rule69 + " Sync framework internal state " + rule69 + "\n",
                                    "\n" + rule69 + " both " + rule69 + "\n",
                                }));
}

// Its unique text differs from its formatted text, "nested result", so a test can tell which of
// the two was used.
struct NestedResult {
  std::string get_unique_unformatted_message() const { return "nested {}"; }
};

// An error whose number may be absent: 13 shows up as "(errno=13)" in the unique message, and
// nullopt leaves just the class name.
struct ErrorWithNumber : std::runtime_error {
  ErrorWithNumber(std::optional<int> number) : std::runtime_error("failed"), number_(number) {}
  std::optional<int> error_number() const { return number_; }
  std::optional<int> number_;
};

}  // namespace
}  // namespace quarn::log

// A specialization of an fmt template cannot be declared inside quarn::log, so the namespaces are
// closed above and reopened below. It must also come before the first log call that formats a
// NestedResult.
template <>
struct fmt::formatter<quarn::log::NestedResult> : fmt::formatter<std::string_view> {
  // Parsing is inherited from the string_view formatter, which is what lets "{:>}" be accepted for
  // this type.
  auto format(const quarn::log::NestedResult&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("nested result", ctx);
  }
};

namespace quarn::log {
namespace {

// The unique message groups records that differ only in their values. A "{:>}" field keeps its
// value; since it gives no width, the visible message does not change. Plain and numbered fields
// go back to "{}", except that exceptions leave their class name and, where they have one, their
// error number. Doubled braces become single ones when there are arguments.
TEST(LoggerTest, UniqueUnformattedMessageKeepsMarkedFieldsAndBlanksTheRest) {
  LogCapture capture;
  const std::system_error os_error(ENOENT, std::generic_category(), "open");
  const std::invalid_argument plain_error("bad");
  QLOG_WARNING("Took too long waiting for thread '{:>}' to finish (timeout = {:>})", "Uploader", 5);
  QLOG_INFO("Current memory usage: {} bytes", 123456);
  QLOG_INFO("Could not open {}: {}", "/tmp/x", os_error);
  QLOG_INFO("Failed: {}", plain_error);
  QLOG_INFO("FS error {} and {}", ErrorWithNumber(13), ErrorWithNumber(std::nullopt));
  QLOG_INFO("Result {:>} was {}", NestedResult{}, 7);
  QLOG_INFO("{1} before {0}, {{literal}}", "a", "b");
  QLOG_INFO("Retrying (2 attempts remain) after connection broken by '{}': {}", "timeout", "/api/2.0/files");
  QLOG_INFO("no arguments {}");
  std::vector<std::string> unique;
  for (const auto& r : capture.records()) unique.push_back(r.unique_unformatted_message);
  EXPECT_EQ(unique, (std::vector<std::string>{
                        "Took too long waiting for thread 'Uploader' to finish (timeout = 5)",
                        "Current memory usage: {} bytes",
                        "Could not open {}: system_error(errno=2)",
                        "Failed: invalid_argument",
                        "FS error ErrorWithNumber(errno=13) and ErrorWithNumber",
                        "Result nested {} was {}",
                        "{} before {}, {literal}",
                        "Retrying (2 attempts remain) after connection broken by '{}': {}",
                        "no arguments {}",
                    }));
  // The same record in its normal message uses the formatter's text, not "nested {}".
  EXPECT_EQ(capture.records()[5].message, "Result nested result was 7");
}

TEST(LoggerTest, NestedRecordShowsAsRecordAndKeepsItsOwnUniqueMessage) {
  LogCapture capture;
  Logger& logger = logger_named("quarn_root.engine");
  auto inner = std::make_shared<test_support::CaptureHandler>();
  // A handler that logs about the record it got, with the record as argument.
  struct Relay : Handler {
    // Must be set before the handler is added, as emit uses it without a check.
    Logger* logger = nullptr;
    void emit(const LogRecord& record) override {
      // The relay logs to the logger it is attached to, so it is called again for its own record.
      // That template starts with "ex:", which ends the recursion after one round.
      if (record.msg.starts_with("inner")) {
        logger->log(Level::WARNING, {}, std::source_location::current(), "ex: {:>}, record: {}", "ValueError", record);
      }
    }
  };
  auto relay = std::make_shared<Relay>();
  relay->logger = &logger;
  logger.add_handler(relay);
  logger.log(Level::INFO, {}, std::source_location::current(), "inner {:>} {}", "kept", 3);
  logger.remove_handler(relay);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // The relayed record is captured first, since it is logged while the inner one is still being
  // handled. Its "{}" field is unmarked, yet a record given as argument contributes its own unique
  // message, "inner kept {}".
  EXPECT_EQ(records[0].unique_unformatted_message, "ex: ValueError, record: inner kept {}");
  EXPECT_NE(records[0].message.find("<LogRecord: quarn_root.engine, 20, "), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].message.find("\"inner {:>} {}\">"), std::string::npos);
}

TEST(LoggerTest, RuntimeTemplateThatCannotBeFilledIsWrittenRawWithAMisuseWarning) {
  LogCapture capture;
  std::string templ = "Copied {} of {} files";
  // fmt::runtime puts off the template check until the call, so a template with two fields and one
  // argument compiles. The call then yields two records, the raw text with its arguments and the
  // misuse warning, which makes three together with the good call below.
  QLOG_INFO(fmt::runtime(templ), 3);
  QLOG_INFO(fmt::runtime("Copied {} files"), 4);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Copied {} of {} files | arguments: 3");
  EXPECT_EQ(records[1].level, Level::WARNING);
  EXPECT_TRUE(records[1].message.starts_with(
      "LOGGING MISUSE WARNING: Log template Copied {} of {} files could not be filled from 1 arguments: "))
      << records[1].message;
  EXPECT_EQ(records[1].unique_unformatted_message,
            "LOGGING MISUSE WARNING: Log template Copied {} of {} files could not be filled from {} arguments: {}");
  EXPECT_EQ(records[2].message, "Copied 4 files");
}

TEST(LoggerTest, ExceptionInformationIsAttachedInsideHandlersAndReportedAsMisuseOutside) {
  LogCapture capture(
      "quarn_root", Level::DEBUG,
      std::make_shared<const Formatter>("%(levelname)s %(message)s"));
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    QLOG_EXCEPTION("Could not save {}", "prefs");
  }
  // Outside a catch block the record is still written at ERROR and marked as having exception
  // information, but with class "NoneType" and no traceback. The misuse warning follows as a
  // record of its own.
  QLOG_EXCEPTION("Nothing is being handled");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].exception_class, "runtime_error");
  EXPECT_TRUE(records[0].line.starts_with("ERROR Could not save prefs\nTraceback (most recent call last):\n"))
      << records[0].line;
  EXPECT_TRUE(records[0].line.ends_with("\nruntime_error: disk gone")) << records[0].line;
  EXPECT_EQ(records[1].line, "ERROR Nothing is being handled") << "no traceback outside a handler";
  EXPECT_TRUE(records[1].has_exc_info);
  EXPECT_EQ(records[1].exception_class, "NoneType");
  EXPECT_EQ(records[2].message,
            "LOGGING MISUSE WARNING: Logger.exception() and Logger._log(exc_info=True) should only be called from an "
            "exception handler.");
}

TEST(LoggerTest, MisuseWarningsCanBeTurnedOffAndNeverRecurse) {
  LogCapture capture;
  // This test uses a logger of its own because misuse warnings are not turned on again afterwards.
  Logger& logger = logger_named("quarn_root.misuse_test");
  logger.warn_about_logging_misuse("first {}", 1);
  // A misuse warning whose own template cannot be filled is written raw, without a warning about it.
  logger.warn_about_logging_misuse("broken {} {}", 1);
  logger.disable_misuse_warnings();
  logger.warn_about_logging_misuse("silenced");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"LOGGING MISUSE WARNING: first 1",
                                                          "LOGGING MISUSE WARNING: broken {} {} | arguments: 1"}));
}

TEST(LoggerTest, UserActionAndMemoryLines) {
  LogCapture capture;
  Logger& logger = logger_named("quarn_root.engine.ui");
  logger.log_user_action("Clicked {} in {}", "Pause", "menu");
  logger.log_user_action("Quit {}");
  logger.log_memory_usage();
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "User UI action logged: Clicked Pause in menu");
  EXPECT_EQ(messages[1], "User UI action logged: Quit {}");
  EXPECT_TRUE(messages[2].starts_with("Current memory usage: ")) << messages[2];
  // "Current memory usage: " is 22 characters long, so the number starts at index 22; stoll stops
  // at the first character that is not a digit.
  EXPECT_GT(std::stoll(messages[2].substr(22)), 1024 * 1024) << "a resident size in bytes";
}

TEST(LoggerTest, WithoutHandlersWarningsReachStandardError) {
  Logger& lonely = logger_named("lonely_test");
  // Cuts the logger off from handlers further up, leaving it with none. A warning then goes to
  // standard error as the bare message, while INFO is dropped.
  lonely.set_propagate(false);
  testing::internal::CaptureStderr();
  QLOG_TO(lonely, Level::WARNING, "nobody listens to {}", "me");
  QLOG_TO(lonely, Level::INFO, "not even this");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "nobody listens to me\n");
}

}  // namespace
}  // namespace quarn::log
