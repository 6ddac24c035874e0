/*
 * Checks how DeviceIDGenerator settles on a device id and a device name, using made-up machines
 * except where a test asks for the real one. A FakeMachine writes system files and a registry
 * below a temporary folder, and its sources() hands the generator that root plus callbacks that
 * lead back into the machine. A test first arranges the files, then builds the generator, then
 * asks it. The expected ids show the order of preference: the root disk's serial, the processors,
 * the install id from the registry, and at last "0". Counters in the callbacks show when an answer
 * was computed and when it was merely repeated.
 */
#include "app/device_id_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/registry.h"
#include "support/configuration_fixture.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A fake machine under a temporary root: the mount table, sysfs block devices and processors, the
// udev database, a machine registry hive, and the CPUID answers of each processor.
class FakeMachine {
 public:
  FakeMachine() {
    registry_file_ = dir_ / "registry.json";
    write_registry("{}");
    hive_.emplace(os::RegistryRoot::HKEY_LOCAL_MACHINE,
                  std::make_shared<os::RegistryHive>(os::RegistryHiveOptions{registry_file_, false, std::nullopt}));
  }

  fs::path root() const { return dir_.path() / "root"; }

  // "/" on /dev/sda2 (8:2), a partition of sda (8:0).
  void add_root_disk(bool removable = false) {
    // The third field, 8:2, is the device number under which the link in sys/dev/block is made
    // below. The second line is a mount with no disk behind it.
    dir_.write("root/proc/self/mountinfo",
               "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
               "23 22 0:21 / /proc rw - proc proc rw\n");
    // Remembered for write_disk_file, so this must run before set_device_serial or set_vpd_pg80;
    // with disk_ still empty they would write relative to the working directory.
    disk_ = root() / "sys/devices/pci0000:00/ata1/block/sda";
    dir_.write("root/sys/devices/pci0000:00/ata1/block/sda/dev", "8:0\n");
    dir_.write("root/sys/devices/pci0000:00/ata1/block/sda/removable", removable ? "1\n" : "0\n");
    dir_.write("root/sys/devices/pci0000:00/ata1/block/sda/sda2/dev", "8:2\n");
    // The kernel gives only partitions a file of this name; the whole disk is then the folder
    // above, sda, which carries the removable flag.
    dir_.write("root/sys/devices/pci0000:00/ata1/block/sda/sda2/partition", "2\n");
    fs::create_directories(root() / "sys/dev/block");
    fs::create_directories(root() / "sys/class/block");
    // A relative target is resolved from the folder that holds the link: from sys/dev/block, two
    // steps up is the fake sys, so the link stays inside the temporary root.
    fs::create_directory_symlink("../../devices/pci0000:00/ata1/block/sda/sda2", root() / "sys/dev/block/8:2");
    fs::create_directory_symlink("../../devices/pci0000:00/ata1/block/sda", root() / "sys/class/block/sda");
  }
  // "/" on an LVM volume (dm-0, 254:0) built on sda2.
  void add_root_volume() {
    add_root_disk();
    // Takes the place of the mount table that add_root_disk wrote, so that "/" is now on 254:0 and
    // the disk is reached only through the volume's slaves.
    dir_.write("root/proc/self/mountinfo", "22 1 254:0 / / rw - ext4 /dev/mapper/vg-root rw\n");
    dir_.write("root/sys/devices/virtual/block/dm-0/dev", "254:0\n");
    dir_.write("root/sys/devices/virtual/block/dm-0/removable", "0\n");
    fs::create_directories(root() / "sys/devices/virtual/block/dm-0/slaves");
    // Four steps up from dm-0/slaves lead to sys/devices: past dm-0, block and virtual. The slave
    // is the partition sda2, so the way to the serial goes on from there to sda.
    fs::create_directory_symlink("../../../../pci0000:00/ata1/block/sda/sda2",
                                 root() / "sys/devices/virtual/block/dm-0/slaves/sda2");
    fs::create_directory_symlink("../../devices/virtual/block/dm-0", root() / "sys/dev/block/254:0");
    fs::create_directory_symlink("../../devices/pci0000:00/ata1/block/sda/sda2", root() / "sys/class/block/sda2");
  }
  // The record is filed under the number of the whole disk, 8:0, and not under that of the mounted
  // partition, 8:2.
  void set_udev_serial(const std::string& serial) {
    dir_.write("root/run/udev/data/b8:0", "S:disk/by-id/ata-X\nE:ID_TYPE=disk\nE:ID_SERIAL_SHORT=" + serial + "\n");
  }
  void set_device_serial(const std::string& serial) { write_disk_file("device/serial", serial); }
  // The page is a four-byte header and then the serial. The last header byte is the length, blanks
  // included: "  Z1X2  " gives 8. The braces build the string byte by byte, since a plain literal
  // would end at its first null.
  void set_vpd_pg80(const std::string& serial) {
    std::string page = {'\0', '\x80', '\0', static_cast<char>(serial.size())};
    write_disk_file("device/vpd_pg80", page + serial);
  }
  // Logical processor `cpu` in physical package `package`, answering CPUID with `signature`.
  void add_cpu(int cpu, int package, std::optional<os::CpuSignature> signature) {
    dir_.write(fmt::format("root/sys/devices/system/cpu/cpu{}/topology/physical_package_id", cpu),
               fmt::format("{}\n", package));
    // Without a signature the processor still has its topology file, but the CPUID callback
    // answers nullopt for it.
    if (signature) signatures_[cpu] = *signature;
  }
  void add_empty_sys() { fs::create_directories(root() / "sys"); }
  void write_registry(const std::string& json) { dir_.write("registry.json", json); }

  // The callbacks hold a pointer to this machine, so it must outlive every generator built from
  // the result. The two names are copied into them.
  DeviceIdSources sources(std::string fqdn = "host.example.com", std::string node = "host") {
    DeviceIdSources sources;
    sources.root = root();
    sources.cpuid = [this](int cpu) -> std::optional<os::CpuSignature> {
      // Counted before the lookup, so that a processor without an answer is counted as well.
      cpuid_calls_.fetch_add(1);
      auto found = signatures_.find(cpu);
      if (found == signatures_.end()) return std::nullopt;
      return found->second;
    };
    sources.fully_qualified_name = [fqdn, this] {
      name_calls_.fetch_add(1);
      return fqdn;
    };
    sources.node_name = [node] { return node; };
    return sources;
  }

  int cpuid_calls() const { return cpuid_calls_.load(); }
  int name_calls() const { return name_calls_.load(); }

 private:
  void write_disk_file(const std::string& name, const std::string& contents) {
    fs::create_directories((disk_ / name).parent_path());
    std::ofstream(disk_ / name, std::ios::binary) << contents;
  }

  test_support::TempDir dir_;
  fs::path registry_file_;
  fs::path disk_;
  // A plain map without a lock: fill it before threads ask for ids. Only the counters below may
  // change while they run.
  std::map<int, os::CpuSignature> signatures_;
  std::atomic<int> cpuid_calls_{0};
  std::atomic<int> name_calls_{0};
  // Declared last and so destroyed first: the override is gone before the folder with the registry
  // file is.
  std::optional<os::ScopedRegistryHiveOverride> hive_;
};

constexpr os::CpuSignature kFirstPackage{0x000306C3, 0xBFEBFBFF};
constexpr os::CpuSignature kSecondPackage{0x000506E3, 0x178BFBFF};
// The id is the second number of the signature followed by the first, each as eight upper-case hex
// digits with leading zeros: BFEBFBFF, then 000306C3.
const std::string kFirstId = "BFEBFBFF000306C3";
const std::string kSecondId = "178BFBFF000506E3";
// Four backslashes here are two in the string, which JSON reads as one: SOFTWARE\Quarn\QuarnSync.
const std::string kRegistryKey = "SOFTWARE\\\\Quarn\\\\QuarnSync";

class DeviceIDGeneratorTest : public test_support::ConfigurationTest {};

// Rows often fill in sources of lower rank too, so that a wrong order shows up as a different id
// instead of passing unnoticed.
TEST_F(DeviceIDGeneratorTest, SourcesInOrder) {
  struct Case {
    std::string name;
    std::function<void(FakeMachine&)> set_up;
    std::string expected;
  };
  auto two_sockets = [](FakeMachine& m) {
    // Processors 0 and 1 fall into package 0, 2 and 3 into package 1. The expected id holds each
    // signature once, so it goes by package and not by logical processor.
    for (int cpu = 0; cpu < 4; ++cpu) m.add_cpu(cpu, cpu / 2, cpu / 2 == 0 ? kFirstPackage : kSecondPackage);
  };
  const std::vector<Case> cases = {
      {"udev serial of the root disk",
       [&](FakeMachine& m) {
         m.add_root_disk();
         m.set_udev_serial("S3Z9NB0K123456A");
         m.set_device_serial("OTHER");
         two_sockets(m);
       },
       "S3Z9NB0K123456A"},
      {"device serial, blanks stripped",
       [&](FakeMachine& m) {
         m.add_root_disk();
         m.set_device_serial("  WD-123 \n");
         two_sockets(m);
       },
       "WD-123"},
      {"unit serial page",
       [&](FakeMachine& m) {
         m.add_root_disk();
         m.set_vpd_pg80("  Z1X2  ");
         two_sockets(m);
       },
       "Z1X2"},
      {"root on a logical volume: the disk beneath it",
       [&](FakeMachine& m) {
         m.add_root_volume();
         m.set_udev_serial("LVMDISK1");
         two_sockets(m);
       },
       "LVMDISK1"},
      {"skip switch set: processor ids although the disk has a serial",
       [&](FakeMachine& m) {
         m.add_root_disk();
         m.set_udev_serial("S3Z9NB0K123456A");
         two_sockets(m);
         m.write_registry("{\"" + kRegistryKey + "\": {\"SkipHddForDeviceId\": 1}}");
       },
       kFirstId + kSecondId},
      {"skip switch zero: the disk",
       [&](FakeMachine& m) {
         m.add_root_disk();
         m.set_udev_serial("S3Z9NB0K123456A");
         two_sockets(m);
         m.write_registry("{\"" + kRegistryKey + "\": {\"SkipHddForDeviceId\": 0}}");
       },
       "S3Z9NB0K123456A"},
      {"skip switch of another type: the disk step fails, processor ids",
       [&](FakeMachine& m) {
         m.add_root_disk();
         m.set_udev_serial("S3Z9NB0K123456A");
         two_sockets(m);
         m.write_registry("{\"" + kRegistryKey + "\": {\"SkipHddForDeviceId\": \"yes\"}}");
       },
       kFirstId + kSecondId},
      {"removable root disk: processor ids",
       [&](FakeMachine& m) {
         m.add_root_disk(true);
         // The serial is there to be read; the removable flag alone rules the disk out.
         m.set_udev_serial("USBSTICK");
         two_sockets(m);
       },
       kFirstId + kSecondId},
      {"blank disk serial, two sockets",
       [&](FakeMachine& m) {
         m.add_root_disk();
         // Both serials are blank, so a blank one must count as missing and not end the search
         // with an empty id.
         m.set_udev_serial("   ");
         m.set_device_serial(" \n");
         two_sockets(m);
       },
       kFirstId + kSecondId},
      {"a package without CPUID is left out",
       [&](FakeMachine& m) {
         m.add_empty_sys();
         m.add_cpu(0, 0, std::nullopt);
         m.add_cpu(1, 1, kSecondPackage);
       },
       kSecondId},
      {"no hardware information: the install id",
       [&](FakeMachine& m) {
         m.write_registry("{\"" + kRegistryKey + "\": {\"InstallID\": \" inst-42 \"}}");
       },
       "inst-42"},
      {"hardware without ids: the install id",
       [&](FakeMachine& m) {
         m.add_empty_sys();
         m.add_cpu(0, 0, std::nullopt);
         m.write_registry("{\"" + kRegistryKey + "\": {\"InstallID\": \"inst-42\"}}");
       },
       "inst-42"},
      {"install id of another type", [&](FakeMachine& m) {
         // The number is not turned into "7": an install id that is no string counts as none.
         m.write_registry("{\"" + kRegistryKey + "\": {\"InstallID\": 7}}");
       }, "0"},
      {"blank install id", [&](FakeMachine& m) {
         m.write_registry("{\"" + kRegistryKey + "\": {\"InstallID\": \"  \"}}");
       }, "0"},
      {"nothing at all", [](FakeMachine&) {}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the generator, which calls back into it, and new for each row, so no
    // registry value or file carries over.
    FakeMachine machine;
    c.set_up(machine);
    DeviceIDGenerator generator(machine.sources());
    EXPECT_EQ(generator.device_id(), c.expected);
    EXPECT_EQ(generator.device_id(), c.expected) << "kept";
  }
}

TEST_F(DeviceIDGeneratorTest, SafeGettersReportOnlyWhatWasComputed) {
  FakeMachine machine;
  machine.add_empty_sys();
  machine.add_cpu(0, 0, kFirstPackage);
  DeviceIDGenerator generator(machine.sources());

  EXPECT_EQ(generator.get_safe_device_id(), "");
  EXPECT_EQ(generator.get_safe_device_name(), "");
  EXPECT_EQ(machine.cpuid_calls(), 0) << "the safe getters compute nothing";
  EXPECT_EQ(machine.name_calls(), 0);

  EXPECT_EQ(generator.device_id(), kFirstId);
  EXPECT_EQ(generator.get_safe_device_id(), kFirstId);
  // Id and name are kept apart: computing the one leaves the other unset.
  EXPECT_EQ(generator.get_safe_device_name(), "");
  EXPECT_EQ(generator.device_name(), "host.example.com");
  EXPECT_EQ(generator.get_safe_device_name(), "host.example.com");
}

TEST_F(DeviceIDGeneratorTest, DeviceNameFallsBackToTheNodeNameThenNotAvailable) {
  FakeMachine machine;
  EXPECT_EQ(DeviceIDGenerator(machine.sources("fqdn.example.org", "node")).device_name(), "fqdn.example.org");
  EXPECT_EQ(DeviceIDGenerator(machine.sources("", "node")).device_name(), "node");
  // A name of blanks counts as no name, just like an empty one.
  EXPECT_EQ(DeviceIDGenerator(machine.sources(" ", "")).device_name(), "NotAvailable");

  auto failing = machine.sources();
  // An exception from the lookup must not reach the caller; the node name "host" from sources()
  // steps in.
  failing.fully_qualified_name = []() -> std::string { throw std::runtime_error("resolver down"); };
  EXPECT_EQ(DeviceIDGenerator(failing).device_name(), "host");
}

TEST_F(DeviceIDGeneratorTest, AHangingResolverDoesNotHoldUpTheDeviceName) {
  FakeMachine machine;
  auto sources = machine.sources();
  sources.fully_qualified_name = nullptr;  // the bounded lookup itself
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The shared future is captured by value, because the resolver may still be running after the
  // name was given. The 60 seconds bound its life if the release never comes.
  sources.host_name_resolver = [released](const std::string&) {
    released.wait_for(std::chrono::seconds(60));
    return std::string("late.example.com");
  };
  sources.name_lookup_timeout = std::chrono::milliseconds(50);
  DeviceIDGenerator generator(sources);

  // The expected name is this machine's own and not the fake "host": the bounded lookup falls back
  // by itself, before the node_name callback has a turn.
  EXPECT_EQ(generator.device_name(), os::node_name()) << "the host name, without the resolver's answer";
  EXPECT_EQ(generator.get_safe_device_name(), os::node_name());
  release->set_value();
}

TEST_F(DeviceIDGeneratorTest, EightThreadsAskingAtOnceComputeOnce) {
  FakeMachine machine;
  machine.add_empty_sys();
  machine.add_cpu(0, 0, kFirstPackage);
  machine.add_cpu(1, 1, kSecondPackage);
  DeviceIDGenerator generator(machine.sources());

  // Sized in advance, so that each thread writes only its own elements and needs no lock.
  std::vector<std::string> ids(8), names(8), safe(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&generator, &ids, &names, &safe, i] {
      safe[i] = generator.get_safe_device_id();
      ids[i] = generator.device_id();
      names[i] = generator.device_name();
    });
  }
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ids[i], kFirstId + kSecondId);
    EXPECT_EQ(names[i], "host.example.com");
    // A thread may look before or after the computation, but must never see a part of the id.
    EXPECT_TRUE(safe[i].empty() || safe[i] == kFirstId + kSecondId);
  }
  // Had each of the eight threads computed for itself, there would be 16 calls.
  EXPECT_EQ(machine.cpuid_calls(), 2) << "one CPUID per package, once";
  EXPECT_EQ(machine.name_calls(), 1);
}

TEST_F(DeviceIDGeneratorTest, TheSharedInstanceReadsThisMachine) {
  // Drops what an earlier user of the shared instance had computed; otherwise the safe getter
  // below might not be empty.
  DeviceIDGenerator::reset_shared_instance();
  auto& generator = DeviceIDGenerator::get_shared_instance();
  EXPECT_EQ(generator.get_safe_device_id(), "");
  EXPECT_FALSE(generator.device_id().empty());
  EXPECT_FALSE(generator.device_name().empty());
  DeviceIDGenerator::reset_shared_instance();
}

}  // namespace
}  // namespace quarn
