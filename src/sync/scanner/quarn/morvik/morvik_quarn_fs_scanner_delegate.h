// Why and what the drive mode's cloud scanner lists, and the scanner operations its feed source may
// call (the cloud scanner's delegate, quarn_data_source.h, and two more: list folders, and list
// again every folder the drive follows).
//
// Values; the delegate's functions run on the monitor thread and must not outlive the scanner.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "desktop_utils/enum.h"
#include "sync/scanner/quarn/morvik/quarn_folder_scan.h"
#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/quarn/quarn_olvec_event.h"

namespace quarn {

// Every feed event type (the event that made the root folder be listed), and the scans of the
// drive's requests and of a client out of date.
QUARN_ENUM_EXTENDS(QuarnFolderScanReason, OlvecEventType, MSYNC_REQUEST, (MESSAGE_OUT_OF_DATE, "MessageOutOfDate"));

QUARN_ENUM(QuarnFolderScanCategory, std::string_view, ROOT_FOLDER, ARBITRARY_FOLDERS, FOLDER_GROUP);

struct MorvikQuarnFSScannerDelegate {
  QuarnFSScannerDelegate base;
  std::function<void()> rescan_known_folders;
  std::function<void(const std::vector<QuarnFolderScanInfo>& infos, std::string_view reason,
                     std::string_view category)>
      initiate_folder_scan;
};

}  // namespace quarn
