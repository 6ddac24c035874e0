#include "desktop_utils/bounded_json.h"

#include <string>

namespace quarn {

nlohmann::json parse_bounded_json(std::string_view text, std::size_t maximum_depth) {
  using nlohmann::json;
  // The callback hears each array and object as it opens, at the number of levels around it, and
  // ends the parse at once when it would open one level too many.
  const json::parser_callback_t limit = [maximum_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maximum_depth) {
      throw json::parse_error::create(
          114, 0, "arrays and objects nest deeper than " + std::to_string(maximum_depth) + " levels", nullptr);
    }
    return true;
  };
  return json::parse(text, limit);
}

nlohmann::json parse_bounded_json_or_discarded(std::string_view text, std::size_t maximum_depth) {
  try {
    return parse_bounded_json(text, maximum_depth);
  } catch (const nlohmann::json::parse_error&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace quarn
