// The answerers of the question broker: an answerer takes the questions it can handle, either
// answering at once (AutoAnswerer, a saved standing choice) or taking them to answer later on
// another thread (AsyncAnswerer, which puts the question's id on the queue of a dialog thread).
//
// The broker calls answerers with its lock held: they must not call back into the broker. An
// answerer is shared (std::shared_ptr) between its owner and the broker; its own state is constant.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "oracle/question.h"
#include "util/blocking_queue.h"

namespace quarn {

class Answerer {
 public:
  virtual ~Answerer() = default;

  // Offers the question: when the answerer accepts it, it attempts to answer it (at once, or by
  // taking it away to answer later) and true is returned; otherwise false.
  bool seeking_answer(const std::string& uid, const QuestionPtr& question, const AnswerPtr& answer);

 protected:
  virtual bool _can_answer(const Question& question) const = 0;
  virtual void _attempt_to_answer(const std::string& uid, const QuestionPtr& question, const AnswerPtr& answer) = 0;
};

// Accepts the questions of class Q or of a class derived from it.
template <typename Q>
class QuestionTypeBasedAnswerer : public Answerer {
 protected:
  bool _can_answer(const Question& question) const override { return dynamic_cast<const Q*>(&question) != nullptr; }
};

// Puts the uid of each question it accepts on a queue, without waiting: a full queue raises
// QueueFull out of the broker operation. The queue's reader retrieves the question from the broker.
template <typename Q>
class AsyncAnswerer : public QuestionTypeBasedAnswerer<Q> {
 public:
  using Queue = BlockingQueue<std::string>;

  explicit AsyncAnswerer(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

 protected:
  void _attempt_to_answer(const std::string& uid, const QuestionPtr& /*question*/, const AnswerPtr& /*answer*/) override {
    queue_->put(uid, false);
  }

 private:
  std::shared_ptr<Queue> queue_;
};

// Answers at once, with its canned answer, the questions of one id (the user messages of that id).
class AutoAnswerer final : public QuestionTypeBasedAnswerer<IdentifiedQuestion> {
 public:
  AutoAnswerer(std::string target_question_id, QuestionResult canned_answer)
      : target_question_id_(std::move(target_question_id)), canned_answer_(std::move(canned_answer)) {}

  const std::string& target_question_id() const { return target_question_id_; }
  const QuestionResult& canned_answer() const { return canned_answer_; }

 protected:
  bool _can_answer(const Question& question) const override;
  void _attempt_to_answer(const std::string& uid, const QuestionPtr& question, const AnswerPtr& answer) override;

 private:
  const std::string target_question_id_;
  const QuestionResult canned_answer_;
};

}  // namespace quarn
