// expect: could not convert|conversion from
// A value of the wrong type is a compile error.
#include "quarnsdk_internal/api_requests.h"

const quarn::FilePreflightRequest request{.name = "a.txt", .size = "5"};
