// The questions put to the user: a UserMessagePrototype describes one (its id, title and body
// templates, responses, and the option not to ask again), and a UserMessage is one asking of it,
// with the templates filled in.
//
//   auto question = std::make_shared<const UserMessage>(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), "Photos");
//   AnswerPtr answer = SyncOracle::get_shared_instance().ask(question);
//
// Values: shared as const and read by any thread.
#pragma once

#include <fmt/args.h>
#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/immutable.h"
#include "oracle/question.h"

namespace quarn {

// One response the user may choose: its text and the value the answer takes when it is chosen
// (no value: the response's text).
struct UserMessageResponse {
  std::string text;
  std::optional<QuestionResult> result;

  QuestionResult value() const { return result ? *result : QuestionResult(text); }
  friend bool operator==(const UserMessageResponse&, const UserMessageResponse&) = default;
};

struct UserMessagePrototype : Immutable<UserMessagePrototype> {
  std::string user_message_id;  // saved answers are keyed by it
  std::string title;            // brace template
  std::string description;      // brace template
  std::vector<UserMessageResponse> responses;
  std::optional<std::string> suppression_text;  // the option not to ask again, if the question has one
  // Saved as the permanent answer when that option is chosen; no value: the chosen response's result.
  std::optional<QuestionResult> suppression_result;
  // The position of the response that stands when the user gives none: the dialog was closed
  // without a button, or could not be shown. Always the response that changes least.
  std::size_t default_response = 0;
};

class UserMessage final : public IdentifiedQuestion {
 public:
  // The prototype with its title and description filled from the arguments (positional, and named
  // ones given as fmt::arg("name", value)); fmt::format_error when a template does not fit them.
  template <typename... Args>
  explicit UserMessage(const UserMessagePrototype& prototype, const Args&... args)
      : user_message_id_(prototype.user_message_id),
        title_(fmt::vformat(prototype.title, fmt::make_format_args(args...))),
        description_(fmt::vformat(prototype.description, fmt::make_format_args(args...))),
        responses_(prototype.responses),
        suppression_text_(prototype.suppression_text),
        suppression_result_(prototype.suppression_result),
        default_response_(prototype.default_response) {}

  const std::string& user_message_id() const override { return user_message_id_; }
  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  const std::vector<UserMessageResponse>& responses() const { return responses_; }
  const std::optional<std::string>& suppression_text() const { return suppression_text_; }
  const std::optional<QuestionResult>& suppression_result() const { return suppression_result_; }
  std::size_t default_response() const { return default_response_; }

  std::string to_string() const override;

 private:
  std::string user_message_id_;
  std::string title_;
  std::string description_;
  std::vector<UserMessageResponse> responses_;
  std::optional<std::string> suppression_text_;
  std::optional<QuestionResult> suppression_result_;
  std::size_t default_response_;
};

}  // namespace quarn
