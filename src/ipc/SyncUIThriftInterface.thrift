// The external UI channel: UIToSync, served by this program, and SyncToUI, served by the UI process.
// No record field is required; unset fields are not written.

namespace cpp quarn.ipc.ui

// The pipe on which this program serves UIToSync.
const string SyncPipeName = "{A29235D8-3901-4106-A4BA-55DB54F97B90}"
// The pipe on which the UI process serves SyncToUI.
const string UIPipeName = "{BF4752D5-E245-4D52-A791-7E35454E5EF7}"
// On the Mac, the folder that holds both sockets, named by the two pipe names.
const string MacPipesPath = "~/Library/Application Support/Quarn/Quarn"
// A search key that names no search.
const i32 InvalidSearchKey = -1

enum FileSystem {
  LOCAL = 0,
  // The service.
  QUARN = 1,
}

// The UI channel's own item type.
enum ItemType {
  FILE = 0,
  FOLDER = 1,
  MAC_PACKAGE = 2,
}

enum MetricType {
  COUNT = 0,
  TIME = 1,
}

enum OnlineStatus {
  ONLINE = 0,
  OFFLINE = 1,
}

enum NetworkStatus {
  IDLE = 0,
  BUSY = 1,
}

enum SearchResultReturnCode {
  NO_RESULT = 0,
  DONE = 1,
  PARTIAL = 2,
  ERR_OFFLINE = 3,
  ERR_OTHER = 4,
}

enum ShellReturnCode {
  SUCCESS = 0,
  ERR_OFFLINE = 1,
  ERR_INVALID_ID = 2,
  ERR_OTHER = 3,
}

// Why an item is a problem item.
enum ProblemItemReason {
  ACCESS_EXCEPTION_EKM = 0,
  CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE = 1,
  DEPENDENCY_FAILED = 2,
  ITEM_DELETED = 3,
  ITEM_LOCKED = 4,
  ITEM_LOCKED_AGAINST_DOWNLOADS = 5,
  ITEM_NAME_IN_USE = 6,
  FOLDER_NOT_EMPTY = 7,
  LEGACY_PACKAGE_DOWNLOAD_DISABLED = 8,
  NETWORK_ERROR = 9,
  PACKAGE_DOWNLOAD_DISABLED = 10,
  PARENT_ITEM_DELETED = 11,
  PARENT_ITEM_UNSYNCED = 12,
  PERMISSION_ERROR = 13,
  QUOTA_EXCEEDED = 14,
  RETRY_AFTER = 15,
  SYNC_TEMP_FOLDER_CREATE_FAILURE = 16,
  TOO_LARGE = 17,
  TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED = 18,
  TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED = 19,
  UNKNOWN = 20,
  UNSUPPORTED_NAME = 21,
  UNSUPPORTED_TYPE = 22,
  WEB_ONLY_DOCUMENT = 23,
}

struct ItemIdentifier {
  // The item's id in its file system; for QUARN the service id.
  1: optional string id,
  2: optional ItemType type,
  3: optional FileSystem fileSystem,
}

// What remains to upload and download; a time is -1 when it cannot be estimated.
struct NetworkActivityInfo {
  1: optional i32 uploadFilesRemaining,
  2: optional i64 uploadBytesRemaining,
  // Seconds.
  3: optional i32 uploadTimeRemaining,
  4: optional i32 downloadFilesRemaining,
  5: optional i64 downloadBytesRemaining,
  // Seconds.
  6: optional i32 downloadTimeRemaining,
}

struct ItemInfo {
  1: optional ItemIdentifier id,
  2: optional string name,
  3: optional string parentId,
  4: optional string parentName,
}

struct SearchResults {
  // The key that search returned.
  1: optional i32 key,
  2: optional SearchResultReturnCode code,
  3: optional list<ItemInfo> results,
}

struct ProblemItem {
  1: optional ItemInfo item,
  2: optional list<ProblemItemReason> reasons,
}

service UIToSync {
  // End the engine.
  oneway void quit(),
  // The engine's process id.
  i32 processId(),
  NetworkActivityInfo networkActivity(),
  // Starts a search of the service and returns its key; the results follow as searchResponse
  // messages with that key.
  i32 search(1: string terms, 2: i32 maxResults),
  // Open the item locally with its default program; answered by openResponse.
  oneway void open(1: ItemIdentifier id),
  // Show the folder that holds the item; answered by showInShellResponse.
  oneway void showInShell(1: ItemIdentifier id),
  oneway void showInWebApp(1: ItemIdentifier id),
  oneway void openWebApp(),
  // Record a telemetry metric for the UI process.
  oneway void sendMetric(1: string moduleName, 2: string metricName, 3: MetricType metricType, 4: i64 metricValue,
                         5: map<string, string> keyValuePairs),
  oneway void problemItems(1: bool includeDependencyFailures),
  oneway void showProblemItems(),
}

service SyncToUI {
  oneway void onlineStatus(1: OnlineStatus onlineStatus),
  oneway void networkStatus(1: NetworkStatus networkStatus),
  // One page of a search's results.
  bool searchResponse(1: SearchResults searchResults),
  // The outcome of an open.
  oneway void openResponse(1: ItemIdentifier id, 2: ShellReturnCode shellReturnCode),
  // The outcome of a showInShell.
  oneway void showInShellResponse(1: ItemIdentifier id, 2: ShellReturnCode shellReturnCode),
  oneway void problemItemsChanged(),
  oneway void problemItemsResponse(1: list<ProblemItem> problemItems),
}
