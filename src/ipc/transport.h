// The transports of the external UI channel: on this platform a named pipe is a Unix-domain
// socket in the user's runtime folder (see named_pipe.h).
#pragma once

#include "ipc/named_pipe.h"
