/*
 * Hooks a handler into a logger for the life of a LogCapture and turns each record it is handed
 * into a CapturedRecord of owned values. The queries work on copies taken under the handler's
 * mutex, so logging may go on meanwhile.
 */
#include "support/log_capture.h"

namespace quarn::test_support {

std::vector<CapturedRecord> CaptureHandler::records() const {
  std::lock_guard guard(mutex_);
  return records_;
}

void CaptureHandler::clear() {
  std::lock_guard guard(mutex_);
  records_.clear();
}

void CaptureHandler::emit(const log::LogRecord& record) {
  // Formatting happens before mutex_ is taken, so the lock covers only the append. A record
  // without options counts as having both remote flags false.
  CapturedRecord captured{
      .logger_name = std::string(record.name),
      .level = record.level,
      .templ = std::string(record.msg),
      .message = record.get_message(),
      .unique_unformatted_message = record.get_unique_unformatted_message(),
      .line = format(record),
      .pathname = std::string(record.pathname),
      .lineno = record.lineno,
      .func_name = std::string(record.func_name),
      .module = std::string(record.module()),
      .thread_name = record.thread_name,
      .remote_log = record.options != nullptr && record.options->remote_log,
      .no_remote_log = record.options != nullptr && record.options->no_remote_log,
      .has_exc_info = record.exc_info.has_value(),
      .exception_class = record.exc_info ? record.exc_info->class_name() : std::string(),
  };
  std::lock_guard guard(mutex_);
  records_.push_back(std::move(captured));
}

// The old level is read before it is changed, and the formatter is set before the handler can
// receive records. Captures on the same logger must end in reverse order, or the wrong level is
// left behind.
LogCapture::LogCapture(std::string_view logger_name, log::Level level,
                       std::shared_ptr<const log::Formatter> formatter)
    : logger_(log::logger_named(logger_name)),
      previous_level_(logger_.level()),
      handler_(std::make_shared<CaptureHandler>()) {
  if (formatter) handler_->set_formatter(std::move(formatter));
  logger_.set_level(level);
  logger_.add_handler(handler_);
}

LogCapture::~LogCapture() {
  logger_.remove_handler(handler_);
  logger_.set_level(previous_level_);
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

// Looks at each formatted message separately; text spread over two records isn't found.
bool LogCapture::contains(std::string_view text) const {
  for (const auto& r : records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quarn::test_support
