// The desktop's own answer to "which proxy carries a request to this URL", through libproxy: the
// proxy auto-configuration file or WPAD, the desktop's proxy settings, and the proxy environment
// variables, as libproxy finds them on this machine.
//
// Stateless for callers; any thread. The one libproxy factory is made on first use and lives for
// the process (libproxy serialises its own calls). A call may take as long as a PAC download or a
// WPAD search: never call it under a lock that other threads wait for.
#pragma once

#include <string>
#include <vector>

namespace quarn::os {

// The proxies for `url` in libproxy's order of preference: "direct://" for a direct connection,
// "http://host:port" for an HTTP proxy, other schemes ("socks5://...") for other kinds. Empty when
// libproxy cannot be set up or gives no answer.
std::vector<std::string> system_proxies_for_url(const std::string& url);

}  // namespace quarn::os
