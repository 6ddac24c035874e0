/*
 * Finds the serial of the disk behind "/" and builds an id for each processor package. For the
 * disk, the mount table gives a device number, the number leads to a block folder in sysfs, and
 * that folder is followed through partitions and stacked devices before its serial is looked up.
 * For the processors, the sysfs cpu folders are grouped by package, and the lowest usable cpu of
 * each group is handed to the CPUID reader. The helpers turn unreadable or malformed files into no
 * value, which lets callers try the next source.
 */
#include "os/hardware_ids.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "os/text.h"
#include "os/mount_info.h"

namespace quarn::os {

namespace fs = std::filesystem;

namespace {

// A small sysfs file, or none when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Values read from the kernel's files may be padded with NULs as well as white space.
constexpr std::string_view kBlanks{" \t\n\v\f\r\0", 7};

// Takes an optional so that a file read can be passed straight in; a file holding only padding
// counts as no value.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string stripped(strip(*text, kBlanks));
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

std::optional<int> parse_int(std::string_view text) {
  const std::string_view stripped = strip(text, kBlanks);
  int value = 0;
  auto [ptr, ec] = std::from_chars(stripped.data(), stripped.data() + stripped.size(), value);
  // The whole text must be a number: "12x" and an empty text give none, and so does a value too
  // large for int.
  if (ec != std::errc() || ptr != stripped.data() + stripped.size()) return std::nullopt;
  return value;
}

// The serial of a SCSI unit serial number page: a 4-byte header whose last two bytes give the length.
std::optional<std::string> parse_vpd_pg80(const std::string& page) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return std::nullopt;
  std::size_t length = (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
  // The stated length is capped to the bytes present: a length field of 00 08 in a 10-byte page
  // gives min(8, 6) = 6 bytes, starting at offset 4.
  length = std::min(length, page.size() - 4);
  return non_blank(page.substr(4, length));
}

// ID_SERIAL_SHORT of a udev database entry ("E:ID_SERIAL_SHORT=...").
std::optional<std::string> udev_serial(const std::string& entry) {
  std::istringstream lines(entry);
  constexpr std::string_view kPrefix = "E:ID_SERIAL_SHORT=";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kPrefix)) return non_blank(line.substr(kPrefix.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<CpuSignature> read_cpu_signature(int cpu) {
#if defined(__x86_64__) || defined(__i386__)
  if (cpu < 0 || cpu >= CPU_SETSIZE) return std::nullopt;
  // Written by the reader thread through a reference and read only after the join, so it needs no
  // lock. It stays empty when pinning fails or leaf 1 is not supported.
  std::optional<CpuSignature> result;
  // A thread of its own, so that the caller's processor affinity is never changed.
  std::thread reader([cpu, &result] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) return;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return;
    result = CpuSignature{eax, edx};
  });
  reader.join();  // CPUID takes nanoseconds; the join cannot hang
  return result;
#else
  (void)cpu;
  return std::nullopt;
#endif
}

std::string format_processor_id(const CpuSignature& signature) {
  // Zero padding keeps both halves at 8 digits: an EAX of 0x306C3 is written as 000306C3.
  return fmt::format("{:08X}{:08X}", signature.edx, signature.eax);
}

HardwareInventory::HardwareInventory(fs::path root, CpuidReader cpuid) : root_(std::move(root)), cpuid_(std::move(cpuid)) {
  std::error_code error;
  fs::path sys = under_root("/sys");
  if (!fs::is_directory(sys, error)) {
    // When the path exists but is no folder, `error` is clear, so a "not found" code is put in its
    // place.
    throw std::system_error(error ? error : std::make_error_code(std::errc::no_such_file_or_directory),
                            fmt::format("No hardware information at {}", sys.string()));
  }
}

fs::path HardwareInventory::under_root(const fs::path& absolute) const {
  // The leading slash has to go, since joining an absolute path would replace `root_`: with root
  // "/tmp/fake", "/sys" becomes "/tmp/fake/sys".
  return root_ / absolute.relative_path();
}

std::optional<fs::path> HardwareInventory::disk_folder_of_root() const {
  const auto table = read_mount_table(under_root("/proc/self/mountinfo"));
  const auto mount = find_mount_by_mount_point(table, "/");
  if (!mount) return std::nullopt;
  std::error_code error;
  fs::path block = under_root(fmt::format("/sys/dev/block/{}:{}", major(mount->device), minor(mount->device)));
  if (!fs::exists(block, error) && mount->source.starts_with("/dev/")) {
    // File systems with anonymous device numbers (btrfs) name their device only as the source.
    block = under_root("/sys/class/block") / fs::path(mount->source).filename();
  }
  if (!fs::exists(block, error)) return std::nullopt;
  return underlying_disk(block, 0);
}

std::optional<fs::path> HardwareInventory::underlying_disk(fs::path block, int depth) const {
  std::error_code error;
  // Depth starts at 0 and grows by one per layer, so at most nine devices are examined.
  if (depth > 8) return std::nullopt;  // a loop in a damaged or fake tree
  // Entries in /sys/class/block and /sys/dev/block are links; only the resolved path has the disk
  // as the parent of its partition, as in ".../sda/sda1".
  block = fs::canonical(block, error);
  if (error) return std::nullopt;
  if (fs::exists(block / "partition", error)) block = block.parent_path();
  // Device-mapper and md devices: follow the first of the devices they are built on.
  std::vector<std::string> slaves;
  // A missing "slaves" folder only sets `error` and leaves the list empty, so the device is taken
  // as the bottom layer.
  for (const auto& entry : fs::directory_iterator(block / "slaves", error)) slaves.push_back(entry.path().filename());
  if (!slaves.empty()) {
    // Directory order is unspecified; sorting by name makes the same device come first on every
    // run.
    std::sort(slaves.begin(), slaves.end());
    return underlying_disk(under_root("/sys/class/block") / slaves.front(), depth + 1);
  }
  auto removable = read_small_file(block / "removable");
  // A disk without a readable "removable" file is refused as well, not assumed to be fixed.
  if (!removable || strip(*removable, kBlanks) != "0") return std::nullopt;
  return block;
}

std::optional<std::string> HardwareInventory::serial_of(const fs::path& disk) const {
  if (auto dev = read_small_file(disk / "dev")) {
    // "dev" holds text such as "8:0" with a newline, which must be stripped to give the file name
    // "b8:0".
    if (auto entry = read_small_file(under_root("/run/udev/data") / ("b" + std::string(strip(*dev, kBlanks))))) {
      if (auto serial = udev_serial(*entry)) return serial;
    }
  }
  if (auto serial = non_blank(read_small_file(disk / "device" / "serial"))) return serial;
  if (auto page = read_small_file(disk / "device" / "vpd_pg80")) return parse_vpd_pg80(*page);
  return std::nullopt;
}

std::optional<std::string> HardwareInventory::root_disk_serial() const {
  auto disk = disk_folder_of_root();
  if (!disk) return std::nullopt;
  return serial_of(*disk);
}

std::vector<std::string> HardwareInventory::processor_ids() const {
  std::map<int, int> first_cpu_of_package;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(under_root("/sys/devices/system/cpu"), error)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("cpu")) continue;
    // Siblings such as "cpufreq" and "cpuidle" also start with "cpu"; their remainder is not a
    // number, so they are skipped.
    auto cpu = parse_int(std::string_view(name).substr(3));
    if (!cpu) continue;
    // A cpu without an "online" file is kept; only an explicit "0" rules it out.
    if (auto online = read_small_file(entry.path() / "online"); online && strip(*online, kBlanks) == "0") continue;
    auto package_text = read_small_file(entry.path() / "topology" / "physical_package_id");
    if (!package_text) continue;  // offline processors have no topology
    auto package = parse_int(*package_text);
    if (!package) continue;
    auto [slot, inserted] = first_cpu_of_package.try_emplace(*package, *cpu);
    // Folders come in any order, so the lowest number is kept: cpu8 met before cpu2 in the same
    // package ends as 2. The map's key order later puts the ids in package order.
    if (!inserted) slot->second = std::min(slot->second, *cpu);
  }
  std::vector<std::string> ids;
  for (const auto& [package, cpu] : first_cpu_of_package) {
    if (auto signature = cpuid_(cpu)) ids.push_back(format_processor_id(*signature));
  }
  return ids;
}

}  // namespace quarn::os
