// The device identifier and device name that accompany every sign-in request and telemetry
// record, so that the service can limit the devices an account syncs from.
//
// `DeviceIDGenerator` (process-wide, `get_shared_instance()`, created on first use) computes each
// value once, on its first request, and keeps it. The id is hardware derived so that it survives a
// reinstall: the serial of the fixed disk holding "/" (unless the administrator's registry value
// "SkipHddForDeviceId" is set), else the processor ids of the physical packages joined, else the
// registry's "InstallID"; "0" when none gives an id. The name is the host's fully qualified name,
// else its node name, else "NotAvailable". Neither request ever raises.
//
// Threads: any thread may ask. The first computation of each value runs under that value's
// `compute_mutex_`, so concurrent first requests compute once; `values_mutex_` guards the kept
// values and is held only to copy them, so the safe getters never wait for a computation.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_utils/singleton.h"
#include "os/hardware_ids.h"
#include "os/host_names.h"

namespace quarn {

class BaseDeviceIDGenerator {
 public:
  virtual ~BaseDeviceIDGenerator() = default;
  BaseDeviceIDGenerator(const BaseDeviceIDGenerator&) = delete;
  BaseDeviceIDGenerator& operator=(const BaseDeviceIDGenerator&) = delete;

  // The id; "0" when no valid id could be made. Computed on the first request.
  std::string device_id();
  // The id if already computed, else empty: no computation, logging or metric.
  std::string get_safe_device_id() const;
  std::string device_name();
  std::string get_safe_device_name() const;

 protected:
  BaseDeviceIDGenerator() = default;

  // The platform's id, "0" when it has none; may raise.
  virtual std::string get_device_id() = 0;
  virtual std::string fully_qualified_name() = 0;
  virtual std::string node_name() = 0;

 private:
  // The kept value, else computes it under `compute_mutex` (once, whatever the number of callers).
  std::string computed_once(std::optional<std::string>& kept, std::mutex& compute_mutex,
                            const std::function<std::string()>& compute);

  std::mutex id_compute_mutex_;    // the first computation of the id
  std::mutex name_compute_mutex_;  // the first computation of the name
  mutable std::mutex values_mutex_;
  std::optional<std::string> device_id_;    // guarded by values_mutex_
  std::optional<std::string> device_name_;  // guarded by values_mutex_
};

// Where the generator looks; tests point these at fakes.
struct DeviceIdSources {
  std::filesystem::path root = "/";  // prefix of /sys, /proc and /run
  os::CpuidReader cpuid = os::read_cpu_signature;
  std::function<std::string()> fully_qualified_name;  // empty: the bounded resolver lookup
  std::function<std::string()> node_name;             // empty: uname
  // What the bounded lookup asks (empty: the system resolver), and how long it waits.
  os::HostNameResolver host_name_resolver;
  std::chrono::milliseconds name_lookup_timeout = std::chrono::seconds(5);
};

class DeviceIDGenerator final : public BaseDeviceIDGenerator, public Singleton<DeviceIDGenerator> {
 public:
  static constexpr bool explicit_init_required = false;

  DeviceIDGenerator();
  explicit DeviceIDGenerator(DeviceIdSources sources);

 protected:
  std::string get_device_id() override;
  std::string fully_qualified_name() override;
  std::string node_name() override;

 private:
  // Whether the administrator asked to leave the disk out; raises for a value that is not a DWORD.
  bool skip_hdd_for_device_id() const;
  std::optional<std::string> disk_serial(const os::HardwareInventory& inventory) const;
  std::string install_id() const;

  DeviceIdSources sources_;
};

}  // namespace quarn
