/*
 * Turns metric records into database rows and rows back into JSON. metric_row_of_model collects
 * the plain column values, and to_new_aggregated_metric inserts them as the first row of a hash.
 * update_aggregated_metric folds a later record into that row: it gathers the changed columns in a
 * list and writes them in one call at the end. A counter's number lives in the count column and
 * enters the JSON only in payload_as_dict, while a timer keeps its mean in the payload and uses
 * the count as the weight.
 */
#include "remote_logging/aggregated_metrics.h"

#include <chrono>
#include <stdexcept>

#include "log/log.h"
#include "os/bounded_json.h"
#include "remote_logging/metrics_collector.h"

namespace quarn {

namespace {

// A stored "value" read as a number: a number, or text holding one.
std::optional<double> stored_number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string& text = value.get_ref<const std::string&>();
      const double number = std::stod(text, &used);
      // The whole text must be a number: "2.5" gives 2.5, while "2.5s" stops after three of four
      // characters and gives no value.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MetricRow> metric_row_of_model(const MetricsModel& model, std::int64_t now) {
  std::optional<std::string> payload = model.payload();
  if (!payload) return std::nullopt;
  // The values follow the declaration order of MetricRow; priority, timestamp and count are all
  // integers, so a swap would still compile.
  return MetricRow{model.aggregation_hash(), model.priority(), now, std::move(*payload), model.count()};
}

std::optional<AggregatedMetric> to_new_aggregated_metric(const MetricsModel& model) {
  std::optional<MetricRow> row = metric_row_of_model(model, metrics_utc_now());
  if (!row) return std::nullopt;
  return AggregatedMetric::create({{"aggregation_hash", row->aggregation_hash},
                                   {"priority", row->priority},
                                   {"last_timestamp", row->last_timestamp},
                                   {"payload", row->payload},
                                   {"count", row->count}});
}

void update_aggregated_metric(AggregatedMetric& row, const MetricsModel& model) {
  DBFields fields{{"last_timestamp", metrics_utc_now()}};
  // A null count weighs nothing, so the new record alone then decides the mean.
  const std::int64_t stored_count = row.metric_count().value_or(0);
  if (model.is_timer()) {
    try {
      const std::optional<double> value = model.timer_value();
      if (!value) throw std::invalid_argument("The timer record carries no numeric value");
      nlohmann::json payload = os::parse_bounded_json(row.payload().value_or(""));
      if (payload.value("type", "") != TSDBType::TIMER) {
        throw std::invalid_argument("Attempted to aggregate a timer with an existing non-timer payload");
      }
      auto stored = payload.find("value");
      std::optional<double> mean = stored == payload.end() ? std::nullopt : stored_number(*stored);
      // An unreadable stored mean is no exception: the payload stays as it is, but the count and
      // timestamp are still written below.
      if (!mean) {
        QLOG_OPT(log::Level::WARNING, {.no_remote_log = true}, "Failed to update an AggregatedMetric's average: {}",
                 row.to_string());
      } else {
        const double total = static_cast<double>(stored_count + model.count());
        // With a stored count of 3, a mean of 2.0 and one new record of 6.0, this gives (3 * 2.0 +
        // 1 * 6.0) / 4 = 3.0. A total of zero takes the new value, which avoids a division by
        // zero.
        payload["value"] = total > 0 ? (static_cast<double>(stored_count) * *mean +
                                        static_cast<double>(model.count()) * *value) /
                                           total
                                     : *value;
        // The replace handler substitutes invalid UTF-8, where the default one would throw.
        fields.emplace_back("payload", payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
      }
    } catch (const std::exception&) {
      QLOG_OPT(log::Level::ERROR, ({.no_remote_log = true, .exc_info = true}),
               "Metrics Store was unable to record a metric into the database");
      get_metrics_collector().record_exception_from_handler();
      // Leaving here skips update_fields, so not even the timestamp changes.
      return;
    }
  }
  fields.emplace_back("count", stored_count + model.count());
  row.update_fields(fields);
}

nlohmann::json payload_as_dict(const MetricRow& row) {
  nlohmann::json payload = os::parse_bounded_json(row.payload);
  // A counter row with count 7 gets "value": 7, replacing one already in the payload; a timer
  // keeps its mean.
  if (payload.value("type", "") != TSDBType::TIMER) payload["value"] = row.count;
  return payload;
}

}  // namespace quarn
