/*
 * Derives a device id and a device name and keeps the first result of each. The base class does
 * the caching, the locking and the last-resort values, while DeviceIDGenerator supplies the
 * sources. Its get_device_id() goes from disk to processors to registry: a failure in the first
 * two is logged and leads to the next, and a failure in the registry step travels up to
 * device_id(), which turns it into "0". Fallback results are kept like real ones, so a later
 * request does not try again.
 */
#include "app/device_id_generator.h"

#include <exception>
#include <variant>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "os/registry.h"
#include "util/win/win_registry_utils.h"

namespace quarn {

namespace {

std::string registry_location() {
  return Configuration::get_shared_instance().get_string("windows.registry.sync_key.location");
}

}  // namespace

// ---- BaseDeviceIDGenerator -------------------------------------------------------------------------

std::string BaseDeviceIDGenerator::computed_once(std::optional<std::string>& kept, std::mutex& compute_mutex,
                                                 const std::function<std::string()>& compute) {
  {
    // The inner scope releases values_mutex_ before compute_mutex is taken. The lock order is
    // compute_mutex first, then values_mutex_; waiting for a computation while holding
    // values_mutex_ would block the safe getters.
    std::lock_guard lock(values_mutex_);
    if (kept) return *kept;
  }
  std::lock_guard compute_lock(compute_mutex);
  {
    std::lock_guard lock(values_mutex_);
    if (kept) return *kept;  // computed by another thread meanwhile
  }
  // Runs with compute_mutex held but not values_mutex_. `compute` must not request the same value
  // again, because the mutex is not recursive. If it throws, nothing is kept and the next caller
  // computes anew.
  std::string value = compute();
  std::lock_guard lock(values_mutex_);
  kept = value;
  return value;
}

std::string BaseDeviceIDGenerator::device_id() {
  return computed_once(device_id_, id_compute_mutex_, [this] {
    try {
      std::string id = get_device_id();
      // An id of "0" returned without an exception is logged as an error but still kept and
      // returned.
      if (id == "0") QLOG_ERROR("Got a device id of 0.");
      QLOG_INFO("Generated new device id, {}", id);
      return id;
    } catch (...) {
      // The text is taken from current_exception() because this handler also catches what is not a
      // std::exception.
      QLOG_ERROR("Exception encountered while getting device id. Swallowing exception: {}",
                 exception_text(std::current_exception()));
    }
    return std::string("0");
  });
}

std::string BaseDeviceIDGenerator::get_safe_device_id() const {
  std::lock_guard lock(values_mutex_);
  return device_id_.value_or(std::string());
}

std::string BaseDeviceIDGenerator::device_name() {
  return computed_once(device_name_, name_compute_mutex_, [this] {
    // A source that throws and one that gives a blank name both end as an empty string, so the
    // fallback below has a single case to test.
    auto name_from = [](auto&& source) -> std::string {
      try {
        return std::string(strip(source()));
      } catch (const std::exception& error) {
        QLOG_ERROR("Exception while getting the device name: {}", error.what());
        return {};
      }
    };
    std::string name = name_from([this] { return fully_qualified_name(); });
    if (name.empty()) name = name_from([this] { return node_name(); });
    return name.empty() ? std::string("NotAvailable") : name;
  });
}

std::string BaseDeviceIDGenerator::get_safe_device_name() const {
  std::lock_guard lock(values_mutex_);
  return device_name_.value_or(std::string());
}

// ---- DeviceIDGenerator -----------------------------------------------------------------------------

DeviceIDGenerator::DeviceIDGenerator() : DeviceIDGenerator(DeviceIdSources{}) {}

DeviceIDGenerator::DeviceIDGenerator(DeviceIdSources sources) : sources_(std::move(sources)) {}

bool DeviceIDGenerator::skip_hdd_for_device_id() const {
  const std::string name =
      Configuration::get_shared_instance().get_string("windows.registry.sync_key.skip_hdd_for_device_id");
  os::RegistryValue value;
  try {
    // A missing key and a missing value both mean that nobody asked to leave the disk out. Other
    // registry failures pass to get_device_id(), which logs them and goes on to the processor ids.
    value = open_registry_key(registry_location())->query_value(name);
  } catch (const os::RegistryKeyNotFoundError&) {
    return false;
  } catch (const os::RegistryValueNotFoundError&) {
    return false;
  }
  const auto* number = std::get_if<std::uint32_t>(&value.data);
  // Both the type tag and the stored alternative must fit before the number is read. The exception
  // for a wrong type makes get_device_id() pass over the disk, just as a set value would.
  if (value.type != os::REG_DWORD || number == nullptr) {
    throw TypeError(fmt::format("{} is of type {}, not REG_DWORD", name, os::registry_type_name(value.type)));
  }
  return *number != 0;
}

std::optional<std::string> DeviceIDGenerator::disk_serial(const os::HardwareInventory& inventory) const {
  if (skip_hdd_for_device_id()) return std::nullopt;
  const auto serial = inventory.root_disk_serial();
  if (!serial) return std::nullopt;
  std::string stripped(strip(*serial));
  // A serial of blanks counts as no serial; otherwise an empty id would be handed on as if it were
  // found.
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

std::string DeviceIDGenerator::install_id() const {
  const std::string name = Configuration::get_shared_instance().get_string("windows.registry.sync_key.install_id");
  // A missing key or value raises: the caller's id becomes "0".
  os::RegistryValue value =
      open_registry_key(registry_location())->query_value(name);
  // A value of another type gives an empty text instead of raising, which get_device_id() then
  // turns into "0".
  if (value.type != os::REG_SZ) return {};
  const auto* text = std::get_if<std::string>(&value.data);
  return text ? std::string(strip(*text)) : std::string();
}

std::string DeviceIDGenerator::get_device_id() {
  // Optional because building the inventory can throw. Without it both hardware steps are skipped
  // and the registry is asked at once.
  std::optional<os::HardwareInventory> inventory;
  try {
    inventory.emplace(sources_.root, sources_.cpuid);
  } catch (const std::exception& error) {
    QLOG_ERROR("Exception while loading WMI: {}", error.what());
  }

  std::string id;
  if (inventory) {
    try {
      id = disk_serial(*inventory).value_or(std::string());
    } catch (const std::exception& error) {
      QLOG_ERROR(
          "Exception while getting hard-drive based device-id. Swallowing and trying processor based device-id. "
          "Exception: {}",
          error.what());
    }
  }
  if (id.empty() && inventory) {
    QLOG_INFO("Failed to get hdd based device id, trying processor id instead.");
    try {
      // The ids are joined in the order given without a separator: "AB" and "CD" make "ABCD".
      for (const auto& processor_id : inventory->processor_ids()) id += strip(processor_id);
    } catch (const std::exception& error) {
      QLOG_ERROR("Exception while getting processor based device-id. Swallowing and trying installid. Exception: {}",
                 error.what());
    }
  }
  if (id.empty()) {
    QLOG_INFO("Failed to get processor based id, trying registry based id instead.");
    id = install_id();
  }
  return id.empty() ? "0" : id;
}

std::string DeviceIDGenerator::fully_qualified_name() {
  // An injected function replaces the lookup as a whole, so name_lookup_timeout does not apply to
  // it.
  if (sources_.fully_qualified_name) return sources_.fully_qualified_name();
  return os::fully_qualified_domain_name(sources_.name_lookup_timeout, sources_.host_name_resolver);
}

std::string DeviceIDGenerator::node_name() {
  if (sources_.node_name) return sources_.node_name();
  return os::node_name();
}

}  // namespace quarn
