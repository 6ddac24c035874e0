/*
 * Builds the log line for a caught exception in two steps: a template with one placeholder pair
 * for each piece that has a value, then the call that fills it. The flags for arguments and
 * traceback steer both steps, so a new piece has to be added to the template and to the branches
 * alike, in the same order.
 */
#include "util/exception_utils.h"

#include <exception>

#include "desktop_utils/exc_info.h"
#include "desktop_utils/stack_trace.h"
#include "log/log.h"

namespace quarn::exception_utils_detail {

namespace {

// The message as a template that shows it literally.
std::string literal_template(std::string_view message) {
  // fmt prints a doubled brace as one, so "read {x}" becomes "read {{x}}" and adds no placeholder
  // that would take an argument meant for a later piece.
  std::string text;
  text.reserve(message.size());
  for (char c : message) {
    text += c;
    if (c == '{' || c == '}') text += c;
  }
  return text;
}

}  // namespace

void log_caught_exception(const CatchAllOptions& options, const std::source_location& where,
                          const std::string& arguments) {
  const std::string exception_text = quarn::exception_text(std::current_exception());
  // The stack is dear to take: only when asked for.
  const std::string traceback = options.log_traceback_on_exception ? current_stack_text() : std::string();
  const bool with_arguments = !arguments.empty();
  // An empty stack text drops the traceback piece even when one was asked for.
  const bool with_traceback = !traceback.empty();

  std::string templ = options.message.empty() ? std::string("Caught") : literal_template(options.message);
  if (with_arguments) templ += ", {} {}";
  templ += ", {} {}";
  if (with_traceback) templ += ", {} {}";

  log::LogOptions log_options;
  log_options.no_remote_log = !options.remote_log_on_exception;
  log_options.location_override = log::LocationOverride{
      where.file_name(), options.function_name.empty() ? std::string("(unknown function)") : options.function_name,
      static_cast<int>(where.line())};
  const log::Level level = options.log_as_error ? log::Level::ERROR : log::Level::WARNING;

  constexpr std::string_view kArgs = "args: ";
  constexpr std::string_view kException = "Exception: ";
  constexpr std::string_view kTraceback = "\nTraceback:\n";
  // Each branch passes two values per ", {} {}" pair added above, since a runtime template is not
  // checked against its arguments at compile time.
  if (with_arguments && with_traceback) {
    QLOG_OPT(level, (log_options), fmt::runtime(templ), kArgs, arguments, kException, exception_text, kTraceback,
             traceback);
  } else if (with_arguments) {
    QLOG_OPT(level, (log_options), fmt::runtime(templ), kArgs, arguments, kException, exception_text);
  } else if (with_traceback) {
    QLOG_OPT(level, (log_options), fmt::runtime(templ), kException, exception_text, kTraceback, traceback);
  } else {
    QLOG_OPT(level, (log_options), fmt::runtime(templ), kException, exception_text);
  }
}

}  // namespace quarn::exception_utils_detail
