// SyncUIIPC: this program's side of the external UI channel. It serves UIToSync on the pipe
// SyncPipeName ("SyncUIRequestServer"), answers through SyncToUI on the UI process's pipe
// UIPipeName (`UIClient`, connected lazily before each message), and launches the UI executable.
// The application makes it (through sync_ui_channel_factory) when `ipc.enable_external_ui` is on,
// once the framework controller exists, and stops it at shutdown.
//
// What the UI process may ask:
// - search(terms, maxResults): answered at once with the request id; the results follow on a
//   "ui request" thread as searchResponse pages of SEARCH_CHUNK (10): NO_RESULT (nothing at all),
//   PARTIAL (more may follow), DONE (the last page), ERR_OFFLINE / ERR_OTHER (the service could
//   not be asked; such a page carries no results). A page that cannot be sent ends the search.
// - open(id), showInShell(id) of a service item (fileSystem QUARN; anything else goes unanswered):
//   on a "ui request" thread the item's local path is found (its own path when the engine knows
//   it, else its nearest ancestor with a local path and the names below it from the service), the
//   item is opened with its default program or shown in its folder, and openResponse /
//   showInShellResponse tells the outcome: SUCCESS, ERR_OFFLINE (the service cannot be reached),
//   ERR_INVALID_ID (an id that is no plain service id), ERR_OTHER (anything else, also an item
//   with no place in the sync folder).
// - networkActivity, processId; sendMetric (TIME: a timer of count 1 and the value; COUNT: a
//   counter of the value; other types fail an assertion and record nothing); quit (the quit action:
//   in the program the application's orderly shutdown, which ends the process).
//
// Paths: a name the service gives (an ancestor's, the item's own) that is empty, ".", "..", or
// holds "/" or NUL is refused, and the path built must lie inside the sync folder (symbolic links
// resolved) before anything is opened; ids the UI gives must be plain service ids. Nothing runs a
// shell: the opener and the shower (os/shell, or the options' fakes) get an argument vector.
//
// UIClient: one mutex around opening the pipe and each whole message, so that answers from
// several "ui request" threads never interleave; the reply of a searchResponse (a call) is read
// and dropped, so that replies never pile up on the pipe. A UI that is not there (nobody listens)
// or that breaks the connection loses the message (false); the next message opens the pipe again.
//
// Lifetime: `stop` (also the destructor) stops the request server (bounded join, skipped when
// called on the serving thread itself, as a quit does), ends the searches between their pages,
// waits a bounded time for the request threads and closes the client. The threads own what they
// use (`Shared`, by shared_ptr); the handler holds it weakly.
//
// Threads: requests arrive one at a time on "SyncUIRequestServer"; searches, opens and shows run
// on their own "ui request" threads; any thread may call the public operations. `Shared::mutex`
// guards the request threads and the stop flag; UIClient's mutex (LockLevel::ui_channel) guards
// the pipe. Neither is held while calling the service, the opener or the quit action.
#pragma once

// Before the generated code, whose library headers define PACKAGE.
#include "util/item_type.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ui_channel.h"
#include "desktop_utils/seconds.h"
#include "ipc/generated/SyncToUI.h"
#include "ipc/generated/SyncUIThriftInterface_types.h"
#include "ipc/generated/UIToSync.h"
#include "ipc/named_pipe.h"
#include "util/lock_rank.h"
#include "util/native_id.h"

namespace quarn::quarnsdk {
class Client;
}

namespace quarn::ipc {

inline constexpr int SEARCH_CHUNK = 10;

// The item's path relative to the sync folder, or none (the controller's lookup).
using LocalPathLookup = std::function<std::optional<std::string>(const QuarnNativeID& quarn_native_id)>;
// (items, bytes, seconds remaining; -1 without an estimate) of UPLOADS or DOWNLOADS.
using NetworkActivityQuery =
    std::function<std::tuple<std::size_t, std::int64_t, std::int64_t>(std::string_view activity_type)>;
// A new service SDK client for one request (or one search page).
using SdkClientFactory = std::function<std::shared_ptr<quarnsdk::Client>()>;

// How items are opened and shown: none, os::open_path and os::show_item_in_folder.
struct UIShellActions {
  std::function<void(const std::string& sys_path)> open;
  std::function<void(const std::string& item_sys_path)> show_in_folder;
};

struct SyncUIIPCOptions {
  // Launch the UI executable at start (off with --no-launch-ui).
  bool launch = true;
  // The UI executable; empty: `qfd.ui_sys_path`, else the installed one ("ui/QuarnForDesktop" in
  // the installation folder).
  std::string executable;
  std::string sync_pipe_name;  // empty: SyncPipeName
  std::string ui_pipe_name;    // empty: UIPipeName
  // How long the UI may take to take a message or to answer a searchResponse.
  std::chrono::milliseconds ui_timeout{30000};
  // None: an SDK client over the application's session token and network layer.
  SdkClientFactory make_client;
  UIShellActions shell;
  // What `quit` does; none: the terminator ends the process with exit code 0 at once.
  std::function<void()> quit;
  // How long `stop` waits for the request threads.
  Seconds stop_budget{5.0};
};

// Whether `name` may be one step of a local path: not empty, not "." or "..", without "/" or NUL.
bool is_plain_item_name(std::string_view name);
// Whether `id` is a plain service id: 1 to 64 letters, digits, "-" or "_".
bool is_plain_service_id(std::string_view id);

// The local path of an item below the sync folder from the service's answer for it ("name" and
// "path_collection" with its "entries", root first): the nearest ancestor with a local path, then
// the names of the ancestors below it, then (with `with_own_name`) the item's own name. Raises
// std::runtime_error when no ancestor has a local path, a name is refused, or the path would leave
// the sync folder.
std::filesystem::path local_path_from_ancestors(const nlohmann::json& item, const LocalPathLookup& path_lookup,
                                                const std::filesystem::path& sync_root, bool with_own_name);

// `relative` inside `sync_root`, checked: std::runtime_error when it would leave the folder
// (after resolving symbolic links of what exists).
std::filesystem::path inside_sync_root(const std::filesystem::path& sync_root, const std::string& relative);

class UIClient {
 public:
  UIClient(std::string_view pipe_name, std::chrono::milliseconds timeout);
  ~UIClient();
  UIClient(const UIClient&) = delete;
  UIClient& operator=(const UIClient&) = delete;

  // Whether each message was sent (and, for search results, its reply read).
  bool send_search_results(std::int32_t request_id, ui::SearchResultReturnCode::type search_return_code,
                           const std::vector<ui::ItemInfo>& search_results);
  bool send_show_in_shell_response(const ui::ItemIdentifier& item_identifier, ui::ShellReturnCode::type show_return_code);
  bool send_open_response(const ui::ItemIdentifier& item_identifier, ui::ShellReturnCode::type open_return_code);
  void close();

 private:
  template <typename Send>
  bool send(const char* what, Send&& message);

  RankedMutex mutex_{LockLevel::ui_channel};
  std::shared_ptr<NamedPipeClientTransport> transport_;  // guarded by mutex_
  std::unique_ptr<ui::SyncToUIClient> client_;           // guarded by mutex_
  bool closed_ = false;                                  // guarded by mutex_
};

class SyncUIIPC final : public UIChannel {
 public:
  // Prepares the handler, the request server and the client; serves and launches nothing yet.
  SyncUIIPC(LocalPathLookup path_lookup, NetworkActivityQuery network_activity, std::filesystem::path sync_root,
            SyncUIIPCOptions options = {});
  ~SyncUIIPC() override;
  SyncUIIPC(const SyncUIIPC&) = delete;
  SyncUIIPC& operator=(const SyncUIIPC&) = delete;

  // Listens on the pipe and serves it on "SyncUIRequestServer" (a transport exception when the
  // pipe cannot be served), then launches the UI when asked to (a launch that fails is logged).
  void start() override;
  void stop() override;

  // The request id; the pages follow.
  std::int32_t perform_search(const std::string& terms, std::int32_t max_results);
  void perform_show_in_shell(const ui::ItemIdentifier& item_identifier);
  void perform_open(const ui::ItemIdentifier& item_identifier);
  ui::NetworkActivityInfo network_activity() const;

  // Waits until no "ui request" thread runs; false when `timeout` passed first.
  bool wait_until_idle(Seconds timeout) const;
  // The UI process launched by start, or none.
  std::optional<pid_t> ui_pid() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The program's channel: SyncUIIPC over the controller's path lookup, network activity and sync
// folder, with the quit action given and the rest from the configuration.
UIChannelFactory sync_ui_channel_factory();

}  // namespace quarn::ipc
