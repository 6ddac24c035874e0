// Remembered answers to the engine's questions, on a real preferences database: kept across a
// restart, the checks of misuse, and the metric of each change.
#include "app/question_prefs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop_utils/errors.h"
#include "oracle_messages/message_prototypes.h"
#include "support/db_test_support.h"
#include "support/recording_app_metric_sink.h"
#include "sync/preferences_manager.h"

namespace quarn {
namespace {

// Runs the questions against a database file in the test's folder. The preferences, broker and
// prefs objects are built in each test body, so that a test can set up a second group over the
// same file.
class QuestionPrefsTest : public test_support::DBTest {
 protected:
  // Runs after the locals of the test body are gone and before the base fixture is destroyed.
  ~QuestionPrefsTest() override { test_support::close_all_db_families(); }

  std::string db() const { return path("sync.db"); }
  static UserMessage folder_question(const std::string& name = "Photos") {
    return UserMessage(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), name);
  }
  // A question with no preference behind it, used to provoke the KeyError cases.
  static UserMessage notice_question() {
    return UserMessage(MessagePrototypes::EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR());
  }
  // Asks the folder question: the answer's result when it was answered at once.
  static std::optional<QuestionResult> ask_folder_question(Oracle& oracle) {
    // Asks about "Shared" while the answers are remembered for "Photos", so a match shows that the
    // answer belongs to the kind of question and not to the folder's name. A question that gets no
    // answer stays pending in the broker, which the restart test counts on.
    const AnswerPtr answer = oracle.ask(std::make_shared<const UserMessage>(folder_question("Shared")));
    if (!answer->is_ready()) return std::nullopt;
    return answer->result();
  }
  std::vector<AppMetric> metrics() const { return sink_metrics_->metrics(); }

  std::shared_ptr<test_support::RecordingAppMetricSink> sink_metrics_ =
      std::make_shared<test_support::RecordingAppMetricSink>();
};

TEST_F(QuestionPrefsTest, ARememberedAnswerOutlivesARestart) {
  {
    // The block ends the first life of the objects: the preferences are closed and destroyed
    // before others open the same file.
    PreferencesManager preferences(db());
    Oracle oracle;
    QuestionPrefs prefs(preferences, sink_metrics_);
    prefs.set_oracle(oracle);
    EXPECT_EQ(ask_folder_question(oracle), std::nullopt) << "nothing remembered yet";
    // Two effects are checked below: the question left pending by the ask above is answered,
    // taking the pending count from one to zero, and later asks are answered at once.
    prefs.add_new_question_and_answer(folder_question(), true);  // "Always delete"
    EXPECT_TRUE(prefs.has_saved_answer("UNSYNC_OR_DELETE_FOLDER"));
    EXPECT_EQ(oracle.number_of_pending_questions(), 0u) << "the waiting question was answered too";
    EXPECT_EQ(ask_folder_question(oracle), QuestionResult(true));
    preferences.close();
  }
  // A new process: new preferences over the same file, a new broker.
  PreferencesManager preferences(db());
  // Reads the stored value directly, before any prefs object exists, to show that the answer came
  // from the file.
  EXPECT_EQ(preferences.get(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER), PreferenceValue(true));
  Oracle oracle;
  QuestionPrefs prefs(preferences);
  // The stored answer alone is not enough. This ask stays pending until set_oracle() registers the
  // answer, which then settles it.
  EXPECT_EQ(ask_folder_question(oracle), std::nullopt) << "no broker set yet: nothing answers";
  prefs.set_oracle(oracle);
  EXPECT_TRUE(prefs.has_saved_answer("UNSYNC_OR_DELETE_FOLDER"));
  EXPECT_EQ(oracle.number_of_pending_questions(), 0u) << "the question asked before was answered when registered";
  EXPECT_EQ(ask_folder_question(oracle), QuestionResult(true));
  EXPECT_EQ(ask_folder_question(oracle), QuestionResult(true));

  // Cleared, it is asked again, also after the next restart.
  prefs.clear_saved_question(folder_question());
  EXPECT_FALSE(prefs.has_saved_answer("UNSYNC_OR_DELETE_FOLDER"));
  EXPECT_EQ(ask_folder_question(oracle), std::nullopt);
  // The preference must be empty and not false, because false is an answer of its own ("Unsync").
  EXPECT_FALSE(preferences.get(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER).has_value());
  preferences.close();
  PreferencesManager restarted(db());
  Oracle restarted_oracle;
  QuestionPrefs restarted_prefs(restarted);
  restarted_prefs.set_oracle(restarted_oracle);
  // Checked after a second restart, since an answer cleared in memory but left in the file would
  // come back here.
  EXPECT_FALSE(restarted_prefs.has_saved_answer("UNSYNC_OR_DELETE_FOLDER"));
  EXPECT_EQ(ask_folder_question(restarted_oracle), std::nullopt);
  restarted.close();
}

TEST_F(QuestionPrefsTest, ReplacingAnAnswerNeedsAClearFirst) {
  PreferencesManager preferences(db());
  Oracle oracle;
  QuestionPrefs prefs(preferences, sink_metrics_);
  prefs.set_oracle(oracle);
  prefs.add_new_question_and_answer(folder_question(), true);
  // Caught by hand because the text of the error is checked as well as its type.
  try {
    prefs.add_new_question_and_answer(folder_question(), false);
    ADD_FAILURE() << "a second answer was taken";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "This question has already been auto-answered. Please clear the previous answer before adding a new "
                 "one.");
  }
  // Still true: the refused false reached neither the broker nor the remembered answer.
  EXPECT_EQ(ask_folder_question(oracle), QuestionResult(true)) << "the refused answer changed nothing";
  prefs.clear_saved_question(folder_question());
  prefs.add_new_question_and_answer(folder_question(), false);  // "Unsync"
  EXPECT_EQ(ask_folder_question(oracle), QuestionResult(false));
  // A remembered false has to be stored as a value, distinct from the empty preference that a
  // clear leaves.
  EXPECT_EQ(preferences.get(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER), PreferenceValue(false));
  preferences.close();
}

TEST_F(QuestionPrefsTest, MisuseIsRefusedAndChangesNothing) {
  PreferencesManager preferences(db());
  Oracle oracle;
  QuestionPrefs prefs(preferences, sink_metrics_);
  // Returns the text of the error a call throws, or "no error" if it returns normally. The type is
  // checked separately by EXPECT_THROW, so most misuses run twice, and the second run must be
  // refused just like the first.
  const auto message_of = [](const auto& call) -> std::string {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  };
  // Before the broker is set.
  EXPECT_THROW(prefs.add_new_question_and_answer(folder_question(), true), ValueError);
  EXPECT_EQ(message_of([&] { prefs.add_new_question_and_answer(folder_question(), true); }),
            "An oracle must be set before adding new saved questions and answers");
  EXPECT_THROW(prefs.clear_saved_question(folder_question()), ValueError);
  EXPECT_EQ(message_of([&] { prefs.clear_saved_question(folder_question()); }),
            "An oracle must be set before clearing a saved questions");

  prefs.set_oracle(oracle);
  // Even the same broker is refused a second time.
  EXPECT_THROW(prefs.set_oracle(oracle), ValueError);
  EXPECT_EQ(message_of([&] { prefs.set_oracle(oracle); }), "Can only set the oracle once");

  // A question without a preference of its own.
  EXPECT_THROW(prefs.add_new_question_and_answer(notice_question(), true), KeyError);
  EXPECT_EQ(message_of([&] { prefs.add_new_question_and_answer(notice_question(), true); }),
            "The given question is not persistable. Please add support first and try again.");
  EXPECT_THROW(prefs.clear_saved_question(notice_question()), KeyError);
  EXPECT_EQ(message_of([&] { prefs.clear_saved_question(notice_question()); }),
            "The given question is not persistable. So it can't possibly be cleared.");

  // An answer the preference cannot hold.
  EXPECT_THROW(prefs.add_new_question_and_answer(folder_question(), QuestionResult("Delete")), ValueError);
  // An array is refused although its one element is a bool; the value itself has to be a bool.
  EXPECT_THROW(prefs.add_new_question_and_answer(folder_question(), QuestionResult::array({true})), ValueError);

  // Clearing what was never remembered.
  prefs.clear_saved_question(folder_question());

  // These checks cover the whole sequence above: none of the refused calls, nor the clear with
  // nothing to clear, may leave an answer, a stored preference or a metric.
  EXPECT_FALSE(prefs.has_saved_answer("UNSYNC_OR_DELETE_FOLDER"));
  EXPECT_FALSE(preferences.get(PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER).has_value());
  EXPECT_EQ(ask_folder_question(oracle), std::nullopt);
  EXPECT_TRUE(metrics().empty());
  preferences.close();
}

TEST_F(QuestionPrefsTest, EachAddAndEachRealClearRecordsItsMetric) {
  PreferencesManager preferences(db());
  Oracle oracle;
  QuestionPrefs prefs(preferences, sink_metrics_);
  prefs.set_oracle(oracle);
  prefs.add_new_question_and_answer(folder_question(), true);
  prefs.clear_saved_question(folder_question());
  prefs.clear_saved_question(folder_question());  // nothing left to clear: no metric
  const auto recorded = metrics();
  // Three calls, two metrics: the add and the first clear. This is an ASSERT because the code
  // below indexes both entries.
  ASSERT_EQ(recorded.size(), 2u);
  for (const AppMetric& metric : recorded) {
    EXPECT_EQ(metric.metric_type, "QUESTION_PREFS_METRIC");
    EXPECT_EQ(metric.module, "question_prefs");
  }
  // Whole objects are compared, so an additional key fails too. An add carries the answer under
  // "canned_answer", while a clear leaves that key out.
  EXPECT_EQ(recorded[0].key_values, (nlohmann::json{{"question_id", "UNSYNC_OR_DELETE_FOLDER"},
                                                    {"adding_cannned_answer", true},
                                                    {"canned_answer", true}}));
  EXPECT_EQ(recorded[1].key_values,
            (nlohmann::json{{"question_id", "UNSYNC_OR_DELETE_FOLDER"}, {"adding_cannned_answer", false}}));

  // Without a collector nothing is recorded.
  QuestionPrefs quiet(preferences);
  Oracle other;
  quiet.set_oracle(other);
  // The add is accepted because the earlier answer was cleared from these same preferences. The
  // count below stays at two since this object was given no sink.
  quiet.add_new_question_and_answer(folder_question(), true);
  EXPECT_EQ(metrics().size(), 2u);
  preferences.close();
}

}  // namespace
}  // namespace quarn
