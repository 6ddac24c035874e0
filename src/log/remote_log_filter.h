// Decides which log records become telemetry.
//
// In a packaged build a record passes when it carries `remote_log`, or when it is at WARNING or
// above, carries no `no_remote_log` and is not on the exception list (the HTTP client's warning
// about its last retry). Nothing passes in a developer's build. Stateless; any thread.
#pragma once

#include <array>
#include <string_view>

#include "desktop_utils/log/handler.h"

namespace quarn::log {

// The library whose retry warning never becomes telemetry, as it stands in source paths.
inline constexpr std::string_view HTTP_CLIENT_LIBRARY_NAME = "http_client";

struct RemoteLogException {
  Level level;
  std::string_view library;           // contained in the record's source path
  std::string_view template_prefix;   // the start of the raw template
};

inline constexpr std::array<RemoteLogException, 1> EXCEPT_MODULE_LIST{{
    {Level::WARNING, HTTP_CLIENT_LIBRARY_NAME, "Retrying (0 attempts remain)"},
}};

class RemoteLogFilter : public Filter {
 public:
  bool filter(const LogRecord& record) override;
};

}  // namespace quarn::log
