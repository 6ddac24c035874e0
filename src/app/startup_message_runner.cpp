/*
 * Shows the start-up messages on a daemon thread after the first sign-in notification. The
 * constructor subscribes with a handler that holds the shared State; on delivery the handler drops
 * the subscription, keeps the messages whose preference is true, and starts a thread that asks
 * them one by one through the oracle. State is shared by the runner, the handler and the thread,
 * so it outlives the runner while a question is still open. The oracle and the preferences are
 * held by reference and must outlive that thread.
 */
#include "app/startup_message_runner.h"

#include <atomic>
#include <mutex>

#include "app/authentication_notifications.h"
#include "conf/configuration.h"
#include "log/log.h"
#include "oracle_messages/message_prototypes.h"
#include "sync/core/sync_thread.h"
#include "util/notification_center.h"
#include "util/web_browser.h"

namespace quarn {

const StartupMessageData::Action* StartupMessageData::action_for(const QuestionResult& result) const {
  // Searches in list order, so the first entry for a value wins; the returned pointer refers into
  // this object and is valid while the vector is unchanged.
  for (const auto& [value, action] : post_action_by_result) {
    if (value == result) return &action;
  }
  return nullptr;
}

std::vector<StartupMessageData> startup_message_data(const UrlOpener& open_url) {
  std::vector<StartupMessageData> data;
  data.push_back(StartupMessageData{
      .preference_key = PreferenceKey::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION,
      .condition = true,
      .prototype = &MessagePrototypes::EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR(),
      .post_action_by_result =
          {
              {QuestionResult(false), [] {}},
              {QuestionResult(true),
               [open_url] {
                 // open_url is copied into the action, because the action runs later on the
                 // messages' thread, after startup_message_data has returned.
                 open_url(Configuration::get_shared_instance().get_string("contact.url.unsync_or_delete"));
               }},
          },
  });
  return data;
}

struct StartupMessageRunner::State {
  State(Oracle& oracle, PreferencesManager& preferences, UrlOpener open_url)
      : oracle(oracle), preferences(preferences), open_url(std::move(open_url)) {}

  Oracle& oracle;
  PreferencesManager& preferences;
  const UrlOpener open_url;
  std::atomic<bool> ran{false};

  mutable std::mutex mutex;  // guards the two members below
  std::optional<Subscription> subscription;
  std::shared_ptr<SyncThread> thread;

  // Ends the subscription if it still stands; safe from inside its own delivery.
  void unsubscribe() {
    std::optional<Subscription> taken;
    {
      // Swapping under the lock lets one caller take the subscription, so the handler and the
      // destructor cannot both unsubscribe; the center is called after the lock is released.
      std::lock_guard guard(mutex);
      taken.swap(subscription);
    }
    if (!taken) return;
    try {
      NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *taken);
    } catch (const TopicNameError&) {
      // The center was made anew (tests): nothing of ours is subscribed any more.
    }
  }

  // On "StartupMessageRunner": asks each message in turn and waits for its answer.
  void run_messages(const std::vector<StartupMessageData>& messages) {
    for (const StartupMessageData& message : messages) {
      const std::string& type = message.prototype->user_message_id;
      QLOG_INFO("Startup message runner: started running message of type {}", type);
      const AnswerPtr answer = oracle.ask(std::make_shared<const UserMessage>(*message.prototype));
      if (const StartupMessageData::Action* action = message.action_for(answer->result())) (*action)();
      QLOG_INFO("Startup message runner: completed running message of type {}", type);
      // Written after the answer and its action, so a run that ends while the question is open, or
      // an action that throws, leaves the preference true and the message is asked again at a
      // later start.
      preferences.set(message.preference_key, PreferenceValue(false));
    }
  }
};

StartupMessageRunner::StartupMessageRunner(Oracle& oracle, PreferencesManager& preference_manager, UrlOpener open_url)
    : state_(std::make_shared<State>(oracle, preference_manager,
                                     open_url ? std::move(open_url) : UrlOpener([](const std::string& url) {
                                       return open_url_in_browser(url);
                                     }))) {
  const std::shared_ptr<State> state = state_;
  // Held while subscribing, so that a delivery on another thread finds the subscription stored.
  std::lock_guard guard(state->mutex);
  state->subscription = NotificationCenter::get_shared_instance().subscribe<UserLoggedInNotification>(
      kSubscriber, [state](const UserLoggedInNotification&) {
        // The exchange lets one delivery through even when two sign-in notifications arrive at
        // once; the others return here.
        if (state->ran.exchange(true)) return;
        QLOG_INFO("Running Startup message runner.");
        state->unsubscribe();

        std::vector<StartupMessageData> runnable;
        for (StartupMessageData& message : startup_message_data(state->open_url)) {
          if (message.condition && state->preferences.get(message.preference_key).boolean().value_or(false))
            runnable.push_back(std::move(message));
        }
        if (runnable.empty()) return;

        auto thread = std::make_shared<SyncThread>(
            [state, runnable = std::move(runnable)] { state->run_messages(runnable); }, std::string(kThreadName),
            /*daemon=*/true);
        {
          // Stored before the start, so a caller of wait_for_messages does not miss a thread that
          // is already running.
          std::lock_guard thread_guard(state->mutex);
          state->thread = thread;
        }
        thread->start();
      });
}

StartupMessageRunner::~StartupMessageRunner() { state_->unsubscribe(); }

bool StartupMessageRunner::wait_for_messages(Seconds timeout) const {
  std::shared_ptr<SyncThread> thread;
  {
    std::lock_guard guard(state_->mutex);
    thread = state_->thread;
  }
  return !thread || thread->wait_for_end(timeout);
}

}  // namespace quarn
