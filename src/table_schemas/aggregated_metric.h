// The table aggregated_metrics of "metrics.db" and of the outgoing telemetry file made from it: one
// row per aggregated telemetry record. One layout (`AggregatedMetricVersion0`). `AggregatedMetric`
// (the live file) and `OutgoingAggregatedMetric` (the outgoing file) are the same row on two
// connections of their own, since a table class is bound to one file at a time.
//
// Constant data and value row objects; statements run under the lock of the row class's connection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

namespace aggregated_metric_schema {

inline constexpr std::array<ColumnDescription, 5> kVersion0Columns = {{
    {"aggregation_hash", ColumnKind::STRING},
    {"priority", ColumnKind::INTEGER},
    {"last_timestamp", ColumnKind::INTEGER},
    {"payload", ColumnKind::STRING},
    {"count", ColumnKind::INTEGER},
}};
inline constexpr std::array<std::string_view, 1> kPrimaryKey = {"aggregation_hash"};
inline constexpr std::array<KeyDescription, 1> kKeys = {{{KeyType::PRIMARY, kPrimaryKey}}};
inline constexpr TableDeclaration kVersion0{"aggregated_metrics", kVersion0Columns, kKeys, false};

}  // namespace aggregated_metric_schema

// The family of the version class is the live file's.
class AggregatedMetricFamily {
 public:
  static DBModelFamily& family();
};

using AggregatedMetricVersion0 =
    DBTableVersion<"AggregatedMetricVersion0", aggregated_metric_schema::kVersion0, AggregatedMetricFamily>;
using AggregatedMetricCurrentVersion = AggregatedMetricVersion0;

// The columns of an aggregated-metrics row, shared by the live and the outgoing row classes.
template <typename Row>
class AggregatedMetricRow : public DBTable<Row> {
 public:
  using DBTable<Row>::DBTable;

  std::optional<std::string> aggregation_hash() const { return this->text_at(0); }
  std::optional<std::int64_t> priority() const { return this->int_at(1); }
  std::optional<std::int64_t> last_timestamp() const { return this->int_at(2); }
  std::optional<std::string> payload() const { return this->text_at(3); }
  std::optional<std::int64_t> metric_count() const { return this->int_at(4); }

  // "<class name>. Fields::" followed by " <column>:<value>," per column.
  std::string to_string() const override {
    std::string text = this->model_class().name() + ". Fields::";
    for (const ColumnDescription& column : aggregated_metric_schema::kVersion0Columns) {
      text += " ";
      text += column.name;
      text += ":";
      text += this->text_of(column.name);
      text += ",";
    }
    return text;
  }

  friend bool operator==(const AggregatedMetricRow& a, const AggregatedMetricRow& b) {
    for (const ColumnDescription& column : aggregated_metric_schema::kVersion0Columns) {
      if (a.attribute(column.name) != b.attribute(column.name)) return false;
    }
    return true;
  }
};

class AggregatedMetric : public AggregatedMetricRow<AggregatedMetric> {
 public:
  using AggregatedMetricRow::AggregatedMetricRow;
  static const DBModelClass& model_class();
};

class OutgoingAggregatedMetric : public AggregatedMetricRow<OutgoingAggregatedMetric> {
 public:
  using AggregatedMetricRow::AggregatedMetricRow;
  static const DBModelClass& model_class();
};

}  // namespace quarn
