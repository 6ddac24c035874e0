// File contents of the loopback service, kept by their SHA-1: files below a folder of the data
// folder, or memory. A content comes in as a StagedContent (a temporary file, or a text in memory)
// that is hashed while it is written, so neither hashing nor writing needs the service state's
// lock; committing it is a rename. Contents are read back as byte sources, without a whole copy.
// Like the database (WAL, synchronous=NORMAL) the store outlives a killed service, not a power
// cut: contents are not flushed to the disk, which on a busy machine would hold up the I/O threads.
//
// Owned by the service state. Every member may be called from any thread: mutex_ guards the
// memory map; the folder's files are made by rename only. A StagedContent is used by one thread at
// a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local_service/byte_source.h"
#include "local_service/util.h"

namespace quarn::local_service {

class ContentStore;

// A content on its way into the store: appended, then finished (the digest is known), then
// committed. One that is never committed leaves nothing behind.
class StagedContent {
 public:
  ~StagedContent();
  StagedContent(const StagedContent&) = delete;
  StagedContent& operator=(const StagedContent&) = delete;

  void append(std::string_view bytes);
  // Every byte is in; sha1() and size() hold from now on.
  void finish();
  const std::string& sha1() const { return sha1_; }
  std::uint64_t size() const { return size_; }

 private:
  friend class ContentStore;
  StagedContent() = default;

  Sha1 digest_;
  std::string sha1_;
  std::uint64_t size_ = 0;
  bool finished_ = false;
  // In a folder: the temporary file. In memory: the text.
  std::filesystem::path temp_path_;
  int fd_ = -1;
  std::shared_ptr<std::string> text_;
};

class ContentStore {
 public:
  // No folder: contents live in memory. With a folder, temporary files a killed service left
  // behind are removed now.
  explicit ContentStore(std::optional<std::filesystem::path> folder);

  // A new content to append to; `expected_size` is a hint for contents kept in memory.
  std::unique_ptr<StagedContent> stage(std::uint64_t expected_size = 0);
  // A whole content at once (finished).
  std::unique_ptr<StagedContent> stage(std::string_view bytes);
  // Moves a finished content into the store (a content already there is kept as it is).
  void commit(StagedContent& content);

  // The content of `sha1`, or nothing when unknown.
  std::shared_ptr<const ByteSource> open(const std::string& sha1) const;
  // The content of `sha1` as one text; empty text when unknown.
  std::string get(const std::string& sha1) const;
  bool contains(const std::string& sha1) const;

 private:
  std::filesystem::path path_of(const std::string& sha1) const;
  void remove_leftovers();

  std::optional<std::filesystem::path> folder_;
  mutable std::mutex mutex_;  // guards memory_
  std::map<std::string, std::shared_ptr<const std::string>> memory_;
};

}  // namespace quarn::local_service
