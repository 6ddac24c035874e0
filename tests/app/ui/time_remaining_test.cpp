/*
 * Checks the texts that show sync progress: time left, files left, and titles filled from values
 * read at call time. The format functions are stateless and get plain inputs, while the hysteresis
 * tests send a sequence of estimates through one builder, so each expected text depends on the
 * calls before it. Configuration and localization are shared by the process, so tests change them
 * through scoped objects and set the localization up again afterwards.
 */
#include "app/ui/time_remaining.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "support/message_catalogue.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "util/localization_utils.h"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

TEST(FormatTimeRemainingTest, WholeUnitsAreShownAndLowerOnesDropped) {
  struct Case {
    std::optional<double> seconds;
    std::string text;
  };
  // A unit at 0 is left out: 3600 s is 1 h 0 min and shows the hour alone, while 3660 s adds the
  // minute. Under one second the text is empty, but a negative value, even -0.1, counts as no
  // estimate and must not be cut to 0 first.
  const std::vector<Case> cases = {
      {0.4, ""},
      {0.0, ""},
      {1.0, "1 Second Remaining"},
      {1.9, "1 Second Remaining"},
      {2.0, "2 Seconds Remaining"},
      {59.99, "59 Seconds Remaining"},
      {60, "1 Minute Remaining"},
      {119, "1 Minute Remaining"},
      {120, "2 Minutes Remaining"},
      {3599, "59 Minutes Remaining"},
      {3600, "1 Hour Remaining"},
      {3660, "1 Hour, 1 Minute Remaining"},
      {3720, "1 Hour, 2 Minutes Remaining"},
      {7260, "2 Hours, 1 Minute Remaining"},
      {7320, "2 Hours, 2 Minutes Remaining"},
      {7259, "2 Hours Remaining"},  // 2 h 0 min 59 s: the seconds are dropped with the minutes at 0
      {std::nullopt, "Calculating Time Remaining..."},
      {-1, "Calculating Time Remaining..."},
      {-0.1, "Calculating Time Remaining..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_time_remaining(c.seconds), c.text) << (c.seconds ? std::to_string(*c.seconds) : "none");
  }
}

// Zero and negative counts give the text without a number, so a count that is not known yet never
// shows as "0 Files".
TEST(FormatItemRemainingTest, CountsOneManyOrNone) {
  EXPECT_EQ(format_item_remaining(0), "Syncing");
  EXPECT_EQ(format_item_remaining(-3), "Syncing");
  EXPECT_EQ(format_item_remaining(1), "Syncing 1 File");
  EXPECT_EQ(format_item_remaining(7), "Syncing 7 Files");
}

// A builder over a scripted estimate and a clock that the test moves.
class HysteresisTest : public ::testing::Test {
 protected:
  // The three callbacks read the fixture's members at each call, so a test steers the builder by
  // changing them. The builder is declared last, so the overrides and values exist before it and
  // outlive it.
  HysteresisTest()
      : builder_([this] { return estimate_; }, [this] { return items_; },
                 [this] { return std::chrono::steady_clock::time_point{} + now_; }) {}

  std::string at(std::chrono::duration<double> now, std::optional<double> estimate) {
    // A duration in floating-point seconds does not convert implicitly to the clock's integer
    // ticks, hence the cast.
    now_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(now);
    estimate_ = estimate;
    return builder_.time_remaining_string();
  }

  ScopedConfigurationOverride hysteresis_{"ui.time_remaining.hysteresis", 15};
  ScopedConfigurationOverride threshold_{"ui.time_remaining.hysteresis.threshold", 45};
  std::optional<double> estimate_;
  std::int64_t items_ = 5;
  std::chrono::steady_clock::duration now_{};
  TimeRemainingStringBuilder builder_;
};

TEST_F(HysteresisTest, ASwitchBackAboveTheThresholdWaitsForTheHysteresis) {
  // The clock starts far from its epoch: a builder whose time stamp starts at 0 must not hold the
  // very first switch.
  EXPECT_EQ(at(1000s, 130), "2 Minutes Remaining");
  EXPECT_EQ(at(1005s, 115), "1 Minute Remaining");
  EXPECT_EQ(at(1010s, 121), "1 Minute Remaining");  // back to the previous text within 15 s: held
  EXPECT_EQ(at(1020s, 121), "1 Minute Remaining");  // 15 s after the switch: still held
  // 16 s after the switch at 1005 s, which is more than 15. The held attempts did not restart the
  // wait: counted from 1010 s, only 11 s would have passed.
  EXPECT_EQ(at(1021s, 122), "2 Minutes Remaining");
}

// All four texts come within 3 s, well inside the hysteresis, so the wait applies only to a return
// to the previous text.
TEST_F(HysteresisTest, ANewTextIsShownAtOnce) {
  EXPECT_EQ(at(0s, 130), "2 Minutes Remaining");
  EXPECT_EQ(at(1s, 115), "1 Minute Remaining");
  EXPECT_EQ(at(2s, 200), "3 Minutes Remaining");  // neither current nor previous: adopted
  EXPECT_EQ(at(3s, 10), "10 Seconds Remaining");
}

TEST_F(HysteresisTest, AtOrBelowTheThresholdOrWithoutAnEstimateTheTextSwitchesBackAtOnce) {
  EXPECT_EQ(at(0s, 40), "40 Seconds Remaining");
  EXPECT_EQ(at(1s, 30), "30 Seconds Remaining");
  // This returns to the text replaced 1 s earlier; an estimate above 45 would be held here.
  EXPECT_EQ(at(2s, 40), "40 Seconds Remaining");
  EXPECT_EQ(at(3s, 45), "45 Seconds Remaining");
  EXPECT_EQ(at(4s, 40), "40 Seconds Remaining");  // 40 is at or below the threshold
  EXPECT_EQ(at(5s, std::nullopt), "Calculating Time Remaining...");
  EXPECT_EQ(at(6s, 40), "40 Seconds Remaining");
  EXPECT_EQ(at(7s, std::nullopt), "Calculating Time Remaining...");  // no estimate is never held
}

TEST_F(HysteresisTest, WithoutItemsTheTextIsEmptyAndTheMemoryStays) {
  EXPECT_EQ(at(0s, 130), "2 Minutes Remaining");
  EXPECT_EQ(at(1s, 115), "1 Minute Remaining");
  items_ = 0;
  // The empty text must not be stored as the current one. If it were, "1 Minute" would become the
  // previous text, and "2 Minutes" at 3 s would count as new and show at once.
  EXPECT_EQ(at(2s, 130), "");
  items_ = 3;
  EXPECT_EQ(at(3s, 130), "1 Minute Remaining");  // the switch back is still held
}

TEST(DynamicTitleTest, FillsTheSingularOrPluralTemplateWithTheValues) {
  std::int64_t count = 1;
  // The count is captured by reference and read again on each call, so one title follows it from 1
  // to 3 to 0; zero takes the plural template.
  DynamicTitle title("Error Syncing {} File...", "Error Syncing {} Files...", {[&] { return TitleValue(count); }});
  EXPECT_EQ(title(), "Error Syncing 1 File...");
  count = 3;
  EXPECT_EQ(title(), "Error Syncing 3 Files...");
  count = 0;
  EXPECT_EQ(title(), "Error Syncing 0 Files...");

  std::string name = "Docs";
  // The count picks the template even though the name comes first; the name only fills its
  // placeholder.
  DynamicTitle two("{} has {} item", "{} has {} items",
                   {[&] { return TitleValue(name); }, [&] { return TitleValue(count); }});
  count = 2;
  EXPECT_EQ(two(), "Docs has 2 items");
  // With a function in place of templates no plural is chosen, so a lone string value is accepted.
  DynamicTitle custom({[&] { return TitleValue(name); }},
                      [](const std::vector<TitleValue>& values) { return "<" + to_string(values[0]) + ">"; });
  EXPECT_EQ(custom(), "<Docs>");
}

TEST(DynamicTitleTest, APluralizationValueThatIsNotAnIntegerIsAnError) {
  DynamicTitle fraction("{} File", "{} Files", {[] { return TitleValue(2.5); }});
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the message and throws again, because the outer macro needs
          // to see the exception to check its type.
          fraction();
        } catch (const ValueError& error) {
          EXPECT_STREQ(error.what(), "The pluralization method must return an integer. pluralization_value: 2.5");
          throw;
        }
      },
      ValueError);
  DynamicTitle text("{} File", "{} Files", {[] { return TitleValue(std::string("two")); }});
  // A value of the wrong type is found only when the title is called, whereas an empty value list
  // already fails in the constructor.
  EXPECT_THROW(text(), ValueError);
  EXPECT_THROW(DynamicTitle("a", "b", {}), ValueError);
}

TEST(TranslatedTextsTest, TemplatesAreLookedUpBeforeTheyAreFilled) {
  test_support::TempDir dir;
  const std::string domain = "Quarn Sync Text Test";
  // The keys are the unfilled templates, placeholders included, and must match letter for letter.
  // The entry with the empty key is the catalogue's header, which declares the charset.
  test_support::write_message_catalogue(dir.path() / "xx" / "LC_MESSAGES" / (domain + ".mo"),
                  {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"{} Hours, {} Minutes Remaining", "Noch {} Std. {} Min."},
                   {"Syncing {} Files", "{} Dateien werden synchronisiert"},
                   {"Error Syncing {} Files...", "{} Fehler..."}});
  {
    // The name equals the catalogue's file name, and both it and the language must be set before
    // configure_localization() runs.
    ScopedConfigurationOverride app_name("client.app_name", domain);
    test_support::ScopedEnvironmentVariable all("LC_ALL", "C.UTF-8");
    test_support::ScopedEnvironmentVariable language("LANGUAGE", "xx");
    configure_localization(dir.path());
    // A lookup of the filled text ("Syncing 7 Files") would find nothing.
    EXPECT_EQ(format_time_remaining(7320), "Noch 2 Std. 2 Min.");
    EXPECT_EQ(format_item_remaining(7), "7 Dateien werden synchronisiert");
    DynamicTitle title("Error Syncing {} File...", "Error Syncing {} Files...", {[] { return TitleValue(std::int64_t{4}); }});
    EXPECT_EQ(title(), "4 Fehler...");
  }
  // Called after the block, when the overrides are undone, so that later lookups no longer use the
  // temporary catalogue.
  configure_localization();  // the program's own domain again, without a catalogue here
  EXPECT_EQ(format_item_remaining(7), "Syncing 7 Files");
}

}  // namespace
}  // namespace quarn::ui
