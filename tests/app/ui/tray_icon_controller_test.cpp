// The notification-area icon: one frame per status here (nothing animates), and the animation of an
// icon of several frames, which returns to its first frame when it stops.
#include "app/ui/tray_icon_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/configuration_fixture.h"
#include "ui_manager_fakes.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {
namespace {

using ::testing::ElementsAre;
using Status = SyncAppStatusValue;

// Checks which icon frame belongs to which status, and when frames are handed to the callback
// given at construction. The tests pass a callback that appends each frame name to a CallLog, then
// compare the log. The controller is driven through the shared NotificationCenter, while the
// animated icon runs on its own and the test polls the log until enough frames have arrived.
TEST(TrayIconFramesTest, EveryStatusHasOneFrameNamedByTheMode) {
  for (const bool drive_mode : {false, true}) {
    const std::string prefix = drive_mode ? "qfd_toolbar_" : "toolbar_";
    const auto frames = TrayIconController::frames_per_status(drive_mode);
    // The lookups below would not notice an additional status; the size does.
    EXPECT_EQ(frames.size(), 8u);
    const std::vector<std::pair<std::string_view, std::string>> expected = {
        {Status::COMPLETE, "synced"}, {Status::SETUP, "synced"},     {Status::IN_PROGRESS, "syncing"},
        {Status::SCANNING, "syncing"}, {Status::LOGGED_OUT, "offline"}, {Status::OFFLINE, "offline"},
        {Status::PAUSED, "paused"},    {Status::ERROR, "alert"}};
    for (const auto& [status, name] : expected) {
      EXPECT_EQ(frames.at(status), std::vector<std::string>{prefix + name}) << status;
    }
  }
}

class TrayIconControllerTest : public test_support::ConfigurationTest {};

TEST_F(TrayIconControllerTest, EachStatusChangeShowsItsFrameOnceAndAnUnknownStatusIsRefused) {
  testing::CallLog shown;
  // The initial status shows its frame during construction, which is why "toolbar_offline" heads
  // the list although nothing posts LOGGED_OUT.
  TrayIconController icons([&](const std::string& frame) { shown.add(frame); }, Status::LOGGED_OUT, false);
  const auto post = [](std::string_view status) {
    // Each post starts from a new copy of the default detail, so a flag set for one status does
    // not carry over to the next.
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(Status::LOGGED_OUT, false);
    if (status != Status::SETUP) detail.set_flag(status, true);
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
  };
  post(Status::SCANNING);
  post(Status::IN_PROGRESS);
  post(Status::COMPLETE);
  // SCANNING and IN_PROGRESS share a frame, yet both are logged: a change of status shows its
  // frame even when the name stays the same.
  EXPECT_THAT(shown.lines(), ElementsAre("toolbar_offline", "toolbar_syncing", "toolbar_syncing", "toolbar_synced"));
  EXPECT_EQ(icons.current_status(), Status::COMPLETE);
  icons.unsubscribe_from_sync_app_status_notification();
  post(Status::PAUSED);
  EXPECT_EQ(shown.lines().size(), 4u);
  EXPECT_THROW(TrayIconController([](const std::string&) {}, "", false), std::invalid_argument);
  EXPECT_THROW(TrayIconController([](const std::string&) {}, "RUNNING", false), std::invalid_argument);
}

TEST(AnimatedStatusIconTest, SeveralFramesCycleAndStoppingReturnsToTheFirst) {
  testing::CallLog shown;
  AnimatedStatusIcon icon({"busy_2", "busy_3", "busy_4"}, [&](const std::string& frame) { shown.add(frame); },
                          Seconds(0.001));
  ASSERT_TRUE(icon.is_animated());
  icon.start_animation();
  // At least 50 microseconds times 200000 rounds gives the animation 10 seconds or more, so a
  // stuck one ends in the assertion below and not in an endless loop.
  for (int i = 0; i < 200000 && shown.lines().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  icon.stop_animation();
  const auto frames = shown.lines();
  // This has to be an ASSERT, since the indexes below need the frames to exist.
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0], "busy_2");
  EXPECT_EQ(frames[1], "busy_3");
  EXPECT_EQ(frames[2], "busy_4");
  EXPECT_EQ(frames[3], "busy_2");  // wraps
  EXPECT_EQ(icon.current_icon_path(), "busy_2");
  // Stopped: no frame changes any more, while an icon animated at the same rate shows five frames.
  const std::size_t count = shown.lines().size();
  testing::CallLog clock;
  AnimatedStatusIcon running({"busy_2", "busy_3"}, [&](const std::string& frame) { clock.add(frame); }, Seconds(0.001));
  // Six lines are the starting frame and five timed changes, so the stopped icon had time for
  // about five changes of its own.
  running.start_animation();
  for (int i = 0; i < 200000 && clock.lines().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  running.stop_animation();
  ASSERT_GE(clock.lines().size(), 6u);
  EXPECT_EQ(shown.lines().size(), count);
}

TEST(AnimatedStatusIconTest, OneFrameNeverAnimates) {
  testing::CallLog shown;
  AnimatedStatusIcon icon({"toolbar_synced"}, [&](const std::string& frame) { shown.add(frame); }, Seconds(0.001));
  icon.start_animation();
  icon.start_animation();  // the first frame is shown again, even though it did not change
  // The two lines come from the two starts; stopping an icon of one frame adds none.
  icon.stop_animation();
  EXPECT_THAT(shown.lines(), ElementsAre("toolbar_synced", "toolbar_synced"));
}

}  // namespace
}  // namespace quarn::ui
