#include "desktop_utils/log/decorators.h"

#include <algorithm>
#include <cctype>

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
  try {
    throw;
  } catch (const std::exception& error) {
    return fmt::format("{}({})", exception_class_name(error), quoted_text(error.what()));
  } catch (...) {
    return "unknown exception()";
  }
}

std::string user_action_message_for(std::string_view method_name) {
  // TODO(logging): camel_case_to_underscores of desktop_utils/string_utils
  std::string snake;
  for (std::size_t i = 0; i < method_name.size(); ++i) {
    char c = method_name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
    if (upper && i > 0) {
      char before = method_name[i - 1];
      bool next_lower = i + 1 < method_name.size() && std::islower(static_cast<unsigned char>(method_name[i + 1]));
      if (std::islower(static_cast<unsigned char>(before)) || std::isdigit(static_cast<unsigned char>(before)) ||
          (next_lower && before != '_')) {
        snake += '_';
      }
    }
    snake += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::replace(snake.begin(), snake.end(), '_', ' ');
  std::size_t first = snake.find_first_not_of(' ');
  std::size_t last = snake.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : snake.substr(first, last - first + 1);
}

}  // namespace quarn::log::detail
