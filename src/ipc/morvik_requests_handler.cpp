/*
 * Turns the drive's remote calls into queue entries or direct answers. newEvent, fetchFolder and
 * startFileDownload pack their arguments and put them on one of the shared queues, so the call
 * ends without the work being done; getQuarnId looks its answer up before it returns, and
 * clientReady only forwards the port.
 */
#include "ipc/morvik_requests_handler.h"

#include <unistd.h>

#include <sstream>

#include "app/local_items_info_provider.h"
#include "log/log.h"
#include "util/item_type.h"

namespace quarn::ipc {

namespace {

std::string event_text(const sync::FileLevelEvent& event) {
  std::ostringstream text;
  event.printTo(text);
  return text.str();
}

}  // namespace

MorvikRequestsHandler::MorvikRequestsHandler(MorvikQueues queues, std::shared_ptr<const LocalItemsInfoProvider> provider,
                                             ReadyCallback on_client_ready)
    : queues_(std::move(queues)), provider_(std::move(provider)), on_client_ready_(std::move(on_client_ready)) {}

void MorvikRequestsHandler::clientReady(int32_t serverPortNumber) {
  if (on_client_ready_) on_client_ready_(serverPortNumber);
}

void MorvikRequestsHandler::newEvent(const sync::FileLevelEvent& event) {
  QLOG_DEBUG("Received FLE: {}", event_text(event));
  queues_.fle_queue->put(event);
}

void MorvikRequestsHandler::fetchFolder(const std::string& quarnId, int64_t priorityWeight) {
  if (quarnId.empty()) return;
  queues_.msync_request_queue->put(MsyncRequest(quarnId, priorityWeight));
}

void MorvikRequestsHandler::startFileDownload(int64_t requestId, const std::string& quarnId) {
  queues_.download_request_queue->put(DownloadRequest(requestId, quarnId));
}

void MorvikRequestsHandler::getQuarnId(std::string& result, int64_t inodeId, nodemetadata::ItemType::type itemType) {
  result.clear();
  // A negative inode must be dropped before the cast below: -1 would become 18446744073709551615.
  // The result is already cleared, so this return, like the next one and a lookup that finds
  // nothing, answers the empty text.
  if (provider_ == nullptr || inodeId < 0) return;
  const auto controller = provider_->get_controller();
  if (controller == nullptr) return;
  // Any wire value other than FILE is looked up as a folder.
  const int kind = item_type_value(itemType == nodemetadata::ItemType::FILE ? ItemType::FILE : ItemType::FOLDER);
  const auto info = controller->quarn_info_for_local_inode(static_cast<std::uint64_t>(inodeId), kind);
  if (info) result = info->quarn_id;
}

int32_t MorvikRequestsHandler::getSyncPid() { return static_cast<int32_t>(::getpid()); }

}  // namespace quarn::ipc
