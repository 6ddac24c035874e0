/*
 * Gathers change notices under one lock and decides from them when a walk of the sync folder may
 * end and which deletes may go out with it. Notices set the flags and fill two records: the paths
 * named since the walk began, and what the next walk must cover; clear_for_walk empties both. When
 * a walk runs out of items, scan_completed_successfully waits out the settle time and judges it. A
 * failed walk goes to handle_failed_scan, which stops it, retries its unreadable folders or
 * throws. For a completed walk, withholds_delete_of tests deletes against noticed paths, refused
 * folders and mounts.
 */
#include "sync/scanner/local/gen4/local_full_scan_buffer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>

#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

// Whether `path` is `folder` or lies below it.
bool is_at_or_below(const std::string& path, const std::string& folder) {
  // The slash test keeps siblings apart: "a/bc" starts with "a/b", but the next character is "c",
  // so it does not lie below it.
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

// ---- LocalScanFlags

bool LocalScanFlags::notice(std::optional<std::string> relative_path, bool subtree) {
  // The same notice is recorded twice because the records serve different ends: noticed_paths_
  // tells the walk under way which deletes to hold back, request_ tells the next walk where to
  // look. Either may overflow without the other, since other callers also add to request_.
  std::lock_guard lock(mutex_);
  const bool whole_tree_before = request_.whole_tree;
  full_scan_required_ = true;
  events_available_ = true;
  // With 4096 paths remembered, the next notice makes the record cover everything, and
  // noticed_paths() then gives none until clear_for_walk. An empty path is the sync root itself,
  // so it counts as everything too.
  if (!relative_path || relative_path->empty() || noticed_paths_.size() >= kMostNoticedPaths) {
    everything_noticed_ = true;
    // Only a comparison with the last entry drops repeats, which is cheap and catches bursts on
    // one file: a, a, b, a is kept as a, b, a.
    request_.whole_tree = true;
  } else if (!everything_noticed_ && (noticed_paths_.empty() || noticed_paths_.back() != *relative_path)) {
    noticed_paths_.push_back(*relative_path);
  }
  if (!request_.whole_tree) {
    std::vector<std::string>& paths = subtree ? request_.subtrees : request_.items;
    // Both lists share one limit: 4000 items and 96 subtrees make 4096, and the next notice turns
    // the request into a walk of the whole tree.
    if (request_.items.size() + request_.subtrees.size() >= kMostNoticedPaths) {
      request_.whole_tree = true;
    } else if (paths.empty() || paths.back() != *relative_path) {
      paths.push_back(std::move(*relative_path));
    }
  }
  changed_.notify_all();
  // True just for the notice that makes the switch; later ones find whole_tree already set and
  // return false.
  return request_.whole_tree && !whole_tree_before;
}

// Leaves noticed_paths_ and everything_noticed_ alone, so a disturbed walk can still tell which
// deletes no notice touched, even after this call.
void LocalScanFlags::request_full_scan() {
  std::lock_guard lock(mutex_);
  full_scan_required_ = true;
  events_available_ = true;
  request_.whole_tree = true;
  changed_.notify_all();
}

// The item is known by its key and not by a path here, so it goes into the request but not into
// noticed_paths_. The flag still makes a walk under way count as disturbed.
void LocalScanFlags::notice_finished_item(const ExecutorItemKey& item) {
  std::lock_guard lock(mutex_);
  full_scan_required_ = true;
  events_available_ = true;
  if (request_.finished_items.size() >= kMostNoticedPaths) {
    request_.whole_tree = true;
  } else if (!request_.whole_tree) {
    request_.finished_items.push_back(item);
  }
  changed_.notify_all();
}

// Notices may have come in since the walk took its request, so the old request is merged into the
// present one and does not replace it. The limit is tested on the sum before repeats are dropped:
// 3000 paths here and 1096 there already ask for the whole tree.
void LocalScanFlags::restore(const LocalWalkRequest& request) {
  std::lock_guard lock(mutex_);
  full_scan_required_ = true;
  events_available_ = true;
  if (request.whole_tree || request_.items.size() + request_.subtrees.size() + request_.folders.size() +
                                    request.items.size() + request.subtrees.size() + request.folders.size() >=
                                kMostNoticedPaths) {
    request_.whole_tree = true;
  }
  if (!request_.whole_tree) {
    // Once each: a writer that disturbs walk after walk names the same paths again and again.
    auto merge = [](std::vector<std::string>& into, const std::vector<std::string>& more) {
      into.insert(into.end(), more.begin(), more.end());
      // std::unique removes only neighbouring equals, so the list must be sorted first.
      std::sort(into.begin(), into.end());
      into.erase(std::unique(into.begin(), into.end()), into.end());
    };
    merge(request_.items, request.items);
    merge(request_.subtrees, request.subtrees);
    merge(request_.folders, request.folders);
    request_.finished_items.insert(request_.finished_items.end(), request.finished_items.begin(),
                                   request.finished_items.end());
  }
  changed_.notify_all();
}

void LocalScanFlags::set_events_available() {
  std::lock_guard lock(mutex_);
  events_available_ = true;
  changed_.notify_all();
}

// full_scan_required_ stays set, so a walk that is still owed is not forgotten when the monitor
// thread goes back to waiting.
void LocalScanFlags::clear_events_available() {
  std::lock_guard lock(mutex_);
  events_available_ = false;
}

// Flags, paths and request change hands under one lock, so a notice falls either wholly into the
// returned request or wholly after it. A later one sets full_scan_required_ again, which is how
// the walk that starts here learns it was disturbed.
LocalWalkRequest LocalScanFlags::clear_for_walk() {
  std::lock_guard lock(mutex_);
  full_scan_required_ = false;
  events_available_ = false;
  noticed_paths_.clear();
  everything_noticed_ = false;
  LocalWalkRequest request = std::move(request_);
  request_ = LocalWalkRequest{};
  // A walk of the whole tree covers any listed path, so the lists are dropped.
  if (request.whole_tree) request = LocalWalkRequest{.whole_tree = true};
  return request;
}

// Waiting does not clear the flag: a call made while it is set returns at once, until
// clear_events_available or clear_for_walk resets it. A negative timeout is taken as zero and
// merely polls.
bool LocalScanFlags::wait_for_events_available(std::optional<double> timeout) {
  std::unique_lock lock(mutex_);
  if (!timeout) {
    changed_.wait(lock, [this] { return events_available_; });
    return true;
  }
  return changed_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout)),
                           [this] { return events_available_; });
}

bool LocalScanFlags::wait_for_full_scan_required(double timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                           [this] { return full_scan_required_; });
}

bool LocalScanFlags::full_scan_required() const {
  std::lock_guard lock(mutex_);
  return full_scan_required_;
}

bool LocalScanFlags::events_available() const {
  std::lock_guard lock(mutex_);
  return events_available_;
}

// None and an empty list differ: none means any path may have changed, an empty list means no path
// was named.
std::optional<std::vector<std::string>> LocalScanFlags::noticed_paths() const {
  std::lock_guard lock(mutex_);
  if (everything_noticed_) return std::nullopt;
  return noticed_paths_;
}

// ---- LocalFullScanBuffer

LocalFullScanBuffer::LocalFullScanBuffer(LocalFullScanBufferOptions options)
    : FullScanBuffer(*options.marks, options.adapter_name), options_(std::move(options)) {}

double LocalFullScanBuffer::utc_now() const {
  if (options_.utc_clock) return options_.utc_clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resets what belongs to a single walk. deletes_withheld_ is left as it is, because
// scan_completed_successfully needs to know how the walk before this one ended. The refused and
// unread folders of that walk are lost here, so they must be read before.
void LocalFullScanBuffer::start() {
  partial_folders_.clear();
  FullScanBuffer::start();
  retry_deadline_.reset();
  events_received_ = false;
  withheld_paths_.reset();
  refused_folders_.clear();
  unread_folders_.clear();
}

// The folders are stored before the base class starts, so that get_scan finds them whenever it is
// asked for the walk.
void LocalFullScanBuffer::start_partial(std::vector<LocalRescanFolder> folders) {
  partial_folders_ = std::move(folders);
  FullScanBuffer::start_partial();
  retry_deadline_.reset();
  events_received_ = false;
  withheld_paths_.reset();
  refused_folders_.clear();
  unread_folders_.clear();
}

std::unique_ptr<Scan> LocalFullScanBuffer::get_scan() {
  std::unique_ptr<LocalTreeScan> scan;
  if (partial()) {
    scan = std::make_unique<LocalTreeScan>(*options_.local_os_fs,
                                           LocalPartialWalk{.folders = partial_folders_, .known_in = options_.shadow_holds_in},
                                           options_.syncability_rule);
  } else {
    scan = std::make_unique<LocalTreeScan>(*options_.local_os_fs, options_.syncability_rule);
  }
  // A plain pointer beside the base's ownership, needed for the calls that the Scan interface is
  // not used for here; it must be cleared before the base lets go of the walk.
  tree_scan_ = scan.get();
  return scan;
}

// If the walk read folder A, where the shadow has f and B, and met only f, then B is a candidate
// and is queued, so what the shadow holds in B is looked at next. An item that was met is not
// descended into: it still exists, perhaps elsewhere.
std::vector<NativeID> LocalFullScanBuffer::partial_walk_delete_candidates(const std::unordered_set<NativeID>& met) {
  std::vector<NativeID> candidates;
  if (!options_.shadow_children || tree_scan_ == nullptr) return candidates;
  // The items of every folder the walk read that it did not meet, and what the shadow holds below
  // those of them (gone with them, unless met elsewhere).
  std::deque<NativeID> folders(tree_scan_->listed_folders().begin(), tree_scan_->listed_folders().end());
  while (!folders.empty()) {
    const NativeID folder = std::move(folders.front());
    folders.pop_front();
    for (NativeID& child : options_.shadow_children(folder)) {
      if (met.contains(child)) continue;
      folders.push_back(child);
      candidates.push_back(std::move(child));
    }
  }
  return candidates;
}

// Judges the walk once its items are out. True lets the deletes follow; on false, events_received_
// tells handle_failed_scan whether to stop the walk or to retry its folders.
bool LocalFullScanBuffer::scan_completed_successfully() {
  if (partial() && tree_scan_ != nullptr && tree_scan_->met_hard_link()) {
    options_.flags->request_full_scan();
    events_received_ = true;  // stops this walk; the next walks the whole tree
    return false;
  }
  if (options_.before_settle_wait) options_.before_settle_wait();
  // Returns at once if a notice came during the walk, and otherwise gives late ones the settle
  // time to arrive.
  events_received_ = options_.flags->wait_for_full_scan_required(options_.settle_time);
  bool tree_scan_successful = tree_scan_ != nullptr && tree_scan_->has_completed_successfully();
  if (!tree_scan_successful && !events_received_ && retry_deadline_ && tree_scan_ != nullptr) {
    // A pass after the retry: refused folders stay refused until their mode changes. Retrying
    // them at once would keep the walk, and every change behind it, from ever ending.
    tree_scan_->remove_acceptable_unexpandable_nodes();
    for (UnexpandableNode& node : tree_scan_->set_aside_refused_folders()) {
      QLOG_INFO("The folder {} may not be read; the walk goes on without it", node.path());
      refused_folders_.push_back(std::move(node));
    }
    tree_scan_successful = tree_scan_->has_completed_successfully();
  }
  QLOG_DEBUG("Has scan completed? events_received = {}, tree_scan_successful = {}", events_received_,
             tree_scan_successful);
  // From here on a set withheld_paths_ means that deletes go out in spite of notices.
  withheld_paths_.reset();
  if (!events_received_) {
    if (tree_scan_successful) deletes_withheld_ = false;
    return tree_scan_successful;
  }
  // Suppose "a.txt" is written during two walks in a row. The first ends below with
  // deletes_withheld_ set; the second gets here, withholds the delete of "a.txt" and lets that of
  // "b.txt" go out. The flag stays set, so a third disturbed walk does the same.
  if (tree_scan_successful && deletes_withheld_) {
    if (std::optional<std::vector<std::string>> noticed = options_.flags->noticed_paths()) {
      QLOG_DEBUG("Changes arrived during the walk again; handing out the deletes no change notice touched ({} paths "
                 "noticed)",
                 noticed->size());
      withheld_paths_ = std::move(noticed);
      // The walk now counts as completed, so it must no longer look like one cut short.
      events_received_ = false;
      return true;
    }
  }
  deletes_withheld_ = true;
  return false;
}

// Deletes are held back for three separate reasons: a refused folder, a mount, or a notice. The
// first test spares the path lookup in a walk that has none of them.
bool LocalFullScanBuffer::withholds_delete_of(const NativeID& native_id) {
  const bool mounts_met = tree_scan_ != nullptr && !tree_scan_->other_file_system_paths().empty();
  if (!withheld_paths_ && !mounts_met && refused_folders_.empty()) return false;
  const std::optional<std::string> path = options_.shadow_path ? options_.shadow_path(native_id) : std::nullopt;
  if (!path) {
    // Where it is cannot be told: it may lie in a folder that may not be read.
    if (!withheld_paths_) return !refused_folders_.empty();
    // No notice can be told to have touched it or not: it waits for a walk of the whole tree, which
    // this one asks for (the notices that keep the others waiting name their own folders).
    QLOG_DEBUG("The delete of {} waits: its path cannot be told; the whole tree is walked", to_string(native_id));
    // The flags are set for the next walk; this one goes on handing out its other deletes.
    options_.flags->request_full_scan();
    return true;
  }
  for (const UnexpandableNode& refused : refused_folders_) {
    if (is_at_or_below(*path, refused.path())) {
      QLOG_DEBUG("The delete of {} waits: the folder {} may not be read", *path, refused.path());
      return true;
    }
  }
  if (mounts_met && tree_scan_->is_on_another_file_system(*path)) {
    // Hidden under a file system mounted over it, not deleted.
    QLOG_DEBUG("The delete of {} waits: another file system is mounted over it", *path);
    return true;
  }
  if (!withheld_paths_) return false;
  for (const std::string& noticed : *withheld_paths_) {
    if (is_at_or_below(*path, noticed)) {
      QLOG_DEBUG("The delete of {} waits: a change notice named {}", *path, noticed);
      return true;
    }
  }
  return false;
}

void LocalFullScanBuffer::handle_failed_scan() {
  // The folders this walk could not read, on any pass: if a notice cuts it short, the next walk
  // reads them again, even where the shadow knows them by now.
  if (tree_scan_ != nullptr) {
    for (const UnexpandableNode& node : tree_scan_->unexpandable_nodes()) {
      std::string path = node.path();
      if (std::find(unread_folders_.begin(), unread_folders_.end(), path) == unread_folders_.end()) {
        unread_folders_.push_back(std::move(path));
      }
    }
  }
  // A disturbed walk is given up without retrying its folders, since another walk is due anyway.
  // The pointer is cleared before stop(), after which the walk may be gone.
  if (events_received_) {
    tree_scan_ = nullptr;
    stop();
    return;
  }
  const double now = utc_now();
  // The first failed pass sets the deadline, and nodes with acceptable errors still get one retry;
  // later passes drop them. With a timeout of 60, a first failure at 1000 gives 1060: a pass
  // failing at 1030 retries, one failing at 1061 with nodes left throws.
  if (!retry_deadline_) {
    retry_deadline_ = now + options_.retry_unexpandable_nodes_timeout;
  } else {
    tree_scan_->remove_acceptable_unexpandable_nodes();
  }
  const std::vector<UnexpandableNode>& nodes = tree_scan_->unexpandable_nodes();
  if (now > *retry_deadline_ && !nodes.empty()) {
    record_unscannable_paths(nodes);
    // A set, so a path that failed more than once is named once in the exception.
    std::set<std::string> paths;
    for (const UnexpandableNode& node : nodes) paths.insert(node.path());
    throw ScannerInconsistencyBuffered(std::move(paths));
  }
  tree_scan_->retry_unexpandable_nodes();
}

// The count is of nodes, recorded once for the whole list, ahead of the metrics for the single
// nodes.
void LocalFullScanBuffer::record_unscannable_paths(const std::vector<UnexpandableNode>& nodes) {
  record_app_metric(AppMetric{.metric_type = std::string(UNSCANNABLE_PATH_COUNT),
                              .module = "local_full_scan_buffer",
                              .count = static_cast<std::int64_t>(nodes.size())});
  for (const UnexpandableNode& node : nodes) {
    AppMetric metric{.metric_type = std::string(UNSCANNABLE_PATH), .module = "local_full_scan_buffer"};
    // Neither the name nor the error text (which holds the path) leaves the machine: the
    // extension and the kind of error say enough.
    metric.key_values = {{"extension", get_file_extension(node.node.name)},
                         {"exception_name", node.error_name},
                         {"exception_errno", node.error_number ? nlohmann::json(*node.error_number) : nlohmann::json()}};
    record_app_metric(metric);
  }
}

// The shadow of this buffer must hold local ids: std::get throws for an id of another kind.
ScannedItemPtr LocalFullScanBuffer::delete_item_for(const NativeID& native_id) {
  return Gen4LocalScannedItem::deleted(std::get<LocalNativeID>(native_id));
}

}  // namespace quarn
