/*
 * Takes in counters, timers, exceptions and log records, masks secrets in their free texts and
 * stores them as models. The public record methods build a model and end in
 * MetricsCollector::record, which writes to the store first and then wakes the scheduler, if there
 * is one. Threads share the scheduler pointer through mutex_; it is copied or moved out under the
 * lock and used after the lock is released. Two small sinks pass application metrics and log
 * telemetry on to the shared collector. MetricAndLatencyRecorder sits on top: enter starts its
 * clock, stop_timer ends it, and exit records the result through the collector.
 */
#include "remote_logging/metrics_collector.h"

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "desktop_utils/exc_info.h"
#include "desktop_utils/monotonic_counter.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "os/text.h"
#include "remote_logging/metrics_scheduler.h"
#include "remote_logging/metrics_sender.h"
#include "remote_logging/metrics_store.h"

namespace quarn {

namespace {

// The characters that end a URL inside free text.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ')' || c == ']' || c == '}' || c == ',';
}

std::string mask_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t end = scheme + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    std::string_view url = text.substr(pos, end - pos);
    const std::size_t query = url.find_first_of("?#", scheme + 3 - pos);
    if (query == std::string_view::npos) {
      out.append(url);
    } else {
      // The extra character keeps the "?" or "#" itself, so a reader still sees that something
      // followed.
      out.append(url.substr(0, query + 1));
      out.append("---");
    }
    pos = end;
  }
  // At the end of the text `pos` equals the size, for which substr gives an empty view and does
  // not throw.
  out.append(text.substr(pos));
  return out;
}

// The white space that may stand around the "=" or ":" of a secret.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The characters of a secret's value: it ends at a blank, a quote, or a separator of pairs.
bool is_secret_value_char(char c) { return !is_blank(c) && c != '"' && c != '&' && c != ',' && c != ';'; }

using os::ascii_lower;

// `at` must not lie beyond the end of the text, or the unsigned subtraction would wrap around;
// secret_at checks this before it calls.
bool has_key_at(std::string_view text, std::size_t at, std::string_view key) {
  if (text.size() - at < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (ascii_lower(text[at + i]) != ascii_lower(key[i])) return false;
  }
  return true;
}

// Whether a character may start a sensitive key (either case), so that most positions are passed
// over at once.
const std::array<bool, 256>& key_starts() {
  // Built once, on first use. Both cases are entered because the lookup uses the character as it
  // stands in the text. The casts to unsigned char keep bytes above 127 from becoming negative
  // indexes. Every sensitive key must have at least one character, as key[0] is read.
  static const std::array<bool, 256> starts = [] {
    std::array<bool, 256> table{};
    for (std::string_view key : SENSITIVE_KEYS) {
      table[static_cast<unsigned char>(ascii_lower(key[0]))] = true;
      table[static_cast<unsigned char>(os::ascii_upper(key[0]))] = true;
    }
    return table;
  }();
  return starts;
}

// A secret that starts at `at`: a sensitive key (any case, optionally quoted), "=" or ":" with
// blanks around, an optional opening quote, then its value. Gives where the value starts and ends.
std::optional<std::pair<std::size_t, std::size_t>> secret_at(std::string_view text, std::size_t at) {
  // What stands before the key is not looked at, so a key that ends a longer word is found too
  // once the caller's scan reaches it.
  std::size_t key_at = at;
  if (key_at < text.size() && text[key_at] == '"') ++key_at;
  if (key_at >= text.size() || !key_starts()[static_cast<unsigned char>(text[key_at])]) return std::nullopt;
  for (std::string_view key : SENSITIVE_KEYS) {
    if (!has_key_at(text, key_at, key)) continue;
    std::size_t p = key_at + key.size();
    if (p < text.size() && text[p] == '"') ++p;
    while (p < text.size() && is_blank(text[p])) ++p;
    // Goes on to the next key instead of giving up, since one key may be the beginning of another
    // that does fit here.
    if (p >= text.size() || (text[p] != '=' && text[p] != ':')) continue;
    ++p;
    while (p < text.size() && is_blank(text[p])) ++p;
    // Stepping over the opening quote leaves it outside the masked range, so the quotes around a
    // value survive.
    if (p < text.size() && text[p] == '"') ++p;
    std::size_t end = p;
    while (end < text.size() && is_secret_value_char(text[end])) ++end;
    // An empty value, such as the one in key="", leaves nothing to mask.
    if (end == p) continue;
    return std::pair{p, end};
  }
  return std::nullopt;
}

// Every "key=value" or "key": "value" of a sensitive key has its value masked, wherever it stands.
std::string mask_secrets(std::string_view text) {
  // `last` is the end of the text already copied and `at` the position being tried. For a
  // sensitive key K, "K=abc&n=1" copies "K=", appends the masked form of "abc" and goes on at
  // "&n=1".
  std::string out;
  std::size_t last = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto secret = secret_at(text, at);
    if (!secret) {
      ++at;
      continue;
    }
    const auto [value_begin, value_end] = *secret;
    out.append(text.substr(last, value_begin - last));
    out += sanitized_token_or_code(text.substr(value_begin, value_end - value_begin));
    // Continuing behind the value means that the secret's own characters are not searched for
    // further keys.
    last = at = value_end;
  }
  // A match ends behind a key and a separator, so `last` can be zero only when nothing was found.
  if (last == 0) return std::string(text);
  out.append(text.substr(last));
  return out;
}

// Every text inside the value made safe; keys of secrets masked whole.
nlohmann::json telemetry_safe_json(const nlohmann::json& value) {
  // Objects go through sanitized_dictionary first, as only there the key is known beside its
  // value. The loop then cleans the values at each deeper level by recursion; numbers, booleans
  // and null pass unchanged.
  nlohmann::json sanitized = value.is_object() ? sanitized_dictionary(value) : value;
  if (sanitized.is_string()) return telemetry_safe_text(sanitized.get<std::string>());
  if (sanitized.is_object() || sanitized.is_array()) {
    for (auto& inner : sanitized) inner = telemetry_safe_json(inner);
  }
  return sanitized;
}

// The stack trace a record may carry: the frames and the classes of the exception chain, without
// any exception's text (which may name the user's files).
std::string safe_stack_trace(const std::vector<MetricFrame>& frames, const MetricException& exception) {
  std::string text;
  for (const MetricFrame& frame : frames) {
    text += fmt::format("File \"{}\", line {}, in {}\n", frame.file, frame.line, frame.function);
  }
  text += exception.class_name;
  for (const auto& inner : exception.inner) text += "\n" + inner.first;
  return text;
}

// Holds no collector of its own but looks up the shared one for each metric.
class CollectorAppMetricSink final : public AppMetricSink {
 public:
  void record_app_metric(const AppMetric& metric) override {
    try {
      get_metrics_collector().record_app_metric(metric);
    } catch (...) {
      // A sink must not throw; the failure is the collector's own and is not recorded again.
    }
  }
};

class CollectorTelemetrySink final : public log::TelemetrySink {
 public:
  void record_log(std::string_view log_level, std::string_view path_name, int line_number, std::string_view message,
                  std::string_view unformatted_message) override {
    get_metrics_collector().record_log(log_level, path_name, line_number, message, unformatted_message);
  }
  void record_exception(const log::ExceptionInfo& exception, std::string_view) override {
    // The empty trace text makes the collector build the trace from the frames and exception
    // classes.
    get_metrics_collector().record_exception(exception.exception, {}, frames_from_traceback(exception.stack));
  }
  void record_app_metric(std::string_view metric_type, std::string_view module, bool is_timer, std::int64_t count,
                         const nlohmann::json& key_values) override {
    get_metrics_collector().record_app_metric(std::string(metric_type), std::string(module),
                                              is_timer ? TSDBType::TIMER : TSDBType::COUNTER, count,
                                              nlohmann::json::object(), false, key_values);
  }
};

}  // namespace

// URL queries are masked first, so a secret inside one is already gone when mask_secrets looks for
// keys.
std::string telemetry_safe_text(std::string_view text) { return mask_secrets(mask_url_queries(text)); }

// The sender made by the default factory shares ownership of the store, so the store lives as long
// as either side needs it. No scheduler is built here; that waits for start_sending_remote_logs.
MetricsCollector::MetricsCollector()
    : MetricsCollector(std::make_shared<MetricsStore>(), [](std::shared_ptr<MetricsStore> store) {
        return std::make_shared<MetricsScheduler>(std::make_shared<MetricsSender>(std::move(store)));
      }) {}

MetricsCollector::MetricsCollector(std::shared_ptr<MetricsStore> store, SchedulerFactory construct_metrics_scheduler)
    : store_(std::move(store)), construct_metrics_scheduler_(std::move(construct_metrics_scheduler)) {}

// The pointer is moved out under the lock, and the scheduler is stopped after the lock is
// released. Its thread may itself be recording and need mutex_ in scheduler(), so waiting for it
// with the lock held could deadlock.
MetricsCollector::~MetricsCollector() {
  std::shared_ptr<MetricsScheduler> scheduler;
  {
    std::lock_guard lock(mutex_);
    scheduler = std::move(scheduler_);
  }
  if (scheduler) scheduler->stop(true);
}

void MetricsCollector::record_app_metric(const std::string& metric_type, const std::string& module,
                                         std::string_view tsdb_type, std::int64_t count,
                                         const nlohmann::json& extra_tags, bool log_metric,
                                         const nlohmann::json& key_values) {
  if (log_metric) {
    QLOG_DEBUG(
        "Recording app metric with type {} module {} tsdb_type {} count {}, extra tags {} and key value pairs {}",
        metric_type, module, tsdb_type, count, extra_tags.dump(), key_values.dump());
  }
  // The metric type, tags and key values are cleaned here, while the module and the tsdb type are
  // passed on as given.
  record(MetricsAppEventModel(telemetry_safe_text(metric_type), module, tsdb_type, count,
                              telemetry_safe_json(extra_tags), telemetry_safe_json(key_values)));
}

void MetricsCollector::record_app_metric(const AppMetric& metric) {
  // Starting from an empty object makes a metric without tags yield {} and not null.
  nlohmann::json tags = nlohmann::json::object();
  for (const auto& [key, value] : metric.extra_tags) tags[key] = value;
  record_app_metric(metric.metric_type, metric.module, metric.is_timer ? TSDBType::TIMER : TSDBType::COUNTER,
                    metric.count, tags, false, metric.key_values);
}

void MetricsCollector::record_exception(const std::exception_ptr& exception, const std::string& stack_trace,
                                        const std::vector<MetricFrame>& frames) {
  MetricException described = metric_exception_of(exception);
  // A trace given by the caller is kept with its secrets masked; without one, safe_stack_trace
  // builds it. This must come before the next line, which moves `described` away.
  std::string trace = stack_trace.empty() ? safe_stack_trace(frames, described) : telemetry_safe_text(stack_trace);
  record(MetricsExceptionModel(std::move(described), std::move(trace), frames));
}

void MetricsCollector::record_exception_from_handler() {
  const ExcInfo info = current_exc_info();
  record_exception(info.exception, {}, frames_from_traceback(info.traceback));
}

void MetricsCollector::record_log(std::string_view log_level, std::string_view path_name, int line_number,
                                  std::string_view, std::string_view unformatted_message) {
  // Only what the template keeps (its text and its "{:>}" fields) may leave the machine.
  std::string safe = telemetry_safe_text(unformatted_message);
  // The cleaned template serves as both message and template. The formatted message is left
  // unnamed in the signature, so its filled-in values are not stored.
  record(MetricsLogModel(std::string(log_level), std::string(path_name), line_number, safe, safe));
}

// Storing comes before the wake-up, so a scheduler that reacts at once finds the record. The local
// copy of the pointer keeps the scheduler alive even if another thread stops sending in the
// meantime.
void MetricsCollector::record(const MetricsModel& model) {
  store_->record_metric(model);
  std::shared_ptr<MetricsScheduler> scheduler = this->scheduler();
  if (scheduler && !scheduler->is_scheduler_thread()) scheduler->notify_new_event();
}

bool MetricsCollector::sending_remote_logs_is_allowed() const { return scheduler() != nullptr; }

std::shared_ptr<MetricsScheduler> MetricsCollector::scheduler() const {
  std::lock_guard lock(mutex_);
  return scheduler_;
}

// Calling this again replaces the running scheduler. The old one is stopped before the new one
// starts, so the two do not upload side by side. The factory runs outside the lock and must return
// a scheduler, as the result is used without a null check.
void MetricsCollector::start_sending_remote_logs() {
  QLOG_INFO("Metrics collector is now sending remote logs to the server.");
  std::shared_ptr<MetricsScheduler> scheduler = construct_metrics_scheduler_(store_);
  std::shared_ptr<MetricsScheduler> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(scheduler_, scheduler);
  }
  if (previous) previous->stop(true);
  scheduler->start();
}

// Moving the pointer out makes later records store without waking anything. A second call finds no
// scheduler and only logs.
void MetricsCollector::stop_sending_remote_logs() {
  std::shared_ptr<MetricsScheduler> scheduler;
  {
    std::lock_guard lock(mutex_);
    scheduler = std::move(scheduler_);
  }
  if (scheduler) scheduler->stop(true);
  QLOG_INFO("Metrics collector is no longer sending remote logs to the server");
}

void MetricsCollector::install_as_sink() {
  // Creates the shared collector, if need be, before either sink can receive a record.
  get_metrics_collector();
  set_app_metric_sink(std::make_shared<CollectorAppMetricSink>());
  log::set_telemetry_sink(std::make_shared<CollectorTelemetrySink>());
}

MetricsCollector& get_metrics_collector() { return MetricsCollector::get_shared_instance(); }

// ---- MetricAndLatencyRecorder ----------------------------------------------------------------------

MetricAndLatencyRecorder::MetricAndLatencyRecorder(std::string metric_type, std::string module,
                                                   nlohmann::json extra_tags_in, bool metric_on_start,
                                                   bool metric_on_exception, MetricsCollector* metrics_collector,
                                                   nlohmann::json key_value_pairs_in, MonotonicClock clock)
    : extra_tags(extra_tags_in.is_object() ? std::move(extra_tags_in) : nlohmann::json::object()),
      key_value_pairs(key_value_pairs_in.is_object() ? std::move(key_value_pairs_in) : nlohmann::json::object()),
      metric_type_(std::move(metric_type)),
      module_(std::move(module)),
      metric_on_start_(metric_on_start),
      metric_on_exception_(metric_on_exception),
      collector_(metrics_collector),
      clock_(clock ? std::move(clock) : MonotonicClock(monotonic_counter)) {
  // The collector parameter defaults to null, so leaving it out fails here and not at the first
  // record.
  if (collector_ == nullptr) throw std::invalid_argument("MetricAndLatencyRecorder needs a metrics collector");
}

std::string MetricAndLatencyRecorder::to_string() const {
  return fmt::format("<MetricAndLatencyRecorder {} {}>", module_, metric_type_);
}

// `entered_` is not reset by exit, so a recorder serves for one scope only. The start counter is
// recorded before the clock is read, which keeps the time spent storing it out of the measured
// duration.
void MetricAndLatencyRecorder::enter() {
  if (entered_) throw std::logic_error(fmt::format("Cannot re-enter {}.", to_string()));
  entered_ = true;
  if (metric_on_start_) {
    collector_->record_app_metric(metric_type_ + "_COUNTER_START", module_, TSDBType::COUNTER, 1, extra_tags, false,
                                  key_value_pairs);
  }
  start_ = clock_();
  start_utc_ = metrics_utc_now();
}

// The block may call this itself to leave its remaining work out of the measurement; exit then
// keeps that end time.
void MetricAndLatencyRecorder::stop_timer() {
  if (!start_) throw std::logic_error(fmt::format("Cannot stop timer on {} before the timer has been started.", to_string()));
  if (end_) throw std::logic_error(fmt::format("Cannot stop timer twice on {}.", to_string()));
  end_ = clock_();
  end_utc_ = metrics_utc_now();
}

double MetricAndLatencyRecorder::timer_value_in_seconds() const {
  if (!start_ || !end_) throw std::logic_error(fmt::format("The timer of {} has not run to its end.", to_string()));
  // The difference of two readings of `clock_`: a start of 10.0 and an end of 12.5 give 2.5.
  return *end_ - *start_;
}

void MetricAndLatencyRecorder::exit(const std::exception_ptr& exception) {
  // Stopping comes first, so the time spent recording below is not measured, and the duration can
  // be read even when nothing is recorded.
  if (!end_) stop_timer();
  if (exception) {
    // Without `metric_on_exception_` a failed block leaves neither timer nor counter, though a
    // start counter may already be stored.
    if (!metric_on_exception_) return;
    // An "exception_type" tag set by the block itself takes precedence over the class name.
    if (!extra_tags.contains("exception_type")) extra_tags["exception_type"] = metric_exception_of(exception).class_name;
  }
  // Works on a copy, so that "value" reaches the timer only and neither the counter nor the public
  // `key_value_pairs` gains it.
  nlohmann::json timer_pairs = key_value_pairs;
  timer_pairs["value"] = timer_value_in_seconds();
  collector_->record_app_metric(metric_type_ + "_TIMER", module_, TSDBType::TIMER, 1, extra_tags, false, timer_pairs);
  collector_->record_app_metric(metric_type_ + "_COUNTER", module_, TSDBType::COUNTER, 1, extra_tags, false,
                                key_value_pairs);
}

}  // namespace quarn
