// The identifiers components name their performance activities and events by (see
// log/performance_analytics): the subgroups, and the identifiers of each component. Each value
// equals its member's name. Constant data; any thread.
#pragma once

#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_ENUM(PerformanceGroups, std::string_view, AUTHENTICATION, AUTO_UPDATE, FS_MONITOR, FS_SCANNER, FULL_SCAN_BUFFER,
           FILTER_PIPE_LINE, SYNC_EVENT_QUEUE, SYNC_EXECUTION_CONTROLLER, SYNC_FRAMEWORK, UI, SYNC_APP);
QUARN_ENUM(MonitorIdentifiers, std::string_view, FLUSH_BUFFERS, FULL_SCAN_UNMATCHED_ITEM, FULL_SCAN_ITEM, INCONSISTENCY,
           INVALID_SENTINEL, RAW_EVENT);
QUARN_ENUM(ScannerIdentifiers, std::string_view, BUILD_NEW_SNAPSHOT, SCAN_ITEM, RE_SCAN);
QUARN_ENUM(FullScanBufferIdentifiers, std::string_view, FULL_SCAN, SCAN_ITEM);
QUARN_ENUM(PipeIdentifiers, std::string_view, ITEM_CHANGE);
QUARN_ENUM(SyncEventQueueIdentifiers, std::string_view, SYNC_EVENT, EXECUTE_SYNC_EVENT, STAY_IN_SYNC_EVENT_QUEUE);
QUARN_ENUM(AuthenticationIdentifiers, std::string_view, DIRECT_LOGIN_SUCCESS, DIRECT_LOGIN_FAILURE,
           SESSION_RENEWAL_FAILURE, SESSION_RENEWAL_SUCCESS, STORED_SESSION_RENEWAL_SUCCESS, WEB_LOGIN_SUCCESS);
QUARN_ENUM(AutoUpdateIdentifiers, std::string_view, SELF_INSTALLATION_ATTEMPT, SELF_INSTALLATION_SUCCESS,
           SELF_INSTALLATION_FAILURE, BOOTSTRAP_UPDATE_ATTEMPT, BOOTSTRAP_UPDATE_SUCCESS, BOOTSTRAP_UPDATE_FAILURE);

}  // namespace quarn
