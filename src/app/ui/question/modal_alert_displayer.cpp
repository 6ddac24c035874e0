/*
 * Takes questions off a queue on a background thread, turns each into a dialog and gives the
 * pressed button's result back as the question's answer. start() registers the queue with the
 * broker and launches State::run, which passes each question to handle; that calls display, stores
 * the choice when the box was ticked and sets the answer last. The caller's thread and the worker
 * share the queue and the stopping flag. stop() must set the flag before it queues the marker, or
 * the worker could take the marker and block again.
 */
#include "app/ui/question/modal_alert_displayer.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "oracle/answerers.h"

namespace quarn::ui {

namespace {

// Never a question's uid (uids are UUIDs).
const std::string kStopMarker;

}  // namespace

struct ModalAlertDisplayer::State {
  StoreAnswer store;
  Oracle* oracle;
  std::shared_ptr<DesktopAlertCenterNew> center;
  Seconds ui_check_interval;
  std::shared_ptr<AsyncAnswerer<UserMessage>::Queue> queue = std::make_shared<AsyncAnswerer<UserMessage>::Queue>();
  std::atomic<bool> stopping{false};

  void run() {
    QLOG_INFO("ModalDisplayer background thread has started");
    while (!stopping.load()) {
      std::string uid = queue->get();
      // The marker only ends the blocking get(); the loop condition then reads the flag and ends
      // the loop.
      if (uid == kStopMarker) continue;
      auto question_and_answer = oracle->retrieve_question_and_answer(uid);
      if (!question_and_answer) continue;  // answered meanwhile, or handed out before
      auto& [question, answer] = *question_and_answer;
      auto user_message = std::dynamic_pointer_cast<const UserMessage>(question);
      quarn_assert(user_message != nullptr, "ModalDisplayer was given a question that is not a UserMessage");
      handle(*user_message, *answer);
    }
    QLOG_INFO("ModalDisplayer background thread is exiting");
  }

  // The choice is stored before the answer is set, so whoever waits for the answer resumes with
  // the preference already handed to `store`.
  void handle(const UserMessage& question, QuestionAnswer& answer) {
    QLOG_INFO("Got question: {}", question.to_string());
    auto [result, checked] = display(question);
    QLOG_INFO("Got response: {}, {}", result.dump(), checked);
    if (checked) {
      const auto& suppression = question.suppression_result();
      // A suppression result on the question wins over the pressed button, except false, which
      // counts as not set. With a suppression result of 1 and a button result of 0, 1 is stored
      // while this question is still answered 0.
      QuestionResult canned = suppression && *suppression != QuestionResult(false) ? *suppression : result;
      store(question, canned);
    }
    answer.set_result(std::move(result));
  }

  // The result of the pressed button and the check box's state.
  std::pair<QuestionResult, bool> display(const UserMessage& question) {
    const auto& responses = question.responses();
    quarn_assert(!responses.empty() && responses.size() <= 2, "A question needs one or two responses");
    std::vector<std::string> labels;
    std::vector<QuestionResult> results;
    // The first response decides for both: without a result, the buttons answer by position, 0 and
    // 1; with one, a second response must carry its own result too.
    const bool plain = !responses.front().result.has_value();
    for (std::size_t i = 0; i < responses.size(); ++i) {
      labels.push_back(responses[i].text);
      results.push_back(plain ? QuestionResult(i) : *responses[i].result);
    }
    QLOG_INFO("ModalDesktopAlert: responses: {}", fmt::join(labels, ", "));
    auto alert = std::make_shared<const ModalDesktopAlert>(question.title(), question.description(), labels,
                                                           question.suppression_text().has_value(),
                                                           question.suppression_text().value_or(""));
    std::optional<ModalResponse> response = wait_for(center->display(alert));
    QLOG_INFO("_display_alert, got result: {}",
              response ? std::string(response->button.value_or("none")) : std::string("no dialog"));
    // Clamped to the last button: a default of 1 on a question with a single response becomes 0.
    const std::size_t default_position = std::min(question.default_response(), results.size() - 1);
    if (!response || !response->button) {
      QLOG_WARNING("No button answered the question {}; it takes its default response {}", question.to_string(),
                   labels[default_position]);
      // The false keeps handle from storing a choice that no button confirmed.
      return {results[default_position], false};
    }
    const std::size_t position = *response->button == ButtonResponse::FIRST ? 0 : 1;
    quarn_assert(position < results.size(), "The dialog answered a button it does not have");
    QLOG_INFO("which becomes question_result: {}", results[position].dump());
    return {results[position], response->checkbox_checked};
  }

  // The dialog's response; none when it will never come.
  std::optional<ModalResponse> wait_for(const std::shared_ptr<QuestionDialogAnswer>& dialog_answer) const {
    // A timeout is only the occasion to check the UI: while the UI lives, an open dialog is waited
    // for without limit.
    for (;;) {
      try {
        return dialog_answer->result(ui_check_interval);
      } catch (const AnswerTimeout&) {
      }
      if (!dialog_answer->is_ui_alive()) {
        QLOG_WARNING("The user interface is gone while a question waits for its dialog");
        return std::nullopt;
      }
    }
  }
};

ModalAlertDisplayer::ModalAlertDisplayer(StoreAnswer store, Oracle& oracle,
                                         std::shared_ptr<DesktopAlertCenterNew> desktop_alert_center,
                                         Seconds ui_check_interval)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->oracle = &oracle;
  state_->center = std::move(desktop_alert_center);
  state_->ui_check_interval = ui_check_interval;
}

ModalAlertDisplayer::~ModalAlertDisplayer() = default;

void ModalAlertDisplayer::start() {
  quarn_assert(thread_ == nullptr, "ModalAlertDisplayer starts once");
  state_->oracle->register_answerer(std::make_shared<AsyncAnswerer<UserMessage>>(state_->queue));
  // The lambda holds its own reference to the state, so a thread still waiting for a dialog after
  // stop() gave up on it keeps a valid queue and flag.
  thread_ = std::make_shared<SyncThread>([state = state_] { state->run(); }, "ModalDisplayer", true);
  thread_->start();
}

void ModalAlertDisplayer::stop() {
  state_->stopping.store(true);
  state_->queue->put(kStopMarker);
  if (thread_ != nullptr) thread_->join(Seconds(2));
  QLOG_INFO("ModalDisplayer background thread has exited");
}

}  // namespace quarn::ui
