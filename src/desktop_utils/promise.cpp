/*
 * Logs the exception being handled at that moment, so it is called from inside a catch block.
 */
#include "desktop_utils/promise.h"

#include "desktop_utils/exc_info.h"
#include "desktop_utils/log/log.h"

namespace quarn::promise_detail {

void log_callback_failure() {
  QLOG_ERROR("A promise's completion callback failed: {}", exception_debug_form(current_exc_info()));
}

}  // namespace quarn::promise_detail
