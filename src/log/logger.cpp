/*
 * Sends misuse warnings to telemetry, switched on once per process by a static's initialiser.
 */
#include "log/logger.h"

#include "desktop_utils/log/logger.h"

namespace quarn::log {

void use_program_logger() {
  static const bool installed = [] {
    set_misuse_warnings_go_remote(true);
    return true;
  }();
  (void)installed;
}

}  // namespace quarn::log
