// Pares the outgoing rows down to what is worth sending: rows last aggregated a week ago or longer
// stay home, and past the limit the least urgent rows are discarded, with one summary element put
// first that says how many.
//
// Class operations without state; called on the scheduler's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "remote_logging/aggregated_metrics.h"

namespace quarn {

class MetricsFilter {
 public:
  MetricsFilter() = delete;

  // The rows to send, in order. `now`: UTC seconds (none: the current time).
  static std::vector<MetricRow> filter_events(const std::vector<MetricRow>& rows, std::size_t limit,
                                              std::optional<std::int64_t> now = std::nullopt);
};

}  // namespace quarn
