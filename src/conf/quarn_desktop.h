// The configuration layer of the run mode QUARN_DESKTOP, in which the program serves the Morvik drive
// process: the settings that only this mode reads. Called while a store is being built, on the thread
// that builds it.
#pragma once

namespace quarn {

class Configuration;

void apply_quarn_desktop_layer(Configuration& configuration);

}  // namespace quarn
