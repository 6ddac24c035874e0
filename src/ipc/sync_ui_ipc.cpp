/*
 * Connects the sync engine with the separate UI process over two named pipes. UI requests arrive
 * on the serving thread, where the handler answers the quick ones itself and turns searches, opens
 * and shows into work for threads of their own; these ask the service, build a local path or a
 * result page, and send the outcome back through one client that takes a message at a time. The
 * state behind all this lives in one shared object, which running requests keep alive and the
 * handler and queued work reach weakly. Stopping follows a fixed order: refuse new requests, stop
 * the server, wait for running requests, then close the client.
 */
#include "ipc/sync_ui_ipc.h"

#include <unistd.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/quarn_oauth2_session.h"
#include "app/shutdown_action.h"
#include "app/sync_app_terminator.h"
#include "app/sync_framework_controller.h"
#include "conf/configuration.h"
#include "desktop_utils/quarn_assert.h"
#include "ipc/channel_processor.h"
#include "ipc/generated/SyncUIThriftInterface_constants.h"
#include "ipc/simple_listening_server.h"
#include "log/log.h"
#include "os/process.h"
#include "os/shell.h"
#include "platform/file_manager/file_manager.h"
#include "quarnsdk/client.h"
#include "quarnsdk/exception.h"
#include "quarnsdk/objects.h"
#include "quarnsdk/session.h"
#include "quarnsdk_internal/sdk_adapters.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_thread.h"
#include "util/app_metric_sink.h"
#include "util/network/http_errors.h"

namespace quarn::ipc {

namespace {

// The file manager did not show the item, so its folder was opened instead.
void log_folder_opened_instead(const os::ShowItemResult& shown) {
  if (shown.cannot_ask.empty()) {
    QLOG_DEBUG("No file manager showed the item; opening its folder instead");
  } else {
    QLOG_DEBUG("Cannot ask the file manager to show the item ({}); opening its folder instead", shown.cannot_ask);
  }
}

using ::apache::thrift::TApplicationException;
using ::apache::thrift::protocol::TProtocolException;
using ::apache::thrift::transport::TTransportException;
namespace fs = std::filesystem;

// The longest that stop waits for the serving thread to end; the request threads have a budget of
// their own in the options.
constexpr Seconds SERVER_JOIN_BUDGET{10.0};

// An id from the UI that cannot name a service item.
class InvalidItemIdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const ui::SyncUIThriftInterfaceConstants& constants() { return ui::g_SyncUIThriftInterface_constants; }

// The Thrift fields are 32 bits wide, so larger values stick at the limit instead of wrapping:
// 3000000000 becomes 2147483647, where a plain cast would give a negative count.
std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A missing key and a value that cannot be read as a string both come back empty, so the caller
// can treat them alike as "not set" and go on to its next choice.
std::string configured_string(std::string_view key) {
  const Configuration& configuration = Configuration::get_shared_instance();
  if (!configuration.contains(key)) return {};
  try {
    return configuration.get_string(key);
  } catch (const std::exception&) {
    return {};
  }
}

// Whether the failure means that the service cannot be reached (else it is some other failure).
bool is_offline(const std::exception_ptr& failure) {
  // Rethrowing lets the catch clauses sort the failure by type. The pointer must not be null; the
  // callers pass std::current_exception() from inside a handler, where it is set.
  try {
    std::rethrow_exception(failure);
  } catch (const HttpConnectionError&) {
    return true;
  } catch (const HttpTimeout&) {
    return true;
  } catch (const quarnsdk::QuarnException& error) {
    // The SDK's exception type alone does not tell an offline failure from others, so the message
    // text decides. A change of that wording would turn ERR_OFFLINE answers into ERR_OTHER.
    return std::string_view(error.what()).find("not connected") != std::string_view::npos;
  } catch (...) {
    return false;
  }
}

// Gives strings as they are and integers in decimal, so an id of 42 and an id of "42" look the
// same to the lookup. Other kinds, null included, become empty, which the name checks then refuse
// and the ancestor walk treats as no id.
std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return {};
}

// An SDK client over the signed-in session's token and the program's network layer.
std::shared_ptr<quarnsdk::Client> default_sdk_client() {
  // The access token is read from the session at each call, so a client made for a later page or
  // request starts with the token of that moment.
  const Configuration& configuration = Configuration::get_shared_instance();
  auto network = std::make_shared<Gen4Network>();
  auto auth = std::make_shared<quarnsdk::OAuth2>(quarnsdk::OAuth2::Options{
      .client_id = configuration.get_string("api.key"),
      .client_secret = configuration.get_string("api.client_secret"),
      .access_token = QuarnOAuth2Session::get_shared_instance().access_token(),
      .network = network,
      .network_options = {}});
  return std::make_shared<quarnsdk::Client>(auth, std::make_shared<quarnsdk::Session>(auth, network));
}

std::string ui_executable(const std::string& given) {
  if (!given.empty()) return given;
  std::string configured = configured_string("qfd.ui_sys_path");
  if (!configured.empty()) return configured;
  const std::optional<std::string> installation =
      FileManager::get_directory_sys_path(DirectoryType::SYNC_INSTALLATION_DIRECTORY);
  // Raised inside launch_ui, which logs it; the channel itself keeps running without a UI.
  if (!installation) throw std::runtime_error("The installation folder is not known");
  return (fs::path(*installation) / "ui" / "QuarnForDesktop").string();
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Names and paths

bool is_plain_item_name(std::string_view name) {
  // The slash and NUL checks keep a name to a single path step: "a/b" would add a level, and a NUL
  // would cut the path short once it reaches a C call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_plain_service_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The ranges are spelled out instead of using isalnum, so the answer does not depend on the
  // locale and bytes above 127 are refused.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// Checks in two stages: first the text of each step, then the place the path really leads to. An
// empty `relative` means the sync folder itself and skips the first stage.
fs::path inside_sync_root(const fs::path& sync_root, const std::string& relative) {
  if (!relative.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = relative.find('/', start);
      const std::string_view step = std::string_view(relative).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Empty steps fail here too, so "a//b", "a/" and "/etc" are refused. The last matters most:
      // appending an absolute path with the / operator would replace the sync folder instead of
      // extending it.
      if (!is_plain_item_name(step)) throw std::runtime_error("Refused the local path \"" + relative + "\"");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  const fs::path path = relative.empty() ? sync_root : sync_root / relative;
  // Both sides are resolved, since the sync folder may itself be reached through a symbolic link.
  // weakly_canonical also accepts a path whose last parts do not exist yet, so an item that is not
  // on disk can still be checked.
  const fs::path root = fs::weakly_canonical(sync_root);
  const fs::path resolved = fs::weakly_canonical(path);
  const std::string& root_text = root.native();
  const std::string& resolved_text = resolved.native();
  // A matching prefix is not enough: with the root "/home/u/Sync", the path "/home/u/Sync2/a"
  // starts with the same text, but the next character is "2" and not "/". A root that already ends
  // in "/", such as "/" itself, needs no further separator.
  const bool inside = resolved_text == root_text ||
                      (resolved_text.size() > root_text.size() && resolved_text.compare(0, root_text.size(), root_text) == 0 &&
                       (root_text.back() == '/' || resolved_text[root_text.size()] == '/'));
  if (!inside) throw std::runtime_error("The path " + path.string() + " lies outside the sync folder");
  // Returns the path as built, not the resolved one, so links inside the sync folder stay visible
  // in what is opened or shown.
  return path;
}

// Walks from the item's parent up towards the root and stops at the first folder that has a local
// path, collecting the names passed on the way. With the entries Top, A, B, the item "f.txt" and A
// known locally as "Work", it collects "f.txt" and "B" and returns "Work/B/f.txt" under the sync
// folder.
fs::path local_path_from_ancestors(const nlohmann::json& item, const LocalPathLookup& path_lookup,
                                   const fs::path& sync_root, bool with_own_name) {
  std::vector<std::string> names_below;  // nearest first
  if (with_own_name) {
    const std::string name = item.contains("name") ? text_of(item["name"]) : std::string();
    if (!is_plain_item_name(name)) throw std::runtime_error("Refused the item name \"" + name + "\" from the service");
    names_below.push_back(name);
  }
  // Stays null when the answer has no usable list of ancestors; the function then ends in the same
  // error as when no ancestor is known locally.
  const nlohmann::json* entries = nullptr;
  if (item.contains("path_collection") && item["path_collection"].is_object() &&
      item["path_collection"].contains("entries") && item["path_collection"]["entries"].is_array()) {
    entries = &item["path_collection"]["entries"];
  }
  if (entries != nullptr) {
    for (auto ancestor = entries->rbegin(); ancestor != entries->rend(); ++ancestor) {
      const std::string id = ancestor->contains("id") ? text_of((*ancestor)["id"]) : std::string();
      const std::optional<std::string> local =
          id.empty() || !path_lookup ? std::nullopt : path_lookup(QuarnNativeID(id, ItemType::FOLDER));
      if (local) {
        std::string relative = *local;
        // The names were collected from the item upwards, so they are joined in reverse. A local
        // path may be empty, when the ancestor is the sync folder itself; the first name then goes
        // in without a leading slash, which inside_sync_root would refuse.
        for (auto name = names_below.rbegin(); name != names_below.rend(); ++name) {
          relative = relative.empty() ? *name : relative + "/" + *name;
        }
        return inside_sync_root(sync_root, relative);
      }
      const std::string name = ancestor->contains("name") ? text_of((*ancestor)["name"]) : std::string();
      // Only the names of folders below the local ancestor are checked, because the names from
      // that ancestor upwards do not enter the path.
      if (!is_plain_item_name(name)) {
        throw std::runtime_error("Refused the folder name \"" + name + "\" from the service");
      }
      names_below.push_back(name);
    }
  }
  throw std::runtime_error("No folder above the item is in the sync folder");
}

// -------------------------------------------------------------------------------------------------
// UIClient

UIClient::UIClient(std::string_view pipe_name, std::chrono::milliseconds timeout)
    : transport_(std::make_shared<NamedPipeClientTransport>(pipe_name, timeout)),
      client_(std::make_unique<ui::SyncToUIClient>(
          std::make_shared<::apache::thrift::protocol::TBinaryProtocol>(transport_))) {
  QLOG_DEBUG("Starting the UIClient");
}

UIClient::~UIClient() { close(); }

// Carries each outgoing message: connects if needed, runs `message` on the Thrift client and turns
// Thrift failures into a result. The lock covers opening, sending and reading a reply, so a slow
// UI holds back the other request threads too. Exceptions of other types pass through to the
// caller.
template <typename Send>
bool UIClient::send(const char* what, Send&& message) {
  std::lock_guard lock(mutex_);
  // Checked under the lock, so that a request thread finishing late cannot open the pipe again
  // after close.
  if (closed_) return false;
  try {
    if (!transport_->isOpen()) transport_->open();
    if (!transport_->isOpen()) return false;  // the UI does not listen: the message is dropped
    message(*client_);
    return true;
  } catch (const TApplicationException& error) {
    // The UI took the message and answered it with an error of its own.
    QLOG_DEBUG("The UI answered the {} with an error: {}", what, error.what());
    // The reply was read in full and the connection is still in step, so it stays open and the
    // message counts as delivered.
    return true;
  } catch (const TTransportException& error) {
    QLOG_DEBUG("The {} did not reach the UI: {}", what, error.what());
  } catch (const TProtocolException& error) {
    QLOG_WARNING("The UI's answer to the {} cannot be read: {}", what, error.what());
  }
  // What is left on the connection cannot be trusted: the next message connects again.
  transport_->close();
  return false;
}

bool UIClient::send_search_results(std::int32_t request_id, ui::SearchResultReturnCode::type search_return_code,
                                   const std::vector<ui::ItemInfo>& search_results) {
  QLOG_DEBUG("search sending code {}, {} results", static_cast<int>(search_return_code), search_results.size());
  ui::SearchResults results;
  results.__set_key(request_id);
  results.__set_code(search_return_code);
  results.__set_results(search_results);
  // A call: its reply is read (and dropped) here, so that replies never pile up on the pipe.
  return send("search results", [&](ui::SyncToUIClient& client) { client.searchResponse(results); });
}

bool UIClient::send_show_in_shell_response(const ui::ItemIdentifier& item_identifier,
                                           ui::ShellReturnCode::type show_return_code) {
  return send("show-in-shell answer",
              [&](ui::SyncToUIClient& client) { client.showInShellResponse(item_identifier, show_return_code); });
}

bool UIClient::send_open_response(const ui::ItemIdentifier& item_identifier, ui::ShellReturnCode::type open_return_code) {
  return send("open answer", [&](ui::SyncToUIClient& client) { client.openResponse(item_identifier, open_return_code); });
}

// Takes the same lock as send and therefore waits for a message in progress before it closes the
// transport. Closing is final, since closed_ is not reset.
void UIClient::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  transport_->close();
}

// -------------------------------------------------------------------------------------------------
// The shared state, the requests and the server

struct SyncUIIPC::Shared : std::enable_shared_from_this<SyncUIIPC::Shared> {
  // The fields from here to `client` are filled by the constructor and not changed afterwards, so
  // the threads read them without the mutex.
  LocalPathLookup path_lookup;
  NetworkActivityQuery network_activity;
  fs::path sync_root;
  SyncUIIPCOptions options;
  std::shared_ptr<UIClient> client;
  // Numbers searches, opens and shows alike, so search ids can have gaps: a search, an open and
  // another search leave the searches with 0 and 2.
  std::atomic<std::int32_t> request_counter{0};

  // The request server: made by start, stopped by stop.
  std::shared_ptr<SimpleListeningServer> server;
  std::shared_ptr<SyncThread> server_thread;

  mutable std::mutex mutex;  // guards the fields below
  mutable std::condition_variable idle;
  // The requests registered and not yet finished. Each change is made under the mutex, and each
  // decrease wakes those waiting on `idle`.
  int running = 0;
  // Set once by stop and not cleared, so a stopped channel cannot be started again.
  bool stopping = false;
  bool started = false;
  std::vector<std::shared_ptr<SyncThread>> request_threads;
  std::optional<os::ChildProcess> ui_process;

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  std::shared_ptr<quarnsdk::Client> sdk_client() const {
    return options.make_client ? options.make_client() : default_sdk_client();
  }

  // Runs `work` on a new "ui request" thread (nothing once stopping).
  void run_request(std::function<void()> work) {
    // The thread's closure holds this object strongly, so the mutex, counter and client it touches
    // at the end exist even if the SyncUIIPC is gone by then.
    auto self = shared_from_this();
    auto thread = std::make_shared<SyncThread>(
        [self, work = std::move(work)] {
          // Catching everything makes sure the count below is lowered whatever the work throws;
          // otherwise wait_until_idle would run into its timeout.
          try {
            work();
          } catch (...) {
            QLOG_EXCEPTION("A request of the UI failed");
          }
          std::lock_guard lock(self->mutex);
          --self->running;
          self->idle.notify_all();
        },
        "ui request");
    {
      std::lock_guard lock(mutex);
      // Tested under the same lock that raises `running`: a request is either counted before stop
      // sets the flag, and so waited for, or dropped here.
      if (stopping) return;
      // Finished threads are cleared out when the next request comes. The is_started test spares a
      // thread that another caller has registered but not yet started, which is not alive either.
      std::erase_if(request_threads, [](const auto& t) { return t->is_started() && !t->is_alive(); });
      request_threads.push_back(thread);
      // Counted before the thread starts, because a short request could otherwise lower the count
      // before it was raised, and a waiter could see zero with work still pending.
      ++running;
    }
    try {
      thread->start();
    } catch (...) {
      // The thread body did not run, so its decrement is made up for here before the caller gets
      // the exception.
      std::lock_guard lock(mutex);
      --running;
      idle.notify_all();
      throw;
    }
  }

  // Fetches one page of hits and turns each into an id, a type and a name. For files and folders
  // the name comes from a separate get, so a failure on one hit fails the whole page and search
  // reports an error for it.
  std::vector<ui::ItemInfo> search_page(const std::string& terms, int offset) const {
    const auto client = sdk_client();
    std::vector<ui::ItemInfo> page;
    for (const auto& found : client->search(terms, SEARCH_CHUNK, offset, {"name", "file_content"})) {
      ui::ItemIdentifier identifier;
      identifier.__set_id(found->object_id());
      std::string name;
      if (const auto file = std::dynamic_pointer_cast<quarnsdk::File>(found)) {
        identifier.__set_type(ui::ItemType::FILE);
        name = text_of(file->get({"id", "name"}).response_object().value("name", nlohmann::json()));
      } else if (const auto folder = std::dynamic_pointer_cast<quarnsdk::Folder>(found)) {
        identifier.__set_type(ui::ItemType::FOLDER);
        name = text_of(folder->get({"id", "name"}).response_object().value("name", nlohmann::json()));
      } else {
        // Hits that are neither file nor folder are passed on as folders, with the name the search
        // itself returned, or an empty one.
        identifier.__set_type(ui::ItemType::FOLDER);
        name = text_of(found->response_object().value("name", nlohmann::json()));
      }
      ui::ItemInfo info;
      info.__set_id(identifier);
      info.__set_name(name);
      page.push_back(std::move(info));
    }
    return page;
  }

  void search(std::int32_t request_id, const std::string& terms, std::int32_t max_results) {
    // Works in whole pages, so max_results is rounded up: 25 gives offsets 0, 10 and 20 and at
    // most 30 results. The 64-bit offset cannot overflow when max_results is close to the 32-bit
    // limit.
    for (std::int64_t offset = 0; offset < max_results; offset += SEARCH_CHUNK) {
      if (is_stopping()) return;
      std::vector<ui::ItemInfo> results;
      ui::SearchResultReturnCode::type code;
      try {
        results = search_page(terms, static_cast<int>(offset));
        // Only the first page can say NO_RESULT. With exactly 10 hits and a maximum of 25, the
        // first page is full and goes out as PARTIAL, and the second is empty and goes out as
        // DONE.
        if (offset == 0 && results.empty()) {
          code = ui::SearchResultReturnCode::NO_RESULT;
        } else if (results.size() < static_cast<std::size_t>(SEARCH_CHUNK) || offset + SEARCH_CHUNK >= max_results) {
          code = ui::SearchResultReturnCode::DONE;
        } else {
          code = ui::SearchResultReturnCode::PARTIAL;
        }
      } catch (const std::exception& error) {
        // An error page carries no results: the UI has those of the earlier pages already.
        code = is_offline(std::current_exception()) ? ui::SearchResultReturnCode::ERR_OFFLINE
                                                    : ui::SearchResultReturnCode::ERR_OTHER;
        QLOG_DEBUG("A search page at offset {} failed: {}", offset, error.what());
        results.clear();
      }
      // A page that did not reach the UI ends the search, which saves asking the service for
      // results nobody receives.
      if (!client->send_search_results(request_id, code, results)) return;
      if (code != ui::SearchResultReturnCode::PARTIAL) return;
    }
  }

  // The item's local path (with its own name), or that of the folder that holds it.
  fs::path local_path_of(const ui::ItemIdentifier& identifier, bool for_open) const {
    // Checked before the id is used in a lookup or a service request. The separate exception type
    // lets shell_request answer ERR_INVALID_ID and not the general error.
    if (!is_plain_service_id(identifier.id)) throw InvalidItemIdError("Refused the item id \"" + identifier.id + "\"");
    // The type is an optional Thrift field; an item sent without one is taken for a file.
    const int type = identifier.__isset.type ? static_cast<int>(identifier.type) : static_cast<int>(ui::ItemType::FILE);
    if (for_open && path_lookup) {
      // A path the engine already knows needs no service request, so such an item opens offline as
      // well. It still goes through the check against the sync folder.
      if (const auto own = path_lookup(QuarnNativeID(identifier.id, type))) return inside_sync_root(sync_root, *own);
    }
    const auto client = sdk_client();
    const std::vector<std::string> fields = {"name", "path_collection"};
    const nlohmann::json item = type == static_cast<int>(ui::ItemType::FILE)
                                    ? client->file(identifier.id).get(fields).response_object()
                                    : client->folder(identifier.id).get(fields).response_object();
    // The item's own name is checked in both cases: show-in-shell selects the item in its folder.
    return local_path_from_ancestors(item, path_lookup, sync_root, true);
  }

  // Turns every standard exception into a return code, so that the UI gets an answer for a failed
  // request too. The invalid-id handler has to come before the general one, which would catch that
  // type as well.
  ui::ShellReturnCode::type shell_request(const ui::ItemIdentifier& identifier, bool for_open) const {
    try {
      const fs::path path = local_path_of(identifier, for_open);
      if (for_open) {
        QLOG_DEBUG("opening path {}", path.string());
        options.shell.open ? options.shell.open(path.string()) : os::open_path(path.string());
      } else {
        QLOG_DEBUG("opening path {}", path.parent_path().string());
        // The whole item path is handed over, not its folder, so that the item can be selected
        // there.
        if (options.shell.show_in_folder) {
          options.shell.show_in_folder(path.string());
        } else if (const os::ShowItemResult shown = os::show_item_in_folder(path.string()); !shown.by_file_manager) {
          log_folder_opened_instead(shown);
        }
      }
      return ui::ShellReturnCode::SUCCESS;
    } catch (const InvalidItemIdError& error) {
      QLOG_WARNING("{}", error.what());
      return ui::ShellReturnCode::ERR_INVALID_ID;
    } catch (const std::exception& error) {
      const bool offline = is_offline(std::current_exception());
      QLOG_DEBUG("The UI's {} of item {} failed: {}", for_open ? "open" : "show in shell", identifier.id, error.what());
      return offline ? ui::ShellReturnCode::ERR_OFFLINE : ui::ShellReturnCode::ERR_OTHER;
    }
  }

  ui::NetworkActivityInfo activity() const {
    ui::NetworkActivityInfo info;
    // Without a query function this reports nothing left and no time estimate, the same values the
    // factory's query gives once the controller is gone.
    const auto query = [this](std::string_view type) -> std::tuple<std::size_t, std::int64_t, std::int64_t> {
      return network_activity ? network_activity(type) : std::tuple<std::size_t, std::int64_t, std::int64_t>{0, 0, -1};
    };
    const auto [up_items, up_bytes, up_seconds] = query(NetworkActivityType::UPLOADS);
    const auto [down_items, down_bytes, down_seconds] = query(NetworkActivityType::DOWNLOADS);
    info.__set_uploadFilesRemaining(clamp_i32(static_cast<std::int64_t>(up_items)));
    info.__set_uploadBytesRemaining(up_bytes);
    // Negative means that there is no estimate and becomes -1; other values are clamped to 32
    // bits. The byte counts are passed on unclamped.
    info.__set_uploadTimeRemaining(up_seconds < 0 ? -1 : clamp_i32(up_seconds));
    info.__set_downloadFilesRemaining(clamp_i32(static_cast<std::int64_t>(down_items)));
    info.__set_downloadBytesRemaining(down_bytes);
    info.__set_downloadTimeRemaining(down_seconds < 0 ? -1 : clamp_i32(down_seconds));
    return info;
  }

  std::int32_t perform_search(const std::string& terms, std::int32_t max_results) {
    const std::int32_t request_id = request_counter.fetch_add(1);
    std::weak_ptr<Shared> weak = weak_from_this();
    run_request([weak, request_id, terms, max_results] {
      if (auto shared = weak.lock()) shared->search(request_id, terms, max_results);
    });
    // Returned without waiting for the search. Once the channel is stopping, run_request drops the
    // work, so the id is still given but no pages follow.
    return request_id;
  }

  void perform_shell_request(const ui::ItemIdentifier& item_identifier, bool for_open) {
    request_counter.fetch_add(1);
    std::weak_ptr<Shared> weak = weak_from_this();
    // The identifier is captured by value, as the caller's object may be gone before the thread
    // runs.
    run_request([weak, item_identifier, for_open] {
      const auto shared = weak.lock();
      if (!shared) return;
      const ui::ShellReturnCode::type code = shared->shell_request(item_identifier, for_open);
      if (for_open) {
        shared->client->send_open_response(item_identifier, code);
      } else {
        shared->client->send_show_in_shell_response(item_identifier, code);
      }
    });
  }

  void launch_ui() {
    std::vector<std::string> args;
    try {
      args = {ui_executable(options.executable)};
      QLOG_DEBUG("launching UI with args: {}", fmt::join(args, " "));
      os::SpawnOptions spawn;
      spawn.new_session = true;
      // The process is started before the mutex is taken, so other requests are not held up
      // meanwhile.
      os::ChildProcess child = os::spawn_process(args, spawn);
      std::lock_guard lock(mutex);
      ui_process.reset();
      ui_process.emplace(std::move(child));
    } catch (const std::exception& error) {
      // A failed launch is only logged, so start succeeds and the pipe still serves a UI started
      // some other way.
      QLOG_ERROR("Launching the UI failed: {}", error.what());
    }
  }
};

namespace {

// The operations of UIToSync, on the "SyncUIRequestServer" thread.
class UIRequestsHandler final : public ui::UIToSyncIf {
 public:
  explicit UIRequestsHandler(std::weak_ptr<SyncUIIPC::Shared> shared) : shared_(std::move(shared)) {}

  void quit() override {
    // The strong reference keeps the shared state alive through the quit action, which may stop
    // the channel from inside this very call.
    const auto shared = shared_.lock();
    if (!shared) return;
    QLOG_INFO("The UI asked the engine to quit");
    if (shared->options.quit) {
      shared->options.quit();
    } else {
      SyncAppTerminator::terminate(ShutdownAction::NONE);
    }
  }

  std::int32_t processId() override { return static_cast<std::int32_t>(::getpid()); }

  void networkActivity(ui::NetworkActivityInfo& result) override {
    if (const auto shared = shared_.lock()) result = shared->activity();
  }

  std::int32_t search(const std::string& terms, std::int32_t maxResults) override {
    const auto shared = shared_.lock();
    return shared ? shared->perform_search(terms, maxResults) : constants().InvalidSearchKey;
  }

  void open(const ui::ItemIdentifier& id) override {
    if (!is_service_item(id)) return;
    if (const auto shared = shared_.lock()) shared->perform_shell_request(id, true);
  }

  void showInShell(const ui::ItemIdentifier& id) override {
    if (!is_service_item(id)) return;
    if (const auto shared = shared_.lock()) shared->perform_shell_request(id, false);
  }

  void showInWebApp(const ui::ItemIdentifier&) override {}
  void openWebApp() override {}
  void problemItems(bool) override {}
  void showProblemItems() override {}

  void sendMetric(const std::string& moduleName, const std::string& metricName, ui::MetricType::type metricType,
                  std::int64_t metricValue, const std::map<std::string, std::string>& keyValuePairs) override {
    AppMetric metric{.metric_type = metricName, .module = moduleName};
    // Times and counts use different fields: a TIME of 250 is recorded as count 1 with "value"
    // 250, a COUNT of 3 as count 3 with "value" 0.
    if (metricType == ui::MetricType::TIME) {
      metric.is_timer = true;
      metric.count = 1;
      metric.key_values["value"] = metricValue;
    } else {
      quarn_assert_equal(static_cast<int>(ui::MetricType::COUNT), static_cast<int>(metricType),
                         "The UI sent a metric of an unknown type");
      if (metricValue < 0) {
        QLOG_WARNING("Refused the UI's metric {} with the negative count {}", metricName, metricValue);
        return;
      }
      metric.count = metricValue;
      metric.key_values["value"] = 0;
    }
    metric.extra_tags = keyValuePairs;
    record_app_metric(metric);
  }

 private:
  static bool is_service_item(const ui::ItemIdentifier& id) {
    // The field is optional in Thrift, so an item that does not name its file system is ignored
    // just like one from another file system.
    return id.__isset.fileSystem && id.fileSystem == ui::FileSystem::QUARN;
  }

  // Weak because the shared state owns the server, which owns this handler through its processor;
  // a strong pointer would close the circle and none of them would be freed.
  std::weak_ptr<SyncUIIPC::Shared> shared_;
};

}  // namespace

// -------------------------------------------------------------------------------------------------
// SyncUIIPC

SyncUIIPC::SyncUIIPC(LocalPathLookup path_lookup, NetworkActivityQuery network_activity, fs::path sync_root,
                     SyncUIIPCOptions options)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.path_lookup = std::move(path_lookup);
  s.network_activity = std::move(network_activity);
  s.sync_root = std::move(sync_root);
  s.options = std::move(options);
  // Empty names must be filled in before the client is made below, which takes the UI's pipe name.
  // No connection is opened here; that waits for the first message.
  if (s.options.sync_pipe_name.empty()) s.options.sync_pipe_name = constants().SyncPipeName;
  if (s.options.ui_pipe_name.empty()) s.options.ui_pipe_name = constants().UIPipeName;
  s.client = std::make_shared<UIClient>(s.options.ui_pipe_name, s.options.ui_timeout);
}

SyncUIIPC::~SyncUIIPC() { stop(); }

void SyncUIIPC::start() {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    // A second start does nothing, and neither does a start after stop.
    if (s.started || s.stopping) return;
    s.started = true;
  }
  auto handler = std::make_shared<UIRequestsHandler>(shared_);
  // Listens from here on (a live server already on the pipe fails the start).
  s.server = std::make_shared<SimpleListeningServer>(
      std::make_shared<UIToSyncChannelProcessor>(handler),
      std::make_shared<NamedPipeServerTransport>(s.options.sync_pipe_name),
      std::make_shared<::apache::thrift::transport::TTransportFactory>(),
      std::make_shared<::apache::thrift::protocol::TBinaryProtocolFactory>());
  auto server = s.server;
  s.server_thread = std::make_shared<SyncThread>(
      [server] {
        QLOG_DEBUG("Starting the UIRequestServer");
        server->serve();
      },
      "SyncUIRequestServer", true);
  s.server_thread->start();
  // Launched last, so that the pipe already exists when the UI process comes up and tries to
  // connect.
  if (s.options.launch) s.launch_ui();
}

void SyncUIIPC::stop() {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    // Set before anything is shut down: from here run_request refuses new work and running
    // searches end before their next page.
    s.stopping = true;
  }
  if (s.server) {
    s.server->stop();
    // A quit from the UI stops the channel on the serving thread itself: its loop ends once the
    // handler returns.
    const auto serving = s.server_thread->native_id();
    // Joining from the serving thread would make it wait for itself until the budget ran out, so
    // that case skips the join.
    if (!serving || *serving != ::gettid()) s.server_thread->join(SERVER_JOIN_BUDGET);
  }
  if (!wait_until_idle(s.options.stop_budget)) QLOG_WARNING("Requests of the UI still run after the channel stopped");
  // Closed last, so that requests that finish within the budget can still send their answers;
  // later ones find the client closed and their messages are dropped.
  s.client->close();
}

std::int32_t SyncUIIPC::perform_search(const std::string& terms, std::int32_t max_results) {
  return shared_->perform_search(terms, max_results);
}

void SyncUIIPC::perform_show_in_shell(const ui::ItemIdentifier& item_identifier) {
  shared_->perform_shell_request(item_identifier, false);
}

void SyncUIIPC::perform_open(const ui::ItemIdentifier& item_identifier) {
  shared_->perform_shell_request(item_identifier, true);
}

ui::NetworkActivityInfo SyncUIIPC::network_activity() const { return shared_->activity(); }

bool SyncUIIPC::wait_until_idle(Seconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate is tested before waiting, so an idle channel returns true at once, and a
  // spurious wakeup does not end the wait early.
  return shared_->idle.wait_for(lock, wait_span(timeout),
                                [this] { return shared_->running == 0; });
}

std::optional<pid_t> SyncUIIPC::ui_pid() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ui_process ? std::optional(shared_->ui_process->pid()) : std::nullopt;
}

UIChannelFactory sync_ui_channel_factory() {
  return [](std::shared_ptr<SyncFrameworkController> controller, bool launch,
            std::function<void()> quit) -> std::shared_ptr<UIChannel> {
    if (!controller) throw std::invalid_argument("The UI channel needs the framework controller");
    // The callbacks hold the controller weakly, so the channel does not prolong its life. Once it
    // is gone, items have no local path and the activity reads as nothing left.
    std::weak_ptr<SyncFrameworkController> weak = controller;
    LocalPathLookup lookup = [weak](const QuarnNativeID& id) -> std::optional<std::string> {
      const auto c = weak.lock();
      return c ? c->local_path_from_quarn_native_id(id) : std::nullopt;
    };
    NetworkActivityQuery activity = [weak](std::string_view type) -> std::tuple<std::size_t, std::int64_t, std::int64_t> {
      const auto c = weak.lock();
      return c ? c->get_network_activity(type) : std::tuple<std::size_t, std::int64_t, std::int64_t>{0, 0, -1};
    };
    SyncUIIPCOptions options;
    options.launch = launch;
    options.quit = std::move(quit);
    // The sync folder is read once, here; the channel keeps this path for as long as it exists.
    return std::make_shared<SyncUIIPC>(std::move(lookup), std::move(activity), controller->sync_root_sys_path(),
                                       std::move(options));
  };
}

}  // namespace quarn::ipc
