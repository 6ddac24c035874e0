#include "log/remote_log_filter.h"

#include "desktop_utils/frozen_build.h"

namespace quarn::log {

bool RemoteLogFilter::filter(const LogRecord& record) {
  if (record.options != nullptr && record.options->no_remote_log) return false;
  const bool asked_for = record.options != nullptr && record.options->remote_log;
  // Decided first, as it needs no look at the build: the frequent records below WARNING.
  if (!asked_for && record.level < Level::WARNING) return false;
  if (!is_frozen_build()) return false;
  if (asked_for) return true;
  for (const RemoteLogException& exception : EXCEPT_MODULE_LIST) {
    if (record.level == exception.level && record.pathname.find(exception.library) != std::string_view::npos &&
        record.msg.starts_with(exception.template_prefix)) {
      return false;
    }
  }
  return record.level >= Level::WARNING;
}

}  // namespace quarn::log
