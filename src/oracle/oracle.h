// The question broker: the engine asks the user through it without talking to the user interface,
// which may not even run yet. Askers post a question and get back an Answer that fills in later;
// answerers register and take the questions they can handle. A question that nobody takes waits
// until a suitable answerer registers. The application's broker is the singleton SyncOracle.
//
// Automatic answerers (saved choices) are asked before all others, so a saved choice wins over a
// dialog. A question taken by an asynchronous answerer stays pending until its reader retrieves it
// (once) or an automatic answerer registered later answers it. Pending questions are offered to a
// new answerer in the order they were asked.
//
// Threads: any thread may call any operation. `mutex_` (not re-entrant) guards the answerers and
// the pending questions and is held while answerers are called, so answerers must not call back
// into the broker; the metric "NUMBER_PENDING_QUESTIONS" is recorded under it too.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_utils/singleton.h"
#include "oracle/answerers.h"
#include "oracle/question.h"

namespace quarn {

class Oracle {
 public:
  Oracle() = default;
  virtual ~Oracle() = default;
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Adds the answerer (an AutoAnswerer in front of all others, any other after them) and offers
  // it every pending question it accepts; those answered now stop being pending.
  void register_answerer(std::shared_ptr<Answerer> answerer);
  // Removes the answerer; ValueError when it is not registered.
  void unregister_answerer(const std::shared_ptr<Answerer>& answerer);

  // Offers the question to the answerers in order and returns its answer: ready when one answered
  // at once, else pending until answered. Errors of an answerer (a full queue) propagate, and the
  // question is then not kept.
  AnswerPtr ask(QuestionPtr question);

  // Takes the pending question of that uid out of the broker: the question and its answer, or none
  // when there is no such question or its answer is ready already.
  std::optional<std::pair<QuestionPtr, AnswerPtr>> retrieve_question_and_answer(const std::string& uid);

  std::size_t number_of_pending_questions() const;

 private:
  struct Pending {
    std::string uid;
    QuestionPtr question;
    AnswerPtr answer;
  };

  mutable std::mutex mutex_;  // guards the members below; held while answerers run
  std::vector<std::shared_ptr<Answerer>> answerers_;
  std::list<Pending> pending_;  // in the order asked
  std::unordered_map<std::string, std::list<Pending>::iterator> pending_by_uid_;
};

// The application's broker, made on first use.
class SyncOracle final : public Oracle, public Singleton<SyncOracle> {
 public:
  static constexpr bool explicit_init_required = false;
  SyncOracle() = default;
};

}  // namespace quarn
