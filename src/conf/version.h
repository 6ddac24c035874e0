// The version layer of the configuration: `client.app_version` and `client.app_sha1` of this build.
// Called while a store is being built, on the thread that builds it.
#pragma once

namespace quarn {

class Configuration;

void apply_version_layer(Configuration& configuration);

}  // namespace quarn
