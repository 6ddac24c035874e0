/*
 * Selects the metric rows to send in two stages: an age filter, then, only above the limit, a
 * sort, a cut and a summary row.
 */
#include "remote_logging/metrics_filter.h"

#include <algorithm>

#include "conf/configuration.h"
#include "log/log.h"

namespace quarn {

std::vector<MetricRow> MetricsFilter::filter_events(const std::vector<MetricRow>& rows, std::size_t limit,
                                                    std::optional<std::int64_t> now) {
  const std::int64_t current = now.value_or(metrics_utc_now());
  const double stale_age = Configuration::get_shared_instance().get_time_span("metrics_filter.stale_events_age").count();
  std::vector<MetricRow> fresh;
  for (const MetricRow& row : rows) {
    // The comparison is strict: a row exactly as old as the configured age is dropped.
    if (static_cast<double>(current - row.last_timestamp) < stale_age) fresh.push_back(row);
  }
  if (fresh.size() <= limit) return fresh;

  // Being stable, the sort keeps input order among equal priorities, so the later of them are cut.
  // With limit 3 and 5 fresh rows, 2 are discarded.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const MetricRow& a, const MetricRow& b) { return a.priority < b.priority; });
  std::vector<MetricRow> discarded(fresh.begin() + static_cast<std::ptrdiff_t>(limit), fresh.end());
  fresh.resize(limit);
  std::string discarded_text;
  for (const MetricRow& row : discarded) discarded_text += row.aggregation_hash + " ";
  QLOG_OPT(log::Level::DEBUG, {.no_remote_log = true}, "Truncating metrics.  Discarding the following events: {}",
           discarded_text);

  constexpr std::string_view kSummary = "Discarded {} lower priority metrics";
  // The template is also passed unformatted because the aggregation hash is taken from it, so
  // summaries with different counts share one hash.
  const MetricsLogModel summary("FATAL", "", 0, fmt::format(fmt::runtime(kSummary), discarded.size()),
                                std::string(kSummary));
  std::vector<MetricRow> kept;
  if (std::optional<MetricRow> row = metric_row_of_model(summary, current)) kept.push_back(std::move(*row));
  kept.insert(kept.end(), fresh.begin(), fresh.end());
  return kept;
}

}  // namespace quarn
