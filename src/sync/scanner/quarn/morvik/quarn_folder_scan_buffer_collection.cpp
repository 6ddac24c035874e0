/*
 * Queues folder listings by weight and reads them one at a time, each to its end. scan_folders
 * starts a buffer and files it under its folder id while the queue holds the id with its weight;
 * get_next_scanned_item pops an id, makes its buffer current and draws items from it until it is
 * inactive. Queue and map change under one lock so that a queued id has its buffer.
 */
#include "sync/scanner/quarn/morvik/quarn_folder_scan_buffer_collection.h"

#include <mutex>

#include "log/log.h"

namespace quarn {

QuarnFolderScanBufferCollection::QuarnFolderScanBufferCollection(QuarnFolderScanBufferContext context)
    : context_(std::move(context)) {}

void QuarnFolderScanBufferCollection::scan_folders(const std::vector<QuarnFolderScanInfo>& infos) {
  for (const QuarnFolderScanInfo& info : infos) {
    // Started outside the lock: the start reads the shadow under its own lock.
    auto buffer = std::make_unique<QuarnFolderScanBuffer>(info.quarn_id, context_);
    buffer->start();
    // Declared outside the locked block so that a replaced buffer is destroyed after the mutex is
    // released.
    std::unique_ptr<QuarnFolderScanBuffer> replaced;
    {
      std::lock_guard guard(mutex_);
      auto& slot = waiting_[info.quarn_id];
      replaced = std::exchange(slot, std::move(buffer));
      folders_to_scan_.push(info.quarn_id, info.priority_weight);
    }
    QLOG_DEBUG("Folder scan of {} queued with weight {}{}", info.quarn_id, info.priority_weight,
               replaced ? " (replacing the one that waited)" : "");
  }
}

void QuarnFolderScanBufferCollection::update_folder_scan(const QuarnFolderScanInfo& info) {
  std::lock_guard guard(mutex_);
  // Without this check the push would queue a folder that has no buffer, for instance one already
  // being read.
  if (!waiting_.contains(info.quarn_id)) return;
  folders_to_scan_.push(info.quarn_id, info.priority_weight);
}

DataSource::Result QuarnFolderScanBufferCollection::get_next_scanned_item() {
  QuarnFolderScanBuffer* buffer = nullptr;
  std::vector<std::string> without_buffer;
  {
    std::lock_guard guard(mutex_);
    // Skipped when a folder is already being read, so a heavier one queued meanwhile waits for it
    // to end. Ids without a buffer are collected and logged once the lock is released.
    while (!current_) {
      const auto next = folders_to_scan_.pop();
      if (!next) break;
      auto found = waiting_.find(next->first);
      if (found == waiting_.end()) {
        without_buffer.push_back(next->first);
        continue;
      }
      current_ = std::move(found->second);
      waiting_.erase(found);
    }
    buffer = current_.get();
  }
  for (const std::string& quarn_id : without_buffer) QLOG_ERROR("The queued folder scan of {} has no buffer", quarn_id);
  if (buffer == nullptr) return none();
  QuarnScannedItemPtr scanned_item = buffer->get_next_scanned_item();
  // Both conditions are needed: null from an active buffer keeps it current for the next call, and
  // a buffer that stopped while still giving an item is removed on a later call.
  if (!scanned_item && !buffer->is_active()) {
    // Takes the buffer out under the lock but destroys it after, which also keeps its id readable
    // for the log line.
    std::unique_ptr<QuarnFolderScanBuffer> done;
    {
      std::lock_guard guard(mutex_);
      done = std::move(current_);
    }
    QLOG_DEBUG("Folder scan of {} ended", done->quarn_id());
  }
  return scanned_item ? item(std::move(scanned_item)) : none();
}

bool QuarnFolderScanBufferCollection::is_active() const {
  std::lock_guard guard(mutex_);
  return current_ != nullptr || !folders_to_scan_.empty();
}

std::optional<std::string> QuarnFolderScanBufferCollection::current_folder() const {
  std::lock_guard guard(mutex_);
  if (!current_) return std::nullopt;
  return current_->quarn_id();
}

std::size_t QuarnFolderScanBufferCollection::waiting_count() const {
  std::lock_guard guard(mutex_);
  return folders_to_scan_.size();
}

}  // namespace quarn
