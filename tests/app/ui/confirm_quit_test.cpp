// The question before quitting: never in the mirror mode; in the drive mode what is at stake, with
// the drive asked for its open files on a worker that is waited for only briefly.
#include "app/ui/confirm_quit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/ui/modal_alert.h"
#include "support/configuration_fixture.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {
namespace {

using ::testing::HasSubstr;
using Status = SyncAppStatusValue;

// Numbers start at 1, so the i-th entry reads "Editor<i>" with "/Docs/file<i>"; a count of 0 gives
// an empty list, which says "nothing open" and is not the same as no answer at all.
std::vector<OpenFileHandle> handles(int count) {
  std::vector<OpenFileHandle> result;
  for (int i = 1; i <= count; ++i) result.push_back({"Editor" + std::to_string(i), "/Docs/file" + std::to_string(i)});
  return result;
}

class ConfirmQuitTest : public test_support::ConfigurationTest {
 protected:
  // Options that record the question and answer it with `answer`.
  ConfirmQuitOptions options(OpenFileHandlesSource source, std::string_view answer = AlertBoxButton::DefaultButton) {
    // The alert callback captures `this`, so the options must not outlive the fixture. It also
    // keeps `answer` as a view, which has to point at lasting text such as the button constants.
    // The 200 ms limit keeps the test with the silent drive short.
    return {.drive_mode = true,
            .open_file_handles = std::move(source),
            .timeout = std::chrono::milliseconds(200),
            .show_alert = [this, answer](std::string_view message, std::string_view title, std::string_view type,
                                         Form*) {
              // Type, title and message are joined by bars in that order, so that one string
              // comparison checks all three and the size of `asked` tells how often the question
              // came up.
              asked.push_back(std::string(type) + "|" + std::string(title) + "|" + std::string(message));
              return answer;
            }};
  }
  std::vector<std::string> asked;
};

TEST_F(ConfirmQuitTest, TheMirrorModeNeverAsks) {
  ConfirmQuitOptions mirror = options([] { return handles(3); });
  // Both reasons to ask, running sync and three open files, are present, so only the mode can keep
  // the question away.
  mirror.drive_mode = false;
  EXPECT_TRUE(confirm_quit(nullptr, Status::IN_PROGRESS, mirror));
  EXPECT_TRUE(asked.empty());
}

TEST_F(ConfirmQuitTest, TwelveOpenFilesListTenAndTheCountOfTheRest) {
  EXPECT_TRUE(confirm_quit(nullptr, Status::COMPLETE, options([] { return handles(12); })));
  ASSERT_EQ(asked.size(), 1u);
  std::string expected = "OK_CANCEL|Are you sure you want to quit?|You have the following Quarn files open in other "
                         "applications. Close them before quitting or you may lose data.\n";
  for (int i = 1; i <= 10; ++i) expected += "\nEditor" + std::to_string(i) + "\t/Docs/file" + std::to_string(i);
  // Twelve handles less the ten listed ones leave "2 more"; the names of the eleventh and twelfth
  // must not appear.
  expected += "\n... (and 2 more)";
  EXPECT_EQ(asked[0], expected);
}

TEST_F(ConfirmQuitTest, DoneWithNothingOpenQuitsWithoutAskingAndOtherwiseTheAnswerDecides) {
  struct Case {
    std::string_view status;
    int open;
    std::string_view answer;
    bool asks;
    bool quits;
  };
  // The first two rows would answer with the refusing button, yet must quit: with a finished or
  // signed-out status and no open file the answer is not even requested. The last row differs from
  // the first by one open file, which is enough to ask.
  for (const Case& c : std::vector<Case>{{Status::COMPLETE, 0, AlertBoxButton::SecondButton, false, true},
                                         {Status::LOGGED_OUT, 0, AlertBoxButton::SecondButton, false, true},
                                         {Status::IN_PROGRESS, 0, AlertBoxButton::SecondButton, true, false},
                                         {Status::PAUSED, 0, AlertBoxButton::DefaultButton, true, true},
                                         {Status::COMPLETE, 1, AlertBoxButton::SecondButton, true, false}}) {
    asked.clear();
    // The count is captured by value because the source runs on a worker, which must not depend on
    // a variable of this loop round.
    const int open = c.open;
    EXPECT_EQ(confirm_quit(nullptr, c.status, options([open] { return handles(open); }, c.answer)), c.quits)
        << c.status << " " << c.open;
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
  }
  asked.clear();
  confirm_quit(nullptr, Status::IN_PROGRESS, options([] { return handles(0); }));
  EXPECT_THAT(asked[0], HasSubstr("|File sync is in progress. You may lose data if you quit now.\n "));
}

TEST_F(ConfirmQuitTest, WithoutADriveChannelNothingIsOpen) {
  EXPECT_TRUE(confirm_quit(nullptr, Status::COMPLETE, options([] { return std::nullopt; })));
  EXPECT_TRUE(confirm_quit(nullptr, Status::COMPLETE, options({})));
  EXPECT_TRUE(asked.empty());
}

TEST_F(ConfirmQuitTest, ADriveThatDoesNotAnswerInTimeOrFailsIsNotWaitedForAndTheQuestionSaysSo) {
  // The drive answers only once the question has been asked: the wait cannot have been for it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  // The source shares ownership of the gate, so a worker that is still waiting or just waking
  // keeps a valid mutex and condition variable even after the test body has returned.
  auto gate = std::make_shared<Gate>();
  ConfirmQuitOptions slow = options([gate]() -> std::optional<std::vector<OpenFileHandle>> {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return handles(1);
  });
  // The gate is still closed here, so a call that insisted on the drive's answer would hang. It
  // returns true because the recorded question is answered with the default button.
  EXPECT_TRUE(confirm_quit(nullptr, Status::COMPLETE, slow));
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
  }
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0], HasSubstr("could not tell whether files are open"));

  // A source that throws must end in the same question as a silent one, without the exception
  // reaching the caller; the second button then refuses the quit.
  asked.clear();
  EXPECT_FALSE(confirm_quit(nullptr, Status::COMPLETE,
                            options([]() -> std::optional<std::vector<OpenFileHandle>> {
                              throw std::runtime_error("the channel broke");
                            }, AlertBoxButton::SecondButton)));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0], HasSubstr("could not tell whether files are open"));
}

}  // namespace
}  // namespace quarn::ui
