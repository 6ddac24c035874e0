/*
 * Runs a small single-threaded HTTP server for the length of one sign-in attempt. The caller first
 * takes the address from redirect_uri(), puts it in the authorization URL, then calls
 * obtain_final_redirect(), which loops over poll on the listener, two eventfds and the open
 * connections. Other threads reach the loop only through those eventfds: one for cancelling, one
 * for pasted texts. The attempt ends with a redirect from a connection or a paste, or with none on
 * cancel, on timeout, or when neither browser nor address can be shown.
 */
#include "app/loopback_sign_in.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "util/web_browser.h"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr std::size_t kMaxConnections = 16;
// A connection that sends nothing for this long is closed (the attempt goes on).
constexpr std::chrono::milliseconds kConnectionIdle{10'000};

constexpr std::string_view kDonePage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quarn Sync</title></head><body>"
    "<p>Sign-in complete. You can close this window and return to Quarn Sync.</p></body></html>";

// The lower clamp matters because poll takes a negative timeout as endless. The upper one keeps
// the value within int: with 10 minutes left poll waits 60000 ms, and the loop then goes round
// again.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Best effort: any error but EINTR drops the rest, including EAGAIN from a full buffer on these
// non-blocking sockets. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
// could end the process.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Announces Connection: close because the loop closes the connection after one answer. The cache
// and referrer headers keep the redirect's address, with its query, from being stored or passed on
// by the browser.
void answer(int fd, std::string_view status, std::string_view body) {
  send_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                           "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
                           status, body.size(), body));
}

}  // namespace

LoopbackSignInFrontEnd::LoopbackSignInFrontEnd(LoopbackSignInOptions options)
    : options_(std::move(options)), cancel_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!cancel_event_) throw std::system_error(errno, std::generic_category(), "eventfd");
  paste_box_->event = os::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!paste_box_->event) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (!options_.open_browser) options_.open_browser = [](const std::string& url) { return open_url_in_browser(url); };
}

LoopbackSignInFrontEnd::~LoopbackSignInFrontEnd() = default;

// Repeated calls name the same port while the listener is open. Once an attempt has closed it, the
// next call gets a new port, and an address handed out earlier no longer leads here.
std::optional<std::string> LoopbackSignInFrontEnd::redirect_uri() {
  if (!listener_) {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), 8) != 0) {
      throw std::system_error(errno, std::generic_category(), "listening on 127.0.0.1");
    }
    socklen_t length = sizeof(address);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    port_ = ntohs(address.sin_port);
    // Kept only after every step succeeded; on an earlier throw the local descriptor closes itself
    // and the next call starts afresh.
    listener_ = std::move(fd);
  }
  return fmt::format("http://127.0.0.1:{}{}", port_, kRedirectPath);
}

// The eventfd holds its count until an attempt reads it, so a cancel that comes before the loop
// reaches poll still ends the wait.
void LoopbackSignInFrontEnd::cancel() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(cancel_event_.get(), &one, sizeof(one));
}

void LoopbackSignInFrontEnd::close_listener() { listener_.reset(); }

std::optional<std::string> LoopbackSignInFrontEnd::obtain_final_redirect(const std::string& authorization_url) {
  if (!listener_) redirect_uri();
  const Clock::time_point deadline = Clock::now() + options_.time_limit;
  QLOG_INFO("Opening the sign-in page in the browser; waiting for its redirect on port {}", port_);
  bool showing_address = false;
  if (!options_.open_browser(authorization_url)) {
    QLOG_WARNING("The browser could not be opened for the sign-in page");
    // The window may call back after this object is gone. The weak pointer makes such a late text
    // a no-op instead of a use of freed memory.
    std::weak_ptr<PasteBox> box = paste_box_;
    showing_address = options_.show_address && options_.show_address(authorization_url, [box](const std::string& text) {
      const std::shared_ptr<PasteBox> open = box.lock();
      if (!open) return;
      std::lock_guard lock(open->mutex);
      open->texts.push_back(text);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(open->event.get(), &one, sizeof(one));
    });
    if (!showing_address) {
      close_listener();
      return std::nullopt;
    }
    QLOG_INFO("The sign-in page's address is shown for the user to open it in a browser of their own");
  }
  // The window goes when the attempt ends, whichever way.
  struct CloseAddress {
    // Null when no address was shown, so nothing is closed that was not opened. Being a
    // destructor's work, the close also happens when poll's failure throws.
    const std::function<void()>* close;
    ~CloseAddress() {
      if (close != nullptr && *close) (*close)();
    }
  } close_address{showing_address ? &options_.close_address : nullptr};
  // Browsers open connections ahead of need and may keep them silent: every open connection is
  // read as its bytes arrive, none holds up another.
  struct Connection {
    os::UniqueFd fd;
    std::string head;
    Clock::time_point idle_deadline;
  };
  std::vector<Connection> connections;
  while (Clock::now() < deadline) {
    // The order is fixed: listener, cancel, paste, then the connections, so connection i is entry
    // i + 3. The list is rebuilt each round because connections come and go.
    std::vector<pollfd> fds = {
        {listener_.get(), POLLIN, 0}, {cancel_event_.get(), POLLIN, 0}, {paste_box_->event.get(), POLLIN, 0}};
    // Sleeps no longer than the earliest idle deadline, so a silent connection is closed on time.
    Clock::time_point wake = deadline;
    for (const auto& c : connections) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.idle_deadline);
    }
    const int ready = ::poll(fds.data(), fds.size(), remaining_ms(wake));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    // Tested first, so a cancel wins over a redirect that arrived in the same round. Reading the
    // count resets it, or the next attempt would end at once.
    if (fds[1].revents != 0) {
      QLOG_INFO("The browser sign-in was cancelled");
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(cancel_event_.get(), &count, sizeof(count));
      close_listener();
      return std::nullopt;
    }
    if (fds[2].revents != 0) {
      if (std::optional<std::string> pasted = take_pasted_redirect()) {
        close_listener();
        return pasted;
      }
    }
    // Reads what each connection sent; a complete request head is answered.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      bool done = Clock::now() >= c.idle_deadline;
      if (!done && fds[i + 3].revents != 0) {
        char buffer[4096];
        // One read a round is enough: poll reports the connection again while bytes remain, and
        // the others get their turn in between.
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
          c.head.append(buffer, static_cast<std::size_t>(n));
          // Each arrival gives the connection another 10 s, but never beyond the end of the
          // attempt.
          c.idle_deadline = std::min(deadline, Clock::now() + kConnectionIdle);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          done = true;
        }
        // Tested before the search for the head's end, so a head over 16384 bytes is closed
        // unanswered even when complete.
        if (c.head.size() > kMaxRequestHead) done = true;
        // Searches everything gathered so far, since the blank line may arrive split over several
        // reads.
        if (!done && c.head.find("\r\n\r\n") != std::string::npos) {
          if (auto url = answer_request(c.fd.get(), c.head)) {
            close_listener();
            return url;
          }
          done = true;
        }
      }
      // Only closed here and removed after the loop, because erasing now would break the match
      // between connections and poll entries.
      if (done) c.fd.reset();
    }
    std::erase_if(connections, [](const Connection& c) { return !c.fd; });
    if (fds[0].revents != 0) {
      os::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      // At the limit the connection is still accepted, then closed by its owner at the end of the
      // block; left in the queue, it would wake poll again and again.
      if (accepted && connections.size() < kMaxConnections) {
        connections.push_back({std::move(accepted), {}, std::min(deadline, Clock::now() + kConnectionIdle)});
      }
    }
  }
  QLOG_WARNING("The browser sign-in did not complete within {} s", options_.time_limit.count() / 1000.0);
  close_listener();
  return std::nullopt;
}

// Empties the box in one go, so texts behind the first match are dropped with it.
std::optional<std::string> LoopbackSignInFrontEnd::take_pasted_redirect() {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(paste_box_->mutex);
    std::uint64_t count = 0;
    // The count is reset under the same lock that guards adding a text and signalling it, so no
    // text is left behind without a signal.
    [[maybe_unused]] const ssize_t n = ::read(paste_box_->event.get(), &count, sizeof(count));
    texts.swap(paste_box_->texts);
  }
  const std::string prefix = fmt::format("http://127.0.0.1:{}{}?", port_, kRedirectPath);
  for (std::string& text : texts) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) continue;
    // The last position is inclusive, hence the + 1: a text of one space, "ab" and a newline gives
    // begin 1, end 2 and length 2.
    std::string url = text.substr(begin, end - begin + 1);
    if (url.starts_with(prefix)) {
      QLOG_INFO("The user pasted the sign-in's redirect: {}", sanitized_url(url));
      return url;
    }
    QLOG_INFO("A pasted text is not this sign-in's redirect: {}", sanitized_url(url));
  }
  return std::nullopt;
}

std::optional<std::string> LoopbackSignInFrontEnd::answer_request(int connection, std::string_view head) {
  // "GET /redirect?code=...&state=... HTTP/1.1"
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // For "GET /redirect?code=1 HTTP/1.1" the spaces are at 3 and 20, so the target is the 16
  // characters from position 4.
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    answer(connection, "400 Bad Request", "");
    return std::nullopt;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is tested before the method: a POST elsewhere gets 404, a POST to the redirect path
  // 405. Either way the attempt goes on, so a browser's side requests do not end it.
  if (path != kRedirectPath) {
    answer(connection, "404 Not Found", "");
    return std::nullopt;
  }
  if (method != "GET") {
    answer(connection, "405 Method Not Allowed", "");
    return std::nullopt;
  }
  // Sent before returning, because the caller ends the attempt on a URL and the connection closes
  // with it.
  answer(connection, "200 OK", kDonePage);
  // Built from the listener's own port, not from a Host header. The query is passed on as it came,
  // even when absent, and is left to the caller to judge.
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port_, target);
  QLOG_INFO("The browser delivered the sign-in's redirect: {}", sanitized_url(url));
  return url;
}

}  // namespace quarn
