/*
 * Carries out the sync engine's creates, edits, deletes, moves and downloads against the cloud
 * service and translates the answers into FSAPIResult values. A change runs inside `guarded`,
 * which turns unusable answers into failures, and announces its item keys as in progress; a
 * successful answer is then recorded on the executor transaction, a failed one cancels the keys.
 * Folder deletes go to the remover that the derived constructors install. Downloads run through a
 * content stream that calls back fetch_streamable_object, where one derived class opens the real
 * body and the other supplies a stream that refuses reads.
 */
#include "sync/fs_sync_api/quarn_fs_sync_api.h"

#include <charconv>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/core/sync_event_updated_fields.h"
#include "sync/core/sync_failure_reason.h"
#include "util/app_metric_sink.h"
#include "util/log_utils.h"
#include "util/time_utils.h"

namespace quarn {

namespace {

using R = SyncFailureReason;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// These are the members streamable_object_from reads. It rejects an item without is_package, sha1
// or size, and needs sequence_id when sha1 is null, so the list and those checks must change
// together.
const FieldList kDownloadFields = {"content_modified_at", "content_created_at", "is_package", "sha1", "size",
                                   "sequence_id"};

// The reference points into `item_id`, so the argument must outlive its use. An id of another side
// is a programming error, not a failure result.
const QuarnItemID& cloud_id(const ItemID& item_id) {
  const auto* id = std::get_if<QuarnItemID>(&item_id);
  quarn_assert(id != nullptr, "The cloud side takes cloud item ids only");
  return *id;
}

bool is_folder(const QuarnItemID& item_id) { return item_id.native_item_type == item_type_value(ItemType::FOLDER); }
bool is_file(const QuarnItemID& item_id) { return item_id.native_item_type == item_type_value(ItemType::FILE); }

std::string id_text(const QuarnItemID& item_id) { return fmt::format("{}", ItemID(item_id)); }

// The If-Match value for a version the engine last synced: none for a pseudo checksum, which the
// service never held.
std::optional<std::string> version_precondition(const std::shared_ptr<const ItemState>& old_item_state) {
  if (!old_item_state) return std::nullopt;
  const std::optional<std::string>& checksum = old_item_state->checksum();
  if (!checksum || checksum->empty() || QuarnNativeStateBuilder::is_pseudo_sha1_from_sequence_id(checksum)) {
    return std::nullopt;
  }
  return checksum;
}

// The service's error information as the engine's failure details: "retry-after" as a time,
// numbers and texts as they are, anything else as its JSON text.
std::optional<ErrorInfo> error_info_of(const json& info) {
  if (!info.is_object()) return std::nullopt;
  ErrorDetails details;
  for (const auto& [key, value] : info.items()) {
    // A text on which parse_to_timestamp throws falls through to the branches below and is kept as
    // it is. A number such as 30 is not read as a time and stays the integer 30.
    if (key == "retry-after" && value.is_string()) {
      try {
        details[key] = UtcTime(std::chrono::seconds(parse_to_timestamp(value.get<std::string>())));
        continue;
      } catch (const std::exception&) {
        // kept as text below
      }
    }
    // Integers are tested first because is_number is true for them as well and would turn 5 into
    // 5.0. In the last branch true becomes "true" and [1,2] becomes "[1,2]".
    if (value.is_number_integer()) {
      details[key] = value.get<std::int64_t>();
    } else if (value.is_number()) {
      details[key] = value.get<double>();
    } else if (value.is_string()) {
      details[key] = value.get<std::string>();
    } else {
      details[key] = value.dump();
    }
  }
  return details;
}

// "a.tar.gz" gives "gz" and ".profile" gives "profile", while "README" and "notes." both give an
// empty text.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Records two metrics for each attempt and two more when failure_reason is NONE. Times are rounded
// to milliseconds, so 1.23456 becomes "1.235".
void record_upload_metrics(const std::string& name, const SyncContentStream& stream, std::string_view failure_reason,
                           double upload_time, const std::optional<int>& source_port) {
  const std::int64_t size = stream.transferred_content_size();
  const std::string extension = extension_of(name);
  const std::string time_text = fmt::format("{:.3f}", upload_time);
  AppMetric attempt;
  attempt.metric_type = "UPLOAD_ATTEMPT";
  attempt.module = std::string(QuarnFSSyncAPI::kMetricModule);
  attempt.extra_tags = {{"extension", extension},
                        {"failure_reason", std::string(failure_reason)},
                        {"size", std::to_string(size)},
                        {"is_package", stream.streamable_object_result() &&
                                               stream.streamable_object_result()->is_package
                                           ? "True"
                                           : "False"},
                        {"upload_time", time_text}};
  if (source_port) attempt.extra_tags["source_port"] = std::to_string(*source_port);
  record_app_metric(attempt);
  AppMetric bytes;
  bytes.metric_type = "UPLOAD_ATTEMPT_BYTES";
  bytes.module = attempt.module;
  bytes.count = size;
  record_app_metric(bytes);
  if (failure_reason != R::NONE) return;
  AppMetric success;
  success.metric_type = "UPLOAD_SUCCESS";
  success.module = attempt.module;
  // The attempt carries the exact size, the success a size bucket. The size is raised to at least
  // 0 before the cast, because -1 as an unsigned number would be huge.
  success.extra_tags = {{"extension", extension},
                        {"upload_time", time_text},
                        {"size", get_file_size_bucket(static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)))}};
  record_app_metric(success);
  AppMetric success_bytes;
  success_bytes.metric_type = "UPLOAD_SUCCESS_BYTES";
  success_bytes.module = attempt.module;
  success_bytes.count = size;
  record_app_metric(success_bytes);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both callers run stream->start() first; keep that order, since checksum and length are read from
// the stream here.
UploadContent upload_content_of(const std::shared_ptr<SyncContentStream>& stream) {
  return UploadContent{.stream = stream, .sha1 = stream->sha1(), .length = stream->expected_content_length()};
}

std::optional<double> as_seconds(const std::optional<std::int64_t>& time) {
  if (!time) return std::nullopt;
  return static_cast<double>(*time);
}

const QuarnItemState& no_item_state() {
  static const QuarnItemState kEmpty;
  return kEmpty;
}

// The text of an item's member, or none.
std::optional<std::string> text_member(const json& item, const char* key) {
  // The key is checked before it is read because operator[] on a const json object must not be
  // given a missing key. A null or a number gives none as well.
  if (!item.is_object() || !item.contains(key) || !item[key].is_string()) return std::nullopt;
  return item[key].get<std::string>();
}

}  // namespace

// Accepts two shapes: the body as the item itself, or a body whose "entries" holds the item.
// {"entries": [x]} gives x, while an empty list or two entries throw, so an ambiguous answer is
// not settled by picking one. The item is returned as a copy and doesn't depend on `result`. The
// derived constructors also hand this function to the folder remover.
json QuarnFSSyncAPI::get_item_from_result(const QuarnResult& result) {
  const json& body = result.quarn_item_json();
  if (!body.is_object()) throw QuarnAPIFailure(json(result.to_string()), "The answer holds no item");
  const auto entries = body.find("entries");
  if (entries == body.end()) return body;
  if (!entries->is_array() || entries->size() != 1 || !(*entries)[0].is_object()) {
    throw QuarnAPIFailure(body, fmt::format("An answer with entries must hold exactly one item, it holds {}",
                                            entries->is_array() ? entries->size() : 0));
  }
  return (*entries)[0];
}

// The builder is made from the member root_item_id_, since the parameter has been moved from; that
// member must therefore be declared before the builder. The folder remover is not set here: a
// derived constructor has to install one, or delete_item stops at its assertion for folders.
QuarnFSSyncAPI::QuarnFSSyncAPI(std::string adapter_id, std::shared_ptr<QuarnServerAPI> quarn_api,
                               QuarnItemID root_item_id, Oracle& oracle,
                               std::shared_ptr<ExecutorTransaction> executor_transaction,
                               std::string download_action_name)
    : FSSyncAPI(std::move(adapter_id), std::move(executor_transaction)),
      quarn_api_(std::move(quarn_api)),
      root_item_id_(std::move(root_item_id)),
      oracle_(oracle),
      download_action_name_(std::move(download_action_name)),
      native_state_builder_(root_item_id_) {
  quarn_assert(quarn_api_ != nullptr, "The cloud sync API needs the server API facade");
}

// Turns a QuarnAPIFailure or a JSON error into an UNEXPECTED_ERROR result, so that a malformed
// answer fails one operation rather than unwinding into the caller. Other exceptions pass through.
template <typename Operation>
FSAPIResult QuarnFSSyncAPI::guarded(std::string_view action, const std::optional<std::string>& target,
                                    Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const SyncContentStreamException&) {
    // This exception already carries its own failure result, which must reach the caller
    // unchanged.
    throw;
  } catch (const QuarnAPIFailure& error) {
    QLOG_ERROR("Unusable answer of the service for {:>}: {}", std::string(action), error.what());
    return failure_result(action, R::UNEXPECTED_ERROR, ErrorInfo(current_exc_info()), target);
  } catch (const json::exception& error) {
    QLOG_ERROR("Unusable answer of the service for {:>}: {}", std::string(action), error.what());
    return failure_result(action, R::UNEXPECTED_ERROR, ErrorInfo(current_exc_info()), target);
  }
}

// Used when the service gave an answer: its failure reason and error information go into the
// result, the latter through error_info_of. The other overload takes a reason chosen on this side.
FSAPIResult QuarnFSSyncAPI::failure_result(std::string_view action, const QuarnResult& quarn_result,
                                           const std::optional<std::string>& target,
                                           std::shared_ptr<ContentStream> content_stream) const {
  const json& info = quarn_result.error_info();
  QLOG_WARNING("Quarn API call failed. {:>}{} quarn_result={}", std::string(action),
               target ? " on item " + *target : std::string(), quarn_result.to_string());
  // dump() throws on text that isn't valid UTF-8, and a log line must not replace the failure
  // being reported.
  try {
    if (info.is_object() && info.contains("response_data") && info["response_data"].is_object() &&
        info["response_data"].contains("context_info")) {
      QLOG_WARNING("Quarn API call failed. {:>}, context_info: {}", std::string(action),
                   info["response_data"]["context_info"].dump());
    }
  } catch (const std::exception&) {
    // Only a log line is lost.
  }
  return FSAPIResult(false, quarn_result.failure_reason(), nullptr, std::move(content_stream), error_info_of(info),
                     adapter_name());
}

FSAPIResult QuarnFSSyncAPI::failure_result(std::string_view action, std::string_view reason,
                                           std::optional<ErrorInfo> error_info,
                                           const std::optional<std::string>& target,
                                           std::shared_ptr<ContentStream> content_stream) const {
  QLOG_WARNING("Quarn API call failed. {:>}{} failure_reason={}", std::string(action),
               target ? " on item " + *target : std::string(), reason);
  return FSAPIResult(false, reason, nullptr, std::move(content_stream), std::move(error_info), adapter_name());
}

bool QuarnFSSyncAPI::is_fs_online() { return quarn_api_->is_quarn_online(); }

// The nested lambdas send the request and record the outcome on the transaction. The stream and
// the metrics are dealt with after `guarded` returns, so an upload with an unusable answer, turned
// into a failure there, is still counted as an attempt.
FSAPIResult QuarnFSSyncAPI::create_item(const CreateItemArguments& arguments) {
  const QuarnItemID& parent = cloud_id(arguments.parent_item_id);
  quarn_assert(is_folder(parent), "The parent of a new item must be a folder, not {}", id_text(parent));
  QLOG_DEBUG("Create {} in quarn: name={}, parent_id={}.", arguments.item_type == ItemType::FOLDER ? "folder" : "file",
             arguments.name, id_text(parent));
  // The new item has no id yet, so parent and name together identify the change in progress.
  const ExecutorItemKey key = item_key(NativeID(parent), arguments.name);
  const std::shared_ptr<SyncContentStream>& stream = arguments.content_stream;
  const bool file = arguments.item_type != ItemType::FOLDER;
  if (file) {
    quarn_assert(arguments.item_type == ItemType::FILE, "A new item is a file or a folder");
    quarn_assert(stream != nullptr, "A new file needs its content stream");
  }
  double upload_time = 0;
  std::optional<int> source_port;
  FSAPIResult result = guarded("Create", arguments.name, [&] {
    return change_in_progress(key, [&] {
      QuarnResult created;
      if (!file) {
        created = quarn_api_->create_folder(parent.quarn_id, arguments.name);
      } else {
        // Started before the clock, so preparing the stream isn't counted as upload time. If
        // start() throws SyncContentStreamException, it passes through `guarded`, and neither
        // request nor metric follows.
        stream->start();
        const auto start = Clock::now();
        created = quarn_api_->upload_new_file(parent.quarn_id, arguments.name, upload_content_of(stream),
                                              as_seconds(stream->content_created_at()),
                                              as_seconds(stream->content_updated_at()), stream->is_package().value_or(false));
        upload_time = seconds_since(start);
        source_port = created.source_port();
      }
      if (!created.is_success()) {
        executor_transaction().cancel(key);
        return failure_result("Create", created, arguments.name, stream);
      }
      // The native state is built from the service's answer, not from the arguments, so the record
      // holds what the service reports, together with its sequence id.
      const auto [native_state, sequence_id] =
          native_state_builder_.build_native_state_from_quarn_item(get_item_from_result(created));
      const auto item_state = executor_transaction().completed_create(key, native_state, sequence_id);
      return FSAPIResult(true, R::NONE,
                         std::shared_ptr<const SyncEventUpdatedFields>(
                             item_state->get_sync_event_updated_fields(SyncEventType::CREATE)));
    });
  });
  // The stream learns of success only after the answer has been parsed and the transaction
  // updated; an upload whose answer can't be read counts as failed. Folders have neither step.
  if (file) {
    if (result.succeeded()) stream->handle_upload_succeeded();
    record_upload_metrics(arguments.name, *stream, result.failure_reason(), upload_time, source_port);
  }
  return result;
}

FSAPIResult QuarnFSSyncAPI::edit_item(const EditItemArguments& arguments) { return upload_new_version("Edit", arguments); }

FSAPIResult QuarnFSSyncAPI::sync_item_contents(const EditItemArguments& arguments) {
  return upload_new_version("Upload", arguments);
}

// Shared by edit_item and sync_item_contents; `operation` changes only the texts of log lines and
// failures. It ends in a no-op when the content equals the last-synced version, otherwise in a
// recorded new version or a failure.
FSAPIResult QuarnFSSyncAPI::upload_new_version(std::string_view operation, const EditItemArguments& arguments) {
  const QuarnItemID& item_id = cloud_id(arguments.item_id);
  quarn_assert(is_file(item_id), "Only a file takes a new version, not {}", id_text(item_id));
  quarn_assert(arguments.content_stream != nullptr, "A new version needs its content stream");
  const std::shared_ptr<SyncContentStream>& stream = arguments.content_stream;
  const std::optional<std::string> old_checksum =
      arguments.old_item_state ? arguments.old_item_state->checksum() : std::nullopt;
  const std::string target = id_text(item_id);
  double upload_time = 0;
  std::optional<int> source_port;
  // Stays false on the no-op path, so a skipped upload yields no metrics and no success call on
  // the stream. It is set before the request, so a failed attempt is counted.
  bool uploaded = false;
  FSAPIResult result = guarded(operation, target, [&] {
    stream->start();
    const std::optional<std::string>& new_checksum = stream->sha1();
    // Both checksums must be known: two missing ones say nothing about the content. Old "aa" and
    // new "aa" skip the upload; old "aa" and new "bb" continue, and so does an unknown old
    // checksum.
    if (old_checksum && new_checksum && *old_checksum == *new_checksum) {
      QLOG_INFO(
          "Skipping upload because checksums match. Latest version might have been already uploaded by a very recent "
          "Create or Edit.");
      return no_op(arguments.item_id);
    }
    const ExecutorItemKey key = item_key(NativeID(item_id));
    uploaded = true;
    return change_in_progress(key, [&] {
      const auto start = Clock::now();
      // The precondition names the version last synced, so a version made by someone else since
      // then leads to VERSION_MISMATCH instead of being overwritten.
      QuarnResult answer = quarn_api_->upload_overwrite_file(
          item_id.quarn_id, upload_content_of(stream), version_precondition(arguments.old_item_state), arguments.name,
          stream->is_package().value_or(false), as_seconds(stream->content_updated_at()));
      upload_time = seconds_since(start);
      // Taken now because `answer` may be replaced by the file information below.
      source_port = answer.source_port();
      if (answer.failure_reason() == R::VERSION_MISMATCH) {
        // The service holds another version: done when it is this content already.
        QuarnResult info = quarn_api_->get_file_info(item_id.quarn_id);
        // A failed lookup replaces the mismatch with its own failure, the same sha1 makes the file
        // information the answer, and a different sha1 leaves VERSION_MISMATCH in place. With last
        // synced "aa", new "bb" and "bb" on the service, as after an upload whose answer was lost,
        // the operation succeeds. Testing new_checksum first keeps two missing checksums from
        // counting as equal.
        if (!info.is_success()) {
          answer = std::move(info);
        } else if (new_checksum && text_member(get_item_from_result(info), "sha1") == new_checksum) {
          QLOG_INFO("The service already holds the new version of {}", target);
          answer = std::move(info);
        }
      }
      if (!answer.is_success()) {
        executor_transaction().cancel(key);
        return failure_result(operation, answer, target, stream);
      }
      const auto [native_state, sequence_id] =
          native_state_builder_.build_native_state_from_quarn_item(get_item_from_result(answer));
      // Only the content fields are recorded; a name or parent that changed on the service
      // meanwhile isn't taken over here.
      NativeStateChanges changes;
      changes.checksum = native_state->checksum();
      changes.size = native_state->size();
      executor_transaction().completed_change(key, NativeID(item_id), changes, sequence_id);
      return successful_modification_result(std::make_shared<const QuarnEditUpdatedFields>(
          no_item_state(), ExplicitFieldValues{{ItemStateField::ITEM_ID, to_field_slot(std::optional(arguments.item_id))},
                                               {ItemStateField::CHECKSUM, to_field_slot(native_state->checksum())},
                                               {ItemStateField::SIZE, to_field_slot(native_state->size())}}));
    });
  });
  if (uploaded) {
    if (result.succeeded()) stream->handle_upload_succeeded();
    record_upload_metrics(arguments.name, *stream, result.failure_reason(), upload_time, source_port);
  }
  return result;
}

// Sends the removal for one item but tracks a whole set: the listed ids for a top-level delete,
// otherwise just the item. They are announced, then completed or cancelled together. keys[i]
// belongs to ids[i], so both vectors must keep the same order.
FSAPIResult QuarnFSSyncAPI::delete_item(const DeleteItemArguments& arguments) {
  const QuarnItemID& item_id = cloud_id(arguments.item_id);
  const bool folder = is_folder(item_id);
  const std::string_view action = folder ? "Remove" : "Delete";
  const std::string target = id_text(item_id);
  std::vector<QuarnItemID> ids;
  if (arguments.items_to_delete_for_top_level_delete) {
    for (const ItemID& id : *arguments.items_to_delete_for_top_level_delete) ids.push_back(cloud_id(id));
  } else {
    ids.push_back(item_id);
  }
  std::vector<ExecutorItemKey> keys;
  for (const auto& id : ids) keys.push_back(item_key(NativeID(id)));

  return guarded(action, target, [&] {
    return changes_in_progress(keys, [&] {
      QuarnResult answer;
      if (folder) {
        quarn_assert(arguments.old_item_state != nullptr, "A folder removal needs the folder's last-synced state");
        quarn_assert(folder_remove_ != nullptr, "The cloud sync API has no folder removal");
        // The consent held by the event and the callback that stores a new one are passed through,
        // so a question put to the user outlasts this attempt.
        answer = folder_remove_->remove_folder(item_id, *arguments.old_item_state,
                                               arguments.has_user_consent_to_delete_folder,
                                               arguments.set_has_user_consent_to_delete_folder_callback,
                                               arguments.last_synced_item_state);
      } else {
        const auto if_match = version_precondition(arguments.old_item_state);
        QLOG_INFO("Delete file from quarn. item_id={}. checksum={} ({})", target,
                  arguments.old_item_state ? arguments.old_item_state->checksum().value_or("None") : "None",
                  if_match ? "checksum is passed in If-match header" : "checksum is NOT passed in If-match header");
        answer = quarn_api_->delete_file(item_id.quarn_id, if_match);
      }
      // USER_CONSENT_REQUIRED and FOLDER_NOT_EMPTY end here as well: no item is recorded as
      // deleted and the reason goes back to the engine.
      if (!answer.is_success()) {
        for (const auto& key : keys) executor_transaction().cancel(key);
        return failure_result(action, answer, target);
      }
      NativeStateChanges changes;
      changes.is_deleted = true;
      // An unsync or a withdrawn collaboration is a success too, so its items are recorded as
      // deleted although the service may still hold the folder. The answer isn't parsed, hence no
      // sequence id.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        executor_transaction().completed_change(keys[i], NativeID(ids[i]), changes, std::nullopt);
      }
      return successful_modification_result(std::make_shared<const QuarnDeleteUpdatedFields>(
          no_item_state(), ExplicitFieldValues{{ItemStateField::ITEM_ID, to_field_slot(std::optional(arguments.item_id))},
                                               {ItemStateField::IS_DELETED, FieldSlot(FieldValue(true))}}));
    });
  });
}

// Moves, renames or does both in one request. It first reads the item's current place and compares
// it with the old parent and name the engine knows, then sends the change with the etag of that
// reading. The first step catches changes made before this call, the etag those made between the
// two requests. The item is announced as in progress only after the check, so the early returns
// have nothing to cancel.
FSAPIResult QuarnFSSyncAPI::move_item_on_side(const MoveItemArguments& arguments) {
  const QuarnItemID& item_id = cloud_id(arguments.item_id);
  const bool folder = is_folder(item_id);
  quarn_assert(folder || is_file(item_id), "Only files and folders move, not {}", id_text(item_id));
  const std::string target = id_text(item_id);
  const bool doing_move = !arguments.new_parent_id.is_not_changed();
  const bool doing_rename = !arguments.new_name.is_not_changed();
  QLOG_INFO("Move in quarn: item_id={}, new_parent_id={}, new_name={}.", target,
            doing_move ? fmt::format("{}", arguments.new_parent_id.value()) : std::string("NotChanged"),
            doing_rename ? arguments.new_name.value() : std::string("NotChanged"));

  return guarded("Move", target, [&]() -> FSAPIResult {
    const FieldList fields = {"name", "parent", "etag"};
    const QuarnResult info =
        folder ? quarn_api_->get_folder_info(item_id.quarn_id, false, fields) : quarn_api_->get_file_info(item_id.quarn_id, fields);
    if (!info.is_success()) return failure_result("Move get_info", info, target);
    const json item = get_item_from_result(info);
    const std::optional<std::string> current_name = text_member(item, "name");
    // Root stays the answer when no usable parent id comes back; an id that isn't a text counts as
    // unusable.
    ItemID current_parent = root_item_id_;
    if (item.contains("parent") && item["parent"].is_object() && item["parent"].contains("id") &&
        item["parent"]["id"].is_string()) {
      current_parent = QuarnItemID(item["parent"]["id"].get<std::string>(), ItemType::FOLDER);
    } else {
      QLOG_WARNING("Item {} has no parent information; taking it to be in the root folder", target);
    }
    const std::string_view mismatch = MoveVersionMismatchType::get_version_mismatch_type(
        doing_move, doing_rename, arguments.old_parent_id, arguments.old_name, current_parent, current_name);
    if (mismatch != MoveVersionMismatchType::NONE) {
      return failure_result(fmt::format("Move {}", mismatch), R::VERSION_MISMATCH,
                            ErrorDetails{{"move_version_mismatch_type", std::string(mismatch)}}, target);
    }
    const std::optional<std::string> etag = text_member(item, "etag");
    const MoveTarget new_parent =
        doing_move ? MoveTarget(cloud_id(arguments.new_parent_id.value()).quarn_id) : MoveTarget(NotChanged);
    const MoveTarget new_name = doing_rename ? MoveTarget(arguments.new_name.value()) : MoveTarget(NotChanged);

    const ExecutorItemKey key = item_key(NativeID(item_id));
    return change_in_progress(key, [&] {
      const QuarnResult moved = folder ? quarn_api_->move_folder(item_id.quarn_id, new_parent, new_name, etag)
                                       : quarn_api_->move_file(item_id.quarn_id, new_parent, new_name, etag);
      if (!moved.is_success()) {
        QLOG_WARNING("Move of {} failed: {}", target, moved.to_string());
        executor_transaction().cancel(key);
        if (moved.failure_reason() == R::VERSION_MISMATCH) {
          // The item changed after the pre-check: the retry checks again.
          QuarnResult::Fields fields = moved.fields();
          fields.failure_reason = R::TRANSIENT_ERROR;
          return failure_result("Move error", QuarnResult(std::move(fields)), target);
        }
        return failure_result("Move error", moved, target);
      }
      const auto [native_state, sequence_id] =
          native_state_builder_.build_native_state_from_quarn_item(get_item_from_result(moved));
      NativeStateChanges changes;
      if (doing_move) {
        changes.parent_native_id = NativeID(cloud_id(arguments.new_parent_id.value()));
        // A move can bring another owner, so the owner from the answer is recorded with the new
        // parent; a pure rename leaves it alone.
        changes.owner_id = native_state->owner_id();
      }
      if (doing_rename) changes.name = arguments.new_name.value();
      executor_transaction().completed_change(key, NativeID(item_id), changes, sequence_id);
      return successful_modification_result(std::make_shared<const QuarnMoveUpdatedFields>(
          no_item_state(),
          ExplicitFieldValues{{ItemStateField::ITEM_ID, to_field_slot(std::optional(arguments.item_id))},
                              {ItemStateField::PARENT_ITEM_ID, to_field_slot(arguments.new_parent_id)},
                              {ItemStateField::NAME, to_field_slot(arguments.new_name)}}));
    });
  });
}

FSAPIResult QuarnFSSyncAPI::set_item_mutability(const ItemID& item_id, bool /*is_mutable*/) {
  quarn_assert(false, "Lock changes are not replayed on the cloud side ({})", item_id);
  return no_op(item_id);
}

// The two callbacks have different lifetimes. The one that opens content holds a plain `this`, so
// this object must outlive its use; the one that reads file information shares ownership of the
// facade and doesn't need this object.
std::shared_ptr<SyncContentStream> QuarnFSSyncAPI::get_content_stream(const ItemID& item_id,
                                                                      std::int64_t sync_event_seq_no) {
  std::shared_ptr<QuarnServerAPI> api = quarn_api_;
  return std::make_shared<QuarnContentStream>(
      item_id,
      [this, sync_event_seq_no](const ItemID& id) { return fetch_streamable_object(id, sync_event_seq_no); },
      sync_event_seq_no,
      [api](const std::string& quarn_id, const std::vector<std::string>& fields) {
        return api->get_file_info(quarn_id, fields);
      });
}

// Checks the item's fields one by one and joins them with the content. The content may already be
// an open response when this runs, so a rejected field closes it before the throw.
QuarnStreamableObjectResult QuarnFSSyncAPI::streamable_object_from(const QuarnItemID& item_id,
                                                                   std::int64_t sync_event_seq_no,
                                                                   const QuarnResult& info,
                                                                   std::shared_ptr<ReadableStream> content) {
  const std::string target = id_text(item_id);
  // Only an HTTPResponseBody is closed; for a stream of another kind the cast yields null and
  // nothing happens. The lambda holds its own share of the content, so it stays usable after it is
  // handed out as `close`.
  auto close_content = [content] {
    if (auto* body = dynamic_cast<HTTPResponseBody*>(content.get())) body->close();
  };
  // Does not return, and its callers rely on that: without the throw, `field` would go on to read
  // a missing or wrongly typed member.
  auto unexpected = [&](std::optional<ErrorInfo> error_info) {
    close_content();
    throw SyncContentStreamException(
        failure_result(download_action_name_, R::UNEXPECTED_ERROR, std::move(error_info), target));
  };
  json item;
  try {
    item = get_item_from_result(info);
  } catch (const QuarnAPIFailure&) {
    unexpected(ErrorInfo(current_exc_info()));
  }
  auto field = [&](const char* name, auto check) -> const json& {
    if (!item.contains(name) || !check(item[name])) {
      QLOG_ERROR("Failed to retrieve {} field for file item_id={}", name, target);
      unexpected(std::nullopt);
    }
    return item[name];
  };
  const bool is_package = field("is_package", [](const json& j) { return j.is_boolean(); }).get<bool>();
  std::string sha1;
  const json& reported_sha1 = field("sha1", [](const json& j) { return j.is_string() || j.is_null(); });
  if (reported_sha1.is_string()) {
    sha1 = reported_sha1.get<std::string>();
  } else {
    // The service knows no checksum of this content: the pseudo checksum the item's native state
    // carries stands in, and the local side takes the content as it comes.
    std::int64_t sequence_id = 0;
    // The check also stores the number, so the returned member isn't needed. A text must be a
    // number from end to end: "42" gives 42, while "", "42x" and " 42" are refused, as is a value
    // beyond 64 bits.
    field("sequence_id", [&](const json& j) {
      if (j.is_number_integer()) {
        sequence_id = j.get<std::int64_t>();
        return true;
      }
      if (!j.is_string()) return false;
      const std::string& text = j.get_ref<const std::string&>();
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence_id);
      return !text.empty() && error == std::errc() && end == text.data() + text.size();
    });
    sha1 = QuarnNativeStateBuilder::build_pseudo_sha1_from_sequence_id(sequence_id);
    QLOG_WARNING("The service reports no SHA-1 for {}; downloading it with the pseudo SHA-1 {}", target, sha1);
  }
  const std::int64_t size = field("size", [](const json& j) { return j.is_number_integer(); }).get<std::int64_t>();

  // Timestamps are optional, unlike the fields above: a missing or unreadable one gives none, and
  // the download goes on.
  auto timestamp = [&](const char* name) -> std::optional<std::int64_t> {
    const auto text = text_member(item, name);
    if (!text) return std::nullopt;
    try {
      return parse_to_timestamp(*text);
    } catch (const std::exception&) {
      QLOG_ERROR("Fetch timestamps on download: {} {:>} is no time", name, *text);
      return std::nullopt;
    }
  };
  std::optional<std::int64_t> created = timestamp("content_created_at");
  std::optional<std::int64_t> updated = timestamp("content_modified_at");
  // Afterwards both times are set, which the dereferences below need. With only a modified time of
  // 1700, created becomes 1700 too; with neither, both take the current time.
  if (!created && !updated) {
    QLOG_ERROR("Fetch timestamps on download: content_modified_at and content_created_at are both None.");
    created = updated = current_utc_timestamp();
  } else if (!created) {
    QLOG_ERROR("Fetch timestamps on download: content_created_at is None. Replacing with content_modified_at");
    created = updated;
  } else if (!updated) {
    QLOG_ERROR("Fetch timestamps on download: content_modified_at is None. Replacing with content_created_at");
    updated = created;
  }

  StreamableObjectResult opened{.stream = content,
                                .seq_no = sync_event_seq_no,
                                .adapter_id = adapter_id(),
                                .content_created_at = *created,
                                .content_updated_at = *updated,
                                .is_package = is_package,
                                .sha1 = sha1,
                                .close = close_content};
  return QuarnStreamableObjectResult{.streamable_object_result = std::move(opened), .size = size};
}

// Falls back to a text made from the owner id when the state has no cloud id, the request fails or
// the answer has no readable name. Owner id 123 gives "user 123"; a state of another type or
// without an owner gives "user None".
std::optional<std::string> QuarnFSSyncAPI::get_owner_name(const ItemState& item_state) {
  const auto* quarn_state = dynamic_cast<const QuarnItemState*>(&item_state);
  const std::string fallback =
      fmt::format("user {}", quarn_state && quarn_state->owner_id() ? *quarn_state->owner_id() : std::string("None"));
  const std::optional<ItemID> item_id = item_state.item_id();
  const auto* id = item_id ? std::get_if<QuarnItemID>(&*item_id) : nullptr;
  if (!id) return fallback;
  const QuarnResult info = item_state.item_type() == ItemType::FOLDER
                               ? quarn_api_->get_folder_info(id->quarn_id, false, {"owned_by"})
                               : quarn_api_->get_file_info(id->quarn_id, {"owned_by"});
  if (!info.is_success()) {
    QLOG_WARNING("Could not get the owner of {}: {}", id_text(*id), info.to_string());
    return fallback;
  }
  try {
    const json item = get_item_from_result(info);
    if (item.contains("owned_by") && item["owned_by"].is_object()) {
      if (auto name = text_member(item["owned_by"], "name")) return name;
    }
  } catch (const QuarnAPIFailure& error) {
    QLOG_WARNING("Could not get the owner of {}: {}", id_text(*id), error.what());
  }
  return fallback;
}

Gen4QuarnFSSyncAPI::Gen4QuarnFSSyncAPI(std::string adapter_id, std::shared_ptr<QuarnServerAPI> server_api,
                                       QuarnItemID root_item_id, Oracle& oracle,
                                       std::shared_ptr<ExecutorTransaction> executor_transaction)
    : QuarnFSSyncAPI(std::move(adapter_id), std::move(server_api), std::move(root_item_id), oracle,
                     std::move(executor_transaction), "Download") {
  // Installed in the body, once the base part exists and quarn_api() can be called. The remover
  // keeps a reference to the facade, not a share of it.
  set_folder_remove(std::make_unique<Gen4QuarnFolderRemove>(quarn_api(), &QuarnFSSyncAPI::get_item_from_result, oracle));
}

// Checks in order the information, the download and the presence of a body. A failure is thrown as
// a SyncContentStreamException around the usual failure result, because the return type has no
// room for a failure.
QuarnStreamableObjectResult Gen4QuarnFSSyncAPI::fetch_streamable_object(const ItemID& item_id,
                                                                       std::int64_t sync_event_seq_no) {
  const QuarnItemID& id = cloud_id(item_id);
  quarn_assert(is_file(id), "Only a file has content to download, not {}", id_text(id));
  QLOG_DEBUG("Retrieving file streamable object result from quarn. item_id={}.", id_text(id));
  auto [info, download] = quarn_api().get_file_info_and_content(id.quarn_id, kDownloadFields);
  if (!info.is_success()) throw SyncContentStreamException(failure_result(download_action_name(), info, id_text(id)));
  if (download && !download->is_success()) {
    throw SyncContentStreamException(failure_result(download_action_name(), *download, id_text(id)));
  }
  std::shared_ptr<ReadableStream> content;
  if (download) {
    if (const auto* body = std::get_if<std::shared_ptr<StreamedResponseBody>>(&download->quarn_item())) content = *body;
  }
  // Covers no download at all, a download whose item isn't a streamed body, and a null body
  // pointer.
  if (!content) {
    throw SyncContentStreamException(
        failure_result(download_action_name(), R::UNEXPECTED_ERROR, std::nullopt, id_text(id)));
  }
  return streamable_object_from(id, sync_event_seq_no, info, std::move(content));
}

// Throws on each call, so a reader that expected bytes notices at once instead of taking the
// stream for an empty file.
std::optional<std::size_t> UnreadableIO::read(std::span<char> /*buffer*/) {
  throw UnexpectedRead(fmt::format(
      "Attempted to read() from '{0}' object. Either read() was erroneously called, or '{0}' was erroneously used "
      "instead of a real IO object.",
      kClassName));
}

// "DownloadStub" becomes the action name in this class's download failures, which sets them apart
// from "Download" in the log.
MorvikQuarnFSSyncAPI::MorvikQuarnFSSyncAPI(std::string adapter_id, std::shared_ptr<QuarnServerAPI> server_api,
                                           QuarnItemID root_item_id, Oracle& oracle,
                                           std::shared_ptr<ExecutorTransaction> executor_transaction)
    : QuarnFSSyncAPI(std::move(adapter_id), std::move(server_api), std::move(root_item_id), oracle,
                     std::move(executor_transaction), "DownloadStub") {
  set_folder_remove(
      std::make_unique<MorvikQuarnFolderRemove>(quarn_api(), &QuarnFSSyncAPI::get_item_from_result, oracle));
}

// Requests only the file information. Checksum, size and times are checked and filled in as for a
// real download, but the stream is an UnreadableIO, so the result serves uses that need the
// metadata and not the bytes.
QuarnStreamableObjectResult MorvikQuarnFSSyncAPI::fetch_streamable_object(const ItemID& item_id,
                                                                         std::int64_t sync_event_seq_no) {
  const QuarnItemID& id = cloud_id(item_id);
  quarn_assert(is_file(id), "Only a file has content to download, not {}", id_text(id));
  QLOG_DEBUG("Retrieving file streamable object result from quarn. item_id={}.", id_text(id));
  const QuarnResult info = quarn_api().get_file_info(id.quarn_id, kDownloadFields);
  if (!info.is_success()) throw SyncContentStreamException(failure_result(download_action_name(), info, id_text(id)));
  return streamable_object_from(id, sync_event_seq_no, info, std::make_shared<UnreadableIO>());
}

}  // namespace quarn
