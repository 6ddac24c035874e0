/*
 * Builds the JSON payload and the aggregation hash of telemetry records. The base class assembles
 * the payload through virtual calls that each model answers with its own fields and tags. The hash
 * is formed separately, from uncut values, so the length limits affect only what is sent.
 * Tracebacks and exception pointers are first reduced to plain frames and class names, which the
 * exception model then hashes and reports. An encoding failure goes to the metrics collector, and
 * a process-wide flag stops a second failure from recursing.
 */
#include "remote_logging/metrics_models.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <regex>

#include "app/device_id_generator.h"
#include "conf/configuration.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/nested_exception.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/singleton.h"
#include "desktop_utils/string_utils.h"
#include "desktop_utils/type_name.h"
#include "remote_logging/metrics_collector.h"
#include "sync/preferences_manager.h"
#include "util/version_utils.h"

namespace quarn {

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx. In the two-byte character C3 A9, A9 masks
// to 80 and counts as a continuation, while C3 masks to C0 and starts the character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text form of one hash descriptor: a text as it is, anything else as compact JSON (objects
// keep their keys sorted).
std::string descriptor_text(const nlohmann::json& descriptor) {
  if (descriptor.is_string()) return descriptor.get<std::string>();
  // Non-ASCII characters are escaped, and the replace handler substitutes invalid UTF-8 instead of
  // throwing, so a record can be hashed even where payload() fails to encode it.
  return descriptor.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// A preference the payload carries, or null. Only cached values are read: recording may run while
// the thread holds the "sync.db" lock.
nlohmann::json preference_field(PreferenceKey key) {
  // A value that is not cached, one that is neither text nor integer, and a SingletonError all end
  // as null, so a preference that cannot be read does not stop the record.
  try {
    std::optional<PreferenceValue> value = peek_preference(key);
    if (!value) return nullptr;
    if (auto text = value->text()) return *text;
    if (auto number = value->int64()) return *number;
    return nullptr;
  } catch (const SingletonError&) {
    return nullptr;
  }
}

nlohmann::json text_or_null(std::string text) {
  if (text.empty()) return nullptr;
  return text;
}

const std::string& os_string() {
  // Queried once per process; later payloads reuse the text.
  static const std::string text = get_os_string();
  return text;
}

// Guards against recording an encoding failure that happens while such a failure is recorded.
struct EncodingFailureGuard {
  std::mutex mutex;
  bool recording = false;  // guarded by mutex
};
EncodingFailureGuard& encoding_failure_guard() {
  // Allocated once and not deleted, so the guard stays usable for records made while static
  // objects are being destroyed.
  static EncodingFailureGuard* const guard = new EncodingFailureGuard();
  return *guard;
}

}  // namespace

std::int64_t metrics_utc_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stops at the lead byte of the character after the last wanted one, so a multi-byte character is
// not split. For "héllo" and count 2, the é takes bytes 1 and 2, the loop breaks at byte 3 and the
// result is "hé". Text with fewer characters comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    if (!is_continuation_byte(text[pos])) {
      if (seen == count) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, pos));
}

// Steps backwards and counts a character only on reaching its lead byte, so the cut falls on a
// character boundary. For "aé" and count 1, the last byte is passed over, the lead byte at 1
// brings the count to 0, and "é" is returned.
std::string last_characters(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  while (pos > 0 && count > 0) {
    --pos;
    if (!is_continuation_byte(text[pos])) --count;
  }
  return std::string(text.substr(pos));
}

std::vector<MetricFrame> frames_from_traceback(std::string_view traceback) {
  static const std::regex frame_line(R"re(^\s*File "([^"]*)", line (\d+), in (.*)$)re");
  std::vector<MetricFrame> frames;
  std::size_t start = 0;
  // The bound is inclusive so that a final line without a newline is still read; after it, start
  // becomes size + 1 and the loop ends. The whole line must match the pattern, not just a part of
  // it.
  while (start <= traceback.size()) {
    std::size_t end = traceback.find('\n', start);
    if (end == std::string_view::npos) end = traceback.size();
    const std::string line(traceback.substr(start, end - start));
    std::smatch match;
    if (std::regex_match(line, match, frame_line)) {
      frames.push_back({match[1].str(), std::stoi(match[2].str()), match[3].str()});
    }
    start = end + 1;
  }
  return frames;
}

MetricException metric_exception_of(const std::exception_ptr& exception) {
  MetricException result;
  // Only the class of the outer exception is kept, whereas inner exceptions also keep their
  // message. The messages kept here become part of exception_hash().
  result.class_name = unqualified_name(thrown_type_name(exc_info_of(exception).type_name));
  // The chain of nested exceptions (std::throw_with_nested), outermost first; bounded, so that a
  // chain that loops cannot hang a record.
  std::exception_ptr current = nested_exception_of(exception);
  for (int depth = 0; current && depth < 64; ++depth, current = nested_exception_of(current)) {
    const ExcInfo inner_info = exc_info_of(current);
    result.inner.emplace_back(unqualified_name(thrown_type_name(inner_info.type_name)), inner_info.message);
  }
  return result;
}

// The texts are joined in argument order, so changing the order, number or form of the descriptors
// changes the hash, and new records no longer group with rows stored under the old one.
std::string MetricAggregator::hash(std::initializer_list<nlohmann::json> descriptors) {
  std::string bytes;
  for (const nlohmann::json& descriptor : descriptors) bytes += descriptor_text(descriptor);
  return data_sha1(bytes);
}

std::string MetricAggregator::exception_hash(const MetricException& exception, const std::vector<MetricFrame>& frames) {
  std::string bytes = exception.class_name;
  if (!frames.empty()) bytes += descriptor_text(extract_stack_trace_identifier(frames));
  // Inner messages are hashed in full, so the same failure with a varying inner text, such as a
  // path, falls into separate rows.
  for (const auto& [class_name, message] : exception.inner) bytes += class_name + message;
  return data_sha1(bytes);
}

std::optional<std::pair<std::string, int>> MetricAggregator::extract_final_call_identifier(
    const std::vector<MetricFrame>& frames, const std::vector<std::string>& ignored_modules) {
  // Frames are stored oldest first, so the reverse walk meets the innermost call first. Ignored
  // names are compared with the extracted module name, not with the path.
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    std::string module = extract_module_name(frame->file);
    if (std::find(ignored_modules.begin(), ignored_modules.end(), module) == ignored_modules.end()) {
      return std::make_pair(std::move(module), frame->line);
    }
  }
  return std::nullopt;
}

nlohmann::json MetricAggregator::extract_stack_trace_identifier(const std::vector<MetricFrame>& frames) {
  nlohmann::json identifier = nlohmann::json::array();
  for (const MetricFrame& frame : frames) {
    identifier.push_back({std::filesystem::path(frame.file).filename().string(), frame.line});
  }
  return identifier;
}

// For "/src/quarn.sync.core.cpp" the stem is "quarn.sync.core" and the result "core"; a stem
// without a dot is returned as it is.
std::string MetricAggregator::extract_module_name(std::string_view path_name) {
  std::string stem = std::filesystem::path(std::string(path_name)).stem().string();
  const std::size_t dot = stem.rfind('.');
  return dot == std::string::npos ? stem : stem.substr(dot + 1);
}

// ---- MetricsModel ----------------------------------------------------------------------------------

nlohmann::json MetricsModel::payload_object() const {
  nlohmann::json payload = {
      {"category", metric_category()},
      {"name", metric_name()},
      {"event_type", metric_type()},
      {"aggregation_hash", aggregation_hash()},
      {"user_id", preference_field(PreferenceKey::USER_ID)},
      {"enterprise_id", preference_field(PreferenceKey::ENTERPRISE_ID)},
      {"username", preference_field(PreferenceKey::LOGIN_NAME)},
      {"device_id", text_or_null(DeviceIDGenerator::get_shared_instance().get_safe_device_id())},
      {"device_name", text_or_null(DeviceIDGenerator::get_shared_instance().get_safe_device_name())},
      {"session_id", Configuration::get_shared_instance().get_string("client.session_id")},
      {"local_timestamp", metrics_utc_now()},
      {"type", std::string(tsdb_type())},
  };
  // Held in a local because items() only refers to the object it iterates over. The model's fields
  // are assigned last, so on an equal key they replace the common field.
  const nlohmann::json specific = metric_specific_payload();
  for (const auto& [key, value] : specific.items()) payload[key] = value;
  // The "type" tag is the metric type, while the payload's top-level "type" tells counter from
  // timer. Extra tags replace these on an equal key.
  nlohmann::json tags = {{"version", current_version().to_string()},
                         {"type", metric_type()},
                         {"module", module_name()},
                         {"platform", os_string()}};
  const nlohmann::json extra = extra_tags();
  for (const auto& [key, value] : extra.items()) tags[key] = value;
  for (auto& [key, value] : tags.items()) {
    if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      // Empty text satisfies all_of too, so both empty and whitespace-only tags become "NONE".
      // Numeric tags such as a line number are left alone.
      if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) value = "NONE";
    }
  }
  payload["tags"] = std::move(tags);
  return payload;
}

std::optional<std::string> MetricsModel::payload() const {
  try {
    // No error handler is given, so invalid UTF-8 in a field throws here and leads to the handler
    // below.
    return payload_object().dump(-1, ' ', true);
  } catch (const nlohmann::json::exception&) {
    EncodingFailureGuard& guard = encoding_failure_guard();
    {
      // The lock covers only the flag and is released before the collector is called; held any
      // longer, a nested failure on this thread would lock the mutex again. As the flag is
      // process-wide, a failure on another thread in the meantime is dropped without being
      // recorded.
      std::lock_guard lock(guard.mutex);
      if (guard.recording) return std::nullopt;
      guard.recording = true;
    }
    // The destructor clears the flag even if recording throws; otherwise later encoding failures
    // would go unrecorded.
    struct Reset {
      EncodingFailureGuard& guard;
      ~Reset() {
        std::lock_guard lock(guard.mutex);
        guard.recording = false;
      }
    } reset{guard};
    get_metrics_collector().record_exception_from_handler();
    return std::nullopt;
  }
}

std::string MetricsModel::to_string() const { return "{" + module_name() + ":" + metric_name() + "}"; }

// ---- MetricsAppEventModel --------------------------------------------------------------------------

MetricsAppEventModel::MetricsAppEventModel(std::string metric_type, std::string module, std::string_view tsdb_type,
                                           std::int64_t count, nlohmann::json extra_tags, nlohmann::json key_values)
    : MetricsModel(count),
      metric_type_(std::move(metric_type)),
      module_(std::move(module)),
      tsdb_type_(tsdb_type),
      extra_tags_(extra_tags.is_object() ? std::move(extra_tags) : nlohmann::json::object()),
      key_values_(key_values.is_object() ? std::move(key_values) : nlohmann::json::object()) {}

std::string MetricsAppEventModel::aggregation_hash() const {
  nlohmann::json pairs = key_values_;
  // The value is left out so that timers differing only in their measurement share a hash. Erasing
  // a missing key does nothing, and the constructor guarantees that this is an object.
  pairs.erase("value");
  return MetricAggregator::hash({metric_type_, module_, pairs, extra_tags_});
}

nlohmann::json MetricsAppEventModel::metric_specific_payload() const {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [key, value] : key_values_.items()) {
    // Keys that agree in their first 100 characters fall into one field, where the last in key
    // order wins.
    const std::string cut_key = first_characters(key, kMaxPairKeyLength);
    // A timer's value is the number the average is made of, from its first record on.
    if (key == "value" && is_timer() && value.is_number()) {
      fields[cut_key] = value;
      continue;
    }
    // Other values are sent as text: a counter's 5 becomes "5". Only a timer's numeric "value"
    // stays a number.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    fields[cut_key] = first_characters(text, kMaxPairValueLength);
  }
  return fields;
}

std::optional<double> MetricsAppEventModel::timer_value() const {
  auto found = key_values_.find("value");
  if (!is_timer() || found == key_values_.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// The reference points into this model and must not outlive it.
const nlohmann::json& MetricsAppEventModel::metric_attribute_value_from_key(std::string_view key) const {
  auto found = key_values_.find(std::string(key));
  if (found == key_values_.end()) throw std::out_of_range(fmt::format("No key value pair named {}", key));
  return *found;
}

// ---- MetricsExceptionModel -------------------------------------------------------------------------

MetricsExceptionModel::MetricsExceptionModel(MetricException exception, std::string stack_trace,
                                             std::vector<MetricFrame> frames)
    : exception_(std::move(exception)), stack_trace_(std::move(stack_trace)), frames_(std::move(frames)) {
  // Frames of the assertion helpers are skipped so that a failed check is attributed to the code
  // that called it. The member is read because the parameter has already been moved from.
  auto call = MetricAggregator::extract_final_call_identifier(frames_, {"quarn_assert", "quarn_verify"});
  if (call) {
    module_ = call->first;
    line_ = call->second;
  } else {
    module_ = "unknown";
    line_ = "0";
  }
}

std::string MetricsExceptionModel::aggregation_hash() const {
  return MetricAggregator::exception_hash(exception_, frames_);
}

nlohmann::json MetricsExceptionModel::metric_specific_payload() const {
  // Minifying comes before the cut, so the limit applies to the shortened text. The end is kept
  // because the innermost frames come last in a traceback.
  const std::string minified = minify_lines_of_text(stack_trace_, 20, std::string_view("/."));
  return {{"stack_trace", last_characters(minified, kMaxStackTraceLength)}, {"line_number", line_}};
}

// ---- MetricsLogModel -------------------------------------------------------------------------------

MetricsLogModel::MetricsLogModel(std::string log_level, std::string path_name, int line_number, std::string message,
                                 std::string unformatted_message)
    : lower_level_(ascii_lower(log_level)),
      path_name_(std::move(path_name)),
      line_number_(line_number),
      message_(std::move(message)),
      unformatted_message_(std::move(unformatted_message)) {}

int MetricsLogModel::priority() const {
  static const std::pair<std::string_view, int> by_level[] = {
      {"fatal", MetricsPriority::LOGGED_FATAL},   {"error", MetricsPriority::LOGGED_ERROR},
      {"warning", MetricsPriority::LOGGED_WARNING}, {"info", MetricsPriority::LOGGED_INFO},
      {"debug", MetricsPriority::LOGGED_DEBUG}};
  for (const auto& [level, priority] : by_level) {
    // The level was lower-cased in the constructor, so "WARNING" matches "warning" and gives 5. A
    // level not in the table gives 2, which is more urgent than fatal.
    if (lower_level_ == level) return priority;
  }
  return MetricsPriority::LOGGED_UNKNOWN;
}

std::string MetricsLogModel::aggregation_hash() const {
  // Hashing the message template rather than the formatted text lets records from one log
  // statement share a row whatever their arguments. Line number and module keep equal templates in
  // different places apart.
  return MetricAggregator::hash({metric_type(), "diagnostic", module_name(), line_number_, unformatted_message_});
}

nlohmann::json MetricsLogModel::metric_specific_payload() const {
  // A path keeps its end, where the file name stands, while messages keep their beginning.
  return {{"path_name", last_characters(path_name_, kMaxLogFieldLength)},
          {"unformatted_message", first_characters(unformatted_message_, kMaxLogFieldLength)},
          {"message", first_characters(message_, kMaxLogFieldLength)},
          {"line_number", line_number_}};
}

}  // namespace quarn
