// The request ids of the drive mode's uploads, which grow from call to call across runs: the drive
// process keeps a file's content and dirty mark until it hears of a stored upload with an equal or
// greater request id for the same path, so an id that started again from 1 after a restart would
// leave what an earlier run reported dirty for ever, or mark clean a version that was never stored.
//
// The ids handed out stay below a ceiling stored in a private file (0600, replaced whole through
// a temporary file, fsync and rename: os/private_file). The ceiling is raised a block of ids at a
// time before any id of the block is handed out, so one write serves a block of uploads and a
// crash loses at most the rest of a block, never hands an id out twice. A run starts above the
// stored ceiling. A stored ceiling that cannot be read as a number is not trusted: the run starts
// above the current time in microseconds since the epoch (far above any count of uploads made by
// earlier runs) and says so in the log.
//
// Threads: any thread (executor threads draw ids); `mutex_` (a leaf: nothing is taken under it)
// guards the counter and the ceiling, and is held across the write of a new ceiling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

namespace quarn {

class UploadRequestIds {
 public:
  static constexpr std::int64_t DEFAULT_BLOCK = 1024;
  // Microseconds since the epoch (UTC).
  using Clock = std::function<std::int64_t()>;

  // Reads the stored ceiling of `ceiling_file` (none yet: ids start at 1). `OSError` when the file
  // cannot be read (a link, not a regular file, unreadable); ValueError for a block below 1.
  explicit UploadRequestIds(std::filesystem::path ceiling_file, std::int64_t block = DEFAULT_BLOCK,
                            Clock clock = {});
  UploadRequestIds(const UploadRequestIds&) = delete;
  UploadRequestIds& operator=(const UploadRequestIds&) = delete;

  // The next id, greater than every id handed out before by this object and by earlier ones of the
  // same file. `OSError` when the next block cannot be reserved; no id is then handed out.
  std::int64_t next();

 private:
  const std::filesystem::path ceiling_file_;
  const std::int64_t block_;

  std::mutex mutex_;     // guards the two below
  std::int64_t next_;    // the id handed out next
  std::int64_t ceiling_; // the highest id reserved in the file
};

}  // namespace quarn
