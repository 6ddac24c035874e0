// Step 13: rebuilds quarn_echoback_modification of "monitor_state.db" at its version-1 layout, keyed by a
// row id, so that one cloud item may have several echoes with the same sequence id.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

class Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification final : public DBMigration {
 public:
  Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification();
  std::string class_name() const override { return "Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification"; }
  std::string module_name() const override { return "migration_13_allow_same_native_id_and_sequence_id_on_echoback_modification"; }
  void up() override;
};

}  // namespace quarn
