// What a row of aggregated_metrics means: creating the row of a first record, aggregating a later
// record of the same hash into it, and the upload element a row becomes.
//
// `to_new_aggregated_metric` and `update_aggregated_metric` run inside a transaction of the live
// telemetry database (the store's lock held); `MetricRow` is a plain value any thread may read.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "remote_logging/metrics_models.h"
#include "table_schemas/aggregated_metric.h"

namespace quarn {

// The five columns of a row, as read from either database (or made for the upload only).
struct MetricRow {
  std::string aggregation_hash;
  std::int64_t priority = 0;
  std::int64_t last_timestamp = 0;
  std::string payload;
  std::int64_t count = 0;

  friend bool operator==(const MetricRow&, const MetricRow&) = default;
};

template <typename Row>
MetricRow metric_row_of(const Row& row) {
  return MetricRow{row.aggregation_hash().value_or(""), row.priority().value_or(0), row.last_timestamp().value_or(0),
                   row.payload().value_or(""), row.metric_count().value_or(0)};
}

// The row of a model that has no row yet: made from its payload (no value, and no row, when the
// payload cannot be encoded).
std::optional<MetricRow> metric_row_of_model(const MetricsModel& model, std::int64_t now);

// Creates and inserts the live row of a first record; no value when its payload cannot be encoded.
std::optional<AggregatedMetric> to_new_aggregated_metric(const MetricsModel& model);

// Aggregates one more record into its row: counts add; a timer's "value" becomes the mean weighted
// by the counts, (n * mean + c * v) / (n + c). A timer that cannot be averaged (no value in the
// record, a stored payload of another kind) is logged and recorded as an exception, and the row is
// left as it was.
void update_aggregated_metric(AggregatedMetric& row, const MetricsModel& model);

// The stored payload parsed; a counter's "value" is the row's count.
nlohmann::json payload_as_dict(const MetricRow& row);

}  // namespace quarn
