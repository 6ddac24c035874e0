/*
 * Turns a logged template and its arguments into the texts that handlers and telemetry use, and
 * describes the exception attached to a record. Arguments must be set before either text is asked
 * for, since both read the stored argument views. The filled message is composed once and cached,
 * while the telemetry key is rebuilt by scanning the template on each call and ends in the
 * retry-notice blanking. The thread-name and clock hooks are process-wide atomics, apart from any
 * record.
 */
#include "desktop_utils/log/record.h"

#include <array>
#include <atomic>
#include <iterator>
#include <vector>

#include "desktop_utils/exc_info.h"
#include "desktop_utils/nested_exception.h"
#include "desktop_utils/thread_utils.h"
#include "desktop_utils/type_name.h"

namespace quarn::log {

namespace {

// Each entry starts with its dot, so a name can match only one of them and the order does not
// matter. Matching is case-sensitive.
constexpr std::array<std::string_view, 10> kSourceExtensions{".cpp", ".cc", ".cxx", ".c", ".h",
                                                             ".hpp", ".hh", ".hxx", ".ipp", ".inl"};

std::string exception_ptr_class_name(const std::exception_ptr& exception) {
  return unqualified_name(exc_info_of(exception).type_name);
}

std::string exception_ptr_message(const std::exception_ptr& exception) { return exc_info_of(exception).message; }

std::atomic<ThreadNameProvider> g_thread_name_provider{nullptr};
std::atomic<LogClock> g_log_clock{nullptr};

std::string frame(std::string_view message, std::size_t width, bool line_breaks) {
  std::string rule(width, '=');
  return fmt::format("{}{} {} {}{}", line_breaks ? "\n" : "", rule, message, rule,
                     line_breaks ? "\n" : "");
}

}  // namespace

std::string exception_class_name(const std::exception& error) { return short_type_name(typeid(error)); }

std::string ExceptionInfo::class_name() const {
  return exception ? exception_ptr_class_name(exception) : "NoneType";
}

std::string ExceptionInfo::message() const { return exception ? exception_ptr_message(exception) : ""; }

std::string ExceptionInfo::format() const {
  std::string out;
  if (!stack.empty()) out = fmt::format("Traceback (most recent call last):\n{}\n", stack);
  if (!exception) return out + "NoneType: None";
  // Causes first, as the chain reads from the root cause to what was finally thrown.
  std::vector<std::exception_ptr> chain;
  // Index 0 holds the exception finally thrown, so the loop below walks backwards to print causes
  // first. The limit of 32 bounds the output for a very deep chain.
  for (std::exception_ptr e = exception; e && chain.size() < 32; e = nested_exception_of(e)) chain.push_back(e);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) out += "\nThe above exception was the direct cause of the following exception:\n\n";
    std::string text = exception_ptr_message(*it);
    out += exception_ptr_class_name(*it);
    if (!text.empty()) out += ": " + text;
  }
  return out;
}

namespace detail {

void append_error_number_field(const std::exception& error, std::optional<int> error_number, std::string& out) {
  if (error_number) {
    fmt::format_to(std::back_inserter(out), "{}(errno={})", exception_class_name(error), *error_number);
  } else {
    out += exception_class_name(error);
  }
}

void append_exception_field(const std::exception& error, std::string& out) {
  // The cast looks at the dynamic type, so a system_error passed as a plain std::exception still
  // shows its number, for example "system_error(errno=2)" for code value 2.
  const auto* system_error = dynamic_cast<const std::system_error*>(&error);
  append_error_number_field(error, system_error ? std::optional<int>(system_error->code().value()) : std::nullopt,
                            out);
}

}  // namespace detail

void LogRecord::set_arguments(fmt::format_args args, std::span<const detail::ArgumentTraits> traits,
                              bool runtime_template) {
  args_ = args;
  traits_ = traits;
  runtime_template_ = runtime_template;
  // The cached text belongs to the previous arguments. Only this call drops it, so changing `msg`
  // or `options` after the message was composed has no effect on it.
  message_.reset();
  template_error_.clear();
}

std::string_view LogRecord::module() const { return module_name_of(pathname); }

std::string_view module_name_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view extension : kSourceExtensions) {
    // The strict comparison keeps a name that is nothing but an extension from becoming empty:
    // ".h" falls through to the dot rule and gives "h".
    if (base.size() > extension.size() && base.ends_with(extension)) {
      return base.substr(0, base.size() - extension.size());
    }
  }
  // A dotted name rather than a file name: its last part.
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(dot + 1);
  return base.empty() ? std::string_view("Unknown module") : base;
}

int LogRecord::msecs() const {
  auto since_epoch = created.time_since_epoch();
  // Rounding down, not toward zero, keeps the result within 0 to 999 even before the epoch: -1 ms
  // lies in second -1, giving -1 + 1000 = 999.
  auto millis = std::chrono::floor<std::chrono::milliseconds>(since_epoch) -
                std::chrono::floor<std::chrono::seconds>(since_epoch);
  return static_cast<int>(millis.count());
}

const std::string& LogRecord::get_message() const {
  if (message_) return *message_;
  std::string text;
  // The template is not parsed here, so braces in it stay as they are, doubled ones included.
  if (traits_.empty()) {
    text = msg;
  } else if (!runtime_template_) {
    // An exception from here leaves `message_` unset, so the next call composes again.
    text = fmt::vformat(msg, args_);
  } else {
    // Only format errors are handled; anything else a formatter throws reaches the caller.
    try {
      text = fmt::vformat(msg, args_);
    } catch (const fmt::format_error& error) {
      // Keep what was logged: the raw template and each argument.
      template_error_ = error.what();
      text = fmt::format("{} | arguments: ", msg);
      for (std::size_t i = 0; i < traits_.size(); ++i) {
        if (i > 0) text += ", ";
        auto one = args_.get(static_cast<int>(i));
        fmt::vformat_to(std::back_inserter(text), "{}", fmt::format_args(&one, 1));
      }
    }
  }
  // When both options are set, the section frame wins.
  if (options != nullptr && options->section_delimiter) {
    text = frame(text, 69, true);
  } else if (options != nullptr && options->subsection_delimiter) {
    text = frame(text, 30, false);
  }
  message_ = std::move(text);
  return *message_;
}

std::string LogRecord::get_unique_unformatted_message() const {
  if (traits_.empty()) return blank_retry_notice(std::string(msg));
  std::string out;
  out.reserve(msg.size());
  std::size_t next_automatic = 0;
  const std::size_t n = msg.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = msg[i];
    if (c == '}') {
      if (i + 1 < n && msg[i + 1] == '}') ++i;
      out += '}';
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < n && msg[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // A replacement field: find its closing brace, allowing fields nested in its format part.
    std::size_t depth = 1;
    // Ends one past the matching brace. For "{:>5}" at i = 0, end is 5, the field is the 3
    // characters ":>5", and i moves to 4 so that the loop's increment continues after the field.
    std::size_t end = i + 1;
    for (; end < n && depth > 0; ++end) {
      if (msg[end] == '{') ++depth;
      if (msg[end] == '}') --depth;
    }
    if (depth > 0) {  // an unclosed brace of a run-time template: the rest as it stands
      out += msg.substr(i);
      break;
    }
    std::string_view field = msg.substr(i + 1, end - i - 2);
    i = end - 1;
    std::size_t colon = field.find(':');
    std::string_view id = field.substr(0, colon);
    std::string_view format_part = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
    std::size_t index = next_automatic;
    if (id.empty()) {
      ++next_automatic;
    } else {
      index = 0;
      for (char digit : id) {
        if (digit < '0' || digit > '9') {
          // An index equal to the argument count fails the range check below, which gives "{}".
          index = traits_.size();  // a named field: not one of ours
          break;
        }
        index = index * 10 + static_cast<std::size_t>(digit - '0');
      }
    }
    // The order of these cases matters: an argument type with its own replacement ignores the
    // field's format part, and only then does a '>' let the value through.
    if (index >= traits_.size()) {
      out += "{}";
    } else if (traits_[index].unique_field != nullptr) {
      traits_[index].unique_field(traits_[index].value, out);
    } else if (format_part.find('>') != std::string_view::npos) {
      auto one = args_.get(static_cast<int>(index));
      // The field is rebuilt without its index because it is filled from a list of one argument:
      // "{2:>5}" becomes "{:>5}". A width taken from another argument is not found there and ends
      // in the catch below.
      std::string one_field = fmt::format("{{:{}}}", format_part);
      try {
        fmt::vformat_to(std::back_inserter(out), one_field, fmt::format_args(&one, 1));
      } catch (const fmt::format_error&) {
        out += "{}";
      }
    } else {
      out += "{}";
    }
  }
  return blank_retry_notice(std::move(out));
}

std::string blank_retry_notice(std::string text) {
  constexpr std::string_view kStart = "Retrying (";
  constexpr std::string_view kMiddle = " attempts remain) after connection broken by ";
  // A candidate that fails any check is skipped and the search resumes one character further on.
  for (std::size_t at = text.find(kStart); at != std::string::npos; at = text.find(kStart, at + 1)) {
    std::size_t p = at + kStart.size();
    std::size_t digits = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    if (p == digits || text.compare(p, kMiddle.size(), kMiddle) != 0) continue;
    p += kMiddle.size();
    if (p >= text.size() || (text[p] != '\'' && text[p] != '"')) continue;
    // The closing quote must be the same kind as the opening one and be followed by ": ", so an
    // apostrophe inside the quoted text does not end it early.
    std::string closing = fmt::format("{}: ", text[p]);
    std::size_t close = text.find(closing, p + 1);
    if (close == std::string::npos) continue;
    // Everything to the end of the text goes, later lines included, so no second notice can remain
    // to be searched for.
    text.replace(close + closing.size(), std::string::npos, "{}");
    return text;
  }
  return text;
}

void set_thread_name_provider(ThreadNameProvider provider) { g_thread_name_provider.store(provider); }

std::string current_thread_name_for_log() {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces the provider in between.
  ThreadNameProvider provider = g_thread_name_provider.load(std::memory_order_relaxed);
  return provider != nullptr ? provider() : current_thread_name();
}

void set_log_clock(LogClock clock) { g_log_clock.store(clock); }

std::chrono::system_clock::time_point log_clock_now() {
  LogClock clock = g_log_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

}  // namespace quarn::log

auto fmt::formatter<quarn::log::LogRecord>::format(const quarn::log::LogRecord& record,
                                                   fmt::format_context& ctx) const -> decltype(ctx.out()) {
  // Uses the raw template, so printing a record neither runs the argument formatters nor fills the
  // message cache.
  std::string text = fmt::format("<LogRecord: {}, {}, {}, {}, \"{}\">", record.name,
                                 static_cast<int>(record.level), record.pathname, record.lineno, record.msg);
  // Going through the string formatter applies a width or alignment to the whole text.
  return fmt::formatter<std::string_view>::format(text, ctx);
}
