/*
 * Builds the texts that the logging wrappers put into their records. The exception form must be
 * asked for inside a catch block, as it reads the exception being handled. It quotes the message,
 * so a line break there cannot split the log line.
 */
#include "desktop_utils/log/decorators.h"

#include <algorithm>
#include <cctype>

#include "desktop_utils/exc_info.h"
#include "desktop_utils/string_utils.h"
#include "desktop_utils/type_name.h"

namespace quarn::log::detail {

std::string quoted_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps bytes from 0x80 up, such as UTF-8 parts, out of this branch where char is
        // signed.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "'";
}

std::string raised_exception_form() {
  const ExcInfo info = exc_info_of(std::current_exception());
  const std::string class_name = unqualified_name(info.type_name);
  if (info.message.empty()) return class_name + "()";
  return fmt::format("{}({})", class_name, quoted_text(info.message));
}

std::string user_action_message_for(std::string_view method_name) {
  std::string snake = camel_case_to_underscores(method_name);
  std::replace(snake.begin(), snake.end(), '_', ' ');
  std::size_t first = snake.find_first_not_of(' ');
  std::size_t last = snake.find_last_not_of(' ');
  // For " on close", first is 1 and last is 8, giving "on close".
  return first == std::string::npos ? std::string() : snake.substr(first, last - first + 1);
}

}  // namespace quarn::log::detail
