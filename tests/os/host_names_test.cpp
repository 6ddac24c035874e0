#include "os/host_names.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn::os {
namespace {

using namespace std::chrono_literals;

// A resolver that does not answer until it is released (or a minute has passed, so that a lookup
// that waits for it unbounded still ends the test).
class HangingResolver {
 public:
  HostNameResolver resolver() {
    return [state = state_](const std::string& host) {
      state->asked.set_value(host);
      state->release.wait_for(60s);
      return std::string("late.example.com");
    };
  }
  std::string asked() { return state_->asked_future.get(); }
  void release() { state_->release_promise.set_value(); }

 private:
  struct State {
    std::promise<std::string> asked;
    std::shared_future<std::string> asked_future = asked.get_future().share();
    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(HostNamesTest, NamesOfThisHost) {
  EXPECT_FALSE(node_name().empty());
  // The lookup answers within its bound and never gives less than the host name.
  std::string name = fully_qualified_domain_name(std::chrono::seconds(10));
  EXPECT_FALSE(name.empty());
}

TEST(HostNamesTest, TheResolversAnswerOrTheHostName) {
  struct Case {
    std::string name;
    HostNameResolver resolver;
    std::string expected;  // empty: the host name
  };
  const std::vector<Case> cases = {
      {"canonical name", [](const std::string& host) { return host + ".corp.example.com"; },
       node_name() + ".corp.example.com"},
      {"no canonical name", [](const std::string&) { return std::string(); }, ""},
      {"resolver failure", [](const std::string&) -> std::string { throw std::runtime_error("no resolver"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fully_qualified_domain_name(10s, c.resolver), c.expected.empty() ? node_name() : c.expected);
  }
}

// The resolver runs on a thread of its own, which the system lists under the lookup's name.
TEST(HostNamesTest, TheResolverRunsOnTheNamedLookupThread) {
  std::string thread_name;
  fully_qualified_domain_name(10s, [&](const std::string& host) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread_name = name;
    return host;
  });
  EXPECT_EQ(thread_name, "HostNameLookup");
}

TEST(HostNamesTest, AResolverThatDoesNotAnswerIsNotWaitedForPastTheTimeout) {
  HangingResolver hanging;

  const std::string name = fully_qualified_domain_name(50ms, hanging.resolver());

  // The call came back with the host name while the resolver was still waiting to be released
  // (a wait for its answer would have given "late.example.com").
  EXPECT_EQ(name, node_name());
  EXPECT_EQ(hanging.asked(), node_name());
  hanging.release();  // the abandoned lookup thread ends by itself; its answer is dropped
}

}  // namespace
}  // namespace quarn::os
