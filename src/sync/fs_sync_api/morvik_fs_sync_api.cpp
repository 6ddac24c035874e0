/*
 * Carries out the engine's create, edit, move, delete and lock changes by sending requests to the
 * drive. Each of these operations runs inside guarded, which turns exceptions into failed results,
 * and uses the shadow to translate item ids into native ids. The request then runs while its
 * executor keys are marked as in progress, and afterwards each key is either completed with the
 * new native state or cancelled. Creates and edits also read the cloud file's times from its
 * content stream before anything is sent. Reading local contents goes through a separate stream
 * provider that the constructor sets up.
 */
#include "sync/fs_sync_api/morvik_fs_sync_api.h"

#include <utility>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "platform/morvik_fs_errors.h"
#include "sync/adapter/local_native_state.h"
#include "sync/core/item_access_failures.h"
#include "sync/core/item_state.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_event_updated_fields.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/fs_sync_api/package_utils.h"
#include "util/item_type.h"
#include "util/time_utils.h"

namespace quarn {

namespace {

using R = SyncFailureReason;

// The assertion states the precondition before std::get is reached, so passing a service id shows
// up as a caller's mistake and not as a bare variant error.
LocalItemID local_item_id(const ItemID& item_id) {
  quarn_assert(std::holds_alternative<LocalItemID>(item_id), "The local side takes local item ids only");
  return std::get<LocalItemID>(item_id);
}

// The shadow's native id of an item; ItemDoesNotExist (ParentItemDoesNotExist for a parent) when
// there is none.
LocalNativeID native_id_of(const LogicalItemShadow& shadow, const ItemID& item_id, bool is_parent) {
  const std::optional<NativeID> native_id = shadow.native_id_for_item_id(item_id);
  // An id of another kind counts as missing too, so the std::get below cannot fail.
  if (!native_id || !std::holds_alternative<LocalNativeID>(*native_id)) {
    const std::string message = fmt::format("specified item_id {} does not exist", item_id);
    // The message is the same for both cases, so only the exception type tells a lost parent from
    // a lost item. Callers must pass is_parent correctly for the engine to see the right failure
    // reason.
    if (is_parent) throw ParentItemDoesNotExist(message);
    throw ItemDoesNotExist(message);
  }
  return std::get<LocalNativeID>(*native_id);
}

// Parent ids, node ids and the drive's request arguments all get their inode through this one
// cast, so they agree on the same signed 64-bit form.
std::int64_t inode_of(const LocalNativeID& native_id) { return static_cast<std::int64_t>(native_id.inode); }

// The service id of the source item (a cloud item state), or empty.
std::string quarn_id_of(const std::shared_ptr<const ItemState>& source_item_state) {
  if (!source_item_state) return {};
  const std::optional<ItemID> item_id = source_item_state->item_id();
  if (!item_id) return {};
  // A state that carries another kind of id gives an empty string here, unlike local_item_id,
  // which insists on its kind.
  if (const auto* id = std::get_if<QuarnItemID>(&*item_id)) return id->quarn_id;
  return {};
}

// A missing state and a state without a size both give 0, so a size of 0 in a node record can mean
// an empty file or an unknown size.
std::int64_t source_size(const std::shared_ptr<const ItemState>& source_item_state) {
  return source_item_state ? source_item_state->size().value_or(0) : 0;
}

// Builds the record of changed fields for a successful result. The state inside it holds just the
// item id; what changed is passed separately in values, so a lock change, which passes none,
// reports no explicit field values.
template <typename Record>
std::shared_ptr<const SyncEventUpdatedFields> record_of(const ItemID& item_id, const ExplicitFieldValues& values = {}) {
  return std::make_shared<const Record>(LocalItemState(LocalItemStateFields{.item_id = local_item_id(item_id)}), values);
}

}  // namespace

// The initialisers read options_ and not options, which has been moved from by then; this works
// because options_ is declared before mac_package_enabled_. The package setting is read once here,
// so a later change of the configuration does not reach this object. The body writes
// this->adapter_id() because the parameter of the same name hides the method and has been moved
// from as well.
MorvikFSSyncAPI::MorvikFSSyncAPI(std::string adapter_id, std::shared_ptr<const LogicalItemShadow> logical_item_shadow,
                                 std::shared_ptr<const LocalOSFS> local_os_fs, std::shared_ptr<MorvikDrive> drive,
                                 std::shared_ptr<ExecutorTransaction> executor_transaction, Options options)
    : FSSyncAPI(std::move(adapter_id), std::move(executor_transaction)),
      shadow_(std::move(logical_item_shadow)),
      local_os_fs_(std::move(local_os_fs)),
      drive_(std::move(drive)),
      options_(std::move(options)),
      mac_package_enabled_(options_.mac_package_enabled
                               ? *options_.mac_package_enabled
                               : Configuration::get_shared_instance().get_bool("app.mac_package.enabled")) {
  quarn_assert(shadow_ != nullptr && local_os_fs_ != nullptr && drive_ != nullptr,
               "The drive mode's local sync API needs the shadow, the drive's folder and the drive");
  // From here on now_seconds can be called, which is why create_item uses it without a test.
  if (!options_.now_seconds) options_.now_seconds = [] { return current_utc_timestamp(); };
  // These are copied so that the factory below captures values and not this; the streams it makes
  // then do not depend on this object for their options.
  auto channel_client = options_.channel_client;
  auto get_vpath = options_.get_vpath;
  auto next_request_id = options_.next_request_id;
  LocalFSContentStreamProvider::ContentStreamFactory factory =
      [channel_client, get_vpath, next_request_id](ItemID item_id, SyncContentStream::Opener opener,
                                                   std::int64_t seq_no, LocalContentStream::GetPath get_path) {
        return std::make_shared<MorvikLocalContentStream>(std::move(item_id), std::move(opener), seq_no,
                                                          std::move(get_path), channel_client, get_vpath,
                                                          next_request_id);
      };
  // The drive reports a file once the application writing it has closed it.
  content_stream_provider_ = std::make_unique<LocalFSContentStreamProvider>(
      std::move(factory), shadow_side_lookups(shadow_), local_os_fs_, this->adapter_id(), adapter_name(),
      /*waits_for_writers=*/false);
}

MorvikFSSyncAPI::~MorvikFSSyncAPI() = default;

// Asks the drive at each call and keeps no copy of the answer, so the result can be outdated as
// soon as the connection changes.
bool MorvikFSSyncAPI::is_fs_online() { return drive_->connected(); }

std::shared_ptr<SyncContentStream> MorvikFSSyncAPI::get_content_stream(const ItemID& item_id,
                                                                       std::int64_t sync_event_seq_no) {
  return content_stream_provider_->get_content_stream(item_id, sync_event_seq_no);
}

// Handlers are nested from the inside out: a refused package is turned into a result first, then
// item-access failures, and last a broken channel. An operation may therefore throw from any
// depth, and its own change_in_progress has already been unwound by the time a handler here builds
// the result.
template <typename Operation>
FSAPIResult MorvikFSSyncAPI::guarded(std::string_view operation_name, Operation&& operation) {
  try {
    return parse_item_access_exceptions(operation_name, adapter_name(), [&] {
      return parse_package_download_exceptions(adapter_name(), std::forward<Operation>(operation));
    });
  } catch (const MorvikChannelError& error) {
    QLOG_WARNING("Local API call failed. {:>}: the drive could not be reached: {}", std::string(operation_name),
                 error.what());
    // The error information is taken inside the handler, while the channel error is still the
    // current exception.
    return FSAPIResult(false, R::COMMUNICATION_ERROR, nullptr, nullptr, ErrorInfo(current_exc_info()), adapter_name());
  }
}

// Opens the stream just long enough to read the file's information. A time the cloud does not give
// becomes 0: with an update time of 1700000000 and no creation time, the result is created 0 and
// updated 1700000000.
MorvikFSSyncAPI::FileTimes MorvikFSSyncAPI::times_from_cloud(SyncContentStream& content_stream) const {
  content_stream.start();
  // The package flag and both times are read between start and close, and the flag is kept in a
  // local so that it can be judged after closing.
  const std::optional<bool> is_package = content_stream.is_package();
  FileTimes times{.created = content_stream.content_created_at().value_or(0),
                  .updated = content_stream.content_updated_at().value_or(0)};
  // Closing comes before the package test so that a refused package does not leave the stream
  // open.
  content_stream.close();
  if (is_package.value_or(false) && !mac_package_enabled_) {
    QLOG_INFO("Not creating the package {}: packages are switched off", content_stream.item_id());
    throw PackageDownload();
  }
  return times;
}

// Works in three steps: resolve the parent, collect times and size, then send the node and record
// what the drive answered. The first two steps run before the key is marked as in progress, so a
// failure in them leaves no key to settle.
FSAPIResult MorvikFSSyncAPI::create_item(const CreateItemArguments& arguments) {
  return guarded("create_item", [&]() -> FSAPIResult {
    const LocalNativeID parent_native_id = native_id_of(*shadow_, arguments.parent_item_id, true);
    // The new item has no native id yet, so its key is made of the parent's native id and the
    // name.
    const ExecutorItemKey key = item_key(NativeID(parent_native_id), arguments.name);
    // The cloud file's information comes first: a package refused here sends nothing.
    FileTimes times;
    std::int64_t size = 0;
    const bool is_folder = arguments.item_type == ItemType::FOLDER;
    if (is_folder) {
      // A folder has no content stream to take times from, so both times are set from one clock
      // reading and are equal.
      times.created = times.updated = options_.now_seconds();
    } else {
      quarn_assert(arguments.content_stream != nullptr, "A file is created with the cloud file's stream");
      times = times_from_cloud(*arguments.content_stream);
      size = source_size(arguments.source_item_state);
    }
    return change_in_progress(key, [&] {
      // The inode is 0 because the item does not exist yet; the real one is taken from the node
      // the drive returns. The path is left empty, and the place is given by parent and name.
      MorvikNodeMetadata node{.name = arguments.name,
                              .vpath = {},
                              .is_folder = is_folder,
                              .inode_id = 0,
                              .parent_id = inode_of(parent_native_id),
                              .size = size,
                              .created_at_timestamp = times.created,
                              .modified_at_timestamp = times.updated,
                              .quarn_id = quarn_id_of(arguments.source_item_state),
                              .is_locked = arguments.is_locked};
      QLOG_INFO("Create item on local. name={}, parent_inode={}, folder={}, size={}", arguments.name, node.parent_id,
                is_folder, size);
      const MorvikNodeMetadata created = convert_morvik_fs_exceptions(
          "create_item", [&] { return drive_->create_item(node, inode_of(parent_native_id)); });
      // The state is built from the drive's answer and not from the node that was sent, so the
      // inode recorded is the one the drive reports.
      std::shared_ptr<const LocalNativeState> native_state = native_state_builder_.native_state_from_node_metadata(created);
      if (!native_state) throw FileSystemError(FSErrorInfo{.msg = "The drive answered a create without a node"});
      // Completing the create yields the item state that the result's record is built from, so it
      // has to come before the return.
      const std::shared_ptr<const ItemState> item_state = executor_transaction().completed_create(key, native_state);
      return successful_modification_result(std::make_shared<const LocalCreateUpdatedFields>(*item_state));
    });
  });
}

FSAPIResult MorvikFSSyncAPI::set_item_mutability(const ItemID& item_id, bool is_mutable) {
  return guarded("set_item_mutability", [&]() -> FSAPIResult {
    const LocalNativeID native_id = native_id_of(*shadow_, item_id, false);
    const ExecutorItemKey key = item_key(NativeID(native_id));
    // If the request throws, control leaves here and the cancel below is not reached; that line
    // handles the successful case only.
    change_in_progress(key, [&] {
      convert_morvik_fs_exceptions("set_item_mutability",
                                   [&] { drive_->set_item_mutability(inode_of(native_id), is_mutable); });
    });
    // A lock change is no content change the monitor must learn about.
    executor_transaction().cancel(key);
    return successful_modification_result(record_of<LocalLockChangeUpdatedFields>(item_id));
  });
}

FSAPIResult MorvikFSSyncAPI::delete_item(const DeleteItemArguments& arguments) {
  return guarded("delete_item", [&]() -> FSAPIResult {
    const LocalNativeID native_id = native_id_of(*shadow_, arguments.item_id, false);
    const ExecutorItemKey key = item_key(NativeID(native_id));
    return change_in_progress(key, [&] {
      QLOG_INFO("Delete item on local. item_id={}, inode={}", arguments.item_id, native_id.inode);
      convert_morvik_fs_exceptions("delete_item", [&] { drive_->delete_item(inode_of(native_id)); });
      // Just the deletion flag is set; the other fields of the change stay as they were
      // constructed.
      NativeStateChanges changes;
      changes.is_deleted = true;
      executor_transaction().completed_change(key, NativeID(native_id), changes);
      return successful_modification_result(
          record_of<LocalDeleteUpdatedFields>(arguments.item_id, {{ItemStateField::IS_DELETED, to_field_value(true)}}));
    });
  });
}

// Handles a move, a rename or both in one request. Whichever part is not changing is sent as inode
// 0 or an empty name. Renaming a.txt to b.txt in place sends parents 0 and 0 with b.txt and a.txt,
// while moving from parent 12 to parent 77 sends 77 and 12 with two empty names.
FSAPIResult MorvikFSSyncAPI::move_item_on_side(const MoveItemArguments& arguments) {
  return guarded("move_item", [&]() -> FSAPIResult {
    const bool doing_move = !arguments.new_parent_id.is_not_changed();
    const bool doing_rename = !arguments.new_name.is_not_changed();
    // The texts are prepared once because both log lines below use them, and the optional values
    // cannot be read when they are not set.
    const std::string new_parent_text =
        doing_move ? fmt::format("{}", arguments.new_parent_id.value()) : std::string("NotChanged");
    const std::string old_parent_text =
        arguments.old_parent_id ? fmt::format("{}", *arguments.old_parent_id) : std::string("None");
    const std::string new_name_text = doing_rename ? arguments.new_name.value() : std::string("NotChanged");
    QLOG_INFO("Move item on local. item_id={}, new_parent_id={}, old_parent_id={}, new_name={}, old_name={}",
              arguments.item_id, new_parent_text, old_parent_text, new_name_text,
              arguments.old_name.value_or("None"));
    const LocalNativeID native_id = native_id_of(*shadow_, arguments.item_id, false);
    const ExecutorItemKey key = item_key(NativeID(native_id));
    return change_in_progress(key, [&]() -> FSAPIResult {
      std::int64_t new_parent_inode = 0;
      std::int64_t old_parent_inode = 0;
      std::optional<LocalNativeID> new_parent_native_id;
      if (doing_move) {
        new_parent_native_id = native_id_of(*shadow_, arguments.new_parent_id.value(), true);
        new_parent_inode = inode_of(*new_parent_native_id);
        // Precondition: a caller that changes the parent must also supply old_parent_id.
        old_parent_inode = inode_of(native_id_of(*shadow_, *arguments.old_parent_id, true));
      }
      const std::string new_name = doing_rename ? arguments.new_name.value() : std::string();
      const std::string old_name = doing_rename ? arguments.old_name.value_or(std::string()) : std::string();
      try {
        // Called without convert_morvik_fs_exceptions because the raw error code is needed to tell
        // a harmless no-op from a refusal.
        drive_->move_item(inode_of(native_id), new_parent_inode, old_parent_inode, new_name, old_name);
      } catch (const FSOperationException& error) {
        if (error.errorCode != static_cast<std::int32_t>(FSErrorCode::SUCCESS_NOOP)) {
          // This call has to throw; if it returned, a refused move would be reported as a no-op.
          raise_for_fs_operation_exception(error, "move_item");
        }
        QLOG_INFO("move to same parent and name. item_id={}, new_parent_id={}, old_parent_id={}, new_name={}, "
                  "old_name={}",
                  arguments.item_id, new_parent_text, old_parent_text, new_name_text,
                  arguments.old_name.value_or("None"));
        // Nothing moved, so the key is cancelled and not completed with a change.
        executor_transaction().cancel(key);
        return no_op(arguments.item_id);
      }
      NativeStateChanges changes;
      // Only the parts that really change are filled in, so a plain rename records no new parent.
      if (doing_rename) changes.name = arguments.new_name.value();
      if (doing_move) changes.parent_native_id = NativeID(*new_parent_native_id);
      executor_transaction().completed_change(key, NativeID(native_id), changes);
      return successful_modification_result(record_of<LocalMoveUpdatedFields>(
          arguments.item_id, {{ItemStateField::PARENT_ITEM_ID, to_field_slot(arguments.new_parent_id)},
                              {ItemStateField::NAME, to_field_slot(arguments.new_name)}}));
    });
  });
}

// Announces new content for an existing file. The file may come back with a different native id,
// so the method tracks the id it was known by, the id the request goes to and the id in the
// answer.
FSAPIResult MorvikFSSyncAPI::edit_item(const EditItemArguments& arguments) {
  return guarded("edit_item", [&]() -> FSAPIResult {
    quarn_assert(arguments.old_item_state != nullptr, "An edit needs the item's last-synced state");
    quarn_assert(arguments.content_stream != nullptr, "An edit needs the cloud file's stream");
    const std::optional<ItemID> parent_id = shadow_->get_parent_id_for_item_id(arguments.item_id);
    if (!parent_id) {
      throw ParentItemDoesNotExist(fmt::format("specified item_id {} does not exist", arguments.item_id));
    }
    const LocalNativeID parent_native_id = native_id_of(*shadow_, *parent_id, true);
    // The argument is typed as a general item state, but the native id needed below exists only on
    // the local kind.
    const auto* old_state = dynamic_cast<const LocalItemState*>(arguments.old_item_state.get());
    quarn_assert(old_state != nullptr, "The local side's old item state is a LocalItemState");
    // The last-synced native id is preferred and the shadow is asked only when that state has
    // none.
    const LocalNativeID native_id =
        old_state->native_id() ? *old_state->native_id() : native_id_of(*shadow_, arguments.item_id, false);
    const ExecutorItemKey item = item_key(NativeID(native_id));
    // A second key names the file by parent and name, which stays the same even if the edit
    // changes its native id.
    const ExecutorItemKey location = item_key(NativeID(parent_native_id), arguments.name);
    return changes_in_progress({item, location}, [&]() -> FSAPIResult {
      // The shadow is asked again once both keys are in progress, and the request uses this id. If
      // the last-synced state says inode 40 and the shadow now says 52, the request goes to 52
      // while the item key and the completed change still refer to 40.
      const LocalNativeID current = native_id_of(*shadow_, arguments.item_id, false);
      // Read before the drive is called, so a refused package or a failing cloud stream stops the
      // edit with nothing sent.
      const FileTimes times = times_from_cloud(*arguments.content_stream);
      const MorvikNodeMetadata node{.name = arguments.name,
                                    .vpath = {},
                                    .is_folder = false,
                                    .inode_id = inode_of(current),
                                    .parent_id = inode_of(parent_native_id),
                                    .size = source_size(arguments.source_item_state),
                                    .created_at_timestamp = times.created,
                                    .modified_at_timestamp = times.updated,
                                    .quarn_id = quarn_id_of(arguments.source_item_state),
                                    .is_locked = arguments.is_locked};
      QLOG_INFO("Edit item on local. item_id={}, inode={}, size={}", arguments.item_id, node.inode_id, node.size);
      const MorvikNodeMetadata edited =
          convert_morvik_fs_exceptions("edit_item", [&] { return drive_->edit_item(inode_of(current), node); });
      const MorvikNode read_back = morvik_node_from(edited);
      // The id is made of inode, type and creation time, so a new value for the inode or the
      // creation time in the answer gives a new native id.
      const LocalNativeID new_native_id =
          build_local_native_id(read_back.inode_id, NativeItemType::FILE, read_back.created_at_timestamp);
      NativeStateChanges changes;
      changes.content_updated_at = read_back.modified_at_timestamp;
      changes.size = read_back.size;
      changes.native_id = NativeID(new_native_id);
      changes.checksum = std::nullopt;
      // The change is filed under the id the key was made from and carries the new id inside it,
      // which links the two. The location key has then served its purpose and is cancelled.
      executor_transaction().completed_change(item, NativeID(native_id), changes);
      executor_transaction().cancel(location);
      // The result repeats the values recorded above, taken from the drive's answer. The checksum
      // slot is left empty because no checksum is computed here.
      return successful_modification_result(std::make_shared<const LocalEditUpdatedFields>(
          LocalItemState(LocalItemStateFields{.item_id = local_item_id(arguments.item_id)}),
          ExplicitFieldValues{{ItemStateField::CONTENT_UPDATED_AT, to_field_value(read_back.modified_at_timestamp)},
                              {ItemStateField::SIZE, to_field_value(read_back.size)},
                              {ItemStateField::NATIVE_ID, FieldValue(new_native_id)},
                              {ItemStateField::CHECKSUM, FieldSlot()}}));
    });
  });
}

FSAPIResult MorvikFSSyncAPI::sync_item_contents(const EditItemArguments& arguments) {
  // Answers with a fixed failure and touches neither the drive nor the transaction, so it needs no
  // guard.
  QLOG_ERROR("The drive fetches contents itself: sync_item_contents is not offered (item_id={})", arguments.item_id);
  return FSAPIResult(false, R::UNEXPECTED_ERROR, nullptr, nullptr, std::nullopt, adapter_name());
}

}  // namespace quarn
