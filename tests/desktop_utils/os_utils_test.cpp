/*
 * Compares the platform queries with what the running system reports through uname. Apart from the
 * identifier mapping, the expectations hold on Linux only: the Linux check is true, and the
 * Windows and Mac answers are false or empty.
 */
#include "desktop_utils/os_utils.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace quarn {
namespace {

TEST(OsUtils, PlatformTypeAndStrings) {
  EXPECT_EQ(platform_type_from_identifier("darwin"), PlatformType::MAC);
  EXPECT_EQ(platform_type_from_identifier("win32"), PlatformType::WINDOWS);
  EXPECT_EQ(platform_type_from_identifier("linux"), PlatformType::LINUX);
  EXPECT_EQ(platform_type_from_identifier("sunos5"), PlatformType::UNKNOWN);
  EXPECT_EQ(fmt::format("{}", PlatformType::LINUX), "Linux");

  EXPECT_TRUE(is_linux());
  EXPECT_FALSE(is_mac());
  EXPECT_FALSE(is_windows());
  // Exactly one of the two may be true, and the pointer size decides which.
  EXPECT_NE(is_32_bit(), is_64_bit());
  EXPECT_EQ(is_64_bit(), sizeof(void*) == 8);

  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(get_os_release(), names.release);
  EXPECT_EQ(get_os_string(), std::string("Linux/") + names.release);
  EXPECT_TRUE(get_user_friendly_os_string().starts_with("Linux "));
  EXPECT_GT(get_user_friendly_os_string().size(), std::string("Linux ").size());
  EXPECT_EQ(get_windows_service_pack(), "");

  const std::string processor = get_processor_string();
  EXPECT_TRUE(processor.ends_with(std::string("/") + names.machine)) << processor;
  // Longer than the slash plus the machine name, so the part before the slash cannot be empty.
  EXPECT_GT(processor.size(), std::string(names.machine).size() + 1);

  for (bool windows_release : {is_windows_xp(), is_windows_vista(), is_windows_7(), is_windows_8(), is_windows_8_1(),
                               is_windows_10(), is_windows_10_or_later()}) {
    EXPECT_FALSE(windows_release);
  }
}

}  // namespace
}  // namespace quarn
