// The configuration layer of the environment AUTOMATED_AUTO_UPDATE (automated update tests).
// Called while a store is being built, on the thread that builds it.
#pragma once

namespace quarn {

class Configuration;

void apply_automated_auto_update_layer(Configuration& configuration);

}  // namespace quarn
