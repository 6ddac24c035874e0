// expect: has no non-static data member named
// A key a request does not have is a compile error.
#include "quarnsdk_internal/api_requests.h"

const quarn::FolderRequest request{.name = "Photos", .description = "a folder has no description"};
