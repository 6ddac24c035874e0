// The state of the loopback service: accounts, OAuth clients and tokens, devices, groups, the item
// tree with contents, versions, locks, collaborations and per-user folder sync states, the
// append-only event log with its retention horizon, and the application data (releases, settings).
// Every change made through it appends the events its users will read. Kept in SQLite (a data
// folder, or memory).
//
// One store per resource, over one shared core (local_service/state_core.h: the database, its
// mutex and the content store): `accounts()`, `items()` (the item tree and its changes), `events()`
// (the feed) and `app_data()`. Owned by LocalService. Any thread may call any member; the core's one
// mutex guards the database and every store, so a change across resources (an upload that appends
// events) is one transaction.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local_service/account_store.h"
#include "local_service/app_data_store.h"
#include "local_service/event_store.h"
#include "local_service/item_store.h"
#include "local_service/service_types.h"
#include "local_service/state_core.h"

namespace quarn::local_service {

class ServiceState {
 public:
  ServiceState(const std::optional<std::filesystem::path>& data_dir, StateOptions options);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // "https://127.0.0.1:P/": the base of every address the service hands out.
  void set_base_url(std::string base_url);
  std::string base_url() const;
  void set_event_listener(std::function<void(const std::vector<EventNotice>&)> listener);
  const StateOptions& options() const { return core_.options_; }
  // Where uploads stage their contents (thread-safe; needs no lock of the state).
  ContentStore& contents() { return *core_.contents_; }

  AccountStore& accounts() { return accounts_; }
  ItemStore& items() { return items_; }
  EventStore& events() { return events_; }
  AppDataStore& app_data() { return app_data_; }

 private:
  StateCore core_;
  EventStore events_;
  AccountStore accounts_;
  ItemStore items_;
  AppDataStore app_data_;
};

}  // namespace quarn::local_service
