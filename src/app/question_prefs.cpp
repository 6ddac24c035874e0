/*
 * Remembers answers to selected questions in the preferences and has them given automatically by
 * answerers registered with an oracle. set_oracle must run first, and only once: it turns the
 * stored preferences back into answerers. Adding or clearing an answer then updates the
 * preference, the map of registered answerers and the oracle under one lock, so that the three
 * stay in step.
 */
#include "app/question_prefs.h"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop_utils/errors.h"
#include "sync/preferences_manager.h"

namespace quarn {

namespace {

// The id is a view, so its text must outlive the table; string literals do.
struct PersistableQuestion {
  std::string_view question_id;
  PreferenceKey preference;
};

// The one place that ties a question to its preference. Supporting another question takes a new
// row and a larger array size.
const std::array<PersistableQuestion, 1>& persistable_questions() {
  static const std::array<PersistableQuestion, 1> table{{
      {"UNSYNC_OR_DELETE_FOLDER", PreferenceKey::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER},
  }};
  return table;
}

// An id outside the table gives none, which adding and clearing turn into a KeyError.
std::optional<PreferenceKey> preference_of(const std::string& question_id) {
  for (const auto& entry : persistable_questions())
    if (entry.question_id == question_id) return entry.preference;
  return std::nullopt;
}

// The stored form of an answer: a truth value, a number or a text (what a preference holds).
PreferenceValue preference_value_of(const QuestionResult& answer) {
  if (answer.is_boolean()) return PreferenceValue(answer.get<bool>());
  // Integers are tested before is_number, which accepts them too: in the other order 3 would be
  // stored as the real 3.0. Null, arrays and objects fall through to the ValueError.
  if (answer.is_number_integer()) return PreferenceValue(answer.get<std::int64_t>());
  if (answer.is_number()) return PreferenceValue(answer.get<double>());
  if (answer.is_string()) return PreferenceValue(answer.get<std::string>());
  throw ValueError("A saved answer must be a truth value, a number or a text: " + answer.dump());
}

// The answer a stored preference holds, or none when nothing is remembered.
std::optional<QuestionResult> answer_of(const PreferenceValue& value) {
  // These conditions test whether a value is present, not what it is, so a stored false or 0 still
  // counts as an answer. An empty text counts as none.
  if (const auto flag = value.boolean()) return QuestionResult(*flag);
  if (const auto number = value.int64()) return QuestionResult(*number);
  if (const auto real = value.real()) return QuestionResult(*real);
  if (const auto text = value.text()) return text->empty() ? std::nullopt : std::optional(QuestionResult(*text));
  return std::nullopt;
}

}  // namespace

QuestionPrefs::QuestionPrefs(PreferencesManager& preferences_manager, std::shared_ptr<AppMetricSink> metrics_collector)
    : preferences_(preferences_manager), metrics_collector_(std::move(metrics_collector)) {}

bool QuestionPrefs::is_persistable(const std::string& question_id) { return preference_of(question_id).has_value(); }

void QuestionPrefs::set_oracle(Oracle& oracle) {
  std::lock_guard lock(mutex_);
  // Thrown before anything changes, so the first oracle stays in place. Only its address is kept,
  // so it must outlive its use here.
  if (oracle_ != nullptr) throw ValueError("Can only set the oracle once");
  oracle_ = &oracle;
  for (const auto& [question_id, preference] : persistable_questions()) {
    const auto answer = answer_of(preferences_.get(preference));
    // Without a stored answer there is no map entry, so the question can still be added later.
    if (!answer) continue;
    auto answerer = std::make_shared<AutoAnswerer>(std::string(question_id), *answer);
    // The map and the oracle share one answerer object, which lets clear_saved_question unregister
    // exactly the one registered here.
    question_id_to_registered_answerer_[std::string(question_id)] = answerer;
    oracle.register_answerer(answerer);
  }
}

void QuestionPrefs::add_new_question_and_answer(const UserMessage& question, const QuestionResult& canned_answer) {
  const std::string& question_id = question.user_message_id();
  std::lock_guard lock(mutex_);
  if (oracle_ == nullptr) throw ValueError("An oracle must be set before adding new saved questions and answers");
  const auto preference = preference_of(question_id);
  if (!preference) throw KeyError("The given question is not persistable. Please add support first and try again.");
  // Replacing the entry instead would lose the pointer needed to unregister the earlier answerer,
  // which the oracle would still have.
  if (question_id_to_registered_answerer_.contains(question_id))
    throw ValueError(
        "This question has already been auto-answered. Please clear the previous answer before adding a new one.");
  // The preference first: an answer it cannot hold is refused (ValueError) before anything changed.
  preferences_.set(*preference, preference_value_of(canned_answer));
  auto answerer = std::make_shared<AutoAnswerer>(question_id, canned_answer);
  question_id_to_registered_answerer_[question_id] = answerer;
  oracle_->register_answerer(answerer);
  record_metric(question_id, &canned_answer);
}

void QuestionPrefs::clear_saved_question(const UserMessage& question) {
  const std::string& question_id = question.user_message_id();
  std::lock_guard lock(mutex_);
  if (oracle_ == nullptr) throw ValueError("An oracle must be set before clearing a saved questions");
  const auto preference = preference_of(question_id);
  if (!preference) throw KeyError("The given question is not persistable. So it can't possibly be cleared.");
  const auto found = question_id_to_registered_answerer_.find(question_id);
  // Clearing a question with no saved answer is a no-op: no preference is written and no metric
  // recorded.
  if (found == question_id_to_registered_answerer_.end()) return;
  // Copied before the erase, which invalidates the iterator and drops the map's reference; the
  // oracle call still needs the object.
  const std::shared_ptr<AutoAnswerer> answerer = found->second;
  question_id_to_registered_answerer_.erase(found);
  oracle_->unregister_answerer(answerer);
  // Overwrites the stored answer, so that set_oracle does not bring it back in the next run.
  preferences_.set(*preference, PreferenceValue());
  record_metric(question_id, nullptr);
}

// Reads the map, not the preferences, so a stored answer is not reported until set_oracle has
// loaded it.
bool QuestionPrefs::has_saved_answer(const std::string& question_id) const {
  std::lock_guard lock(mutex_);
  return question_id_to_registered_answerer_.contains(question_id);
}

// A null canned_answer means the answer was cleared: the flag is then false and the metric carries
// no "canned_answer" key. Both callers hold mutex_ during this call. Without a sink nothing is
// recorded.
void QuestionPrefs::record_metric(const std::string& question_id, const QuestionResult* canned_answer) const {
  if (!metrics_collector_) return;
  AppMetric metric{.metric_type = "QUESTION_PREFS_METRIC", .module = "question_prefs"};
  metric.key_values = {{"question_id", question_id}, {"adding_cannned_answer", canned_answer != nullptr}};
  if (canned_answer != nullptr) metric.key_values["canned_answer"] = *canned_answer;
  metrics_collector_->record_app_metric(metric);
}

}  // namespace quarn
