// The UI manager's state machine: every pair of event and state, allowed or refused, and the enter
// actions with the state left and the event's arguments.
#include "app/ui/ui_manager_fsm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quarn::ui {
namespace {

using E = UiManagerEvent;
using S = UiManagerState;

// The shortest way from NOT_STARTED to each state, through allowed events.
const std::map<std::string_view, std::vector<std::string_view>>& paths() {
  // Built once and shared. A state needs a row here before the pair test can reach it, because the
  // lookup there uses at(), which throws for a missing key.
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {S::NOT_STARTED, {}},
      {S::NOT_LOGGED_IN, {E::LOGIN_STARTED}},
      {S::LOGGED_IN, {E::LOGIN_COMPLETED}},
      {S::UPDATING, {E::LOGIN_COMPLETED, E::SYNCHRONOUS_UPDATE_STARTED}},
      {S::SYNCING, {E::LOGIN_COMPLETED, E::SYNCING_STARTED}},
      {S::WELCOMING, {E::LOGIN_COMPLETED, E::WELCOME_TOUR_STARTED}},
      {S::SELECTING_FOLDER, {E::LOGIN_COMPLETED, E::WELCOME_TOUR_STARTED, E::ROOT_FOLDER_SELECTION_STARTED}},
  };
  return table;
}

TEST(UiManagerFsmTest, EveryPairOfEventAndStateIsAllowedExactlyAsTheTableSays) {
  // The expected table, written out on its own.
  const std::set<std::tuple<std::string_view, std::string_view, std::string_view>> allowed = {
      {E::LOGIN_STARTED, S::NOT_STARTED, S::NOT_LOGGED_IN},
      {E::LOGIN_COMPLETED, S::NOT_STARTED, S::LOGGED_IN},
      {E::LOGIN_COMPLETED, S::NOT_LOGGED_IN, S::LOGGED_IN},
      {E::LOGIN_COMPLETED, S::LOGGED_IN, S::LOGGED_IN},
      {E::SYNCHRONOUS_UPDATE_STARTED, S::LOGGED_IN, S::UPDATING},
      {E::SYNCHRONOUS_UPDATE_COMPLETED, S::UPDATING, S::LOGGED_IN},
      {E::WELCOME_TOUR_STARTED, S::LOGGED_IN, S::WELCOMING},
      {E::SYNCING_STARTED, S::LOGGED_IN, S::SYNCING},
      {E::SYNCING_STARTED, S::WELCOMING, S::SYNCING},
      {E::LOGOUT, S::NOT_LOGGED_IN, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::UPDATING, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::WELCOMING, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::SYNCING, S::NOT_LOGGED_IN},
      {E::LOGOUT, S::LOGGED_IN, S::NOT_LOGGED_IN},
      {E::ROOT_FOLDER_SELECTION_STARTED, S::WELCOMING, S::SELECTING_FOLDER},
      {E::ROOT_FOLDER_SELECTION_COMPLETED, S::SELECTING_FOLDER, S::WELCOMING},
  };
  // The expected set above has 16 rows too, one for each allowed pair.
  EXPECT_EQ(UiManagerFsm::allowed_transitions().size(), 16u);
  int checked = 0;
  for (const std::string_view state : enum_values<UiManagerState>()) {
    for (const std::string_view event : enum_values<UiManagerEvent>()) {
      // Each pair gets a machine of its own, since an accepted event would leave the next pair in
      // another state.
      UiManagerFsm fsm;
      for (const std::string_view step : paths().at(state)) fsm.control(step);
      // If the path ended elsewhere, the result below would be about the wrong state, so the test
      // stops here.
      ASSERT_EQ(fsm.current(), state);
      std::string_view expected;
      // A pair has at most one target in the set. When no row matches, `expected` stays empty, and
      // that stands for a refusal.
      for (const auto& [e, from, to] : allowed) {
        if (e == event && from == state) expected = to;
      }
      SCOPED_TRACE(std::string(event) + " in " + std::string(state));
      if (expected.empty()) {
        // Caught by hand because the exception's event and state are checked as well as its type.
        try {
          fsm.control(event);
          ADD_FAILURE() << "accepted";
        } catch (const UiManagerTransitionRefused& refused) {
          EXPECT_EQ(refused.event(), event);
          EXPECT_EQ(refused.state(), state);
        }
        EXPECT_EQ(fsm.current(), state);  // a refusal leaves the state
      } else {
        // For LOGIN_COMPLETED in LOGGED_IN the record has the same state as src and dst: a
        // self-transition is accepted, not refused.
        const UiManagerEventRecord record = fsm.control(event);
        EXPECT_EQ(record.src, state);
        EXPECT_EQ(record.dst, expected);
        EXPECT_EQ(fsm.current(), expected);
      }
      ++checked;
    }
  }
  // Seven states times nine events make 63 pairs. Without this count, an enumeration that came
  // back empty would let the test pass with nothing checked.
  EXPECT_EQ(checked, 7 * 9);
}

TEST(UiManagerFsmTest, EnterActionsRunOnlyWhenTheStateChangesWithTheStateLeftAndTheArguments) {
  UiManagerFsm fsm;
  std::vector<std::string> entered;
  for (const std::string_view state : enum_values<UiManagerState>()) {
    // The same callback is registered for each state, so an action run for the wrong state or
    // twice would add a line. The first event below gives "NOT_STARTED>LOGGED_IN:True".
    fsm.register_enter_state_callback(state, [&entered](const UiManagerEventRecord& record) {
      entered.push_back(std::string(record.src) + ">" + std::string(record.dst) + ":" +
                        std::string(to_string(record.minimized)));
    });
  }
  std::vector<std::string> left;
  // Watches one state only, to show that a self-transition does not count as leaving it either.
  fsm.register_leave_state_callback(S::LOGGED_IN, [&left](const UiManagerEventRecord& record) {
    left.push_back(std::string(record.event));
  });
  fsm.control(E::LOGIN_COMPLETED, Minimized::YES);
  fsm.control(E::LOGIN_COMPLETED);  // a self-transition: no action
  fsm.control(E::SYNCING_STARTED, Minimized::KEEP);
  fsm.control(E::LOGOUT, Minimized::NO);
  fsm.control(E::LOGOUT);  // a self-transition: no action
  // Five events give three lines, as the two self-transitions add none. The last part is the
  // argument as text: YES is "True", KEEP is "None" and NO is "False".
  EXPECT_EQ(entered, (std::vector<std::string>{"NOT_STARTED>LOGGED_IN:True", "LOGGED_IN>SYNCING:None",
                                               "SYNCING>NOT_LOGGED_IN:False"}));
  EXPECT_EQ(left, std::vector<std::string>{"SYNCING_STARTED"});
}

TEST(UiManagerFsmTest, AnEnterActionMayFireTheNextEvent) {
  UiManagerFsm fsm;
  // The update event is allowed only from LOGGED_IN, so this works only if the machine has already
  // taken on the new state when it runs the enter action.
  fsm.register_enter_state_callback(S::LOGGED_IN, [&fsm](const UiManagerEventRecord&) {
    fsm.control(E::SYNCHRONOUS_UPDATE_STARTED);
  });
  fsm.control(E::LOGIN_COMPLETED);
  // The inner event finishes first, and the outer call must not set the state back to LOGGED_IN
  // when it returns.
  EXPECT_EQ(fsm.current(), S::UPDATING);
}

}  // namespace
}  // namespace quarn::ui
