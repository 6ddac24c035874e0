/*
 * Builds the model classes of the live and the outgoing metrics rows on first use, from one table
 * layout but with a separate family each.
 */
#include "table_schemas/aggregated_metric.h"

namespace quarn {

DBModelFamily& AggregatedMetricFamily::family() { return AggregatedMetric::model_class().family(); }

const DBModelClass& AggregatedMetric::model_class() {
  // Built before the model class that refers to it, and as a static destroyed after it.
  static DBModelFamily family("AggregatedMetric");
  static const DBModelClass model_class("AggregatedMetric", AggregatedMetricCurrentVersion::table_model(), family);
  return model_class;
}

const DBModelClass& OutgoingAggregatedMetric::model_class() {
  static DBModelFamily family("OutgoingAggregatedMetric");
  static const DBModelClass model_class("OutgoingAggregatedMetric", AggregatedMetricCurrentVersion::table_model(),
                                        family);
  return model_class;
}

}  // namespace quarn
