// The names of this host: its node name (uname) and its fully qualified domain name, looked up
// through the resolver with a bound on the time it may take (a resolver without an answering DNS
// server can hang for a long time).
//
// Free functions without shared state; any thread may call them. A bounded lookup runs the
// resolver on a daemon thread of its own ("HostNameLookup"); when the resolver does not answer in
// time, that thread is left to finish by itself and its answer is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quarn::os {

// The node name of uname; empty when it cannot be read.
std::string node_name();

// The resolver's canonical name for `host` (getaddrinfo with AI_CANONNAME); empty when it has
// none. Blocks for as long as the resolver does.
std::string canonical_host_name(const std::string& host);

// What a bounded lookup asks; empty: `canonical_host_name`. Runs on the lookup thread and may
// outlive the call that started it, so it must own whatever it uses.
using HostNameResolver = std::function<std::string(const std::string& host)>;

// The canonical name the resolver gives for the host name; the host name itself when the lookup
// fails, gives nothing or does not answer within `timeout`; empty when the host has no name.
std::string fully_qualified_domain_name(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        HostNameResolver resolver = {});

}  // namespace quarn::os
