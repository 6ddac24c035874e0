/*
 * Builds the one shared family object on first call, thread-safely.
 */
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

DBModelFamily& QuarnMonitorStateDBModel::family() {
  static DBModelFamily family("QuarnMonitorStateDBModel");
  return family;
}

}  // namespace quarn
