/*
 * Checks two walks over a tree of components: one turns the whole state into nested JSON, the
 * other collects only the busy parts. The small components here answer in different ways, by
 * listing parts, giving their own state or judging parts by name. A part that its component does
 * not judge is judged by its value, and the walk fails if that is impossible.
 */
#include "util/debug.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop_utils/event.h"
#include "desktop_utils/quarn_assert.h"
#include "util/pausable_disposable_queue.h"

namespace quarn {
namespace {

using json = nlohmann::ordered_json;

// A component with an event and a queue, like a monitor with its gate and its work.
class Worker : public DebugComponent {
 public:
  Event gate;
  PausableDisposableQueue<int> work;
  std::string name = "worker";

  // Lists the parts without saying which are busy, so each value is judged by itself. For the text
  // this works only while it is empty, so tests of busy parts clear name first.
  std::optional<DebugMap> _debug_get_subcomponents() const override {
    return DebugMap{{"gate", gate}, {"work", work}, {"name", name}, {"lock", DebugLock{false, false}}};
  }
};

// A component that reports its own state, safe or full.
class Store : public DebugComponent {
 public:
  std::optional<DebugValue> _debug_get_internal_state(bool safe_state_only) const override {
    if (safe_state_only) return DebugMap{{"rows", 3}};
    return DebugMap{{"rows", 3}, {"cache", DebugList{"a", "b"}}};
  }
  std::optional<bool> _debug_is_component_dirty() const override { return dirty; }
  bool dirty = false;
};

// A component that says which of its parts are busy.
class Engine : public DebugComponent {
 public:
  Worker worker;
  Store store;
  std::optional<DebugMap> _debug_get_subcomponents() const override {
    return DebugMap{{"worker", worker}, {"store", store}, {"status", "RUNNING"}};
  }
  // Answers for status only, because a text cannot be judged by itself; worker and store are left
  // to the walk.
  std::optional<DebugMap> _debug_are_subcomponents_dirty() const override { return DebugMap{{"status", status_dirty}}; }
  // A DebugValue and not a bool, so that a test can put in something that is no truth value.
  DebugValue status_dirty = false;
};

TEST(DebugStateTest, InternalStateIsNestedMapsListsAndTexts) {
  Engine engine;
  engine.worker.gate.set();
  engine.worker.work.put(7);
  const json state = debug_get_internal_state(engine);
  // Numbers and truth values come out as texts, 7 as "7" and true as "true", while maps and lists
  // keep their shape.
  EXPECT_EQ(state, json::parse(R"({
    "worker": {"gate": {"is_set": "true"}, "work": ["7"], "name": "worker", "lock": {"locked": "false"}},
    "store": {"rows": "3", "cache": ["a", "b"]},
    "status": "RUNNING"})"));
  EXPECT_EQ(debug_get_internal_state(engine, true)["store"], json::parse(R"({"rows": "3"})"));
  EXPECT_EQ(debug_get_internal_state(DebugLock{true, true}), json::parse(R"({"_is_owned": "true"})"));
  const std::string text = debug_pformat_internal_state(engine);
  EXPECT_NE(text.find("\"is_set\": \"true\""), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_EQ(debug_get_internal_state(Worker().name), "worker");
}

TEST(DebugStateTest, ASetEventIsNotBusyAndBusyPartsNestLikeTheComponents) {
  Engine engine;
  engine.worker.name = "";  // an empty value is never busy; a text cannot tell
  engine.worker.gate.set();
  // Parts with nothing busy are left out altogether, so worker and store do not appear as empty
  // maps.
  EXPECT_EQ(debug_get_dirty_subcomponents(engine), json::object());

  engine.worker.gate.clear();
  engine.worker.work.put(1);
  engine.store.dirty = true;
  engine.status_dirty = true;
  const json busy = debug_get_dirty_subcomponents(engine);
  EXPECT_EQ(busy["worker"]["gate"], "<Event clear>");
  EXPECT_EQ(busy["worker"]["work"], "<Queue of 1 items: [1]>");
  EXPECT_FALSE(busy["worker"].contains("name"));
  EXPECT_FALSE(busy["worker"].contains("lock"));
  // The store lists no parts to go into, so its entry is one text where the worker's is a map.
  EXPECT_TRUE(busy["store"].is_string());
  EXPECT_EQ(busy["status"], "RUNNING");
}

TEST(DebugStateTest, UnjudgeableLeavesFailWithThePathOfTheirParts) {
  Engine engine;
  engine.worker.name = "";  // empty values are never busy
  EXPECT_NO_THROW(debug_get_dirty_subcomponents(engine));
  engine.worker.name = "busy?";
  try {
    debug_get_dirty_subcomponents(engine);
    FAIL() << "a text was judged";
  } catch (const AssertionError& error) {
    // With position 0 rfind can match only at the start, so this checks that the path leads from
    // the outer part inwards.
    EXPECT_EQ(std::string(error.what()).rfind("worker: name: ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("Not able to tell if busy? is dirty or not"), std::string::npos);
  }
  engine.worker.name = "";
  engine.status_dirty = "yes";  // not a truth value
  EXPECT_THROW(debug_get_dirty_subcomponents(engine), AssertionError);
}

TEST(DebugStateTest, ListsAreSplitByPosition) {
  Event set_event, clear_event;
  set_event.set();
  // Keys are positions. The set event at 0 and the empty value at 2 are not busy, and the clear
  // event keeps its own "1" instead of moving up to 0.
  const DebugList parts{set_event, clear_event, DebugValue()};
  EXPECT_EQ(debug_get_dirty_subcomponents(parts), json::parse(R"({"1": "<Event clear>"})"));
}

}  // namespace
}  // namespace quarn
