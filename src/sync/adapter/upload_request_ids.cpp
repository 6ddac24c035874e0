/*
 * Hands out rising ids from memory while a file records the highest id reserved so far. The
 * constructor starts just above the stored number, and `next` extends the reservation whenever
 * memory catches up with it.
 */
#include "sync/adapter/upload_request_ids.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "os/private_file.h"

namespace quarn {

namespace {

constexpr std::size_t MAX_CEILING_FILE_SIZE = 64;

std::int64_t microseconds_since_epoch() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The decimal number of the file (a final newline allowed), or none when it is not one.
std::optional<std::int64_t> parse_ceiling(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one non-negative number: "1024\n" gives 1024, while "12x", "-5" and an
  // empty text give none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

UploadRequestIds::UploadRequestIds(std::filesystem::path ceiling_file, std::int64_t block, Clock clock)
    : ceiling_file_(std::move(ceiling_file)), block_(block) {
  if (block_ < 1) throw ValueError("The block of upload request ids must hold at least one id");
  const std::optional<std::string> stored = os::read_private_file(ceiling_file_, MAX_CEILING_FILE_SIZE);
  std::int64_t floor = 0;
  if (stored) {
    if (const auto ceiling = parse_ceiling(*stored)) {
      floor = *ceiling;
    } else {
      floor = clock ? clock() : microseconds_since_epoch();
      QLOG_WARNING("The stored ceiling of upload request ids in {} is not a number; ids start above {}",
                   ceiling_file_.string(), floor);
    }
  }
  // Starting with `next_` above `ceiling_` makes the first call of `next` reserve a block before
  // it returns an id.
  next_ = floor + 1;
  ceiling_ = floor;
}

std::int64_t UploadRequestIds::next() {
  std::lock_guard lock(mutex_);
  if (next_ > ceiling_) {
    // With no file and a block of 1024, the first call stores 1 - 1 + 1024 = 1024 and returns 1;
    // id 1025 then triggers a write of 2048.
    const std::int64_t reserved = next_ - 1 + block_;
    os::write_private_file(ceiling_file_, std::to_string(reserved) + "\n");
    // Raised after the write, so a write that throws leaves both counters as they were and the
    // next call tries again.
    ceiling_ = reserved;
  }
  return next_++;
}

}  // namespace quarn
