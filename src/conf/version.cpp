/*
 * Copies two constants of the deployment header into the store being built.
 */
#include "conf/version.h"

#include "conf/configuration.h"
#include "quarn_deployment.h"

namespace quarn {

void apply_version_layer(Configuration& configuration) {
  configuration.set("client.app_version", deployment::kVersion).set("client.app_sha1", deployment::kAppSha1);
}

}  // namespace quarn
