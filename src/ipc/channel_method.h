// One method of a channel service, as the generated table <Service>_methods lists it: its name on
// the wire and whether it is oneway (sent without an answer). Plain value.
#pragma once

#include <string_view>

namespace quarn::ipc {

struct ChannelMethod {
  std::string_view name;
  bool oneway;
};

}  // namespace quarn::ipc
