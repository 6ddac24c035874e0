// The loopback service's log of the requests it received, for golden-request assertions: method,
// path, query, headers, a digest of the body (and the body itself when small) and the status
// answered. Bounded in entries and in the bytes of the bodies kept: the oldest entries fall out,
// and past the byte budget the oldest keep everything but their body. Any thread may call any
// member; mutex_ guards the entries and the condition variable waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_service/http_message.h"

namespace quarn::local_service {

struct LoggedRequest {
  std::uint64_t sequence = 0;
  std::uint64_t connection_id = 0;
  std::string method;
  std::string path;
  std::string query_string;
  QueryParams query;
  HeaderList headers;
  std::size_t body_size = 0;
  std::string body_sha1;
  std::string body;        // the body, when body_kept
  bool body_kept = false;  // small bodies are kept (up to kMaxKeptBody bytes) while the budget allows
  std::optional<unsigned> status;  // once answered

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::optional<std::string> param(std::string_view key) const { return query_value(query, key); }
};

class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 20000;
  static constexpr std::size_t kMaxKeptBody = 64 * 1024;
  static constexpr std::size_t kMaxKeptBytes = 64u << 20;  // of all bodies kept

  std::uint64_t record(const HttpRequest& request);
  void set_status(std::uint64_t sequence, unsigned status);
  std::vector<LoggedRequest> entries() const;
  void clear();
  // Waits until an entry satisfies `predicate` (true) or `timeout` passes (false).
  bool wait_for(const std::function<bool(const LoggedRequest&)>& predicate, std::chrono::milliseconds timeout) const;

 private:
  void forget_oldest();

  mutable std::mutex mutex_;  // guards entries_, next_, kept_bytes_, forgotten_bodies_
  mutable std::condition_variable changed_;
  std::deque<LoggedRequest> entries_;
  std::uint64_t next_ = 1;
  std::size_t kept_bytes_ = 0;        // of the bodies in entries_
  std::size_t forgotten_bodies_ = 0;  // the first entries that gave up their bodies
};

}  // namespace quarn::local_service
