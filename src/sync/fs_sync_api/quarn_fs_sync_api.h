// The cloud side's sync API (`QuarnFSSyncAPI`): carries the engine's changes to the service through
// the server API facade. It creates folders, uploads new files and new versions, deletes files,
// removes folders (with the user's consent where the service cannot decide, QuarnFolderRemove),
// moves and renames after a version check, hands out download streams and looks up owners' names.
//
//   Gen4QuarnFSSyncAPI api("quarn_3", quarn_api, root_item_id, SyncOracle::get_shared_instance(),
//                          transaction);
//   FSAPIResult r = api.create_item({.name = "docs", .item_type = ItemType::FOLDER,
//                                    .parent_item_id = root_item_id});
//
// After each successful change the cloud monitor's shadow is updated through the executor
// transaction with the item's new sequence id, so that the event feed's echo of the change is
// recognised. Every failure cancels every transaction key the operation began, and an answer of
// the service that cannot be used (QuarnAPIFailure, a malformed member, an "entries" list without
// exactly one entry) becomes UNEXPECTED_ERROR instead of escaping to the executor. A failure of
// the source side's content stream leaves as SyncContentStreamException (the executor turns it
// into the event's result). Argument invariants (`quarn_assert`) still raise.
//
// Version preconditions: a new version and a file delete send the last-synced SHA-1 as If-Match,
// unless it is a pseudo checksum ("SEQ" + sequence id) that the service never held; a move sends
// the etag its pre-check read.
//
// Mode leaves: `Gen4QuarnFSSyncAPI` (mirror mode: downloads content with its information, removes
// folders through Gen4QuarnFolderRemove); `MorvikQuarnFSSyncAPI` (drive mode: never downloads, its
// download stream carries the file's information only, over an `UnreadableIO` body, because the
// drive fetches contents itself through the downloader; removes folders through
// MorvikQuarnFolderRemove; its download action, in logs and failure results, is "DownloadStub"
// since it fetches information only).
//
// Built once per framework by the cloud adapter; the facade is shared with the content streams it
// hands out, the broker must outlive the API. No mutable state of its own: any number of executor
// threads may call it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oracle/oracle.h"
#include "sync/adapter/quarn_content_stream.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/core/quarn_result.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/fs_sync_api/fs_sync_api.h"
#include "sync/fs_sync_api/quarn_folder_remove.h"

namespace quarn {

class QuarnFSSyncAPI : public FSSyncAPI {
 public:
  static constexpr std::string_view kMetricModule = "quarn_fs_sync_api";

  // The service item of a successful result: its single entry when it holds "entries", else the
  // answer itself. QuarnAPIFailure when "entries" does not hold exactly one entry or there is no
  // object to take.
  static nlohmann::json get_item_from_result(const QuarnResult& result);

  bool is_fs_online() override;
  FSAPIResult create_item(const CreateItemArguments& arguments) override;
  FSAPIResult edit_item(const EditItemArguments& arguments) override;
  FSAPIResult sync_item_contents(const EditItemArguments& arguments) override;
  FSAPIResult delete_item(const DeleteItemArguments& arguments) override;
  // Lock changes are replayed on the local side only: AssertionError.
  FSAPIResult set_item_mutability(const ItemID& item_id, bool is_mutable) override;
  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID& item_id, std::int64_t sync_event_seq_no) override;
  std::optional<std::string> get_owner_name(const ItemState& item_state) override;

  const QuarnItemID& root_item_id() const { return root_item_id_; }

 protected:
  // `download_action_name` names downloads in logs and failures.
  QuarnFSSyncAPI(std::string adapter_id, std::shared_ptr<QuarnServerAPI> quarn_api, QuarnItemID root_item_id,
                 Oracle& oracle, std::shared_ptr<ExecutorTransaction> executor_transaction,
                 std::string download_action_name);

  FSAPIResult move_item_on_side(const MoveItemArguments& arguments) override;

  // What a download stream opens: the file's information and, in the mirror mode, its content.
  // Failures raise SyncContentStreamException.
  virtual QuarnStreamableObjectResult fetch_streamable_object(const ItemID& item_id, std::int64_t sync_event_seq_no) = 0;
  // The information fields of a download, checked and turned into the stream's record; `content`
  // is the opened download (none without one). Raises SyncContentStreamException.
  QuarnStreamableObjectResult streamable_object_from(const QuarnItemID& item_id, std::int64_t sync_event_seq_no,
                                                     const QuarnResult& info,
                                                     std::shared_ptr<ReadableStream> content);

  // A failed result of this side: the reason and error information of `quarn_result`, logged with
  // the action and target.
  FSAPIResult failure_result(std::string_view action, const QuarnResult& quarn_result,
                             const std::optional<std::string>& target = std::nullopt,
                             std::shared_ptr<ContentStream> content_stream = nullptr) const;
  FSAPIResult failure_result(std::string_view action, std::string_view reason, std::optional<ErrorInfo> error_info,
                             const std::optional<std::string>& target = std::nullopt,
                             std::shared_ptr<ContentStream> content_stream = nullptr) const;

  void set_folder_remove(std::unique_ptr<QuarnFolderRemove> folder_remove) { folder_remove_ = std::move(folder_remove); }
  QuarnServerAPI& quarn_api() const { return *quarn_api_; }
  const std::shared_ptr<QuarnServerAPI>& shared_quarn_api() const { return quarn_api_; }
  Oracle& oracle() const { return oracle_; }
  const std::string& download_action_name() const { return download_action_name_; }

 private:
  FSAPIResult upload_new_version(std::string_view operation, const EditItemArguments& arguments);
  // Runs an operation, turning an unusable answer of the service into UNEXPECTED_ERROR.
  template <typename Operation>
  FSAPIResult guarded(std::string_view action, const std::optional<std::string>& target, Operation&& operation);

  std::shared_ptr<QuarnServerAPI> quarn_api_;
  const QuarnItemID root_item_id_;
  Oracle& oracle_;
  const std::string download_action_name_;
  const QuarnNativeStateBuilder native_state_builder_;
  std::unique_ptr<QuarnFolderRemove> folder_remove_;
};

// A read of an `UnreadableIO`.
class UnexpectedRead : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stream object that is not readable: the body of the drive mode's download streams, whose only
// use is their information. Any read raises UnexpectedRead.
class UnreadableIO final : public ReadableStream {
 public:
  static constexpr std::string_view kClassName = "UnreadableIO";
  bool readable() const { return false; }
  std::optional<std::size_t> read(std::span<char> buffer) override;
};

class Gen4QuarnFSSyncAPI final : public QuarnFSSyncAPI {
 public:
  Gen4QuarnFSSyncAPI(std::string adapter_id, std::shared_ptr<QuarnServerAPI> quarn_api, QuarnItemID root_item_id,
                     Oracle& oracle, std::shared_ptr<ExecutorTransaction> executor_transaction = nullptr);

 protected:
  QuarnStreamableObjectResult fetch_streamable_object(const ItemID& item_id, std::int64_t sync_event_seq_no) override;
};

class MorvikQuarnFSSyncAPI final : public QuarnFSSyncAPI {
 public:
  MorvikQuarnFSSyncAPI(std::string adapter_id, std::shared_ptr<QuarnServerAPI> quarn_api, QuarnItemID root_item_id,
                       Oracle& oracle, std::shared_ptr<ExecutorTransaction> executor_transaction = nullptr);

 protected:
  // The file's information only; the stream's body is an UnreadableIO.
  QuarnStreamableObjectResult fetch_streamable_object(const ItemID& item_id, std::int64_t sync_event_seq_no) override;
};

}  // namespace quarn
