// One-time notices shown to the user after the first sign-in of a run, such as the notice that a
// folder moved to the trash is now removed on the service too.
//
// `StartupMessageRunner` subscribes, under the label "StartupMessageRunner", to
// UserLoggedInNotification. The first such notification of the run ends its subscription (later
// sign-ins in the same run show nothing) and, when a message is still to be shown (its condition
// holds and its preference is true), starts the daemon SyncThread "StartupMessageRunner", which
// asks each such message through the question broker, waits for the user's answer, runs the action
// of the answer and stores false in the message's preference, so that no later start shows it.
//
// Ownership: the application object owns one. The broker and the preferences manager are the
// caller's and must outlive the runner's thread (the application passes its singletons; the
// thread may wait for the user for the rest of the run, so destruction does not wait for it).
// Destruction ends the subscription if it still stands.
//
// Threads: the notification arrives on the signing-in thread, which reads the preferences and
// starts the thread; asking, the actions and the preference writes happen on "StartupMessageRunner".
// `mutex_` of the shared state guards the subscription and the thread handle and is never held
// while a message is asked or the center is called.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/seconds.h"
#include "oracle/oracle.h"
#include "oracle_messages/user_message.h"
#include "sync/preferences_manager.h"

namespace quarn {

// Opens an address in the user's browser; false when it could not.
using UrlOpener = std::function<bool(const std::string& url)>;

// One start-up message: shown while `condition` holds and the preference `preference_key` is true;
// `post_action_by_result` runs the action of the answer's value (an answer without an action does
// nothing).
struct StartupMessageData {
  using Action = std::function<void()>;

  PreferenceKey preference_key;
  bool condition;
  const UserMessagePrototype* prototype;
  std::vector<std::pair<QuestionResult, Action>> post_action_by_result;

  // The action for `result`, or none.
  const Action* action_for(const QuestionResult& result) const;
};

// The start-up messages, in the order they are shown, built anew on each call; "More Info..."
// opens the setting contact.url.unsync_or_delete with `open_url`.
std::vector<StartupMessageData> startup_message_data(const UrlOpener& open_url);

class StartupMessageRunner {
 public:
  static constexpr std::string_view kSubscriber = "StartupMessageRunner";
  static constexpr std::string_view kThreadName = "StartupMessageRunner";

  // Subscribes at once. `open_url` none: open_url_in_browser.
  StartupMessageRunner(Oracle& oracle, PreferencesManager& preference_manager, UrlOpener open_url = {});
  ~StartupMessageRunner();
  StartupMessageRunner(const StartupMessageRunner&) = delete;
  StartupMessageRunner& operator=(const StartupMessageRunner&) = delete;

  // Waits at most `timeout` for the messages' thread to end; true when it has ended or was never
  // started.
  bool wait_for_messages(Seconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarn
