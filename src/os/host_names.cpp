#include "os/host_names.h"

#include <netdb.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <string_view>

namespace quarn::os {

namespace {

// One asynchronous lookup. When it cannot be cancelled after a time-out, the resolver's own thread
// still writes into it, so it is kept alive for the rest of the process (a few hundred bytes).
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
};

void keep_abandoned(std::unique_ptr<Lookup> lookup) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<Lookup>> abandoned;
  std::lock_guard lock(mutex);
  abandoned.push_back(std::move(lookup));
}

}  // namespace

std::string node_name() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  return names.nodename;
}

std::string fully_qualified_domain_name(std::chrono::milliseconds timeout) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return {};

  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_flags = AI_CANONNAME;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  sigevent no_signal{};
  no_signal.sigev_notify = SIGEV_NONE;
  if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, &no_signal) != 0) return lookup->host;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = EAI_INPROGRESS;
  while ((status = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const gaicb* waiting[] = {&lookup->request};
    ::gai_suspend(waiting, 1, &wait);
  }
  if (status == EAI_INPROGRESS) {
    std::string name = lookup->host;
    if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
      keep_abandoned(std::move(lookup));  // the resolver still writes into it
    }
    return name;
  }
  std::string name = lookup->host;
  if (status == 0 && lookup->request.ar_result != nullptr) {
    const char* canonical = lookup->request.ar_result->ai_canonname;
    if (canonical != nullptr && canonical[0] != '\0') name = canonical;
  }
  if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
  return name;
}

}  // namespace quarn::os
