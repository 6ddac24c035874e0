/*
 * Continues logging in another file by comparing a requested path with the one in use. A switch
 * request only stores the path; the rollover check sees the difference and the rollover then moves
 * the stream.
 */
#include "log/switchable_file_handler.h"

#include <filesystem>

namespace quarn::log {

SwitchableFileHandler::SwitchableFileHandler(std::string initial_filename,
                                             IsRolloverAllowedCallback is_rollover_allowed_callback)
    : BaseRotatingHandler(std::move(initial_filename)),
      current_filename_(base_filename()),
      is_rollover_allowed_callback_(std::move(is_rollover_allowed_callback)) {}

bool SwitchableFileHandler::is_allowed_to_rotate_files() {
  return !is_rollover_allowed_callback_ || is_rollover_allowed_callback_();
}

void SwitchableFileHandler::switch_log_file(const std::string& new_filename) {
  // Made absolute and normalised before the lock is taken, so the path no longer depends on the
  // working directory when the rollover happens.
  std::string absolute = std::filesystem::absolute(new_filename).lexically_normal().string();
  std::lock_guard guard(lock());
  current_filename_ = std::move(absolute);
}

bool SwitchableFileHandler::should_rollover(const LogRecord&) {
  // The callback is asked only when a switch is pending; a refusal leaves the request in place for
  // the next record.
  return current_filename_ != base_filename() && is_allowed_to_rotate_files();
}

void SwitchableFileHandler::do_rollover() {
  close_current_stream();
  set_base_filename(current_filename_);
  open_stream();
}

void SwitchableFileHandler::close_current_stream() { close_stream(); }

}  // namespace quarn::log
