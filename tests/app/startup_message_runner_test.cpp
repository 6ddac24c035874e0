// The one-time notices after the first sign-in of a run, on a real preferences database and the
// real notification center: shown once per installation, never twice in a run, the answer's action,
// and nothing after the runner is gone.
#include "app/startup_message_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/authentication_notifications.h"
#include "conf/configuration.h"
#include "oracle/answerers.h"
#include "oracle/oracle.h"
#include "oracle_messages/message_prototypes.h"
#include "support/db_test_support.h"
#include "support/log_capture.h"
#include "support/thread_test_utils.h"
#include "sync/preferences_manager.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

// One preference both asks for the notice and records it: true means it is still due, and the
// runner sets it to false once the user has answered.
constexpr PreferenceKey kNoticeKey = PreferenceKey::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION;
// An upper bound for a wait, not a delay: wait_for_messages returns as soon as the messages are
// done.
const Seconds kWait{20};

// Goes through the process-wide notification center, so it reaches whichever runner is alive at
// that moment; a runner has to be constructed before this call to see the sign-in.
void signed_in() {
  NotificationCenter::get_shared_instance().notify(UserLoggedInNotification("7", "FakeEnterpriseID"));
}

// Takes every user message and answers it at once with `answer`, or keeps it for the test to
// answer when `answer` is none. Records what it was asked.
class RecordingAnswerer final : public QuestionTypeBasedAnswerer<UserMessage> {
 public:
  explicit RecordingAnswerer(std::optional<QuestionResult> answer) : answer_(std::move(answer)) {}

  // Returns a copy made under the lock, so the test can look at it while another thread is still
  // adding questions.
  std::vector<std::shared_ptr<const UserMessage>> asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
  }
  // Answers the questions kept so far.
  void answer_kept(const QuestionResult& result) {
    // The kept answers are swapped out under the lock and answered after it is released, so that
    // whatever set_result wakes can enter this object again. The swap leaves the list empty, so a
    // second call does not answer the same question twice.
    std::vector<AnswerPtr> kept;
    {
      std::lock_guard guard(mutex_);
      kept.swap(kept_);
    }
    for (const AnswerPtr& answer : kept) answer->set_result(result);
  }

 protected:
  void _attempt_to_answer(const std::string& /*uid*/, const QuestionPtr& question, const AnswerPtr& answer) override {
    std::lock_guard guard(mutex_);
    // Recorded before the answer is set, so a test that has seen the message finish also finds the
    // question in asked().
    asked_.push_back(std::dynamic_pointer_cast<const UserMessage>(question));
    if (answer_) {
      answer->set_result(*answer_);
    } else {
      kept_.push_back(answer);
    }
  }

 private:
  // Fixed at construction: with a value each question is answered on the spot, with none it waits
  // in kept_ for answer_kept.
  const std::optional<QuestionResult> answer_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const UserMessage>> asked_;
  std::vector<AnswerPtr> kept_;
};

class StartupMessageRunnerTest : public test_support::DBTest {
 protected:
  // Runs before the base class is torn down, when the test's own objects are already gone.
  ~StartupMessageRunnerTest() override { test_support::close_all_db_families(); }

  std::string db() const { return path("sync.db"); }

  // Opens the browser in the test's imagination only.
  UrlOpener recording_opener() {
    // The lambda keeps a pointer to the fixture, so a runner that holds it must not outlive the
    // test. It locks because the opener may be called off the test's thread, and its true reports
    // that the page was opened.
    return [this](const std::string& url) {
      std::lock_guard guard(mutex_);
      opened_.push_back(url);
      return true;
    };
  }
  std::vector<std::string> opened() const {
    std::lock_guard guard(mutex_);
    return opened_;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(StartupMessageRunnerTest, TheNoticeIsShownOnceAndItsAnswerRunsItsAction) {
  struct Case {
    std::string name;
    QuestionResult answer;
    bool opens_url;
  };
  const std::string url = Configuration::get_shared_instance().get_string("contact.url.unsync_or_delete");
  ASSERT_FALSE(url.empty());
  // The answer false stands for "OK" and opens nothing; true stands for "More Info..." and opens
  // the article once.
  for (const Case& c : {Case{"OK", false, false}, Case{"More Info...", true, true}}) {
    SCOPED_TRACE(c.name);
    // The database is closed before its file is removed, so the second case starts from an empty
    // one and not from the false that the first case stored.
    test_support::close_all_db_families();
    std::filesystem::remove(db());
    opened_.clear();
    {
      // The data migration asked for the notice.
      PreferencesManager preferences(db());
      preferences.set(kNoticeKey, PreferenceValue(true));
      Oracle oracle;
      auto answerer = std::make_shared<RecordingAnswerer>(c.answer);
      oracle.register_answerer(answerer);
      test_support::LogCapture capture;
      // Declared after the oracle, the preferences and the log capture, so it is destroyed before
      // them.
      StartupMessageRunner runner(oracle, preferences, recording_opener());
      signed_in();
      ASSERT_TRUE(runner.wait_for_messages(kWait));

      const auto asked = answerer->asked();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0]->user_message_id(), "EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR");
      EXPECT_EQ(asked[0]->title(), "Update Notice");
      EXPECT_EQ(opened(), c.opens_url ? std::vector<std::string>{url} : std::vector<std::string>{});
      EXPECT_EQ(preferences.get(kNoticeKey), PreferenceValue(false));
      const auto records = capture.records();
      // Gives the thread of the first record whose text matches exactly, or none, so a line that
      // was never logged also fails the comparisons with the thread's name.
      const auto thread_of = [&](const std::string& message) -> std::optional<std::string> {
        for (const auto& record : records) {
          if (record.message == message) return record.thread_name;
        }
        return std::nullopt;
      };
      EXPECT_TRUE(thread_of("Running Startup message runner.").has_value());
      EXPECT_EQ(thread_of("Startup message runner: started running message of type "
                          "EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR"),
                "StartupMessageRunner");
      EXPECT_EQ(thread_of("Startup message runner: completed running message of type "
                          "EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR"),
                "StartupMessageRunner");
      preferences.close();
    }
    // The next start: a new process over the same file shows nothing.
    PreferencesManager preferences(db());
    Oracle oracle;
    // Answers at once, so a notice shown by mistake would turn up in asked() instead of holding
    // the wait until its limit.
    auto answerer = std::make_shared<RecordingAnswerer>(QuestionResult(false));
    oracle.register_answerer(answerer);
    test_support::LogCapture capture;
    StartupMessageRunner runner(oracle, preferences, recording_opener());
    signed_in();
    // True here means that nothing is outstanding, not that something was shown.
    EXPECT_TRUE(runner.wait_for_messages(kWait));
    EXPECT_TRUE(answerer->asked().empty());
    EXPECT_EQ(oracle.number_of_pending_questions(), 0u);
    EXPECT_TRUE(capture.contains("Running Startup message runner."));
    EXPECT_FALSE(capture.contains("started running message"));
    // The list is not cleared between the two runs: the one address from the first run is still
    // there for "More Info...", and a second opening would make it 2.
    EXPECT_EQ(opened().size(), c.opens_url ? 1u : 0u);
    preferences.close();
  }
}

TEST_F(StartupMessageRunnerTest, ASecondSignInOfTheRunShowsNothing) {
  PreferencesManager preferences(db());
  preferences.set(kNoticeKey, PreferenceValue(true));
  Oracle oracle;
  // The user has not answered yet when the second sign-in comes: the preference still says to show.
  auto answerer = std::make_shared<RecordingAnswerer>(std::nullopt);
  oracle.register_answerer(answerer);
  test_support::LogCapture capture;
  StartupMessageRunner runner(oracle, preferences, recording_opener());
  signed_in();
  // The question arrives from another thread; without this wait the second sign-in could come
  // before the first question was asked.
  ASSERT_TRUE(quarn::testing::wait_until([&] { return answerer->asked().size() == 1; }));
  signed_in();
  // The preference changes only after the answer, so it cannot be what keeps the second sign-in
  // quiet; the runner itself has to ignore it.
  EXPECT_EQ(preferences.get(kNoticeKey), PreferenceValue(true));
  EXPECT_FALSE(runner.wait_for_messages(Seconds(0.01))) << "still waiting for the user";

  answerer->answer_kept(QuestionResult(true));
  ASSERT_TRUE(runner.wait_for_messages(kWait));
  signed_in();
  EXPECT_EQ(answerer->asked().size(), 1u);
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(preferences.get(kNoticeKey), PreferenceValue(false));
  // Each comparison adds 0 or 1, so three sign-ins must leave a single matching line.
  std::size_t runs = 0;
  for (const auto& message : capture.messages()) runs += message == "Running Startup message runner.";
  EXPECT_EQ(runs, 1u);
  preferences.close();
}

TEST_F(StartupMessageRunnerTest, NothingRunsWhenNoMessageIsDueOrTheRunnerIsGone) {
  PreferencesManager preferences(db());
  Oracle oracle;
  auto answerer = std::make_shared<RecordingAnswerer>(QuestionResult(false));
  oracle.register_answerer(answerer);
  test_support::LogCapture capture;
  {
    // The preference's default: no migration asked for the notice.
    StartupMessageRunner runner(oracle, preferences, recording_opener());
    signed_in();
    // Even a wait of zero seconds succeeds, because with no message due there is no work left once
    // the sign-in has been delivered.
    EXPECT_TRUE(runner.wait_for_messages(Seconds(0)));
    EXPECT_TRUE(capture.contains("Running Startup message runner."));
  }
  // The notice is made due, so only the missing runner can explain the silence; the log is cleared
  // because the first runner wrote the same line.
  preferences.set(kNoticeKey, PreferenceValue(true));
  capture.clear();
  {
    StartupMessageRunner runner(oracle, preferences, recording_opener());
  }
  signed_in();
  EXPECT_FALSE(capture.contains("Running Startup message runner.")) << "the destroyed runner is no longer subscribed";
  EXPECT_TRUE(answerer->asked().empty());
  EXPECT_EQ(preferences.get(kNoticeKey), PreferenceValue(true));
  preferences.close();
}

TEST(StartupMessageDataTest, TheNoticeOpensTheArticleOnlyForMoreInfo) {
  // Declared before the data, whose actions refer to it through the lambda.
  std::vector<std::string> opened;
  const auto data = startup_message_data([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  ASSERT_EQ(data.size(), 1u);
  const StartupMessageData& notice = data[0];
  EXPECT_EQ(notice.preference_key, kNoticeKey);
  EXPECT_TRUE(notice.condition);
  // Compares addresses: the entry must point at the shared prototype itself, not at an equal copy.
  EXPECT_EQ(notice.prototype, &MessagePrototypes::EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR());
  // Every response of the question has an action.
  for (const auto& response : notice.prototype->responses) {
    const auto* action = notice.action_for(response.value());
    ASSERT_NE(action, nullptr) << response.text;
    (*action)();
    // The list grows over the whole loop, so the expected 0 for the other responses holds only
    // while "More Info..." comes last among them.
    EXPECT_EQ(opened.size(), response.text == "More Info..." ? 1u : 0u) << response.text;
  }
  // A result that matches no response gives a null action, so a caller has to check before running
  // it.
  EXPECT_EQ(notice.action_for(QuestionResult("neither")), nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{
                        Configuration::get_shared_instance().get_string("contact.url.unsync_or_delete")});
}

}  // namespace
}  // namespace quarn
