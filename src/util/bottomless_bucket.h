// A bucket without a limit: it always allows and never waits. Stateless; any thread may use it.
#pragma once

#include "util/bucket.h"

namespace quarn {

class BottomlessBucket final : public Bucket {
 public:
  std::pair<bool, double> allows_operation() override { return {true, 0.0}; }
  void wait_until_operation_allowed() override {}
};

}  // namespace quarn
