#include "log/remote_log_filter.h"

#include "util/version_utils.h"

namespace quarn::log {

bool RemoteLogFilter::filter(const LogRecord& record) {
  if (!is_frozen_build()) return false;
  if (record.options != nullptr && record.options->no_remote_log) return false;
  if (record.options != nullptr && record.options->remote_log) return true;
  for (const RemoteLogException& exception : EXCEPT_MODULE_LIST) {
    if (record.level == exception.level && record.pathname.find(exception.library) != std::string_view::npos &&
        record.msg.starts_with(exception.template_prefix)) {
      return false;
    }
  }
  return record.level >= Level::WARNING;
}

}  // namespace quarn::log
