/*
 * Checks how an oracle brings questions and answers together. A question passed to ask yields an
 * answer object at once: an automatic answerer fills it in immediately, while a dialog answerer
 * puts the question's uid on a queue, and the dialog uses that uid to fetch the question with its
 * answer. Questions without an answer stay pending and are offered to answerers registered later.
 * The fixture installs a recording metric sink, so the tests can also see what an ask reports.
 */
#include "oracle/oracle.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_utils/errors.h"
#include "oracle_messages/message_prototypes.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

// Records the metrics it is given.
class RecordingSink : public AppMetricSink {
 public:
  void record_app_metric(const AppMetric& metric) override {
    std::lock_guard lock(mutex);
    metrics.push_back(metric);
  }
  std::mutex mutex;
  std::vector<AppMetric> metrics;
};

// A question of another kind than the user messages.
struct DiskQuestion : Question {};

// GoogleTest builds a new fixture for each test, so pending counts, queued uids and recorded
// metrics start empty.
class OracleTest : public ::testing::Test {
 protected:
  OracleTest() : sink(std::make_shared<RecordingSink>()) { set_app_metric_sink(sink); }
  // The sink was set through a free function and not on the oracle, so it has to be taken out here
  // or it would stay installed after the test.
  ~OracleTest() override { set_app_metric_sink(nullptr); }

  static QuestionPtr folder_question(const std::string& name) {
    return std::make_shared<const UserMessage>(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), name);
  }

  std::shared_ptr<RecordingSink> sink;
  Oracle oracle;
  // Carries uids, not questions. The answerer and the test share it, and the test plays the dialog
  // by reading from it.
  std::shared_ptr<BlockingQueue<std::string>> dialog_queue = std::make_shared<BlockingQueue<std::string>>();
};

TEST_F(OracleTest, UnansweredQuestionWaitsAndRecordsThePendingCount) {
  AnswerPtr first = oracle.ask(folder_question("Photos"));
  AnswerPtr second = oracle.ask(folder_question("Music"));
  EXPECT_FALSE(first->is_ready());
  EXPECT_EQ(oracle.number_of_pending_questions(), 2u);
  // ASSERT stops the test here when the count is wrong, because the next lines index into the
  // vector.
  ASSERT_EQ(sink->metrics.size(), 2u);
  EXPECT_EQ(sink->metrics[0].metric_type, "NUMBER_PENDING_QUESTIONS");
  EXPECT_EQ(sink->metrics[0].module, "oracle");
  EXPECT_TRUE(sink->metrics[0].is_timer);
  EXPECT_EQ(sink->metrics[0].key_values["value"], 0);  // pending before this one
  EXPECT_EQ(sink->metrics[1].key_values["value"], 1);

  // A saved choice registered later answers both.
  oracle.register_answerer(std::make_shared<AutoAnswerer>("UNSYNC_OR_DELETE_FOLDER", false));
  // A wait of zero seconds leaves no time for a later answer, so the registration itself must have
  // set it.
  EXPECT_EQ(first->result(Seconds(0)), false);
  EXPECT_EQ(second->result(Seconds(0)), false);
  EXPECT_EQ(oracle.number_of_pending_questions(), 0u);

  // Now it answers at once, and nothing is kept or recorded.
  AnswerPtr third = oracle.ask(folder_question("Videos"));
  EXPECT_TRUE(third->is_ready());
  EXPECT_EQ(sink->metrics.size(), 2u);
}

// The order of registration does not decide: the dialog came first, yet its queue stays empty
// because the question never reaches it.
TEST_F(OracleTest, AutomaticAnswerWinsOverADialogRegisteredEarlier) {
  oracle.register_answerer(std::make_shared<AsyncAnswerer<UserMessage>>(dialog_queue));
  oracle.register_answerer(std::make_shared<AutoAnswerer>("UNSYNC_OR_DELETE_FOLDER", true));
  AnswerPtr answer = oracle.ask(folder_question("Photos"));
  EXPECT_EQ(answer->result(Seconds(0)), true);
  EXPECT_TRUE(dialog_queue->empty());
}

TEST_F(OracleTest, DialogRetrievesAQuestionOnceAndAnswersIt) {
  auto dialog = std::make_shared<AsyncAnswerer<UserMessage>>(dialog_queue);
  oracle.register_answerer(dialog);
  AnswerPtr answer = oracle.ask(folder_question("Photos"));
  ASSERT_EQ(dialog_queue->qsize(), 1u);
  const std::string uid = dialog_queue->get(false);

  // The dialog thread takes it, shows it and sets the answer; the asker waits.
  std::thread dialog_thread([&] {
    // The asserts in this lambda leave only the lambda when they fail. The asker would then run
    // into its 60-second limit instead of hanging.
    auto taken = oracle.retrieve_question_and_answer(uid);
    ASSERT_TRUE(taken);
    const auto& message = dynamic_cast<const UserMessage&>(*taken->first);
    // Response 1 carries the value false, which is the result the asker expects below.
    taken->second->set_result(message.responses()[1].value());  // "Unsync"
  });
  EXPECT_EQ(answer->result(Seconds(60)), false);
  // Joining is required before the thread object goes out of scope, since destroying a joinable
  // std::thread ends the program.
  dialog_thread.join();
  EXPECT_FALSE(oracle.retrieve_question_and_answer(uid));  // the second time: nothing
  EXPECT_FALSE(oracle.retrieve_question_and_answer("never-asked"));
  oracle.unregister_answerer(dialog);
  EXPECT_THROW(oracle.unregister_answerer(dialog), ValueError);
}

// The uid is taken off the queue before the automatic answer arrives, as if a dialog were about to
// open. Retrieval then returns nothing, which tells the dialog to show nothing.
TEST_F(OracleTest, QuestionAnsweredAutomaticallyAfterItWasQueuedIsNotShown) {
  oracle.register_answerer(std::make_shared<AsyncAnswerer<UserMessage>>(dialog_queue));
  AnswerPtr answer = oracle.ask(folder_question("Photos"));
  const std::string uid = dialog_queue->get(false);
  oracle.register_answerer(std::make_shared<AutoAnswerer>("UNSYNC_OR_DELETE_FOLDER", true));
  EXPECT_TRUE(answer->is_ready());
  EXPECT_FALSE(oracle.retrieve_question_and_answer(uid));
}

TEST_F(OracleTest, DialogRegisteredLaterGetsThePendingQuestions) {
  oracle.ask(folder_question("Photos"));
  oracle.ask(std::make_shared<const DiskQuestion>());
  oracle.register_answerer(std::make_shared<AsyncAnswerer<UserMessage>>(dialog_queue));
  EXPECT_EQ(dialog_queue->qsize(), 1u);  // only the user message is for this dialog
  // Being offered to a dialog does not end the wait: both questions still count as pending.
  EXPECT_EQ(oracle.number_of_pending_questions(), 2u);
  auto taken = oracle.retrieve_question_and_answer(dialog_queue->get(false));
  ASSERT_TRUE(taken);
  EXPECT_EQ(dynamic_cast<const UserMessage&>(*taken->first).title(), "Confirm Deletion: Photos");
}

TEST_F(OracleTest, ADialogRegisteredLaterIsOfferedThePendingQuestionsInTheOrderAsked) {
  std::vector<std::string> asked;
  // Twenty names reveal a wrong order: sorted as text, "Folder 10" would come before "Folder 2".
  for (int i = 0; i < 20; ++i) {
    asked.push_back("Folder " + std::to_string(i));
    oracle.ask(folder_question(asked.back()));
  }
  // An answered question leaves a gap; the order of the rest stays.
  auto saved = std::make_shared<AsyncAnswerer<UserMessage>>(dialog_queue);
  oracle.register_answerer(saved);
  auto taken = oracle.retrieve_question_and_answer(dialog_queue->get(false));
  ASSERT_TRUE(taken);
  taken->second->set_result(true);
  // The first dialog has to go, and its 19 remaining uids are drained next, so that the queue
  // later holds just what the second dialog is offered.
  oracle.unregister_answerer(saved);
  while (!dialog_queue->empty()) dialog_queue->get(false);

  oracle.register_answerer(std::make_shared<AsyncAnswerer<UserMessage>>(dialog_queue));
  std::vector<std::string> offered;
  while (!dialog_queue->empty()) {
    auto question = oracle.retrieve_question_and_answer(dialog_queue->get(false));
    ASSERT_TRUE(question);
    offered.push_back(dynamic_cast<const UserMessage&>(*question->first).title());
  }
  std::vector<std::string> expected;
  // Starts at 1 because "Folder 0" was first in the queue and has been answered.
  for (std::size_t i = 1; i < asked.size(); ++i) expected.push_back("Confirm Deletion: " + asked[i]);
  EXPECT_EQ(offered, expected);
}

// The notice is a user message with another id and the disk question is no user message, so
// neither matches and both stay pending.
TEST_F(OracleTest, AutoAnswererTakesOnlyItsOwnQuestion) {
  oracle.register_answerer(std::make_shared<AutoAnswerer>("UNSYNC_OR_DELETE_FOLDER", true));
  auto notice = std::make_shared<const UserMessage>(MessagePrototypes::EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR());
  EXPECT_FALSE(oracle.ask(notice)->is_ready());
  EXPECT_FALSE(oracle.ask(std::make_shared<const DiskQuestion>())->is_ready());
  EXPECT_EQ(oracle.number_of_pending_questions(), 2u);
}

// The queue has room for one uid. The first ask fills it, the second throws, and the count stays
// at 1, so the failed question is not left pending without an asker.
TEST_F(OracleTest, AFullDialogQueueFailsTheAskAndKeepsNothing) {
  auto small_queue = std::make_shared<BlockingQueue<std::string>>(1);
  oracle.register_answerer(std::make_shared<AsyncAnswerer<UserMessage>>(small_queue));
  oracle.ask(folder_question("Photos"));
  EXPECT_THROW(oracle.ask(folder_question("Music")), QueueFull);
  EXPECT_EQ(oracle.number_of_pending_questions(), 1u);
}

TEST(SyncOracleTest, IsMadeOnFirstUse) {
  SyncOracle& oracle = SyncOracle::get_shared_instance();
  EXPECT_EQ(&oracle, &SyncOracle::get_shared_instance());
}

}  // namespace
}  // namespace quarn
