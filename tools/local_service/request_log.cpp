#include "local_service/request_log.h"

namespace quarn::local_service {

std::uint64_t RequestLog::record(const HttpRequest& request) {
  LoggedRequest entry;
  entry.connection_id = request.connection_id;
  entry.method = request.method;
  entry.path = request.path;
  entry.query_string = request.query_string;
  entry.query = request.query;
  entry.headers = request.headers;
  entry.body_size = request.body_size;
  entry.body_sha1 = request.body_sha1;
  if (request.body_size <= kMaxKeptBody && request.body.size() == request.body_size) {
    entry.body = request.body;
    entry.body_kept = true;
  }
  std::lock_guard lock(mutex_);
  entry.sequence = next_++;
  kept_bytes_ += entry.body.size();
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) forget_oldest();
  // Past the budget, the oldest entries give up their bodies (and keep the rest).
  while (kept_bytes_ > kMaxKeptBytes && forgotten_bodies_ < entries_.size()) {
    auto& old = entries_[forgotten_bodies_++];
    kept_bytes_ -= old.body.size();
    std::string().swap(old.body);
    old.body_kept = false;
  }
  changed_.notify_all();
  return entries_.back().sequence;
}

void RequestLog::forget_oldest() {
  kept_bytes_ -= entries_.front().body.size();
  entries_.pop_front();
  if (forgotten_bodies_ > 0) --forgotten_bodies_;
}

void RequestLog::set_status(std::uint64_t sequence, unsigned status) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->sequence == sequence) {
      it->status = status;
      break;
    }
    if (it->sequence < sequence) break;
  }
  changed_.notify_all();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  kept_bytes_ = 0;
  forgotten_bodies_ = 0;
}

bool RequestLog::wait_for(const std::function<bool(const LoggedRequest&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : entries_) {
      if (predicate(e)) return true;
    }
    return false;
  });
}

}  // namespace quarn::local_service
