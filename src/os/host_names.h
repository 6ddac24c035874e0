// The names of this host: its node name (uname) and its fully qualified domain name, looked up
// through the resolver with a bound on the time it may take (a resolver without an answering DNS
// server can hang for a long time).
//
// Free functions without shared state; any thread may call them.
#pragma once

#include <chrono>
#include <string>

namespace quarn::os {

// The node name of uname; empty when it cannot be read.
std::string node_name();

// The canonical name the resolver gives for the host name; the host name itself when the lookup
// fails or does not answer within `timeout`; empty when the host has no name.
std::string fully_qualified_domain_name(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quarn::os
