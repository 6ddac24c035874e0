// The configuration layers compiled into the program, by module path ("quarn.conf.pindle").
//
// A layer sets keys of the store in a fixed order; a later layer replaces earlier values. Layers of an
// outside package ("bin.conf.{}") are never part of the program. Called while a store is being built,
// on the thread that builds it.
#pragma once

#include <string_view>
#include <vector>

namespace quarn {

class Configuration;

// Applies the built-in layer with this module path; false when the program has no such layer.
bool apply_builtin_layer(std::string_view module_path, Configuration& configuration);

// The module paths of every built-in layer, sorted.
std::vector<std::string_view> builtin_layer_module_paths();

}  // namespace quarn
