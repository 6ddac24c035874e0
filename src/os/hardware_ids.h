// Hardware identities of this machine, read from sysfs, procfs and the udev database: the serial
// number of the fixed disk that holds "/", and the processor ids of the physical packages in the
// form Windows reports them (the CPUID leaf 1 signature: EDX then EAX, 16 upper-case hex digits).
//
// Every path is taken below a root prefix ("/" normally), so that tests can lay out a fake /sys,
// /proc and /run. Free functions without shared state; any thread may call them. Reading processor
// ids briefly runs one short-lived thread pinned to each package's first processor; it is joined
// before the call returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::os {

// The leaf-1 registers of CPUID.
struct CpuSignature {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
};

// Runs CPUID leaf 1 on the given logical processor; none where the processor has no CPUID (not
// x86) or the thread cannot be placed on it.
using CpuidReader = std::function<std::optional<CpuSignature>(int cpu)>;
std::optional<CpuSignature> read_cpu_signature(int cpu);

// "BFEBFBFF000306C3".
std::string format_processor_id(const CpuSignature& signature);

class HardwareInventory {
 public:
  // Throws std::system_error when `root`/sys is not a readable folder (no hardware information).
  explicit HardwareInventory(std::filesystem::path root = "/", CpuidReader cpuid = read_cpu_signature);

  // The serial of the non-removable disk that holds "/" (through partitions, device-mapper and md
  // layers to their first underlying disk): the udev ID_SERIAL_SHORT, else the device's "serial",
  // else its unit serial number page (vpd_pg80); stripped of white space. None when "/" is not on
  // such a disk or no serial is reported. Throws std::system_error when the mount table cannot be
  // read.
  std::optional<std::string> root_disk_serial() const;

  // One processor id per physical package, in the order of the package numbers; packages whose
  // CPUID cannot be read are left out.
  std::vector<std::string> processor_ids() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path under_root(const std::filesystem::path& absolute) const;
  std::optional<std::filesystem::path> disk_folder_of_root() const;
  std::optional<std::filesystem::path> underlying_disk(std::filesystem::path block, int depth) const;
  std::optional<std::string> serial_of(const std::filesystem::path& disk) const;

  std::filesystem::path root_;
  CpuidReader cpuid_;
};

}  // namespace quarn::os
