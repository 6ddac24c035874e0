#include "sync/core/sync_event_result.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db_model/db_error.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "platform/item_does_not_exist.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "platform/os_fs_ext/native_id_validator.h"
#include "sync/core/adapter_id.h"
#include "sync/core/conflict_fs_change_notification.h"
#include "sync/core/fs_conflict_failure.h"
#include "sync/core/ignored_sync_result_updated_fields.h"
#include "sync/core/item_access_failures.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_event_queue.h"
#include "util/app_metric_sink.h"
#include "util/conflict_copies.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

using R = SyncFailureReason;
using S = SyncEventState;
constexpr std::string_view kModule = "sync_event_result";
// Used when the configured suffix leaves nothing after sanitising (get_conflict_name needs one).
constexpr std::string_view kFallbackConflictSuffix = "conflict";

bool is_below_root(const std::string& root_sys_path, const std::string& sys_path) {
  const auto root = std::filesystem::path(root_sys_path).lexically_normal();
  const auto path = std::filesystem::path(sys_path).lexically_normal();
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

std::string join_relative(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent == "/") return name;
  return parent.back() == '/' ? parent + name : parent + "/" + name;
}

// The items whose events in the folder `folder` of `queue` failed.
std::set<ItemID> items_failed_in_folder(SyncEventQueue& queue, const ItemID& folder) {
  std::set<ItemID> failed;
  queue.find_event_in_folder(folder, [&](const SyncEvent& event) {
    if (event.event_state().is(S::FAILED) && event.source_item_id()) failed.insert(*event.source_item_id());
    return false;
  });
  return failed;
}

}  // namespace

std::string sanitize_conflict_name_suffix(std::string_view suffix) {
  std::string kept;
  for (const char c : suffix) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) continue;
    kept.push_back(c);
  }
  auto strip = [](char c) { return c == '.' || c == ' ' || c == '\t'; };
  std::size_t begin = 0;
  std::size_t end = kept.size();
  auto trim = [&] {
    while (begin < end && strip(kept[begin])) ++begin;
    while (end > begin && strip(kept[end - 1])) --end;
  };
  trim();
  if (end - begin > kMaxConflictSuffixBytes) {
    end = begin + kMaxConflictSuffixBytes;
    // Never cut inside a UTF-8 sequence: back off over continuation bytes and their lead byte.
    if ((static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) {
      while (end > begin && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) --end;
    }
    trim();
  }
  return kept.substr(begin, end - begin);
}

// ---- SyncEventResult

SyncEventResult::SyncEventResult(std::shared_ptr<SyncEvent> sync_event, const FSAPIResult& fs_api_result,
                                 std::shared_ptr<const SyncEventResultContext> context, SyncEventResultOptions options)
    : sync_event_(std::move(sync_event)),
      fs_api_result_(fs_api_result),
      context_(std::move(context)),
      config_(context_->config),
      last_sync_item_store_(*context_->last_sync_item_store),
      failure_reason_(fs_api_result_.failure_reason()),
      is_success_(failure_reason_ == R::NONE),
      error_info_(fs_api_result_.error_info()),
      failure_source_fs_name_(fs_api_result_.failure_source_fs_name()),
      target_item_updated_fields_(fs_api_result_.target_item_updated_fields()),
      source_fs_adapter_id_(sync_event_->source_fs_adapter_id()),
      source_item_updated_fields_(sync_event_->source_item_updated_fields()),
      target_fs_adapter_id_(context_->fs_sync_apis.opposite_key(source_fs_adapter_id_)),
      new_event_state_(is_success_ ? S::SUCCEEDED : S::FAILED),
      should_update_lsis_(options.should_update_last_sync_item_store.value_or(fs_api_result_.succeeded())),
      should_record_result_metric_(options.should_record_result_metric) {}

SyncEventQueue& SyncEventResult::queue(std::string_view fs_adapter_id) const {
  return *context_->sync_event_queues[std::string(fs_adapter_id)];
}

void SyncEventResult::post_execution_action() {
  if (should_record_result_metric_) record_result_metric();
  if (!is_success_) {
    remember_sent_content();
    attempt_recovery();
  }
  if (new_event_state_.is(S::SUCCEEDED)) clean_up_after_success();
  try {
    update_last_sync_item_store();
  } catch (const InconsistentPair& error) {
    // The store pairs these items otherwise: its pairs of both are no longer to be trusted.
    QLOG_ERROR("The new states of ESN={} contradict the last-sync store; its pairs of both items are removed and the "
               "event fails: {}",
               sync_event_->seq_no(), error.what());
    last_sync_item_store_.remove_pairs_of(error.local_id(), error.quarn_id());
    failure_reason_ = R::UNEXPECTED_ERROR;
    is_success_ = false;
    establish_retry_conditions(S(S::FAILED), nullptr);
  } catch (const SQLiteError& error) {
    if (error.primary_code() != SQLITE_FULL) throw;
    // The store's disk is full, and its transaction was rolled back: the engine pauses until there
    // is room (the database said so), and the event runs again then. The change it made stays
    // where it is; running it again finds it done. This wait is not a failure of the event.
    QLOG_WARNING("The result of ESN={} could not be stored ({}); the event runs again once there is room",
                 sync_event_->seq_no(), error.what());
    failure_reason_ = R::QUOTA_EXCEEDED;
    is_success_ = false;
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time());
  }
  update_queue();
}

void SyncEventResult::remember_sent_content() {
  if (!sync_event_->is_create() || source_fs_adapter_id_ != local_adapter_id()) return;
  const auto stream = std::dynamic_pointer_cast<SyncContentStream>(fs_api_result_.content_stream());
  if (!stream || !stream->sha1() || sent_content_sha1(*sync_event_) == stream->sha1()) return;
  auto parameters = sync_event_->api_parameters()->clone();
  parameters->set(ItemStateField::CHECKSUM, FieldValue(*stream->sha1()));
  sync_event_->set_api_parameters(std::move(parameters));
}

bool SyncEventResult::source_item_is_paired() const {
  const auto& item_id = sync_event_->source_item_id();
  if (!item_id) return false;
  const auto opposite = last_sync_item_store_.get_opposite_item_state_by_item_id(source_fs_adapter_id_, *item_id);
  return opposite && !opposite->is_deleted().value_or(false);
}

std::shared_ptr<const SyncEventUpdatedFields> SyncEventResult::deleted_fields(const ItemState& state) {
  return state.copy_with_field_changes({{ItemStateField::IS_DELETED, FieldValue(true)}})
      ->get_sync_event_updated_fields(SyncEventType::DELETE);
}

std::optional<std::string> sent_content_sha1(const SyncEvent& sync_event) {
  if (!sync_event.is_create()) return std::nullopt;
  const FieldValue* value = sync_event.api_parameters()->get(ItemStateField::CHECKSUM).get();
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

void SyncEventResult::record_result_metric() const {
  AppMetric metric;
  metric.metric_type = "SYNC_EVENT_RESULT";
  metric.module = std::string(kModule);
  metric.extra_tags = {{"status", is_success_ ? "success" : "failure"},
                       {"failure_reason", std::string(failure_reason_)},
                       {"sync_event_type", std::string(sync_event_->sync_event_type())},
                       {"fs_adapter_name", failure_source_fs_name_.value_or(std::string())}};
  record_app_metric(metric);
}

void SyncEventResult::attempt_recovery() {
  SyncEvent& event = *sync_event_;
  if (event.retry_count() == 0) {
    event.set_retry_count_limit(config_.max_retry_count);
    event.set_retry_wait_time_total_limit(config_.max_retry_wait_time_in_seconds);
  }
  QLOG_DEBUG("Attempting recovery {} on ESN={}, failure {}", event.retry_count(), event.seq_no(), failure_reason_);
  recover();
  if (new_event_state_.is(S::UNPROCESSED_FOR_RETRY)) {
    if (is_recovery_limit_exhausted()) {
      QLOG_INFO("Recovery limit exhausted for ESN={}. retry count {}, total wait time: {}", event.seq_no(),
                event.retry_count(), event.retry_wait_time_total());
      new_event_state_ = S(S::FAILED);
      retry_condition_details_ = nullptr;
    } else {
      event.set_retry_count(event.retry_count() + 1);
    }
  }
  if (auto adjusted = adjusted_failure_reason()) {
    QLOG_INFO("Failure reason for ESN={} changing from {} to {}", event.seq_no(), failure_reason_, *adjusted);
    failure_reason_ = *adjusted;
  }
}

std::string SyncEventResult::item_name(const ItemState& state) {
  const auto& name = state.name();
  return name.has_value() ? name.value() : std::string();
}

bool SyncEventResult::base_limit_exhausted() const {
  return sync_event_->retry_count() >= sync_event_->retry_count_limit() ||
         sync_event_->retry_wait_time_total() >= sync_event_->retry_wait_time_total_limit();
}

bool SyncEventResult::is_recovery_limit_exhausted() { return base_limit_exhausted(); }

void SyncEventResult::establish_retry_conditions(const SyncEventState& new_sync_event_state,
                                                 std::shared_ptr<const RetryConditionDetails> retry_condition_details,
                                                 std::optional<std::string_view> recovery_failure_reason,
                                                 bool have_corrective_measures_been_applied) {
  new_event_state_ = new_sync_event_state;
  retry_condition_details_ = new_sync_event_state.is(S::UNPROCESSED_FOR_RETRY) ? std::move(retry_condition_details)
                                                                                : nullptr;
  if (recovery_failure_reason) recovery_failure_reason_ = recovery_failure_reason;
  if (have_corrective_measures_been_applied) {
    SyncEvent& event = *sync_event_;
    event.set_retry_count_limit(event.retry_count() + config_.max_retry_count);
    event.set_retry_wait_time_total_limit(event.retry_wait_time_total() + config_.max_retry_wait_time_in_seconds);
  }
}

std::shared_ptr<const RetryConditionDetails> SyncEventResult::get_retry_condition_with_wait_time(
    std::optional<double> wait_time) const {
  return std::make_shared<const RetryConditionDetails>(
      RetryCondition::WAIT_TIME,
      std::map<std::string, RetryConditionDetail>{{"wait_time", wait_time.value_or(config_.retry_wait_time)}});
}

std::shared_ptr<const RetryConditionDetails> SyncEventResult::retry_immediately() const {
  return std::make_shared<const RetryConditionDetails>(RetryCondition::IMMEDIATE);
}

Backoff SyncEventResult::make_backoff(const BackOffSpecs& specs) const {
  return Backoff(specs.delay_in_seconds, specs.backoff_multiplier, 0.0, std::nullopt, specs.max_delay_in_seconds, 1.0,
                 context_->random_source);
}

std::string SyncEventResult::get_item_conflict_name(SyncEvent& sync_event,
                                                    std::optional<std::string_view> conflict_suffix) {
  std::string suffix = sanitize_conflict_name_suffix(conflict_suffix.value_or(config_.name_suffix));
  if (suffix.empty()) suffix = std::string(kFallbackConflictSuffix);
  const int index = sync_event.conflict_name_retry_count().value_or(0);
  sync_event.set_conflict_name_retry_count(index + 1);
  const auto item_type = sync_event.new_source_item_state()->item_type().value_or(ItemType::FILE);
  return get_conflict_name(sync_event.item_base_name(), item_type, suffix, index);
}

void SyncEventResult::change_name_for_sync_event(SyncEvent& sync_event, const std::string& target_item_name,
                                                 const std::optional<std::string>& source_item_name) {
  auto parameters = sync_event.api_parameters()->clone();
  parameters->set(ItemStateField::NAME, FieldValue(target_item_name));
  sync_event.set_api_parameters(std::move(parameters));
  if (source_item_name) {
    if (const auto& fields = sync_event.source_item_updated_fields()) {
      auto renamed = fields->clone();
      renamed->set(ItemStateField::NAME, FieldValue(*source_item_name));
      sync_event.set_source_item_updated_fields(std::move(renamed));
      source_item_updated_fields_ = sync_event.source_item_updated_fields();
    }
    sync_event.set_new_source_item_state(
        sync_event.new_source_item_state()->copy_with_field_changes({{ItemStateField::NAME, FieldValue(*source_item_name)}}));
  }
}

void SyncEventResult::ignore_sync_event() {
  const auto& item_id = sync_event_->source_item_id();
  std::shared_ptr<const ItemState> target_state;
  if (item_id) target_state = last_sync_item_store_.get_opposite_item_state_by_item_id(source_fs_adapter_id_, *item_id);
  if (target_state) {
    if (sync_event_->sync_event_type() == SyncEventType::EDIT && target_state->item_type() == ItemType::FOLDER) {
      // An edit can only be counted as done on a file; a folder on the other side is no answer
      // this engine can reconcile, so the event becomes a problem item instead of an assertion.
      QLOG_ERROR("The target of edit ESN={} is a folder; failing the event", sync_event_->seq_no());
      failure_reason_ = R::UNEXPECTED_ERROR;
      establish_retry_conditions(S(S::FAILED), nullptr);
      return;
    }
    target_item_updated_fields_ = ignored_sync_result_updated_fields(*sync_event_, target_state, last_sync_item_store_);
    should_update_lsis_ = true;
  }
  establish_retry_conditions(S(S::SUCCEEDED), nullptr);
}

void SyncEventResult::ignore_sync_event_skip_lsis_update() {
  should_update_lsis_ = false;
  establish_retry_conditions(S(S::SUCCEEDED), nullptr);
}

void SyncEventResult::send_conflict_fs_change_notification(const std::string& old_name, const std::string& new_name,
                                                           std::string_view resolution_action,
                                                           bool reusing_previous_instance) {
  NotificationCenter::get_shared_instance().notify(ConflictFSChangeNotification(old_name, new_name, resolution_action));
  AppMetric metric;
  metric.metric_type = "SYNC_EVENT_CONFLICT";
  metric.module = std::string(kModule);
  metric.extra_tags = {{"type", std::string(failure_reason_)},
                       {"reusing_previous", reusing_previous_instance ? "True" : "False"}};
  record_app_metric(metric);
}

std::pair<FSAPIResult, std::optional<std::string>> SyncEventResult::create_copy_on_source_fs() {
  SyncEvent& event = *sync_event_;
  const std::string new_name = get_item_conflict_name(event);
  const auto& state = event.new_source_item_state();
  const auto parent_id = state->parent_item_id();
  const auto item_id = state->item_id();
  SyncSideMonitor& side = monitor(source_fs_adapter_id_);
  std::string source_path;
  std::string parent_path;
  try {
    quarn_assert(item_id.has_value() && parent_id.has_value(), "A conflict copy needs the item and its parent");
    source_path = side.get_path_for_item_id(*item_id);
    parent_path = side.get_path_for_item_id(*parent_id);
  } catch (const ItemDoesNotExist& error) {
    QLOG_WARNING("Cannot create a local copy for {} and parent {} because {}", event, parent_id ? quarn::to_string(*parent_id) : "None",
                 error.what());
    return {FSAPIResult(false, R::ITEM_DELETED), std::nullopt};
  } catch (const logical_item_shadow::PathNotFound& error) {
    QLOG_WARNING("Cannot create a local copy for {} and parent {} because {}", event, parent_id ? quarn::to_string(*parent_id) : "None",
                 error.what());
    return {FSAPIResult(false, R::ITEM_DELETED), std::nullopt};
  }
  const std::string destination_path = join_relative(parent_path, new_name);
  const auto source_native = side.native_id_for_item_id(*item_id);
  const auto parent_native = side.native_id_for_item_id(*parent_id);
  const auto* source_local = source_native ? std::get_if<LocalNativeID>(&*source_native) : nullptr;
  const auto* parent_local = parent_native ? std::get_if<LocalNativeID>(&*parent_native) : nullptr;
  if (source_local == nullptr || parent_local == nullptr) {
    QLOG_WARNING("Cannot create a local copy for {}: no stored native id", event);
    return {FSAPIResult(false, R::ITEM_DELETED), std::nullopt};
  }
  const LocalOSFS& local_fs = *context_->local_os_fs;
  const std::string root = local_fs.root_sys_path();
  const std::string destination_sys_path = local_fs.path_to_sys_path(destination_path);
  if (!is_below_root(root, destination_sys_path)) {
    QLOG_ERROR("Refusing a conflict copy outside the sync root: {}", destination_sys_path);
    return {FSAPIResult(false, R::ITEM_NAME_NOT_VALID), std::nullopt};
  }

  const auto previous = get_path_of_the_previous_conflict_copy_with_the_same_contents(
      destination_path, source_path, *source_local, root, local_path_probe());
  if (previous) {
    QLOG_INFO("a new conflict copy at {} is not necessary", destination_path);
    send_conflict_fs_change_notification(item_name(*state), *previous, ResolutionAction::COPY, true);
    return {FSAPIResult(true), previous};
  }

  QLOG_INFO("create_copy_on_source_fs: {} to {}", source_path, destination_path);
  const std::string source_sys_path = local_fs.path_to_sys_path(source_path);
  const std::string parent_sys_path = local_fs.path_to_sys_path(parent_path);
  FSAPIResult copied = parse_item_access_exceptions("create_copy_on_source_fs", std::nullopt, [&] {
    NativeIDValidator(local_fs.extended_api())
        .validate(source_sys_path, *source_local, parent_sys_path, *parent_local, SyncEventType::MOVE,
                  [&] { local_fs.extended_api().copy(*source_local, source_path, destination_path); });
    return FSAPIResult(true);
  });
  if (copied.succeeded()) send_conflict_fs_change_notification(item_name(*state), new_name, ResolutionAction::COPY);
  return {std::move(copied), destination_path};
}

void SyncEventResult::clean_up_after_success() {
  if (sync_event_->sync_event_type() != SyncEventType::DELETE || !target_item_updated_fields_) return;
  const FieldSlot& target_id = target_item_updated_fields_->item_id();
  if (!target_id.has_value()) return;
  const ItemID item_id = from_field_value<ItemID>(ItemStateField::ITEM_ID, target_id.value());
  QLOG_DEBUG("Performing clean up on SyncEvent that was deleted successfully, target item id {}", quarn::to_string(item_id));
  queue(target_fs_adapter_id_).retry_failed_sync_events(item_id);
}

void SyncEventResult::update_last_sync_item_store() {
  if (!should_update_lsis_) return;
  if (sync_event_->is_top_level_delete()) {
    for (const ItemID& item_id : sync_event_->items_to_delete_for_top_level_delete().value_or(std::set<ItemID>{})) {
      const ItemStatePair states = last_sync_item_store_.get_both_item_states_by_item_id(source_fs_adapter_id_, item_id);
      const auto& source_state = states[source_fs_adapter_id_];
      const auto& target_state = states[target_fs_adapter_id_];
      if (!source_state || !target_state) continue;
      last_sync_item_store_.persist_updated_item_states(UpdatedFieldsPair(
          {source_fs_adapter_id_, deleted_fields(*source_state)}, {target_fs_adapter_id_, deleted_fields(*target_state)}));
    }
    return;
  }
  if (!source_item_updated_fields_ || !target_item_updated_fields_) {
    QLOG_WARNING("No updated fields to store for ESN={} (source {}, target {})", sync_event_->seq_no(),
                 source_item_updated_fields_ != nullptr, target_item_updated_fields_ != nullptr);
    return;
  }
  last_sync_item_store_.persist_updated_item_states(UpdatedFieldsPair(
      {source_fs_adapter_id_, source_item_updated_fields_}, {target_fs_adapter_id_, target_item_updated_fields_}));
}

void SyncEventResult::update_queue() {
  std::optional<std::string_view> reason;
  if (failure_reason_ != R::NONE) reason = failure_reason_;
  queue(source_fs_adapter_id_)
      .update_sync_event(sync_event_, new_event_state_, retry_condition_details_, reason, failure_source_fs_name_,
                         error_info_);
}

std::string SyncEventResult::to_string() const {
  std::string text = fmt::format("{}: {}", class_name(), is_success_ ? "SUCCESS" : "FAILED");
  if (failure_reason_ != R::NONE) text += fmt::format(" {}", failure_reason_);
  if (error_info_) text += fmt::format(" Error info=[{}]", error_info_to_string(*error_info_));
  return text;
}

// ---- The result classes without conflict handling.

namespace {

#define QUARN_RESULT_CLASS_NAME(Name) \
  static constexpr std::string_view kClassName = #Name; \
  std::string_view class_name() const override { return kClassName; }

class DefaultSyncEventResult final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(DefaultSyncEventResult)
};

// Retries at once within the budget.
class ImmediateRetryResult : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;

 protected:
  void recover() override { establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately()); }
};

class AuthenticationError final : public ImmediateRetryResult {
 public:
  using ImmediateRetryResult::ImmediateRetryResult;
  QUARN_RESULT_CLASS_NAME(AuthenticationError)
};

class CommunicationError final : public ImmediateRetryResult {
 public:
  using ImmediateRetryResult::ImmediateRetryResult;
  QUARN_RESULT_CLASS_NAME(CommunicationError)
};

class TransientFailure final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(TransientFailure)

 protected:
  void recover() override {
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time());
  }
};

class ItemNotFoundFailure final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(ItemNotFoundFailure)

 protected:
  void recover() override {
    auto backoff = std::make_shared<Backoff>(1.0, 1.085, config_.retry_wait_time, 60.0, std::nullopt, 0.1,
                                             context_->random_source);
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY),
                               std::make_shared<const RetryConditionDetails>(
                                   RetryCondition::RATE_LIMIT,
                                   std::map<std::string, RetryConditionDetail>{{"backoff", backoff}}));
  }

  bool is_recovery_limit_exhausted() override {
    const bool source_local = source_fs_adapter_id_ == local_adapter_id();
    const bool target_local = target_fs_adapter_id_ == local_adapter_id();
    const bool from_local = (failure_reason_ == R::OPPOSITE_ITEM_NOT_FOUND && source_local) ||
                            (failure_reason_ == R::ITEM_NOT_FOUND && target_local);
    if (from_local) return !monitor(local_adapter_id()).has_work() && base_limit_exhausted();
    QLOG_ERROR("Item not found failure {:>} issued by Quarn FS", failure_reason_);
    return base_limit_exhausted();
  }
};

class RateLimit final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(RateLimit)

 protected:
  void recover() override {
    auto backoff = std::make_shared<Backoff>(make_backoff(config_.sync_event_rate_limit));
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY),
                               std::make_shared<const RetryConditionDetails>(
                                   RetryCondition::RATE_LIMIT,
                                   std::map<std::string, RetryConditionDetail>{{"backoff", backoff}}));
  }
  bool is_recovery_limit_exhausted() override {
    return sync_event_->retry_wait_time_total() >= config_.max_retry_wait_time_in_seconds;
  }
};

class RetryAfter final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(RetryAfter)

 protected:
  void recover() override {
    const auto* details = error_info_ ? std::get_if<ErrorDetails>(&*error_info_) : nullptr;
    const auto found = details ? details->find("retry-after") : ErrorDetails::const_iterator{};
    if (details == nullptr || found == details->end() || !std::holds_alternative<UtcTime>(found->second)) {
      QLOG_WARNING("A RETRY_AFTER failure of ESN={} without its retry-after time", sync_event_->seq_no());
      return;
    }
    const UtcTime now = context_->utc_now ? context_->utc_now()
                                          : std::chrono::time_point_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now());
    const double delay = std::chrono::duration<double>(std::get<UtcTime>(found->second) - now).count();
    if (delay <= 0)
      establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately());
    else if (delay <= config_.max_retry_after_wait_time)
      establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time(delay));
  }
};

class UserConsentRequired final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(UserConsentRequired)

 protected:
  void recover() override {
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time(config_.poll_wait_time));
  }
  bool is_recovery_limit_exhausted() override { return false; }
};

class PermissionErrorHandler final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(PermissionErrorHandler)

 protected:
  void recover() override {
    if (is_winning_side(source_fs_adapter_id_))
      establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time());
  }
};

// One side lost a folder that the other side keeps for items it never synced. A collaborator
// trashed a folder on the service while files the user edited or added in it were not uploaded
// yet, and the folder's delete in the sync folder took only what was as last synced; or the user
// deleted a folder in the sync folder while a collaborator added a file below it, and the service
// kept the folders above that file. Rather than leave both sides apart, the kept items go to the
// side that lost them again: a kept folder is made again there (a new folder of its name in its
// parent's pair, that parent first when it went too) and paired with the kept one, and an edited
// file whose item the service no longer holds goes up as a new file. The events that failed while
// the folder had no pair go again; the deletes of the old items find nothing left to do.
class KeptItemsMadeAgain : public SyncEventResult {
 protected:
  using SyncEventResult::SyncEventResult;

  // Makes the folder `kept_folder` of the other side again on side `side`; none on success, else
  // the reason.
  std::optional<std::string_view> make_folder_again(const std::string& side, const ItemID& kept_folder,
                                                    int depth = 0) {
    const std::string& kept_side = context_->fs_sync_apis.opposite_key(side);
    const auto folder = last_sync_item_store_.get_item_state_by_item_id(kept_side, kept_folder);
    if (!folder || folder->item_type() != ItemType::FOLDER || !folder->parent_item_id() ||
        !monitor(kept_side).native_id_for_item_id(kept_folder)) {
      return R::PARENT_ITEM_DELETED;
    }
    const ItemID kept_parent = *folder->parent_item_id();
    const auto old_pair = last_sync_item_store_.get_opposite_item_state_by_item_id(kept_side, kept_folder);
    // The user's own delete of the folder in the sync folder goes to the service first: it takes
    // there what it carries, and its answer makes the folder again here when the service keeps it.
    if (side == local_adapter_id() && old_pair && old_pair->item_id() && delete_pending_locally(*old_pair->item_id()))
      return R::PARENT_ITEM_DELETED;
    FSAPIResult made = create_folder_in_pair_of(side, kept_parent, *folder);
    if (made.failure_reason() == R::PARENT_ITEM_DELETED && depth < kMaxFoldersMadeAgain &&
        !make_folder_again(side, kept_parent, depth + 1).has_value()) {
      made = create_folder_in_pair_of(side, kept_parent, *folder);
    }
    const std::string side_name = get_upper_adapter_name(side);
    if (!made.succeeded() || !made.target_item_updated_fields()) {
      QLOG_INFO("The folder {} could not be made again on {}: {}", item_name(*folder), side_name, made.failure_reason());
      return made.succeeded() ? R::UNEXPECTED_ERROR : made.failure_reason();
    }
    QLOG_INFO("{} no longer holds the folder {}, which the other side keeps for items never synced; it is made again "
              "on {} to take them",
              side_name, item_name(*folder), side_name);
    const auto kept = folder->copy_with_field_changes({{ItemStateField::IS_DELETED, FieldValue(false)}});
    last_sync_item_store_.persist_updated_item_states(
        UpdatedFieldsPair({kept_side, std::shared_ptr<const SyncEventUpdatedFields>(
                                          kept->get_sync_event_updated_fields(SyncEventType::CREATE))},
                          {side, made.target_item_updated_fields()}),
        true);
    queue(kept_side).retry_failed_sync_events(items_failed_in_folder(queue(kept_side), kept_folder));
    if (old_pair && old_pair->item_id()) {
      std::set<ItemID> left_behind = items_failed_in_folder(queue(side), *old_pair->item_id());
      left_behind.insert(*old_pair->item_id());
      queue(side).retry_failed_sync_events(std::move(left_behind));
    }
    return std::nullopt;
  }

  // Whether the local queue holds another event that deletes the local item (or, with
  // `or_a_folder_above`, one of the folders above it).
  bool delete_pending_locally(const ItemID& local_item, bool or_a_folder_above = false) {
    const SyncEvent* const current = sync_event_.get();
    ItemID item = local_item;
    for (int depth = 0; depth <= kMaxFoldersMadeAgain; ++depth) {
      const auto state = last_sync_item_store_.get_item_state_by_item_id(local_adapter_id(), item);
      if (!state || !state->parent_item_id()) return false;
      const ItemID parent = *state->parent_item_id();
      if (queue(local_adapter_id()).find_event_in_folder(parent, [&](const SyncEvent& event) {
            return &event != current && event.is_delete() && event.source_item_id() == item;
          })) {
        return true;
      }
      if (!or_a_folder_above) return false;
      item = parent;
    }
    return false;
  }

  // The local file of this EDIT, whose item the service no longer holds, goes up as a new file: its
  // old pair is forgotten, and a CREATE of it follows this event, which is done.
  bool upload_edited_file_as_new() {
    const std::string& local = local_adapter_id();
    const std::string& cloud = context_->fs_adapter_ids.second;
    const auto& edited = sync_event_->new_source_item_state();
    const auto& item_id = sync_event_->source_item_id();
    if (!item_id || edited->item_type() != ItemType::FILE || !edited->parent_item_id() ||
        !monitor(local).native_id_for_item_id(*item_id)) {
      return false;
    }
    std::set<ItemID> left_behind;
    const ItemStatePair states = last_sync_item_store_.get_both_item_states_by_item_id(local, *item_id);
    if (const auto& local_state = states[local], &old_file = states[cloud]; local_state && old_file) {
      if (old_file->item_id()) left_behind.insert(*old_file->item_id());
      if (old_file->parent_item_id()) left_behind.insert(*old_file->parent_item_id());
      last_sync_item_store_.persist_updated_item_states(
          UpdatedFieldsPair({local, deleted_fields(*local_state)}, {cloud, deleted_fields(*old_file)}));
      last_sync_item_store_.clear_item_mapping_if_deleted(local, *item_id);
    }
    QLOG_INFO("The service no longer holds {}, which the user edited; ESN={} is done and the file goes up as a new file",
              item_name(*edited), sync_event_->seq_no());
    queue(local).add_sync_event(SyncEvent::create(local, SyncEventType::CREATE, edited,
                                                  SyncEvent::Options{.tracking_number = sync_event_->tracking_number()}));
    ignore_sync_event_skip_lsis_update();
    // The service's delete of the old file (and of its folder, which waited for it) finds no pair now.
    queue(cloud).retry_failed_sync_events(std::move(left_behind));
    return true;
  }

 private:
  // Folders above a kept one that may be made again with it.
  static constexpr int kMaxFoldersMadeAgain = 64;

  // A folder of the name of `folder` on `side`, in the pair of the other side's `kept_parent`.
  FSAPIResult create_folder_in_pair_of(const std::string& side, const ItemID& kept_parent, const ItemState& folder) {
    const std::string& kept_side = context_->fs_sync_apis.opposite_key(side);
    const auto parent = last_sync_item_store_.get_opposite_item_state_by_item_id(kept_side, kept_parent);
    if (!parent || !parent->item_id() || parent->is_deleted().value_or(false))
      return FSAPIResult(false, R::PARENT_ITEM_DELETED);
    return context_->fs_sync_apis[side]->create_item(CreateItemArguments{
        .name = item_name(folder), .item_type = ItemType::FOLDER, .parent_item_id = *parent->item_id()});
  }
};

class ItemDeleted final : public KeptItemsMadeAgain {
 public:
  using KeptItemsMadeAgain::KeptItemsMadeAgain;
  QUARN_RESULT_CLASS_NAME(ItemDeleted)

 protected:
  void recover() override {
    if (sync_event_->is_create()) {
      // The item was never made on the target side, so what is gone is its parent there. This is
      // the service's or the disk's answer, not a fault of this program: a problem item, not an
      // assertion (a restored event would otherwise fail the same way at every start).
      QLOG_ERROR("Not yet created item can't be already deleted on target fs. ESN={}", sync_event_->seq_no());
      create_met_item_deleted_ = true;
      return;
    }
    if (sync_event_->sync_event_type() == SyncEventType::EDIT && source_fs_adapter_id_ == local_adapter_id()) {
      if (upload_edited_file_as_new()) return;
      QLOG_INFO("A failed local edit (ITEM_DELETED). This will be a problem item. ESN={}", sync_event_->seq_no());
      return;
    }
    ignore_sync_event();
  }
  std::optional<std::string_view> adjusted_failure_reason() override {
    if (create_met_item_deleted_) return R::PARENT_ITEM_DELETED;
    return std::nullopt;
  }

 private:
  bool create_met_item_deleted_ = false;
};

class PalisorBlocked final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(PalisorBlocked)

 protected:
  void recover() override {
    if (sync_event_->is_create()) return;
    monitor(context_->fs_adapter_ids.second).start_palisor_change_failure_recovery(sync_event_->old_native_id());
    ignore_sync_event_skip_lsis_update();
  }
};

#define QUARN_FAILED_RESULT_CLASS(Name)              \
  class Name final : public SyncEventResult {        \
   public:                                           \
    using SyncEventResult::SyncEventResult;          \
    QUARN_RESULT_CLASS_NAME(Name)                    \
  };

// The source item is gone. A file the service reported and no longer holds leaves nothing to
// bring down (the service's report of its delete may never reach a side that has forgotten it):
// that CREATE is done. A local file's CREATE whose earlier try sent its content may have made the
// file on the service all the same (its answer lost): the service's report of that file pairs it
// with this item (the executor does so for the report's CREATE), and the user's delete of the
// local file, queued behind this event, then deletes it there too. So such a CREATE waits a little
// for that report before it fails (and is discarded with the delete); once paired, it is done.
class OppositeItemDeleted final : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;
  QUARN_RESULT_CLASS_NAME(OppositeItemDeleted)

 protected:
  void recover() override {
    if (!sync_event_->is_create()) return;
    if (is_winning_side(source_fs_adapter_id_)) {
      QLOG_INFO("ESN={}: the service no longer holds the file; nothing is left to create", sync_event_->seq_no());
      ignore_sync_event_skip_lsis_update();
      return;
    }
    if (source_item_is_paired()) {
      QLOG_INFO("ESN={} is paired with the service's copy of its content already; its create is done",
                sync_event_->seq_no());
      ignore_sync_event_skip_lsis_update();
      return;
    }
    if (!sent_content_sha1(*sync_event_)) return;
    QLOG_INFO("ESN={} sent its content before its file went; waiting for the service's report of that upload",
              sync_event_->seq_no());
    waiting_for_the_services_report_ = true;
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time());
  }
  // The report may still be on its way while the cloud side has work (a busy or a slow feed).
  bool is_recovery_limit_exhausted() override {
    if (!waiting_for_the_services_report_) return base_limit_exhausted();
    const std::string& cloud = context_->fs_adapter_ids.second;
    return !monitor(cloud).has_work() && !queue(cloud).has_work() && base_limit_exhausted();
  }

 private:
  bool waiting_for_the_services_report_ = false;
};

// A CREATE into a folder that the target side no longer holds while the source side keeps it: a
// local CREATE whose folder's pair the service answered is gone, or a CREATE from the service into
// a folder whose pair in the sync folder went with a delete the service answered by keeping the
// folder. The folder is made again on the target side and the CREATE goes again at once. While
// another result is making it (its name is taken), or while the user's delete of the folder in the
// sync folder still waits for the service's answer, the CREATE waits a little and goes again.
class ParentItemDeleted final : public KeptItemsMadeAgain {
 public:
  using KeptItemsMadeAgain::KeptItemsMadeAgain;
  QUARN_RESULT_CLASS_NAME(ParentItemDeleted)

 protected:
  void recover() override {
    const auto& parent = sync_event_->parent_item_id();
    if (!sync_event_->is_create() || !parent) return;
    const auto lost = last_sync_item_store_.get_opposite_item_state_by_item_id(source_fs_adapter_id_, *parent);
    // Locally, only a folder whose pair went (never one the user's own delete has yet to settle);
    // on the service, the pair that the executor found and that the service answered is gone.
    const bool lost_locally = !lost || lost->is_deleted().value_or(false);
    if (source_fs_adapter_id_ != local_adapter_id() && !lost_locally) {
      // The folder is still paired. While the user's delete of it (or of a folder above it) is on
      // its way to the service, whose answer settles where the file goes, the CREATE waits a
      // little and goes again.
      if (lost->item_id() && delete_pending_locally(*lost->item_id(), true))
        establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time());
      return;
    }
    if (source_fs_adapter_id_ == local_adapter_id() && !lost) return;
    const std::optional<std::string_view> failure = make_folder_again(target_fs_adapter_id_, *parent);
    if (!failure) {
      establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately(), std::nullopt, true);
    } else if (*failure == R::ITEM_NAME_IN_USE) {
      establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time(), *failure);
    }
  }
};

// A folder the user deleted in the sync folder, whose delete the service answered by keeping it:
// it holds items this client never synced (a collaborator's new file, say), and only the synced
// ones went. The folder is made again in the sync folder and paired with the service's, so that
// what the service kept comes down (a subfolder it kept is made again once what comes down asks
// for it); the delete is settled. When the folder cannot be made (the user made another item of
// its name meanwhile), the delete stays a problem item.
class FolderNotEmpty final : public KeptItemsMadeAgain {
 public:
  using KeptItemsMadeAgain::KeptItemsMadeAgain;
  QUARN_RESULT_CLASS_NAME(FolderNotEmpty)

 protected:
  void recover() override {
    const std::string& local = local_adapter_id();
    const std::string& cloud = context_->fs_adapter_ids.second;
    const auto& deleted = sync_event_->new_source_item_state();
    const auto& item_id = sync_event_->source_item_id();
    if (!sync_event_->is_delete() || source_fs_adapter_id_ != local || !item_id ||
        deleted->item_type() != ItemType::FOLDER) {
      return;
    }
    const auto kept = last_sync_item_store_.get_opposite_item_state_by_item_id(local, *item_id);
    if (!kept || !kept->item_id()) return;
    const auto local_parent = deleted->parent_item_id();
    if (kept->is_deleted().value_or(false) || (local_parent && delete_pending_locally(*local_parent))) {
      // The user deleted the folder above too, and that delete carries this one: its answer makes
      // the folders the service kept again. What this delete took is settled now.
      QLOG_INFO("The service kept the folder {}; the delete of the folder above it settles it", item_name(*deleted));
      forget_synced_items();
      ignore_sync_event_skip_lsis_update();
      return;
    }
    // The service's folders that went with the delete in the sync folder: those it kept take their
    // failed events again (and are made again here when such an event asks for them).
    std::set<ItemID> waiting;
    for (const ItemID& item : sync_event_->items_to_delete_for_top_level_delete().value_or(std::set<ItemID>{})) {
      const auto pair = last_sync_item_store_.get_opposite_item_state_by_item_id(local, item);
      if (pair && pair->item_id() && pair->item_type() == ItemType::FOLDER && !(*pair->item_id() == *kept->item_id()))
        waiting.merge(items_failed_in_folder(queue(cloud), *pair->item_id()));
    }
    if (make_folder_again(local, *kept->item_id())) return;
    forget_synced_items();
    ignore_sync_event_skip_lsis_update();
    queue(cloud).retry_failed_sync_events(std::move(waiting));
  }

 private:
  // The synced items that went on the service are recorded as deleted on both sides (the deleted
  // local folder's pair went when the service's folder was paired anew).
  void forget_synced_items() {
    for (const ItemID& item : sync_event_->items_to_delete_for_top_level_delete().value_or(std::set<ItemID>{})) {
      const ItemStatePair states = last_sync_item_store_.get_both_item_states_by_item_id(source_fs_adapter_id_, item);
      const auto& source_state = states[source_fs_adapter_id_];
      const auto& target_state = states[target_fs_adapter_id_];
      if (!source_state || !target_state) continue;
      last_sync_item_store_.persist_updated_item_states(
          UpdatedFieldsPair({source_fs_adapter_id_, deleted_fields(*source_state)},
                            {target_fs_adapter_id_, deleted_fields(*target_state)}));
    }
  }
};

QUARN_FAILED_RESULT_CLASS(CannotMakeCollaboratedSubFolderPrivate)

}  // namespace

const SyncEventResultFamily& sync_event_result_family() {
  static const SyncEventResultFamily family = [] {
    SyncEventResultFamily made;
    made.register_class<DefaultSyncEventResult>(
        R::NONE, R::FORBIDDEN_BY_UNKNOWN_POLICY, R::ITEM_NAME_NOT_VALID, R::ITEM_NAME_TOO_LONG,
        R::ITEM_LOCKED_AGAINST_DOWNLOADS, R::ITEM_TOO_LARGE, R::NOT_IMPLEMENTED, R::QUOTA_EXCEEDED,
        R::PARENT_ITEM_UNSYNCED, R::UNEXPECTED_ERROR, R::TERMS_OF_SERVICE_REQUIRED, R::SYNC_TEMP_FOLDER_CREATE_FAILURE,
        R::PACKAGE_DOWNLOAD_DISABLED, R::LEGACY_PACKAGE_DOWNLOAD_DISABLED, R::POSTPONE_ON_MIGRATION,
        R::TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED, R::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED,
        R::ACCESS_EXCEPTION_EKM, R::DEPENDENCY_FAILED);
    made.register_class<AuthenticationError>(R::AUTHENTICATION_ERROR);
    made.register_class<CommunicationError>(R::COMMUNICATION_ERROR);
    made.register_class<TransientFailure>(R::TRANSIENT_ERROR, R::BAD_REQUEST_ERROR, R::BAD_DIGEST);
    made.register_class<ItemNotFoundFailure>(R::ITEM_NOT_FOUND, R::OPPOSITE_ITEM_NOT_FOUND);
    made.register_class<RateLimit>(R::RATE_LIMIT);
    made.register_class<RetryAfter>(R::RETRY_AFTER);
    made.register_class<UserConsentRequired>(R::USER_CONSENT_REQUIRED);
    made.register_class<PermissionErrorHandler>(R::PERMISSION_ERROR, R::ITEM_LOCKED);
    made.register_class<ItemDeleted>(R::ITEM_DELETED);
    made.register_class<PalisorBlocked>(R::FORBIDDEN_BY_PALISOR_POLICY);
    made.register_class<OppositeItemDeleted>(R::OPPOSITE_ITEM_DELETED);
    made.register_class<ParentItemDeleted>(R::PARENT_ITEM_DELETED);
    made.register_class<FolderNotEmpty>(R::FOLDER_NOT_EMPTY);
    made.register_class<CannotMakeCollaboratedSubFolderPrivate>(R::CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE);
    made.register_class<NameInUse>(R::ITEM_NAME_IN_USE);
    made.register_class<VersionMismatch>(R::VERSION_MISMATCH);
    return made;
  }();
  return family;
}

SyncEventResultFactory::SyncEventResultFactory(std::shared_ptr<const SyncEventResultContext> context)
    : context_(std::move(context)) {
  quarn_assert(context_ != nullptr && context_->last_sync_item_store != nullptr, "The result factory needs its context");
}

std::unique_ptr<SyncEventResult> SyncEventResultFactory::create(std::shared_ptr<SyncEvent> sync_event,
                                                                const FSAPIResult& fs_api_result,
                                                                SyncEventResultOptions options) const {
  return sync_event_result_family().create(std::move(sync_event), fs_api_result, context_, options);
}

}  // namespace quarn
