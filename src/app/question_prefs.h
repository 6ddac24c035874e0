// Remembered answers to the engine's questions: when the user ticks a choice such as "Always
// delete", `QuestionPrefs` keeps the answer in the preferences and, for as long as it is kept, keeps
// an automatic answerer registered with the question broker, so the question is answered at once,
// also after a restart. Only questions with a preference of their own can be remembered:
//
//   question id                 preference                              answer
//   "UNSYNC_OR_DELETE_FOLDER"   AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER   true "Delete", false "Unsync"
//
//   QuestionPrefs prefs(PreferencesManager::get_shared_instance(), collector);
//   prefs.set_oracle(SyncOracle::get_shared_instance());     // once, at start-up
//   prefs.add_new_question_and_answer(question, true);        // the dialog's ticked choice
//   prefs.clear_saved_question(question);                     // before storing another answer
//
// A question has a registered answerer exactly when its preference holds an answer. Misuse (no
// broker, a question without a preference, adding twice, an answer the preference cannot hold) is
// raised to the caller and changes nothing. Each add and each real clear records the application
// metric QUESTION_PREFS_METRIC (module "question_prefs") when a metric sink was given.
//
// Ownership: the start-up builds the one instance before the application object; the preferences
// manager and the broker must outlive it. Threads: the modal-question thread, the control server's
// thread and, once, the main thread; `mutex_` (LockLevel::question_prefs) serialises every change and
// is held across the broker's registration, the preference write (which posts
// PreferenceChangedNotification) and the metric, so it is taken before the notification center's
// lock and never from inside a notification delivery.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "oracle/answerers.h"
#include "oracle/oracle.h"
#include "oracle_messages/user_message.h"
#include "util/app_metric_sink.h"
#include "util/lock_rank.h"

namespace quarn {

class PreferencesManager;

class QuestionPrefs {
 public:
  explicit QuestionPrefs(PreferencesManager& preferences_manager, std::shared_ptr<AppMetricSink> metrics_collector = nullptr);
  QuestionPrefs(const QuestionPrefs&) = delete;
  QuestionPrefs& operator=(const QuestionPrefs&) = delete;

  // Keeps the broker and registers an answerer for every remembered answer. A second call is a
  // ValueError "Can only set the oracle once".
  void set_oracle(Oracle& oracle);
  // Remembers the answer of the question (by its user_message_id). ValueError without a broker or
  // when the question already has an answer; KeyError for a question without a preference;
  // ValueError when the preference cannot hold the answer.
  void add_new_question_and_answer(const UserMessage& question, const QuestionResult& canned_answer);
  // Forgets the remembered answer of the question, if any. ValueError without a broker; KeyError for
  // a question without a preference.
  void clear_saved_question(const UserMessage& question);

  // Whether the question id has a remembered answer with a registered answerer.
  bool has_saved_answer(const std::string& question_id) const;
  // Whether the question id has a preference of its own.
  static bool is_persistable(const std::string& question_id);

 private:
  void record_metric(const std::string& question_id, const QuestionResult* canned_answer) const;

  PreferencesManager& preferences_;
  const std::shared_ptr<AppMetricSink> metrics_collector_;
  mutable RankedMutex mutex_{LockLevel::question_prefs};  // guards the two below
  Oracle* oracle_ = nullptr;
  std::map<std::string, std::shared_ptr<AutoAnswerer>> question_id_to_registered_answerer_;
};

}  // namespace quarn
