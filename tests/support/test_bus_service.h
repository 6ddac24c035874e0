// For tests: the plumbing of a stand-in service on a bus of the test's own, over GDBus: a connection
// of its own whose incoming messages pass through a filter (run on GDBus's worker thread), the name
// the service takes, and answers to the calls it gets. One thread makes and ends a connection.
#pragma once

#include <gio/gio.h>

#include <string>

namespace quarn::test_support {

struct TestBusService {
  GDBusConnection* connection = nullptr;  // none when the bus could not be reached
  unsigned filter_id = 0;
  bool owns_name = false;  // whether the service became the name's primary owner
};

// Connects to the bus at `bus_address`, adds `filter` (called with `data`) and asks for `name`,
// refusing to queue for it.
TestBusService start_test_bus_service(const std::string& bus_address, const char* name,
                                      GDBusMessageFilterFunction filter, void* data);
// Removes the filter and closes the connection: the name goes from the bus.
void stop_test_bus_service(TestBusService& service);

// Answers `call` with `body` (none: an empty answer).
void reply_to(GDBusConnection* connection, GDBusMessage* call, GVariant* body);
// Answers `call` with the error `error_name`.
void refuse(GDBusConnection* connection, GDBusMessage* call, const char* error_name);

}  // namespace quarn::test_support
