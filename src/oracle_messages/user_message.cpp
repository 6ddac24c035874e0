/*
 * Logs a user message by its id alone, without its texts.
 */
#include "oracle_messages/user_message.h"

namespace quarn {

std::string UserMessage::to_string() const { return fmt::format("UserMessage({})", user_message_id_); }

}  // namespace quarn
