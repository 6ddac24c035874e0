// The answerer of the engine's questions to the user: registers an asynchronous answerer of
// UserMessage questions with the question broker and shows them one at a time, in arrival order,
// on its own thread "ModalDisplayer", as question dialogs through a DesktopAlertCenterNew. A
// checked "do not ask again" box stores the answer through the question preferences (`store`),
// which answer that question by themselves from then on.
//
//   ModalAlertDisplayer displayer(store, SyncOracle::get_shared_instance(), presenter);
//   displayer.start();   // the UI manager, before it shows the first pane
//   ...
//   displayer.stop();    // when the user quits; returns within 2 s even while a dialog is open
//
// A question whose dialog never comes (the hand-over to the UI thread was dropped, the dialog
// raised, or the UI stopped running calls while the thread waited) and a dialog closed without a
// button are answered with the question's default response, so that the thread never waits for
// ever and the questions behind it are shown. The wait checks the UI every `ui_check_interval`.
//
// Threads: start and stop from one thread (the UI manager's). The thread's state is shared with it
// (it may outlive stop() while a dialog is open); the broker must outlive the thread (the
// application's broker lives for the process). The queue guards itself; no other lock is held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/ui/question/desktop_alert_center_new.h"
#include "desktop_utils/seconds.h"
#include "oracle/oracle.h"
#include "oracle_messages/user_message.h"
#include "sync/core/sync_thread.h"

namespace quarn::ui {

class ModalAlertDisplayer {
 public:
  // Stores a ticked choice: QuestionPrefs::add_new_question_and_answer(question, canned_answer).
  using StoreAnswer = std::function<void(const UserMessage& question, const QuestionResult& canned_answer)>;

  ModalAlertDisplayer(StoreAnswer store, Oracle& oracle, std::shared_ptr<DesktopAlertCenterNew> desktop_alert_center,
                      Seconds ui_check_interval = Seconds(0.5));
  ~ModalAlertDisplayer();
  ModalAlertDisplayer(const ModalAlertDisplayer&) = delete;
  ModalAlertDisplayer& operator=(const ModalAlertDisplayer&) = delete;

  void start();
  // Puts the stop marker on the queue and waits at most 2 s for the thread. The answerer stays
  // registered: later questions are queued, not shown.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn::ui
