/*
 * Maps the module path of a layer to the function that sets its keys, through a table fixed at
 * compile time. A lookup is a binary search, so the table's order matters.
 */
#include "conf/layers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "conf/automated_auto_update.h"
#include "conf/pindle.h"
#include "conf/quarn_desktop.h"

namespace quarn {
namespace {

// Layers the design names that need no settings of their own in this program.
void apply_empty_layer(Configuration&) {}

using LayerFunction = void (*)(Configuration&);

// Sorted by module path.
constexpr std::array<std::pair<std::string_view, LayerFunction>, 7> kLayers{{
    {"quarn.conf.auto_update_release", apply_empty_layer},
    {"quarn.conf.automated_auto_update", apply_automated_auto_update_layer},
    {"quarn.conf.development", apply_empty_layer},
    {"quarn.conf.gen4", apply_empty_layer},
    {"quarn.conf.mock_qfd", apply_empty_layer},
    {"quarn.conf.pindle", apply_pindle_layer},
    {"quarn.conf.quarn_desktop", apply_quarn_desktop_layer},
}};

// An entry added out of order stops the build; otherwise the search could miss layers that exist.
static_assert(std::is_sorted(kLayers.begin(), kLayers.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

bool apply_builtin_layer(std::string_view module_path, Configuration& configuration) {
  const auto it = std::lower_bound(kLayers.begin(), kLayers.end(), module_path,
                                   [](const auto& layer, std::string_view path) { return layer.first < path; });
  // lower_bound yields the first path not below the one sought: "quarn.conf.nothing" lands on the
  // pindle entry, so equality must be tested before anything is applied.
  if (it == kLayers.end() || it->first != module_path) return false;
  it->second(configuration);
  return true;
}

std::vector<std::string_view> builtin_layer_module_paths() {
  std::vector<std::string_view> paths;
  // The views point at string literals and outlive the returned vector.
  for (const auto& layer : kLayers) paths.push_back(layer.first);
  return paths;
}

}  // namespace quarn
