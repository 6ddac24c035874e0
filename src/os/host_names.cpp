#include "os/host_names.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "os/thread_name.h"

namespace quarn::os {

namespace {

// The answer of one lookup, shared by the caller and the lookup thread (which may outlive it).
struct LookupResult {
  std::mutex mutex;  // guards answer
  std::condition_variable answered;
  std::optional<std::string> answer;
};

}  // namespace

std::string node_name() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

std::string canonical_host_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return {};
  std::string name;
  if (result != nullptr && result->ai_canonname != nullptr) name = result->ai_canonname;
  ::freeaddrinfo(result);
  return name;
}

std::string fully_qualified_domain_name(std::chrono::milliseconds timeout, HostNameResolver resolver) {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0 || buffer[0] == '\0') return {};
  const std::string host = buffer;
  if (!resolver) resolver = canonical_host_name;

  auto result = std::make_shared<LookupResult>();
  // Detached: a lookup that hangs must not hold up the caller or the program's exit.
  std::thread([result, resolver = std::move(resolver), host] {
    set_current_thread_name("HostNameLookup");
    std::string name;
    try {
      name = resolver(host);
    } catch (...) {
      // A failing lookup gives no name; the caller falls back to the host name.
    }
    std::lock_guard lock(result->mutex);
    result->answer = std::move(name);
    result->answered.notify_all();
  }).detach();

  std::unique_lock lock(result->mutex);
  result->answered.wait_for(lock, timeout, [&] { return result->answer.has_value(); });
  if (!result->answer || result->answer->empty()) return host;  // late answers are dropped
  return *result->answer;
}

}  // namespace quarn::os
