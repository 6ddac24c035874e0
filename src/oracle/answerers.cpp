/*
 * Decides whether an answerer takes a question, and lets the automatic one fill in the answer
 * before the call returns.
 */
#include "oracle/answerers.h"

namespace quarn {

bool Answerer::seeking_answer(const std::string& uid, const QuestionPtr& question, const AnswerPtr& answer) {
  if (!_can_answer(*question)) return false;
  _attempt_to_answer(uid, question, answer);
  return true;
}

bool AutoAnswerer::_can_answer(const Question& question) const {
  if (!QuestionTypeBasedAnswerer<IdentifiedQuestion>::_can_answer(question)) return false;
  // The static_cast holds because the base check has just proved by dynamic_cast that this is an
  // IdentifiedQuestion.
  return static_cast<const IdentifiedQuestion&>(question).user_message_id() == target_question_id_;
}

void AutoAnswerer::_attempt_to_answer(const std::string& /*uid*/, const QuestionPtr& /*question*/,
                                      const AnswerPtr& answer) {
  answer->set_result(canned_answer_);
}

}  // namespace quarn
