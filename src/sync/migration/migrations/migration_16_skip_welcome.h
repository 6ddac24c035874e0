// Step 16: does nothing (the welcome tour it once skipped is decided elsewhere).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_16_SkipWelcome final : public Migration {
 public:
  std::string class_name() const override { return "Migration_16_SkipWelcome"; }
  std::string module_name() const override { return "migration_16_skip_welcome"; }
  void up() override {}
};

}  // namespace quarn
