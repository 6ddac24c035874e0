/*
 * Turns one boolean key on and another off in the configuration it receives.
 */
#include "conf/automated_auto_update.h"

#include "conf/configuration.h"

namespace quarn {

void apply_automated_auto_update_layer(Configuration& configuration) {
  configuration.set("app.remote_control_enable", true).set("set_default_socket_timeout", false);
}

}  // namespace quarn
