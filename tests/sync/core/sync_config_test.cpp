/*
 * Exercises the configuration classes through their public calls: defaults, values given at
 * construction, section views, rejected misuse, and the messages published when a value changes. A
 * section view works on the same values as the configuration it came from, so a set on one side is
 * read back on the other. The publishing test listens through PubSub's single shared instance,
 * with a recorder that subscribes on construction and unsubscribes on destruction, so its listener
 * does not outlive the test.
 */
#include "sync/core/sync_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "desktop_utils/quarn_assert.h"

namespace quarn {
namespace {

using json = nlohmann::json;

// Every change published on one topic.
struct TopicRecorder {
  // The subscription uses the parameter and not topic_, because members are initialised in
  // declaration order and topic_ comes last. The callback keeps the address of this object, so a
  // recorder must stay where it was constructed while it is subscribed.
  explicit TopicRecorder(const std::string& topic)
      : id(PubSub::instance().subscribe(topic, [this](const NamedValues& v) { messages.push_back(v); })),
        topic_(topic) {}
  // Unsubscribing needs the same topic the id was obtained for, which is why topic_ is kept. The
  // destructor body runs before the members are destroyed, so the listener is gone before messages
  // is.
  ~TopicRecorder() { PubSub::instance().unsubscribe(Topic(topic_), id); }
  PubSub::ListenerId id;
  std::vector<json> messages;

 private:
  std::string topic_;
};

// The printed form (the framework logs its own at start) shows every key and never a credential.
TEST(SyncConfigTest, ThePrintedFormListsEveryKeyAndHidesTheToken) {
  QuarnFSSyncConfig quarn({{"quarn_auth_token", "secret-token"}, {"root_owner_id", "42"}});
  const std::string text = quarn.to_string();
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_NE(text.find("quarn_auth_token: <hidden>"), std::string::npos) << text;
  EXPECT_NE(text.find("root_owner_id: \"42\""), std::string::npos) << text;
  // With one line per key and no newline after the last, n keys print n - 1 newlines; adding 1
  // gives the schema size. A key missing from the output, or a value that broke over two lines,
  // would upset the count.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, quarn.schema().size());

  SyncFrameworkConfig framework({{"conflict.poll_wait_time", 7}});
  EXPECT_EQ(framework.get_config_subset("conflict")->to_string().find("poll_wait_time: 7") != std::string::npos, true);
}

TEST(SyncConfigTest, KeysReadTheirDefaultsUntilSetAndSectionViewsTakeShortKeys) {
  SyncFrameworkConfig framework;
  EXPECT_EQ(framework.name(), "SyncFramework");
  EXPECT_EQ(framework.get_int("conflict.max_retry_count"), 3);
  EXPECT_EQ(framework["db_sys_path"], "");
  auto conflict = framework.get_config_subset("conflict");
  EXPECT_EQ(conflict->name(), "CONFLICTConfig");
  EXPECT_EQ(conflict->get_int("poll_wait_time"), 1);
  EXPECT_EQ(conflict->schema().size(), 6u);

  LocalFSSyncConfig local;
  auto execution = local.get_config_subset("execution");
  // Written through the view and read through the parent, then the other way round two lines
  // below: neither side may keep a private copy.
  execution->set("max_concurrent_content_sync_events", 4);
  EXPECT_EQ(local.get_int("execution.max_concurrent_content_sync_events"), 4);
  local.set("execution.max_concurrent_command_sync_events", 2);
  EXPECT_EQ(execution->get_int("max_concurrent_command_sync_events"), 2);
  EXPECT_EQ(local.get_config_subset("event_filter")->name(), "EVENT_FILTERConfig");

  QuarnFSSyncConfig quarn({{"root_item_id", json::array({"0", 1})}, {"quarn_auth_token", "placeholder"}});
  // The pair keeps its mixed element types: a string first, an integer second.
  EXPECT_EQ(quarn.get("root_item_id"), json::array({"0", 1}));
  EXPECT_EQ(quarn.get_double("event_filter.buffer_wait_time"), 180.0);
}

// The cases share three configurations, so a rejected value that was stored anyway would still be
// there for the reads after the loop.
TEST(SyncConfigTest, MisuseFailsAnAssertionAndStoresNothing) {
  struct Case {
    const char* what;
    std::function<void()> misuse;
  };
  SyncFrameworkConfig framework;
  LocalFSSyncConfig local;
  QuarnFSSyncConfig quarn;
  // This first set is allowed and uses up the key's single set; the two set-once cases in the
  // table depend on it having happened.
  framework.set("reset_db", true);
  const std::vector<Case> cases = {
      {"unknown key read", [&] { framework.get("no_such_key"); }},
      {"unknown key set", [&] { framework.set("no_such_key", 1); }},
      {"another configuration's key", [&] { quarn.get("sync_root_sys_path"); }},
      {"a long key through a view", [&] { framework.get_config_subset("conflict")->get("conflict.poll_wait_time"); }},
      {"integer for a floating key", [&] { local.set("event_filter.buffer_wait_time", 3); }},
      {"text for an integer key", [&] { local.set("root_item_id", "0"); }},
      {"boolean for an integer key", [&] { framework.set("conflict.max_retry_count", true); }},
      {"integer for a boolean key", [&] { framework.set("serialize_network_requests", 1); }},
      {"one value for a pair", [&] { quarn.set("root_item_id", json::array({"0"})); }},
      {"second set of a set-once key, same value", [&] { framework.set("reset_db", true); }},
      {"second set of a set-once key, other value", [&] { framework.set("reset_db", false); }},
      {"a default of the wrong type", [] { ConfigSchemaItem(json("3"), SyncConfigType::INTEGER, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.misuse(), AssertionError);
  }
  // The last set-once case tried false, so reading true shows that the rejected call did not
  // overwrite the value. Likewise max_retry_count still reads its default 3 after the attempt to
  // set it to true.
  EXPECT_TRUE(framework.get_bool("reset_db"));
  EXPECT_EQ(local.get_double("event_filter.buffer_wait_time"), 3.0);
  EXPECT_EQ(framework.get_int("conflict.max_retry_count"), 3);
}

TEST(SyncConfigTest, AChangePublishesOnceOnItsTopicAndAnEqualValueNothing) {
  SyncFrameworkConfig framework({{"conflict.retry_wait_time", 3}});
  TopicRecorder parent("SyncFramework.SyncFramework.conflict.retry_wait_time");
  // The middle part of the topic is the name of the configuration the set went through, while the
  // key is the full one even when the view was given the short key.
  TopicRecorder view("SyncFramework.CONFLICTConfig.conflict.retry_wait_time");
  std::vector<std::string> subscribed;
  auto subscription = framework.subscribe_for_configuration_change(
      "conflict.retry_wait_time", [&](const std::string& name, const std::string& key, const json& value) {
        subscribed.push_back(name + " " + key + " " + value.dump());
      });
  EXPECT_EQ(subscription.topic(), "SyncFramework.SyncFramework.conflict.retry_wait_time");

  framework.set("conflict.retry_wait_time", 3);  // equal: nothing
  EXPECT_TRUE(parent.messages.empty());
  framework.set("conflict.retry_wait_time", 5);
  ASSERT_EQ(parent.messages.size(), 1u);
  EXPECT_EQ(parent.messages[0],
            (json{{"config_name", "SyncFramework"}, {"config_key", "conflict.retry_wait_time"}, {"config_value", 5}}));
  EXPECT_EQ(subscribed, std::vector<std::string>{"SyncFramework conflict.retry_wait_time 5"});

  // A set through the view is published under the view's name, and not to the parent's subscribers.
  framework.get_config_subset("conflict")->set("retry_wait_time", 7);
  // Still the one message from setting 5, although the parent's value is now 7 as well.
  EXPECT_EQ(parent.messages.size(), 1u);
  ASSERT_EQ(view.messages.size(), 1u);
  EXPECT_EQ(view.messages[0]["config_name"], "CONFLICTConfig");
  EXPECT_EQ(framework.get_int("conflict.retry_wait_time"), 7);

  // Resetting the handle ends only this callback. The recorder has its own subscription, so
  // setting 9 brings its count to 2 (the messages for 5 and 9) while subscribed stays at 1.
  subscription.reset();
  framework.set("conflict.retry_wait_time", 9);
  EXPECT_EQ(subscribed.size(), 1u);
  EXPECT_EQ(parent.messages.size(), 2u);
}

}  // namespace
}  // namespace quarn
