/*
 * Matches questions with answerers under one mutex. A question is offered down the list until an
 * answerer accepts it; if its answer is not ready by then, it is stored in a list, with a map from
 * its uid to its list position. Registering an answerer that answers it, or retrieving it by uid,
 * takes it out again. The list and the map must change together.
 */
#include "oracle/oracle.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <iterator>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

std::string new_uid() {
  // One generator per thread, so making a uid needs no lock of its own.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

bool is_automatic(const Answerer& answerer) { return dynamic_cast<const AutoAnswerer*>(&answerer) != nullptr; }

}  // namespace

void Oracle::register_answerer(std::shared_ptr<Answerer> answerer) {
  quarn_verify<ValueError>().is_not_none(answerer, "An answerer is needed");
  std::lock_guard lock(mutex_);
  if (is_automatic(*answerer))
    answerers_.insert(answerers_.begin(), answerer);
  else
    answerers_.push_back(answerer);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The return value is not needed: an asynchronous answerer accepts without making the answer
    // ready, and its entry must stay for the reader to retrieve.
    answerer->seeking_answer(it->uid, it->question, it->answer);
    if (it->answer->is_ready()) {
      // The map entry goes first, while it->uid still exists. Erasing from a std::list leaves the
      // iterators held for other entries valid.
      pending_by_uid_.erase(it->uid);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void Oracle::unregister_answerer(const std::shared_ptr<Answerer>& answerer) {
  std::lock_guard lock(mutex_);
  auto found = std::find(answerers_.begin(), answerers_.end(), answerer);
  quarn_verify<ValueError>().true_(found != answerers_.end(), "The answerer is not registered");
  answerers_.erase(found);
}

AnswerPtr Oracle::ask(QuestionPtr question) {
  quarn_verify<ValueError>().is_not_none(question, "A question is needed");
  auto answer = std::make_shared<QuestionAnswer>();
  const std::string uid = new_uid();
  std::lock_guard lock(mutex_);
  for (const auto& answerer : answerers_) {
    const bool accepted = answerer->seeking_answer(uid, question, answer);
    if (answer->is_ready()) return answer;
    if (accepted) break;
  }
  record_app_metric(AppMetric{.metric_type = "NUMBER_PENDING_QUESTIONS",
                              .module = "oracle",
                              .is_timer = true,
                              .key_values = {{"value", pending_.size()}}});
  // An asynchronous answerer may have queued the uid already, but a reader calling
  // retrieve_question_and_answer waits for the mutex, so it finds the entry stored.
  pending_.push_back(Pending{uid, std::move(question), answer});
  pending_by_uid_.emplace(uid, std::prev(pending_.end()));
  return answer;
}

std::optional<std::pair<QuestionPtr, AnswerPtr>> Oracle::retrieve_question_and_answer(const std::string& uid) {
  std::lock_guard lock(mutex_);
  auto found = pending_by_uid_.find(uid);
  if (found == pending_by_uid_.end()) return std::nullopt;
  Pending entry = std::move(*found->second);
  pending_.erase(found->second);
  pending_by_uid_.erase(found);
  // The entry is gone either way; an answer filled in meanwhile through another copy of the
  // pointer leaves nothing to ask.
  if (entry.answer->is_ready()) return std::nullopt;
  return std::make_pair(std::move(entry.question), std::move(entry.answer));
}

std::size_t Oracle::number_of_pending_questions() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace quarn
