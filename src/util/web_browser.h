// Opening an address in the user's default browser (or mail program, for "mailto:") through the
// desktop's opener "xdg-open", started with posix_spawnp and the address as its one argument.
//
// Only "http", "https" and "mailto" addresses are opened; an address that starts with "-" (which
// the opener would read as an option) or has another scheme is refused. Any thread may call; the
// call waits a few seconds at most for the opener.
#pragma once

#include <string_view>

namespace quarn {

// Whether the address may be handed to the opener.
bool is_openable_url(std::string_view url);

// Opens the address; false when it is refused or the opener fails (both are logged). An opener
// still running after the wait counts as success and is reaped in the background.
bool open_url_in_browser(std::string_view url);

}  // namespace quarn
