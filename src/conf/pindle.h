// The configuration layer of the environment PINDLE, the automated test harness: remote control and
// logging to standard output on, updates off, the application name and folder marked as the harness's,
// and the harness's proxy settings, which it may then override on the command line.
// Called while a store is being built, on the thread that builds it.
#pragma once

#include <string_view>

namespace quarn {

class Configuration;

// The suffix of the application name and folder: "pindle" in the drive mode, else the same word in
// accented letters.
std::string_view pindle_name_suffix();

void apply_pindle_layer(Configuration& configuration);

}  // namespace quarn
