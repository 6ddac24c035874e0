/*
 * Tests the processor and disk identifiers, first against an almost empty folder standing in for
 * the system root, then on the running machine. A missing sys folder already fails in the
 * constructor, while a missing mount table shows only when the disk serial is asked for.
 */
#include "os/hardware_ids.h"

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "support/temp_dir.h"

namespace quarn::os {
namespace {

TEST(HardwareIdsTest, ProcessorIdsHaveTheWindowsForm) {
  // The second value is printed first, each as eight upper-case hexadecimal digits padded with
  // zeros.
  EXPECT_EQ(format_processor_id({0x000306C3, 0xBFEBFBFF}), "BFEBFBFF000306C3");
  EXPECT_EQ(format_processor_id({0x1, 0x0}), "0000000000000001");
}

TEST(HardwareIdsTest, AMissingSysFolderMeansNoHardwareInformation) {
  test_support::TempDir dir;
  EXPECT_THROW(HardwareInventory(dir.path()), std::system_error);
}

TEST(HardwareIdsTest, AMissingMountTableIsAnError) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "sys");
  HardwareInventory inventory(dir.path());
  EXPECT_THROW(inventory.root_disk_serial(), std::system_error);
  EXPECT_TRUE(inventory.processor_ids().empty());
}

TEST(HardwareIdsTest, ThisMachineAnswers) {
  HardwareInventory inventory;
  // The serial's value is not checked, as a machine may have none to give.
  EXPECT_NO_THROW(inventory.root_disk_serial());
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_TRUE(read_cpu_signature(0).has_value());
  EXPECT_NE(read_cpu_signature(0)->eax, 0u);
  EXPECT_FALSE(inventory.processor_ids().empty());
  // A processor number beyond what a cpu_set_t can hold gives no value instead of an error.
  EXPECT_FALSE(read_cpu_signature(CPU_SETSIZE + 1).has_value());
#endif
}

}  // namespace
}  // namespace quarn::os
