/*
 * Runs one worker thread that takes content requests from a queue, fetches each file and passes it
 * to the drive block by block. The worker's loop, its queue, client and events live in a shared
 * state, so they outlast the Downloader if the thread is slow to end. The control methods never
 * touch the worker's request directly: they set or clear events and a stop flag, which the loop
 * looks at between requests. Every entry taken from the queue is matched by one task_done, on
 * which has_work depends.
 */
#include "ipc/downloader.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/event.h"
#include "log/log.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/core/sync_thread.h"
#include "util/multievent.h"
#include "util/native_id.h"
#include "util/status_change_notifications.h"

namespace quarn::ipc {

namespace {

// Seconds on_stop waits for the worker; after that it returns even if a transfer is still running.
constexpr Seconds JOIN_BUDGET{10.0};

std::string item_text(const std::string& quarn_id) {
  return fmt::format("{}", QuarnNativeID(quarn_id, ItemType::FILE));
}

// Empty when the service gave no whole-number size; serve then skips its length check.
std::optional<std::int64_t> file_size(const QuarnResult& info) {
  const nlohmann::json& body = info.quarn_item_json();
  if (!body.is_object()) return std::nullopt;
  const auto size = body.find("size");
  if (size == body.end() || !size->is_number_integer()) return std::nullopt;
  return size->get<std::int64_t>();
}

}  // namespace

// Held by the Downloader and by the worker's function, and only weakly by the notification
// callback.
struct Downloader::Shared {
  std::shared_ptr<DownloadRequestQueue> queue;
  std::shared_ptr<MorvikClient> client;
  std::unique_ptr<QuarnServerAPI> api;
  std::atomic<bool> stop{false};
  std::mutex pause_mutex;  // makes pause and stop exclusive
  Multievent continue_event;
  Event network_up;

  // Sends the error; false when the drive could not be told.
  void report_download_error(std::int64_t request_id, std::optional<morvik::DownloadErrorReason::type> reason) {
    // A missing reason is logged as "None". A failure to deliver the report is only logged, so
    // serve can return normally and the worker moves on.
    QLOG_INFO("Reporting download error: {} for {}", reason ? morvik::to_string(*reason) : std::string("None"),
              request_id);
    morvik::DownloadError error;
    error.requestId = request_id;
    // The generated record counts its default as set: without a reason, no field 2 is sent.
    error.__isset.reason = reason.has_value();
    if (reason) error.reason = *reason;
    try {
      client->morvik([&](morvik::SyncToMorvikClient& c) { c.reportDownloadError(error); });
    } catch (const std::exception& failure) {
      QLOG_WARNING("The download error for request {} could not reach Morvik: {}", request_id, failure.what());
    }
  }

  // Reads up to a whole block (a body may hand over less per read); throws what the body throws.
  static std::size_t read_block(StreamedResponseBody& body, std::vector<char>& block) {
    // A result shorter than the block therefore means the body has ended, which serve uses to
    // leave its loop. With 65536-byte blocks, a body handing over 40000 bytes twice fills the
    // first block with 40000 + 25536 and leaves 14464 for the second.
    std::size_t filled = 0;
    while (filled < block.size()) {
      const std::optional<std::size_t> got = body.read(std::span<char>(block.data() + filled, block.size() - filled));
      if (!got || *got == 0) break;
      filled += *got;
    }
    return filled;
  }

  void serve(const DownloadRequest& request) {
    QLOG_DEBUG("Processing download request {} ", request.to_string());
    const std::int64_t request_id = request.request_id();
    if (!network_up.is_set()) {
      report_download_error(request_id, morvik::DownloadErrorReason::UNKNOWN);
      return;
    }
    const std::string item = item_text(request.quarn_id());
    QLOG_DEBUG("getting content stream for. item_id={}.", item);
    QLOG_INFO("Sending data via IPC to morvik for request id: {}", request_id);
    QLOG_DEBUG("Retrieving item content stream from quarn. item_id={}.", item);
    // The file's size comes with the address of its content, to check what the body brought.
    auto [info, content] = api->get_file_info_and_content(request.quarn_id(), {"size"});
    // The content result counts only when the size lookup succeeded and a content result exists;
    // otherwise the lookup's own result supplies the failure to report.
    const QuarnResult& outcome = (info.is_success() && content) ? *content : info;
    const auto* body = std::get_if<std::shared_ptr<StreamedResponseBody>>(&outcome.quarn_item());
    if (!outcome.is_success() || body == nullptr || *body == nullptr) {
      QLOG_ERROR("Error in getting file content: {}", outcome.to_string());
      // Only a permission failure gets a reason; any other goes out with the reason field unset.
      report_download_error(request_id, outcome.failure_reason() == SyncFailureReason::PERMISSION_ERROR
                                            ? std::optional(morvik::DownloadErrorReason::PERMISSION)
                                            : std::nullopt);
      return;
    }
    QLOG_INFO("Retrieved item content stream from quarn. item_id={}. SUCCESS", item);
    const std::shared_ptr<StreamedResponseBody> stream = *body;
    const std::optional<std::int64_t> expected = file_size(info);
    std::vector<char> block(BUFFER_SIZE);
    std::int64_t offset = 0;
    for (;;) {
      std::size_t length = 0;
      try {
        length = read_block(*stream, block);
      } catch (const std::exception& failure) {
        QLOG_WARNING("Reading the content of {} failed after {} bytes: {}", item, offset, failure.what());
        stream->close();
        report_download_error(request_id, morvik::DownloadErrorReason::UNKNOWN);
        return;
      }
      // A body that is an exact multiple of the block size ends with an empty read: 131072 bytes
      // give blocks at offsets 0 and 65536, then a length of 0 that is not sent.
      if (length > 0) {
        const std::string data(block.data(), length);
        try {
          client->morvik([&](morvik::SyncToMorvikClient& c) { c.sendFileData(request_id, data, offset); });
        } catch (const std::exception& failure) {
          QLOG_WARNING("Sending the content of request {} to Morvik failed at offset {}: {}", request_id, offset,
                       failure.what());
          // No error report follows here, as it would have to go through the client that has just
          // failed.
          stream->close();
          return;
        }
        offset += static_cast<std::int64_t>(length);
      }
      if (length < BUFFER_SIZE) break;
    }
    QLOG_INFO("Sent {} bytes via IPC to morvik for request id: {}", offset, request_id);
    // The blocks are already with the drive by now, so a mismatch can only be reported after them.
    if (expected && *expected != offset) {
      QLOG_ERROR("The content of {} has {} bytes where the file has {}", item, offset, *expected);
      report_download_error(request_id, morvik::DownloadErrorReason::UNKNOWN);
    }
  }

  void run() {
    QLOG_DEBUG("download background thread is starting");
    for (;;) {
      if (!continue_event.is_set()) {
        QLOG_INFO("Execution is being suspended...");
        continue_event.wait();
        QLOG_INFO("Execution is resuming");
      }
      // Checked after the wait because on_stop also sets continue_event, to release a paused
      // worker.
      if (stop.load()) break;
      // A request that arrives while paused stays on the queue (in its order) until resume.
      std::optional<DownloadQueueEntry> taken =
          queue->get_unless([this] { return !continue_event.is_set() && !stop.load(); });
      // Nothing was taken, so there is no task_done to call; the loop returns to the pause and
      // stop checks. The outer optional says whether an entry was taken, the inner one whether it
      // is a request or the quit entry.
      if (!taken) continue;
      DownloadQueueEntry entry = std::move(*taken);
      if (!entry) {
        queue->task_done();
        break;
      }
      try {
        serve(*entry);
      } catch (...) {
        QLOG_EXCEPTION("Serving {} failed", entry->to_string());
      }
      // Reached even when serve threw, so a failed request does not stay counted as unfinished.
      queue->task_done();
    }
    QLOG_DEBUG("download background thread has stopped");
  }
};

Downloader::Downloader(std::shared_ptr<DownloadRequestQueue> queue, std::shared_ptr<MorvikClient> client,
                       ApiFactory make_api)
    : SyncControlFSM("Downloader"), shared_(std::make_shared<Shared>()) {
  shared_->queue = std::move(queue);
  shared_->client = std::move(client);
  // Both events begin set: the worker starts unpaused, and requests are tried until a notification
  // reports a status other than ONLINE.
  shared_->continue_event.set();
  shared_->network_up.set();
  shared_->api = make_api(
      [] { QLOG_DEBUG("Downloader could not download file because network is offline"); },
      [](const std::string& access_token) {
        NotificationCenter::get_shared_instance().notify(
            AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_FAILED, access_token));
        QLOG_WARNING("Authentication failed while trying to download file");
      });
  // The callback holds a weak pointer so that the subscription does not keep the state alive; a
  // notification arriving after the state is gone does nothing.
  std::weak_ptr<Shared> weak = shared_;
  subscription_ = NotificationCenter::get_shared_instance().subscribe<CommunicationStatusChangedNotification>(
      "Downloader", [weak](const CommunicationStatusChangedNotification& notification) {
        auto shared = weak.lock();
        if (!shared) return;
        if (notification.status() == CommunicationStatus::ONLINE) {
          shared->network_up.set();
        } else {
          shared->network_up.clear();
        }
      });
}

Downloader::~Downloader() {
  NotificationCenter::get_shared_instance().unsubscribe("Downloader", subscription_);
  // The stop has to happen in this body, since a virtual call made later from the base destructor
  // would no longer reach on_stop. Exceptions are caught because one leaving a destructor would
  // end the program.
  if (has_started() && control_state() != SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN) {
    try {
      control(SyncControl::STOP);
    } catch (...) {
      QLOG_EXCEPTION("Stopping the downloader failed");
    }
  }
}

bool Downloader::has_work() const { return shared_->queue->unfinished_tasks() > 0; }

void Downloader::on_start(const SyncControlFlags& /*control_flags*/) {
  auto shared = shared_;
  // Captures the shared state and not this, so a worker that outlives the join still has valid
  // data.
  worker_ = std::make_shared<SyncThread>([shared] { shared->run(); }, "download-listener", true);
  worker_->start();
}

void Downloader::on_pause(const SyncControlFlags& /*control_flags*/) {
  // Without the lock, a pause could see stop unset, on_stop could then set the flag and the event,
  // and the pause would clear the event again, leaving the worker waiting until the join ran out.
  std::lock_guard lock(shared_->pause_mutex);
  if (shared_->stop.load()) {
    QLOG_DEBUG("Aborting potential pause because monitor is stopping.");
    return;
  }
  shared_->continue_event.clear();
}

void Downloader::on_resume(const SyncControlFlags& /*control_flags*/) { shared_->continue_event.set(); }

void Downloader::on_stop(const SyncControlFlags& /*control_flags*/) {
  {
    std::lock_guard lock(shared_->pause_mutex);
    // The flag goes first, so a worker woken by the event finds it already set.
    shared_->stop.store(true);
    shared_->continue_event.set();
  }
  if (!worker_) return;
  // Wakes a worker blocked on an empty queue. The queue hands out the newest entry first, so this
  // one comes ahead of requests already waiting, and those stay unserved.
  shared_->queue->put(QUIT_BACKGROUND_THREAD);
  worker_->join(JOIN_BUDGET);
  // A worker that left at the stop flag (it was paused, or between requests) did not take the
  // entry: it would end the next downloader of this queue and count as work for ever.
  if (!worker_->is_alive()) shared_->queue->discard_if([](const DownloadQueueEntry& entry) { return !entry; });
}

}  // namespace quarn::ipc
