// Step 3: stores the sync-folder path with the value it already has. The preferences manager ignores
// a set of an equal value, so nothing is written and no change is announced: the step only keeps its
// number in the sequence.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_3_ToWinShortcuts final : public Migration {
 public:
  std::string class_name() const override { return "Migration_3_ToWinShortcuts"; }
  std::string module_name() const override { return "migration_3_to_win_shortcuts"; }
  void up() override;
};

}  // namespace quarn
