#include "os/bounded_json.h"

#include <string>

namespace quarn::os {

template <typename Json>
Json parse_bounded_json(std::string_view text, std::size_t maximum_depth) {
  // The callback hears each array and object as it opens, at the number of levels around it, and
  // ends the parse at once when it would open one level too many.
  const typename Json::parser_callback_t limit = [maximum_depth](int depth, typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maximum_depth) {
      throw Json::parse_error::create(
          114, 0, "arrays and objects nest deeper than " + std::to_string(maximum_depth) + " levels", nullptr);
    }
    return true;
  };
  return Json::parse(text, limit);
}

template <typename Json>
Json parse_bounded_json_or_discarded(std::string_view text, std::size_t maximum_depth) {
  try {
    return parse_bounded_json<Json>(text, maximum_depth);
  } catch (const typename Json::parse_error&) {
    return Json(Json::value_t::discarded);
  }
}

template nlohmann::json parse_bounded_json<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json parse_bounded_json<nlohmann::ordered_json>(std::string_view, std::size_t);
template nlohmann::json parse_bounded_json_or_discarded<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json parse_bounded_json_or_discarded<nlohmann::ordered_json>(std::string_view, std::size_t);

}  // namespace quarn::os
