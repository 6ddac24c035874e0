/*
 * Stores contents under their SHA-1, either in a memory map or, when a folder is given, in files.
 * An upload starts with stage, takes its bytes through append, gets its hash in finish and becomes
 * readable by that hash after commit. Until then its bytes belong to the StagedContent alone,
 * which discards them when it is destroyed. Equal contents share one entry.
 */
#include "local_service/content_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "local_service/private_files.h"

namespace quarn::local_service {
namespace {

constexpr const char* kStagingFolder = "staging";
// A content kept in memory reserves at most this much for what the client announced.
constexpr std::uint64_t kMaxReserve = 64u << 20;

}  // namespace

// ---- StagedContent

StagedContent::~StagedContent() {
  if (fd_ >= 0) ::close(fd_);
  // commit clears the path, so only a file that was not committed is deleted here.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void StagedContent::append(std::string_view bytes) {
  if (finished_) throw std::logic_error("append to a finished content");
  // The hash and size grow along with the bytes, so finish need not read the content again.
  digest_.update(bytes);
  size_ += bytes.size();
  if (text_) {
    text_->append(bytes);
    return;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + temp_path_.string());
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StagedContent::finish() {
  if (finished_) return;
  sha1_ = digest_.finish_hex();
  if (fd_ >= 0) {
    // Closing here rather than in the destructor lets a late write error reach the caller before
    // the content can be committed.
    if (::close(fd_) != 0) throw std::system_error(errno, std::generic_category(), "close " + temp_path_.string());
    fd_ = -1;
  }
  finished_ = true;
}

// ---- ContentStore

ContentStore::ContentStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
  if (!folder_) return;
  make_private_folder(*folder_);
  make_private_folder(*folder_ / kStagingFolder);
  remove_leftovers();
}

void ContentStore::remove_leftovers() {
  std::error_code ignored;
  // commit moves or removes its staging file, so whatever is found here was never committed. This
  // runs in the constructor, when no upload may be in progress in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(*folder_ / kStagingFolder)) {
    std::filesystem::remove(entry.path(), ignored);
  }
  // Contents of the earlier layout were written as "<sha1>.tmp" beside their final name. The
  // contents that stay are made private (a folder of an earlier version may have opened them).
  for (const auto& sub : std::filesystem::directory_iterator(*folder_)) {
    if (!sub.is_directory() || sub.path().filename() == kStagingFolder) continue;
    make_private_folder(sub.path());
    for (const auto& file : std::filesystem::directory_iterator(sub.path())) {
      if (file.path().extension() == ".tmp") std::filesystem::remove(file.path(), ignored);
      else make_private_file(file.path());
    }
  }
}

std::unique_ptr<StagedContent> ContentStore::stage(std::uint64_t expected_size) {
  std::unique_ptr<StagedContent> staged(new StagedContent);
  if (!folder_) {
    staged->text_ = std::make_shared<std::string>();
    // The announced size is only a hint: 1 GiB announced reserves 64 MiB, and the text still grows
    // as bytes arrive.
    staged->text_->reserve(static_cast<std::size_t>(std::min(expected_size, kMaxReserve)));
    return staged;
  }
  for (int attempt = 0; staged->fd_ < 0; ++attempt) {
    auto path = *folder_ / kStagingFolder / ("upload-" + random_hex(8));
    // O_EXCL refuses a name already in use, so two uploads never write to one file. A taken name
    // leads to a new random one, and the tenth failure in a row throws.
    staged->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (staged->fd_ >= 0) staged->temp_path_ = path;
    else if (errno != EEXIST || attempt > 8) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  return staged;
}

std::unique_ptr<StagedContent> ContentStore::stage(std::string_view bytes) {
  auto staged = stage(bytes.size());
  staged->append(bytes);
  staged->finish();
  return staged;
}

void ContentStore::commit(StagedContent& content) {
  if (!content.finished_) throw std::logic_error("commit of an unfinished content");
  if (!folder_) {
    std::lock_guard lock(mutex_);
    // emplace keeps an existing entry, so a repeated content leaves the first text in place. On a
    // second commit text_ is empty and nothing happens.
    if (content.text_) memory_.emplace(content.sha1_, std::move(content.text_));
    content.text_.reset();
    return;
  }
  if (content.temp_path_.empty()) return;  // committed before
  auto path = path_of(content.sha1_);
  if (std::filesystem::exists(path)) {
    std::filesystem::remove(content.temp_path_);
  } else {
    make_private_folder(path.parent_path());
    // The staging folder lies inside the content folder, so a rename suffices and the final name
    // appears only with the complete content.
    std::filesystem::rename(content.temp_path_, path);
  }
  content.temp_path_.clear();
}

std::shared_ptr<const ByteSource> ContentStore::open(const std::string& sha1) const {
  if (!folder_) {
    std::lock_guard lock(mutex_);
    auto it = memory_.find(sha1);
    return it == memory_.end() ? nullptr : text_source(it->second);
  }
  // A shorter text cannot name a content; an empty one would make path_of point at the folder
  // itself.
  if (sha1.size() < 2) return nullptr;
  try {
    return file_source(path_of(sha1));
  } catch (const std::system_error& e) {
    // Only a missing file counts as an unknown content; other errors, such as denied access, reach
    // the caller.
    if (e.code() == std::errc::no_such_file_or_directory) return nullptr;
    throw;
  }
}

std::string ContentStore::get(const std::string& sha1) const {
  auto source = open(sha1);
  // An unknown hash and an empty content both give an empty text; contains or open tells them
  // apart.
  return source ? read_all(*source) : std::string();
}

bool ContentStore::contains(const std::string& sha1) const {
  if (!folder_) {
    std::lock_guard lock(mutex_);
    return memory_.count(sha1) > 0;
  }
  return sha1.size() >= 2 && std::filesystem::exists(path_of(sha1));
}

std::filesystem::path ContentStore::path_of(const std::string& sha1) const {
  // The first two characters name a subfolder, so "ab12..." lies at ab/ab12... and the files are
  // spread over many folders.
  return *folder_ / sha1.substr(0, 2) / sha1;
}

}  // namespace quarn::local_service
