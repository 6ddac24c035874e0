// The question path: the broker's questions shown one at a time by "ModalDisplayer" through the
// question presenter, on the recording fake and on Qt (offscreen, with a screenshot).
#include "app/ui/question/modal_alert_displayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/current_ui_toolkit.h"
#include "app/ui/tray_balloon_alert_host.h"
#include "oracle/answerers.h"
#include "oracle/oracle.h"
#include "oracle_messages/message_prototypes.h"
#include "recording_ui.h"
#include "support/thread_test_utils.h"
#include "ui_test_support.h"

// Qt last: its keyword macros (emit, signals) must not meet the program's headers.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace quarn::ui {
namespace {

using testing::process_events_until;

// What the question preferences do with a ticked choice: keep it and answer the question from then on.
struct FakeQuestionPrefs {
  explicit FakeQuestionPrefs(Oracle& broker) : oracle(broker) {}
  void add(const UserMessage& question, const QuestionResult& canned_answer) {
    {
      std::lock_guard lock(mutex);
      stored.emplace_back(question.user_message_id(), canned_answer);
    }
    oracle.register_answerer(std::make_shared<AutoAnswerer>(question.user_message_id(), canned_answer));
  }
  std::vector<std::pair<std::string, QuestionResult>> stored_answers() {
    std::lock_guard lock(mutex);
    return stored;
  }
  Oracle& oracle;
  std::mutex mutex;
  std::vector<std::pair<std::string, QuestionResult>> stored;
};

const UserMessagePrototype& plain_prototype() {
  static const UserMessagePrototype prototype{.user_message_id = "PLAIN",
                                              .title = "Choose {0}",
                                              .description = "Pick one.",
                                              .responses = {{"Left", std::nullopt}, {"Right", std::nullopt}}};
  return prototype;
}

QuestionPtr folder_question(const std::string& name) {
  return std::make_shared<const UserMessage>(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), name);
}

std::vector<std::string> dialogs_shown(const testing::RecordingUi& ui) {
  std::vector<std::string> shown;
  for (const std::string& call : ui.calls()) {
    if (call.starts_with("MsgBox.show_dialog")) shown.push_back(call);
  }
  return shown;
}

class ModalAlertDisplayerTest : public ::testing::Test {
 protected:
  ModalAlertDisplayerTest()
      : ui_(std::make_unique<testing::RecordingUi>()),
        form_(ui_->create_main_form({})),
        prefs_(oracle_),
        displayer_([this](const UserMessage& q, const QuestionResult& a) { prefs_.add(q, a); }, oracle_,
                   std::make_shared<DesktopAlertCenterNew>(std::make_shared<TrayBalloonAlertHost>(*form_)),
                   std::chrono::milliseconds(20)) {
    set_current_ui_toolkit(ui_.get());
    ui_->clear_calls();
    displayer_.start();
  }
  ~ModalAlertDisplayerTest() override {
    displayer_.stop();
    set_current_ui_toolkit(nullptr);
  }

  // Runs the UI thread until the answer is ready.
  bool answered(const AnswerPtr& answer) {
    return process_events_until(*ui_, [&] { return answer->is_ready(); });
  }
  // Waits until the displayer has taken the pending questions out of the broker and handed the
  // first one's dialog to the UI thread.
  bool taken() {
    return ::quarn::testing::wait_until(
        [&] { return oracle_.number_of_pending_questions() == 0 && ui_->queued_calls() == 1; });
  }

  std::unique_ptr<testing::RecordingUi> ui_;
  std::unique_ptr<MainForm> form_;
  Oracle oracle_;
  FakeQuestionPrefs prefs_;
  ModalAlertDisplayer displayer_;
};

TEST_F(ModalAlertDisplayerTest, QuestionsAreShownOneAtATimeInArrivalOrder) {
  ui_->answer_next_dialog("Unsync");
  ui_->answer_next_dialog("Delete");
  AnswerPtr first = oracle_.ask(folder_question("Photos"));
  AnswerPtr second = oracle_.ask(folder_question("Music"));
  ASSERT_TRUE(answered(first));
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(first->result(), false);
  EXPECT_EQ(second->result(), true);
  std::vector<std::string> shown = dialogs_shown(*ui_);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("Confirm Deletion: Photos"), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("Confirm Deletion: Music"), std::string::npos) << shown[1];
  EXPECT_NE(shown[0].find("owned"), std::string::npos);
  EXPECT_TRUE(prefs_.stored_answers().empty());
  // Two buttons bound to Yes and No, none the default, and the "do not ask again" box.
  std::vector<std::string> calls = ui_->calls();
  EXPECT_EQ(calls[0], "MsgBox.set_buttons([Delete, Unsync], [6, 7])");
  EXPECT_EQ(calls[1], "MsgBox.set_no_default_button()");
  EXPECT_EQ(calls[2], "MsgBox.set_checkbox(Always delete)");
}

TEST_F(ModalAlertDisplayerTest, PlainResponsesAreAnsweredWithTheirPosition) {
  ui_->answer_next_dialog("Right");
  AnswerPtr answer = oracle_.ask(std::make_shared<const UserMessage>(plain_prototype(), "a side"));
  ASSERT_TRUE(answered(answer));
  EXPECT_EQ(answer->result(), 1);
  // No check box without a suppression text.
  for (const std::string& call : ui_->calls()) EXPECT_FALSE(call.starts_with("MsgBox.set_checkbox")) << call;
}

TEST_F(ModalAlertDisplayerTest, TheCheckedBoxStoresTheSuppressionResultAndTheQuestionIsNotAskedAgain) {
  ui_->answer_next_dialog("Delete", true);
  AnswerPtr answer = oracle_.ask(folder_question("Photos"));
  ASSERT_TRUE(answered(answer));
  EXPECT_EQ(answer->result(), true);
  EXPECT_EQ(prefs_.stored_answers(),
            (std::vector<std::pair<std::string, QuestionResult>>{{"UNSYNC_OR_DELETE_FOLDER", true}}));
  // Answered by the stored choice at once, without a dialog.
  ui_->clear_calls();
  AnswerPtr again = oracle_.ask(folder_question("Music"));
  EXPECT_TRUE(again->is_ready());
  EXPECT_EQ(again->result(), true);
  ui_->process_events();
  EXPECT_TRUE(dialogs_shown(*ui_).empty());
}

TEST_F(ModalAlertDisplayerTest, AQuestionAnsweredBeforeItsTurnIsSkipped) {
  ui_->answer_next_dialog("Left");
  AnswerPtr first = oracle_.ask(std::make_shared<const UserMessage>(plain_prototype(), "a side"));
  ASSERT_TRUE(taken());  // the displayer waits for the first dialog
  AnswerPtr second = oracle_.ask(folder_question("Photos"));
  oracle_.register_answerer(std::make_shared<AutoAnswerer>("UNSYNC_OR_DELETE_FOLDER", false));
  EXPECT_TRUE(second->is_ready());
  ASSERT_TRUE(answered(first));
  // The displayer meets the second id, finds it answered and shows nothing more.
  AnswerPtr third = oracle_.ask(std::make_shared<const UserMessage>(plain_prototype(), "a third"));
  ui_->answer_next_dialog("Right");
  ASSERT_TRUE(answered(third));
  std::vector<std::string> shown = dialogs_shown(*ui_);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[1].find("Choose a third"), std::string::npos);
}

TEST_F(ModalAlertDisplayerTest, ADialogClosedWithoutAButtonGivesTheDefaultResponse) {
  ui_->answer_next_dialog(std::nullopt, true);
  AnswerPtr answer = oracle_.ask(folder_question("Photos"));
  ASSERT_TRUE(answered(answer));
  EXPECT_EQ(answer->result(), false);  // Unsync, never Delete
  EXPECT_TRUE(prefs_.stored_answers().empty());
}

TEST_F(ModalAlertDisplayerTest, StopReturnsWhileADialogIsOpen) {
  AnswerPtr answer = oracle_.ask(folder_question("Photos"));
  ASSERT_TRUE(taken());  // its dialog is handed over and waits for the UI thread
  auto started = std::chrono::steady_clock::now();
  displayer_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(answer->is_ready());
  // The dialog is still answered, and nothing is shown after the stop.
  ui_->answer_next_dialog("Unsync");
  ASSERT_TRUE(answered(answer));
  AnswerPtr later = oracle_.ask(folder_question("Music"));
  ui_->process_events();
  EXPECT_FALSE(later->is_ready());
  EXPECT_EQ(dialogs_shown(*ui_).size(), 1u);
}

TEST_F(ModalAlertDisplayerTest, ADroppedHandOverGivesTheDefaultResponseAndTheNextQuestionGoesOn) {
  AnswerPtr answer = oracle_.ask(folder_question("Photos"));
  ASSERT_TRUE(taken());
  // The UI goes away with the dialog still queued for it: the hand-over is dropped.
  set_current_ui_toolkit(nullptr);
  form_.reset();
  ui_.reset();
  ASSERT_TRUE(::quarn::testing::wait_until([&] { return answer->is_ready(); }));
  EXPECT_EQ(answer->result(), false);
  AnswerPtr next = oracle_.ask(std::make_shared<const UserMessage>(plain_prototype(), "a side"));
  ASSERT_TRUE(::quarn::testing::wait_until([&] { return next->is_ready(); }));
  EXPECT_EQ(next->result(), 0);
}

TEST_F(ModalAlertDisplayerTest, AHandOverThatNeverRunsEndsOnceTheUiStopsRunningCalls) {
  AnswerPtr answer = oracle_.ask(folder_question("Photos"));
  ASSERT_TRUE(taken());
  // The call stays queued, but the UI's dispatcher runs nothing any more.
  ui_->dispatcher().close();
  ASSERT_TRUE(::quarn::testing::wait_until([&] { return answer->is_ready(); }));
  EXPECT_EQ(answer->result(), false);
}

// The Qt message box of a question, offscreen: text, caption and buttons as asked, the check box
// disables the second button, and a screenshot of the box as the user would see it.
TEST(QtQuestionDialogTest, TheMessageBoxShowsTheQuestionAndItsCheckBoxDisablesTheSecondButton) {
  UiToolkit& toolkit = testing::qt_test_toolkit();
  set_current_ui_toolkit(&toolkit);
  std::unique_ptr<MainForm> form = toolkit.create_main_form({});
  TrayBalloonAlertHost host(*form);
  UserMessage question(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), "Photos");
  ModalDesktopAlert alert(question.title(), question.description(), {"Delete", "Unsync"}, true, "Always delete");

  std::string caption;
  std::string text;
  std::vector<std::string> labels;
  int default_buttons = 0;
  bool second_enabled_before = false;
  bool second_enabled_after = true;
  std::set<QRgb> colours;
  std::filesystem::path screenshot;
  std::function<void()> poll = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, poll);
      return;
    }
    caption = box->windowTitle().toStdString();
    text = box->text().toStdString();
    for (QAbstractButton* button : box->buttons()) {
      labels.push_back(button->text().toStdString());
      // No default button: Return must not press "Delete".
      if (auto* push = qobject_cast<QPushButton*>(button)) default_buttons += push->isDefault() ? 1 : 0;
    }
    QAbstractButton* second = box->findChild<QPushButton*>(QStringLiteral("button2"));
    second_enabled_before = second != nullptr && second->isEnabled();
    box->checkBox()->setChecked(true);
    second_enabled_after = second != nullptr && second->isEnabled();
    QImage image = box->grab().toImage();
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    const char* binary_dir = std::getenv("QUARN_TEST_BINARY_DIR");
    screenshot = std::filesystem::path(binary_dir != nullptr ? binary_dir : ::testing::TempDir()) /
                 "screenshots" / "question_message_box.png";
    std::filesystem::create_directories(screenshot.parent_path());
    image.save(QString::fromStdString(screenshot.string()));
    box->findChild<QPushButton*>(QStringLiteral("button1"))->click();
  };
  QTimer::singleShot(10, poll);
  ModalResponse response = alert.display(host);

  EXPECT_EQ(response, (ModalResponse{ButtonResponse::FIRST, true}));
  EXPECT_EQ(caption, "Quarn Sync");
  EXPECT_TRUE(text.starts_with("Confirm Deletion: Photos\n\nOther Quarn users are collaborators in this folder.\n\n"))
      << text;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);  // wrapped at 80 columns
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Delete"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Unsync"), labels.end());
  EXPECT_EQ(default_buttons, 0);
  EXPECT_TRUE(second_enabled_before);
  EXPECT_FALSE(second_enabled_after);
  EXPECT_GT(colours.size(), 2u);  // drawn: more than a blank frame
  EXPECT_TRUE(std::filesystem::exists(screenshot)) << screenshot;
  std::cout << "screenshot: " << screenshot.string() << "\n";
  set_current_ui_toolkit(nullptr);
}

}  // namespace
}  // namespace quarn::ui
