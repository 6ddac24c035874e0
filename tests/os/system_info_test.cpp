/*
 * Feeds literal text in the layout of os-release and /proc/cpuinfo to the parsers and compares the
 * values they pick out. The two readers that take no path use the running machine, so the test
 * asks only that they return something.
 */
#include "os/system_info.h"

#include <gtest/gtest.h>

namespace quarn::os {
namespace {

TEST(SystemInfo, OsReleaseValues) {
  auto values = parse_os_release(
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID='12'\nID=debian\nPRETTY_NAME=\"Say \\\"hi\\\"\"\nbroken\n");
  EXPECT_EQ(values["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(values["VERSION_ID"], "12");
  EXPECT_EQ(values["ID"], "debian");
  EXPECT_EQ(values["PRETTY_NAME"], "Say \"hi\"");
  // Looked up with count, because operator[] would insert the missing key.
  EXPECT_EQ(values.count("broken"), 0u);
  EXPECT_TRUE(read_os_release("/nonexistent/os-release").empty());
}

TEST(SystemInfo, ProcessorDescriptionTable) {
  EXPECT_EQ(parse_processor_description("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nflags\t: fpu\n"
                                        "processor\t: 1\nmodel name\t: AMD EPYC 7B13\n"),
            "AMD EPYC 7B13");
  // The Model line after the blank line is chosen over the Hardware line before it.
  EXPECT_EQ(parse_processor_description("processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd08\n\n"
                                        "Hardware\t: BCM2835\nModel\t: Raspberry Pi 4 Model B Rev 1.4\n"),
            "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(parse_processor_description("processor\t: 0\ncpu\t\t: POWER9 (raw), altivec supported\n"),
            "POWER9 (raw), altivec supported");
  // A key with nothing after the colon gives no description, not an empty one.
  EXPECT_EQ(parse_processor_description("processor\t: 0\nmodel name\t:\n"), std::nullopt);
  EXPECT_TRUE(read_processor_description());
  EXPECT_FALSE(read_uname().machine.empty());
}

}  // namespace
}  // namespace quarn::os
