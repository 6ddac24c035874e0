// For the tests of the API client and the server API facade: a fixed access token, and upload
// content held in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quarnsdk_internal/api_requests.h"
#include "util/network/network_options.h"

namespace quarn::test_support {

class FixedToken final : public AccessTokenSource {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override { return token_; }

 private:
  std::string token_;
};

// The signed-in session's access token, which a test may replace (a renewal).
class RenewableToken final : public AccessTokenSource {
 public:
  explicit RenewableToken(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

// A seekable stream over bytes in memory.
class StringStream final : public ReadableStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  std::optional<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - position_);
    std::copy_n(data_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }
  std::optional<std::uint64_t> tell() override { return position_; }
  void seek(std::uint64_t position) override { position_ = static_cast<std::size_t>(position); }
  std::uint64_t size() const { return data_.size(); }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

// Upload content over `text`, with its length.
inline UploadContent content_of(const std::string& text) {
  auto stream = std::make_shared<StringStream>(text);
  return UploadContent{.stream = stream, .sha1 = std::nullopt, .length = stream->size()};
}

}  // namespace quarn::test_support
