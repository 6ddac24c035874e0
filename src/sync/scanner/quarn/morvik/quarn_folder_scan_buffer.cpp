/*
 * Hands out one folder's children as scanned items and then deletes for the children that have
 * vanished, reconciling the listing with the recent cache, the known sequence ids and the shadow.
 * get_scan notes which children the shadow holds and creates the listing; preprocess_item strikes
 * each listed child off that set before repairing or filtering it. What is left in the set after a
 * successful listing is what get_next_secondary_item turns into deletes, so the set must not be
 * used that way after a failed one. When the set is empty the buffer stops itself, and stop is
 * also how a folder is given up after repeated failures.
 */
#include "sync/scanner/quarn/morvik/quarn_folder_scan_buffer.h"

#include "log/log.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

constexpr std::string_view kMetricModule = "morvik_quarn_fs_scanner";

// Text for the metric tags: an item without a state and one whose state has no parent both give
// "None".
std::string parent_text(const QuarnScannedItem& item) {
  const NativeStatePtr& state = item.native_state();
  const std::optional<NativeID> parent = state ? state->parent_native_id() : std::nullopt;
  return parent ? quarn::to_string(*parent) : std::string("None");
}

// An item without a state compares like one whose state has no parent, so two such items count as
// having the same parent.
std::optional<NativeID> parent_of(const NativeStatePtr& state) {
  return state ? state->parent_native_id() : std::nullopt;
}

}  // namespace

QuarnFolderScanBuffer::QuarnFolderScanBuffer(std::string quarn_id, const QuarnFolderScanBufferContext& context)
    : ScanBuffer({}, context.adapter_name), quarn_id_(std::move(quarn_id)), context_(context) {}

std::unique_ptr<Scan> QuarnFolderScanBuffer::get_scan() {
  const NativeID folder(QuarnNativeID(quarn_id_, int{QuarnNativeItemType::FOLDER}));
  const std::vector<NativeID> children = context_.shadow.child_native_ids(folder);
  // Replaced, not merged: a failed listing has already struck off some children, and the retry
  // must start from the full set or it would miss deletes among them.
  previously_known_ = std::unordered_set<NativeID>(children.begin(), children.end());
  auto scan = std::make_unique<QuarnFolderScan>(context_.native_states, context_.api, quarn_id_);
  // Ownership goes to the caller; the raw pointer is kept so that scan_completed_successfully can
  // ask this listing how it ended.
  scan_ = scan.get();
  return scan;
}

void QuarnFolderScanBuffer::stop() {
  ScanBuffer::stop();
  // The base owns the listing while started, so the pointer is dropped with it; from here
  // scan_completed_successfully answers false.
  scan_ = nullptr;
  previously_known_.clear();
}

bool QuarnFolderScanBuffer::scan_completed_successfully() {
  return scan_ != nullptr && scan_->has_completed_successfully();
}

void QuarnFolderScanBuffer::after_successful_scan() {
  ScanBuffer::after_successful_scan();
  // Failures count only in a row, so a success starts the count afresh.
  scan_failure_count_ = 0;
  QLOG_INFO("The folder {} was listed; {} of the children known before are gone", quarn_id_, previously_known_.size());
}

void QuarnFolderScanBuffer::handle_failed_scan() {
  ++scan_failure_count_;
  if (scan_failure_count_ >= MAX_SCAN_FAILURE_RETRIES) {
    // Failures 1 and 2 start a new listing below; failure 3 lands here, and the count returns to 0
    // so that a later start has all its attempts again.
    scan_failure_count_ = 0;
    QLOG_WARNING("Failed to scan quarn folder {} after {} retries.", quarn_id_, MAX_SCAN_FAILURE_RETRIES);
    stop();
    return;
  }
  start();
}

// Hands out one delete per call, in no particular order, as the set is unordered. The delete has
// neither a state nor a sequence id, so get_next_scanned_item leaves the known sequence id of the
// child as it was.
ScannedItemPtr QuarnFolderScanBuffer::get_next_secondary_item() {
  if (previously_known_.empty()) {
    stop();
    return nullptr;
  }
  const auto first = previously_known_.begin();
  // Copied before the erase, which destroys the element that the iterator refers to.
  const NativeID native_id = *first;
  previously_known_.erase(first);
  return std::make_shared<const QuarnScannedItem>(ScannedItemType::DELETED_STATE, std::get<QuarnNativeID>(native_id),
                                                  nullptr, std::nullopt);
}

ScannedItemPtr QuarnFolderScanBuffer::preprocess_item(ScannedItemPtr scanned_item) {
  if (!scanned_item) return nullptr;
  auto item = std::dynamic_pointer_cast<const QuarnScannedItem>(scanned_item);
  if (!item) return nullptr;
  // Done before the repair and the filter: a child they drop was still named by the listing and
  // must not come out as a delete.
  previously_known_.erase(item->native_id());
  item = repair_with_recent_cache(std::move(item));
  if (!item) return nullptr;
  return filter_stale(std::move(item));
}

QuarnScannedItemPtr QuarnFolderScanBuffer::repair_with_recent_cache(QuarnScannedItemPtr item) {
  if (!context_.recent_cache) return item;
  QuarnScannedItemPtr cached = context_.recent_cache->look_up(item->quarn_native_id());
  if (!cached || !cached->sequence_id()) return item;
  // The cached item wins only when strictly later: with 12 cached, a listed 12 is kept and a
  // listed 11 gives way. A listed item without a sequence id always gives way to a cached one that
  // has an id.
  if (item->sequence_id() && *cached->sequence_id() <= *item->sequence_id()) return item;
  record_app_metric(AppMetric{.metric_type = std::string(STALE_FOLDER_GET),
                              .module = std::string(kMetricModule),
                              .extra_tags = {{"olvec_cached_scanned_item.parent", parent_text(*cached)},
                                             {"folder_scan_scanned_item.parent", parent_text(*item)},
                                             {"olvec_cached_scanned_item_type", std::string(cached->scanned_item_type())},
                                             {"folder_scan_scanned_item_type", std::string(item->scanned_item_type())},
                                             {"native_id", quarn::to_string(item->native_id())}}});
  if (parent_of(cached->native_state()) == parent_of(item->native_state())) {
    QLOG_INFO("The listing of {} is older than the feed's; the feed's item replaces it: {}", quarn_id_,
              cached->to_string());
    return cached;
  }
  QLOG_INFO("The listing of {} is older than the feed's, which has the item elsewhere; dropped: {}", quarn_id_,
            item->to_string());
  return nullptr;
}

QuarnScannedItemPtr QuarnFolderScanBuffer::filter_stale(QuarnScannedItemPtr item) {
  const std::optional<std::int64_t>& sequence_id = item->sequence_id();
  // This call already raises the known id when it answers true. With 7 known, a listed 9 passes
  // and makes it 9; a listed 7 changes nothing and has to pass the comparison with the shadow
  // below.
  if (sequence_id && context_.sequence_ids->update_to_later_sequence_id(item->quarn_native_id(), *sequence_id)) {
    return item;
  }
  const NativeStatePtr& listed = item->native_state();
  const NativeStatePtr known = context_.shadow.native_state(item->native_id());
  // For a child the shadow lacks, a deleted state says nothing new, while a live one, or an item
  // without a state, is passed on.
  if (!known) return listed && listed->deleted() ? nullptr : item;
  if (!listed) return item;
  if (parent_of(listed) != parent_of(known)) return item;
  if (listed->deleted() != known->deleted()) return item;
  // Same parent and same deleted flag: the item is dropped even if something else in the state
  // differs, since its sequence id does not show it to be later.
  return nullptr;
}

// Null does not by itself mean that the buffer is finished, as an item of another type also gives
// null; the collection asks is_active as well.
QuarnScannedItemPtr QuarnFolderScanBuffer::get_next_scanned_item() {
  ScannedItemPtr next = ScanBuffer::next();
  if (!next) return nullptr;
  auto item = std::dynamic_pointer_cast<const QuarnScannedItem>(next);
  // Raised, never lowered: an older listed state kept for the shadow's sake must not let older
  // feed events through again.
  if (item && item->sequence_id()) {
    context_.sequence_ids->update_to_later_sequence_id(item->quarn_native_id(), *item->sequence_id());
  }
  return item;
}

}  // namespace quarn
