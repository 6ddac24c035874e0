// When the embedded browser may start: the engine's sandbox refuses root and then ends the whole
// program, so as root only where the sandbox was turned off on purpose; any other user always.
#include "app/ui/qt/qt_login_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_environment_variable.h"

namespace quarn::ui::qt {
namespace {

using test_support::ScopedEnvironmentVariable;

TEST(WebEngineStartTest, RootNeedsTheSandboxTurnedOffOnPurposeAndAnyOtherUserMayStart) {
  struct Row {
    unsigned int uid;
    std::optional<std::string> disable_sandbox;
    std::optional<std::string> chromium_flags;
    bool may_start;
  };
  const Row rows[] = {
      {0, std::nullopt, std::nullopt, false},
      {0, std::nullopt, "--disable-gpu", false},
      {0, std::nullopt, "--no-sandboxes", false},
      {0, "1", std::nullopt, true},
      {0, std::nullopt, "--disable-gpu --no-sandbox", true},
      {1000, std::nullopt, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "uid " << row.uid << ", QTWEBENGINE_DISABLE_SANDBOX "
                                    << row.disable_sandbox.value_or("(unset)") << ", flags "
                                    << row.chromium_flags.value_or("(unset)"));
    const ScopedEnvironmentVariable disable("QTWEBENGINE_DISABLE_SANDBOX", row.disable_sandbox);
    const ScopedEnvironmentVariable flags("QTWEBENGINE_CHROMIUM_FLAGS", row.chromium_flags);
    EXPECT_EQ(web_engine_may_start_as(row.uid), row.may_start);
  }
}

}  // namespace
}  // namespace quarn::ui::qt
