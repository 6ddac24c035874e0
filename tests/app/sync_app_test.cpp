// The application object in this process, on a machine of its own (a private home): only the first
// call of `terminate` acts, whichever threads race into it, and without a controller the user's
// actions and queries are harmless.
#include "app/sync_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/question_prefs.h"
#include "app/shutdown_action.h"
#include "app/unhandled_exception_handler.h"
#include "oracle/oracle.h"
#include "support/db_test_support.h"
#include "support/temp_dir.h"
#include "sync/preferences_manager.h"

namespace quarn {
namespace {

class SyncAppTest : public ::testing::Test {
 protected:
  SyncAppTest() {
    for (const auto& [name, folder] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}}) {
      ::setenv(name, (home_.path() / folder).c_str(), 1);
    }
  }
  ~SyncAppTest() override { test_support::close_all_db_families(); }

  test_support::TempDir home_;
};

TEST_F(SyncAppTest, OnlyTheFirstTerminateActsWhateverThreadsRaceIntoIt) {
  PlaceholderSyncAppDelegate delegate;
  auto question_prefs = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance());
  std::mutex mutex;
  std::vector<std::string> ends;  // guarded by mutex
  SyncAppParts parts;
  parts.terminate_process = [&](std::string_view action, const std::string& title, const std::string&) {
    std::lock_guard lock(mutex);
    ends.push_back(std::string(action) + "|" + title);
  };
  SyncApp app(SyncOracle::get_shared_instance(), question_prefs, delegate, std::move(parts));

  // Without a framework, pause, resume and the queries do nothing.
  app.pause_sync();
  app.resume_sync();
  EXPECT_FALSE(app.sync_framework_initialized());
  EXPECT_EQ(app.get_time_remaining(), std::nullopt);
  EXPECT_EQ(app.icon_overlay_provider(), nullptr);

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&app, i] {
      app.terminate(i % 2 ? ShutdownAction::PROMPT_TO_UPLOAD_LOGS : ShutdownAction::NONE, "call " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  app.terminate(ShutdownAction::EXPLAIN_SYSTEM_ISSUE, "later");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends.front().find("|call "), std::string::npos) << ends.front();
  EXPECT_EQ(ends.front().find("later"), std::string::npos);

  // One after the other: the first call's action, title and message are the ones taken.
  std::vector<std::string> second_ends;
  SyncAppParts second_parts;
  second_parts.terminate_process = [&](std::string_view action, const std::string&, const std::string& message) {
    second_ends.push_back(std::string(action) + "|" + message);
  };
  SyncApp second(SyncOracle::get_shared_instance(), question_prefs, delegate, std::move(second_parts));
  second.terminate(ShutdownAction::PROMPT_TO_UPLOAD_LOGS, "crash", "the first");
  second.terminate(ShutdownAction::NONE, "", "the second");
  EXPECT_EQ(second_ends, (std::vector<std::string>{"PROMPT_TO_UPLOAD_LOGS|the first"}));
}

TEST_F(SyncAppTest, AFailureReportedAfterTheApplicationObjectHasGoneEndsTheProcessWithoutIt) {
  // As when the start-up unwinds while another thread fails: the handler must not call into the
  // destroyed object (a use after free), but end the process as before any application existed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UnhandledExceptionHandler::init_shared_instance();
        PlaceholderSyncAppDelegate delegate;
        auto question_prefs = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance());
        SyncAppParts parts;
        parts.terminate_process = [](std::string_view, const std::string&, const std::string&) { ::_exit(7); };
        { SyncApp app(SyncOracle::get_shared_instance(), question_prefs, delegate, std::move(parts)); }
        try {
          throw std::logic_error("after the application");
        } catch (...) {
          UnhandledExceptionHandler::get_shared_instance().report_current_exception();
        }
      },
      ::testing::ExitedWithCode(255), "Quarn Sync quit unexpectedly: std::logic_error: after the application");
}

}  // namespace
}  // namespace quarn
