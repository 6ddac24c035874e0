// The built-in defaults of the configuration (layer "base") and the back-off triple of the settings.
//
// `BackOffSpecs` is a plain value type; any thread may copy it. `apply_base_layer` is called once, by
// the constructor of `Configuration`, on the thread that creates the store.
#pragma once

#include <compare>

namespace quarn {

class Configuration;

// The settings' description of a back-off. Readers build their `Backoff` with delay_scalar =
// delay_in_seconds, delay_exponent_base = backoff_multiplier, delay_offset = 0 and timeout =
// max_delay_in_seconds: the third field is the TOTAL time budget of the back-off, not a cap on one delay.
struct BackOffSpecs {
  double delay_in_seconds = 0.0;
  double backoff_multiplier = 0.0;
  double max_delay_in_seconds = 0.0;

  friend bool operator==(const BackOffSpecs&, const BackOffSpecs&) = default;
};

// Sets every built-in key with its default, in the documented order.
void apply_base_layer(Configuration& configuration);

}  // namespace quarn
