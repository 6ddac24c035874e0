// What the question broker passes between askers and answerers: a question (any Question
// subclass, shared and never changed) and the Answer that the answering side fills in.
//
// Questions are values; answers are filled on any thread (see desktop_utils/answer.h).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "desktop_utils/answer.h"

namespace quarn {

class Question {
 public:
  virtual ~Question() = default;
  // The text of the question in log lines.
  virtual std::string to_string() const;
};

// A question that names itself: saved answers are keyed by its id, and automatic answerers pick the
// questions of their id. The questions put to the user (oracle_messages/UserMessage) are such.
class IdentifiedQuestion : public Question {
 public:
  virtual const std::string& user_message_id() const = 0;
};

using QuestionPtr = std::shared_ptr<const Question>;
// The value an answer takes: what the chosen response stands for (true or false for the program's
// questions), kept as JSON so that saved answers store as they are.
using QuestionResult = nlohmann::json;
using QuestionAnswer = Answer<QuestionResult>;
using AnswerPtr = std::shared_ptr<QuestionAnswer>;

}  // namespace quarn
