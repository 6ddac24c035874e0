// The base of the local side's scanners (the mirror mode's gen4/gen4_local_fs_scanner and the
// drive mode's): an `FSScanner` (sync/scanner/fs_scanner) whose items are files and folders under
// the sync folder. It adds nothing to the contract; threads as the base.
#pragma once

#include "sync/scanner/fs_scanner.h"

namespace quarn {

class LocalFSScanner : public FSScanner {
 public:
  using FSScanner::FSScanner;
};

}  // namespace quarn
