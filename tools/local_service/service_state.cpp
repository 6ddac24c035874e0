#include "local_service/service_state.h"

#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {

Id parse_id(const std::string& text) {
  auto value = parse_int(text);
  if (!value || *value < 0) throw not_found("Not Found: " + text);
  return *value;
}

ServiceState::ServiceState(const std::optional<std::filesystem::path>& data_dir, StateOptions options)
    : core_(data_dir, options), events_(core_), accounts_(core_, events_), items_(core_, accounts_, events_),
      app_data_(core_) {}

ServiceState::~ServiceState() = default;

void ServiceState::set_base_url(std::string base_url) {
  std::lock_guard lock(core_.mutex_);
  core_.base_url_ = std::move(base_url);
}

std::string ServiceState::base_url() const {
  std::lock_guard lock(core_.mutex_);
  return core_.base_url_;
}

void ServiceState::set_event_listener(std::function<void(const std::vector<EventNotice>&)> listener) {
  std::lock_guard lock(core_.mutex_);
  core_.listener_ = std::move(listener);
}

}  // namespace quarn::local_service
